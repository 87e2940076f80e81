// The machine-level side of ATA PIO: single word accesses and the tight
// loops that move sector data. They take no watchdog tick; the waits inside
// them have their own time limit instead.
#pragma once

#include <cstdint>

namespace disk::ata {

// Flags of PioReadSectors.
// ERR was set at the start of some sector.
inline constexpr int16_t kPioError = 0x01;
// A sector never raised DRQ (or never left BSY); the transfer stopped there.
inline constexpr int16_t kPioNoData = 0x08;
// BSY was seen set at least once; not a failure.
inline constexpr int16_t kPioBusySeen = 0x80;

// A wait for BSY to clear that no watchdog covers (the loops below and every
// wait of the sector write) gives up once this many timer ticks have passed:
// the same "more than five seconds" the watchdog allows an identify or read.
inline constexpr uint32_t kPortWaitTicks = 6;

uint16_t PortInWord(uint16_t port);
void PortOutWord(uint16_t port, uint16_t value);

// Reads words / 256 sectors (at least one) into `buffer`, one status check
// and one 256-word run per sector. Returns kPio* flags.
int16_t PioReadSectors(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer, uint16_t words);

// Reads `count` sectors in blocks of `blockSize` (at least 1), one status
// check and one uninterrupted run per block; DRQ is not tested. Returns
// (words read) x 65536 + 1 when ERR was seen at the start of a block (or a
// block never left BSY), else + 0.
int32_t PioReadMultiple(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer, int16_t count,
                        int16_t blockSize);

}  // namespace disk::ata
