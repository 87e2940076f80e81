#include "disk/ata_pio.h"

#include "disk/ata_ports.h"
#include "platform/platform.h"

namespace disk::ata {
namespace {

// These loops read the status with a 16-bit access; the register is the low
// byte.
uint8_t ReadStatus(uint16_t statusPort) {
  return static_cast<uint8_t>(platform::PortIn16(statusPort) & 0xFF);
}

// Polls until BSY clears and leaves the last status in `status`. False when
// the device stayed busy for kPortWaitTicks. The clock is only looked at once
// the device has been seen busy.
bool WaitNotBusy(uint16_t statusPort, uint8_t& status, bool& busySeen) {
  status = ReadStatus(statusPort);
  if ((status & kStatusBusy) == 0) return true;
  busySeen = true;
  const uint32_t start = platform::TimerTicks();
  for (;;) {
    status = ReadStatus(statusPort);
    if ((status & kStatusBusy) == 0) return true;
    if (platform::TimerTicks() - start >= kPortWaitTicks) return false;
  }
}

}  // namespace

uint16_t PortInWord(uint16_t port) { return platform::PortIn16(port); }

void PortOutWord(uint16_t port, uint16_t value) { platform::PortOut16(port, value); }

int16_t PioReadSectors(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer, uint16_t words) {
  int16_t flags = 0;
  const uint16_t sectors = static_cast<uint16_t>(words / kWordsPerSector);
  for (uint16_t i = 0; i < sectors; ++i) {
    uint8_t status = 0;
    bool busySeen = false;
    const bool ready = WaitNotBusy(statusPort, status, busySeen);
    if (busySeen) flags |= kPioBusySeen;
    // A sector that never left BSY has no data either.
    if (!ready) return static_cast<int16_t>(flags | kPioNoData);
    if (status & kStatusError) flags |= kPioError;
    if ((status & kStatusDataRequest) == 0) return static_cast<int16_t>(flags | kPioNoData);
    platform::PortIn16Repeated(dataPort, buffer + i * (2 * kWordsPerSector), kWordsPerSector);
  }
  return flags;
}

int32_t PioReadMultiple(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer, int16_t count,
                        int16_t blockSize) {
  const int16_t full = static_cast<int16_t>(count / blockSize);
  const int16_t rest = static_cast<int16_t>(count % blockSize);
  uint16_t wordsRead = 0;
  bool error = false;
  // The full blocks, then the short one the drive sends last.
  for (int16_t block = 0; block <= full; ++block) {
    const int16_t sectors = block < full ? blockSize : rest;
    if (sectors == 0) break;
    uint8_t status = 0;
    bool busySeen = false;
    if (!WaitNotBusy(statusPort, status, busySeen)) {
      error = true;
      break;
    }
    if (status & kStatusError) error = true;
    const uint16_t words = static_cast<uint16_t>(sectors * kWordsPerSector);
    platform::PortIn16Repeated(dataPort, buffer + 2 * wordsRead, words);
    wordsRead = static_cast<uint16_t>(wordsRead + words);
  }
  return static_cast<int32_t>(wordsRead) * 65536 + (error ? 1 : 0);
}

}  // namespace disk::ata
