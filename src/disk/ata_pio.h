// The machine-level side of ATA PIO: the one wait for a device to leave
// BSY, single word accesses and the tight loops that move sector data. The
// loops take no watchdog tick; their waits have their own time limit.
#pragma once

#include <cstdint>

namespace disk::ata {

// A wait for BSY to clear that no watchdog covers (the loops below and every
// wait of the sector write) gives up once this many timer ticks have passed:
// the same "more than five seconds" the watchdog allows an identify or read.
inline constexpr uint32_t kPortWaitTicks = 6;

// How a wait for not busy is watched.
enum class Watch : uint8_t {
  // A watchdog tick (which may end the program) at every busy pass.
  // Identify and the command phase of a read.
  kWatchdog,
  // Gives up kPortWaitTicks after the call. The write.
  kTimeLimit,
  // The clock is first looked at once the device has been seen busy, and
  // the wait gives up kPortWaitTicks after that. The transfer loops.
  kTransfer,
};

// Polls the status register at `statusPort` (8-bit reads under every
// watch) until BSY clears and leaves the last value in `status`. True once BSY is clear; false when
// a time limit ran out with the device still busy (never under kWatchdog).
bool WaitNotBusy(uint16_t statusPort, Watch watch, uint8_t& status);

// One 16-bit read of `port`; the word read.
uint16_t PortInWord(uint16_t port);
// One 16-bit write of `value` to `port`.
void PortOutWord(uint16_t port, uint16_t value);

// What a run of PioReadSectors saw.
struct PioSectorsResult {
  // ERR was set at the start of some sector.
  bool error;
  // A sector never raised DRQ (or never left BSY); the transfer stopped
  // there.
  bool noData;
};

// Reads words / 256 sectors (at least one) into `buffer`, one status check
// and one 256-word run per sector.
PioSectorsResult PioReadSectors(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer,
                                uint16_t words);

// What a run of PioReadMultiple saw.
struct PioMultipleResult {
  // Data words moved into the buffer.
  uint16_t wordsRead;
  // ERR was seen at the start of a block, or a block never left BSY.
  bool error;
};

// Reads `count` sectors in blocks of `blockSize` (at least 1), one status
// check and one uninterrupted run per block; DRQ is not tested.
PioMultipleResult PioReadMultiple(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer,
                                  int16_t count, int16_t blockSize);

}  // namespace disk::ata
