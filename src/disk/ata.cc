#include "disk/ata.h"

#include "disk/ata_identify.h"
#include "disk/ata_pio.h"
#include "disk/ata_ports.h"
#include "frame/watchdog.h"
#include "platform/platform.h"

namespace disk {
namespace {

using namespace ata;

// The three operations are polled from start to end: no interrupt, no
// device-control write, no reset. The one command sent twice is a
// no-retry code the drive aborted, sent again with its standard code.

struct Channel {
  uint16_t base;
  uint8_t device;  // kDeviceMaster or kDeviceSlave
};

// False for anything but the four ATA positions.
bool ChannelOf(int16_t position, Channel& channel) {
  switch (position) {
    case kPrimaryMaster:
      channel = {kPrimaryBase, kDeviceMaster};
      return true;
    case kPrimarySlave:
      channel = {kPrimaryBase, kDeviceSlave};
      return true;
    case kSecondaryMaster:
      channel = {kSecondaryBase, kDeviceMaster};
      return true;
    case kSecondarySlave:
      channel = {kSecondaryBase, kDeviceSlave};
      return true;
    default:
      return false;
  }
}

// The wait for not busy on the channel's status register.
bool WaitNotBusy(const Channel& channel, Watch watch, uint8_t& status) {
  return ata::WaitNotBusy(static_cast<uint16_t>(channel.base + kRegStatus), watch, status);
}

// The failure bits of the error register when the status shows ERR, else 0.
uint8_t ErrorOf(const Channel& channel, uint8_t status) {
  if ((status & kStatusErr) == 0) return 0;
  return platform::PortIn8(channel.base + kRegError) & kErrorFailureBits;
}

// A write ends in failure on ERR, whatever the error register holds (the
// sector was not written), and on a device fault. The error register is
// still read while ERR shows, as after every other command.
bool WriteFailed(const Channel& channel, uint8_t status) {
  if (status & kStatusErr) {
    ErrorOf(channel, status);
    return true;
  }
  return (status & kStatusDf) != 0;
}

// The register image of a transfer command, written to +2 .. +7 in this
// order, each byte after a wait for not busy. A 48-bit command first writes
// the high-order bytes of +2 .. +5, then the task file as below.
struct TaskFile {
  uint8_t sectorCount;   // +2: sectors to move
  uint8_t sectorNumber;  // +3: sector (1-based, CHS) or LBA bits 0-7
  uint8_t cylinderLow;   // +4: cylinder bits 0-7, or LBA bits 8-15
  uint8_t cylinderHigh;  // +5: cylinder bits 8-15, or LBA bits 16-23
  uint8_t driveHead;     // +6: addressing mode, device, head or LBA bits 24-27
  uint8_t command;       // +7: written last; starts the command
  // 48-bit commands only: the count's bits 8-15 and LBA bits 24-31, 32-39
  // and 40-47, written to +2 .. +5 first.
  bool ext;
  uint8_t high[4];
};

// The 48-bit form of a 28-bit transfer command.
uint8_t ExtCommandOf(uint8_t command) {
  switch (command) {
    case kCommandReadMultiple:
      return kCommandReadMultipleExt;
    case kCommandWriteSectorsNoRetry:
      return kCommandWriteSectorsExt;
    default:
      return kCommandReadSectorsExt;
  }
}

// The task file for `count` sectors from `sector` (0 or more) with the
// 28-bit command `command`. In LBA mode a run within the reach of 28-bit
// commands goes out as that command; one beyond it as its 48-bit form,
// when the drive has them. 28 bits name sectors up to 2^28 - 1, but a
// drive with 48-bit commands counts 0FFFFFFFh sectors in words 60-61 and
// so takes 28-bit commands up to 0FFFFFFEh only. False when the address cannot be put into the
// command, which must never reach the drive as some other sector: a run that reaches 2^28 on a
// drive without 48-bit commands (28 bits would wrap it to the start of the disk), a CHS geometry
// without heads or sectors (nothing may divide by it), a cylinder above 65535 or a sector above 255
// (the register bytes would cut them), or a head above 15, which would spill into the device bit
// and select the other drive.
bool MakeTaskFile(const DiskInfo& disk, const Channel& channel, int32_t sector, uint8_t count,
                  uint8_t command, TaskFile& task) {
  task.sectorCount = count;
  task.command = command;
  task.ext = false;
  if (disk.useLba) {
    const uint32_t lba = static_cast<uint32_t>(sector);
    task.sectorNumber = static_cast<uint8_t>(lba & kByteBits);
    task.cylinderLow = static_cast<uint8_t>(lba >> 8 & kByteBits);
    task.cylinderHigh = static_cast<uint8_t>(lba >> 16 & kByteBits);
    const uint32_t reach = disk.lba48 ? kLba28Limit - 1 : kLba28Limit;
    if (lba < reach && reach - lba >= count) {
      task.driveHead =
          static_cast<uint8_t>(kDriveHeadLba | channel.device | (lba >> 24 & kDriveHeadLowBits));
      return true;
    }
    if (!disk.lba48) return false;
    // A sector number is below 2^31: LBA bits 32-47 and the count's high
    // byte (counts are below 256) are 0.
    task.ext = true;
    task.command = ExtCommandOf(command);
    task.driveHead = static_cast<uint8_t>(kDriveHeadLba | channel.device);
    task.high[0] = 0;
    task.high[1] = static_cast<uint8_t>(lba >> 24 & kByteBits);
    task.high[2] = 0;
    task.high[3] = 0;
    return true;
  }
  if (disk.currentSectors <= 0 || disk.currentHeads <= 0) return false;
  const int32_t track = sector / disk.currentSectors;
  const int32_t s = sector % disk.currentSectors + 1;
  const int32_t h = track % disk.currentHeads;
  const int32_t c = track / disk.currentHeads;
  if (c > kMaxChsCylinder || h > kDriveHeadLowBits || s > kMaxChsSector) return false;
  task.sectorNumber = static_cast<uint8_t>(s);
  task.cylinderLow = static_cast<uint8_t>(c & kByteBits);
  task.cylinderHigh = static_cast<uint8_t>(c >> 8);
  task.driveHead = static_cast<uint8_t>(kDriveHeadChs | channel.device | h);
  return true;
}

// One register write after a wait for not busy. False when the wait ran
// out (kTimeLimit only).
bool WriteRegister(const Channel& channel, uint16_t reg, uint8_t value, Watch watch) {
  uint8_t status = 0;
  if (!WaitNotBusy(channel, watch, status)) return false;
  platform::PortOut8(static_cast<uint16_t>(channel.base + reg), value);
  return true;
}

// Sends the task file: every register after a wait for not busy. The
// device is selected only with the drive/head byte, right before the
// command. False when a wait ran out (kTimeLimit only).
bool SendTaskFile(const Channel& channel, const TaskFile& task, Watch watch) {
  if (task.ext) {
    for (uint16_t i = 0; i < 4; ++i) {
      if (!WriteRegister(channel, static_cast<uint16_t>(kRegSectorCount + i), task.high[i],
                         watch)) {
        return false;
      }
    }
  }
  const struct {
    uint16_t reg;
    uint8_t value;
  } writes[] = {
      {kRegSectorCount, task.sectorCount}, {kRegSectorNumber, task.sectorNumber},
      {kRegCylinderLow, task.cylinderLow}, {kRegCylinderHigh, task.cylinderHigh},
      {kRegDriveHead, task.driveHead},     {kRegCommand, task.command},
  };
  for (const auto& w : writes) {
    if (!WriteRegister(channel, w.reg, w.value, watch)) return false;
  }
  return true;
}

// The standard code for a no-retry code, 0 for any other command.
uint8_t RetryCodeOf(uint8_t command) {
  if (command == kCommandReadSectorsNoRetry) return kCommandReadSectors;
  if (command == kCommandWriteSectorsNoRetry) return kCommandWriteSectors;
  return 0;
}

// Sends `task` and waits for the drive to take it, leaving its status in
// `status` and the failure bits of its error register in `error`. The
// no-retry codes 21h and 31h are obsolete, and a drive may abort them: one
// that does so at once (ERR with ABRT, before any data) is given the same
// transfer again with the standard code, and no data goes to the aborted
// one. False when a wait ran out (kTimeLimit only).
bool StartCommand(const Channel& channel, TaskFile task, Watch watch, uint8_t& status,
                  uint8_t& error) {
  for (;;) {
    if (!SendTaskFile(channel, task, watch)) return false;
    if (!WaitNotBusy(channel, watch, status)) return false;
    error = ErrorOf(channel, status);
    const uint8_t retry = RetryCodeOf(task.command);
    if (retry == 0 || (error & kErrorAbrt) == 0) return true;
    task.command = retry;
  }
}

// AtaReadSectors between WatchdogOn and WatchdogOff.
bool ReadWatched(const DiskInfo& disk, const Channel& channel, const TaskFile& task, int16_t count,
                 std::span<uint8_t> buffer) {
  uint8_t status = 0;
  uint8_t error = 0;
  StartCommand(channel, task, Watch::kWatchdog, status, error);
  // The data is taken whatever the drive said: a failed read leaves in the
  // buffer what did arrive.
  bool failed = error != 0;
  const uint16_t dataPort = channel.base + kRegData;
  const uint16_t statusPort = channel.base + kRegStatus;
  if (disk.multipleSectors == 0) {
    const PioSectorsResult r = PioReadSectors(dataPort, statusPort, buffer.data(),
                                              static_cast<uint16_t>(count * kWordsPerSector));
    if (r.error || r.noData) failed = true;
  } else {
    if (PioReadMultiple(dataPort, statusPort, buffer.data(), count, disk.multipleSectors).error) {
      failed = true;
    }
  }
  WaitNotBusy(channel, Watch::kWatchdog, status);
  return !failed;
}

// AtaIdentify between WatchdogOn and WatchdogOff.
bool IdentifyWatched(const Channel& channel, uint8_t (&data)[512]) {
  const uint16_t statusPort = channel.base + kRegStatus;
  uint8_t status = platform::PortIn8(statusPort);
  while ((status & kStatusBsy) != 0 && status != kStatusFloating) {
    frame::WatchdogPoll();
    status = platform::PortIn8(statusPort);
  }
  if (status == kStatusFloating) return false;

  // The device bit alone: this command needs no addressing mode.
  platform::PortOut8(channel.base + kRegDriveHead, channel.device);
  WaitNotBusy(channel, Watch::kWatchdog, status);
  platform::PortOut8(channel.base + kRegCommand, kCommandIdentify);
  WaitNotBusy(channel, Watch::kWatchdog, status);
  if (ErrorOf(channel, status) != 0) return false;

  uint16_t collected = 0;
  for (uint16_t i = 0; i < kWordsPerSector; ++i) {
    WaitNotBusy(channel, Watch::kWatchdog, status);
    if ((status & kStatusDrq) == 0) break;
    const uint16_t word = PortInWord(channel.base + kRegData);
    data[collected++] = static_cast<uint8_t>(word & kByteBits);
    data[collected++] = static_cast<uint8_t>(word >> 8);
  }
  WaitNotBusy(channel, Watch::kWatchdog, status);
  if (collected < sizeof data) return false;

  // A floating or half-decoded bus can pass the status checks and hand over
  // 256 copies of one value; no real drive reports 1 cylinder or as many
  // cylinders as sectors per track.
  const int16_t cylinders = static_cast<int16_t>(IdentifyWord(data, kIdCylinders));
  const int16_t sectorsPerTrack = static_cast<int16_t>(IdentifyWord(data, kIdSectors));
  return cylinders > 1 && sectorsPerTrack != cylinders;
}

}  // namespace

bool AtaIdentify(int16_t position, uint8_t (&data)[512]) {
  Channel channel{};
  if (!ChannelOf(position, channel)) return false;
  frame::WatchdogOn();
  const bool result = IdentifyWatched(channel, data);
  frame::WatchdogOff();
  return result;
}

bool AtaReadSectors(const DiskInfo& disk, int32_t sector, int16_t count,
                    std::span<uint8_t> buffer) {
  // 1 to 63 sectors: a count of 0 would mean 256 to the drive, and 63 keeps
  // the buffer below 32 KiB.
  if (count < 1 || count > 63) return false;
  if (buffer.size() != static_cast<uint32_t>(count) * kSectorSize) return false;
  Channel channel{};
  if (!ChannelOf(disk.diskNumber, channel)) return false;
  // Only the start is checked: a run that passes the end goes to the drive,
  // which reports it.
  if (sector < 0 || sector >= disk.totalSectors) return false;
  if (disk.multipleSectors < 0) return false;
  const uint8_t command =
      disk.multipleSectors != 0 ? kCommandReadMultiple : kCommandReadSectorsNoRetry;
  TaskFile task{};
  if (!MakeTaskFile(disk, channel, sector, static_cast<uint8_t>(count), command, task)) {
    return false;
  }

  frame::WatchdogOn();
  const bool result = ReadWatched(disk, channel, task, count, buffer);
  frame::WatchdogOff();
  return result;
}

bool AtaWriteSector(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer) {
  Channel channel{};
  if (!ChannelOf(disk.diskNumber, channel)) return false;
  // The callers never pass these; refusing costs nothing and keeps a wrong
  // number from landing anywhere on the disk.
  if (buffer.size() < kSectorSize || sector < 0 || sector >= disk.totalSectors) return false;
  TaskFile task{};
  if (!MakeTaskFile(disk, channel, sector, 1, kCommandWriteSectorsNoRetry, task)) return false;

  // No watchdog here: every wait has its own time limit, and the first one
  // that runs out ends the write as failed.
  uint8_t status = 0;
  uint8_t error = 0;
  if (!StartCommand(channel, task, Watch::kTimeLimit, status, error)) return false;
  // A drive that refused the command at once (ERR, a fault, or no request
  // for data) is sent no data: words to an aborted command are a protocol
  // error, and the sector is not written in any case. Its error register
  // has been read.
  if ((status & (kStatusErr | kStatusDf)) != 0 || (status & kStatusDrq) == 0) {
    return false;
  }
  for (uint16_t k = 0; k < kWordsPerSector; ++k) {
    if (!WaitNotBusy(channel, Watch::kTimeLimit, status)) return false;
    const uint16_t word = static_cast<uint16_t>(buffer[2 * k] | buffer[2 * k + 1] << 8);
    PortOutWord(channel.base + kRegData, word);
  }
  // The drive stores the sector after its last word: only the status after
  // the data says whether that worked.
  if (!WaitNotBusy(channel, Watch::kTimeLimit, status)) return false;
  return !WriteFailed(channel, status);
}

}  // namespace disk
