/*
 * Polls an ATA status port until the device is ready and moves sector data from the data port into
 * memory. Both read loops call WaitNotBusy before each run of words and judge the sector or block
 * by the status it hands back, without a second read of the port. They write no register, so the
 * read command must already have been issued. Nothing is kept between calls.
 */
#include "disk/ata_pio.h"

#include "disk/ata_ports.h"
#include "frame/watchdog.h"
#include "platform/platform.h"

namespace disk::ata {

bool WaitNotBusy(uint16_t statusPort, Watch watch, uint8_t& status) {
  uint32_t start = watch == Watch::kTimeLimit ? platform::TimerTicks() : 0;
  for (bool first = true;; first = false) {
    // The task-file registers are 8 bits wide; a 16-bit read of one is
    // answered by some controllers with FFFFh (BSY, DRQ and ERR at once).
    status = platform::PortIn8(statusPort);
    if ((status & kStatusBsy) == 0) return true;
    switch (watch) {
      case Watch::kWatchdog:
        frame::WatchdogPoll();
        break;
      case Watch::kTransfer:
        // The first busy pass only starts the clock, so a device that is ready at once costs no
        // timer read.
        if (first) {
          start = platform::TimerTicks();
          break;
        }
        [[fallthrough]];
      case Watch::kTimeLimit:
        // Unsigned subtraction survives a counter wrap: from FFFFFFFEh to 4 is 6 ticks, which
        // gives up.
        if (platform::TimerTicks() - start >= kPortWaitTicks) return false;
        break;
    }
  }
}

uint16_t PortInWord(uint16_t port) { return platform::PortIn16(port); }

void PortOutWord(uint16_t port, uint16_t value) { platform::PortOut16(port, value); }

PioSectorsResult PioReadSectors(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer,
                                uint16_t words) {
  PioSectorsResult result = {false, false};
  const uint16_t sectors = static_cast<uint16_t>(words / kWordsPerSector);
  for (uint16_t i = 0; i < sectors; ++i) {
    uint8_t status = 0;
    // A sector that never left BSY has no data either.
    if (!WaitNotBusy(statusPort, Watch::kTransfer, status)) {
      result.noData = true;
      return result;
    }
    // ERR alone does not stop the loop; a sector that still raises DRQ is read.
    if (status & kStatusErr) result.error = true;
    if ((status & kStatusDrq) == 0) {
      result.noData = true;
      return result;
    }
    platform::PortIn16Repeated(dataPort, buffer + i * (2 * kWordsPerSector), kWordsPerSector);
  }
  return result;
}

PioMultipleResult PioReadMultiple(uint16_t dataPort, uint16_t statusPort, uint8_t* buffer,
                                  int16_t count, int16_t blockSize) {
  const int16_t full = static_cast<int16_t>(count / blockSize);
  const int16_t rest = static_cast<int16_t>(count % blockSize);
  PioMultipleResult result = {0, false};
  // The full blocks, then the short one the drive sends last.
  for (int16_t block = 0; block <= full; ++block) {
    // With count 8 and blockSize 3 the passes take 3, 3 and 2 sectors; with blockSize 4 the rest
    // is 0 and the extra pass ends below.
    const int16_t sectors = block < full ? blockSize : rest;
    if (sectors == 0) break;
    uint8_t status = 0;
    if (!WaitNotBusy(statusPort, Watch::kTransfer, status)) {
      result.error = true;
      break;
    }
    if (status & kStatusErr) result.error = true;
    const uint16_t words = static_cast<uint16_t>(sectors * kWordsPerSector);
    // wordsRead doubles as the write position, two bytes per word.
    platform::PortIn16Repeated(dataPort, buffer + 2 * result.wordsRead, words);
    result.wordsRead = static_cast<uint16_t>(result.wordsRead + words);
  }
  return result;
}

}  // namespace disk::ata
