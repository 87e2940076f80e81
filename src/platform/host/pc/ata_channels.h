// The two ATA channels of the emulated PC at port level: the drives of the
// machine file behind the primary (1F0h-1F7h, 3F6h) and secondary
// (170h-177h, 376h) ports.
//
// A channel with no drive reads FFh on every port, as an empty bus does,
// and ignores writes. On a channel with a drive, the position without one
// reads status 00h, never raises DRQ and ignores commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/pc/ata_drive.h"
#include "platform/host/pc/ata_registers.h"
#include "platform/host/pc/machine_config.h"

namespace host::pc {

class AtaChannel {
 public:
  AtaChannel(const std::optional<AtaDriveConfig>& master,
             const std::optional<AtaDriveConfig>& slave, const ImageSource& images);

  bool HasDrives() const { return hasDrives_; }

  // Task-file register `reg` (ata::kReg*). An 8-bit access to the data
  // register moves one word, of which only the low byte is carried.
  uint8_t In8(uint8_t reg);
  void Out8(uint8_t reg, uint8_t value);
  uint16_t InData();
  void OutData(uint16_t word);
  // `words` data reads at once; see AtaDrive::ReadData.
  uint16_t InData(uint8_t* out, uint16_t words) {
    if (selected_) return selected_->ReadData(out, words);
    return InDataWithoutDrive(out, words);
  }

  // The status register, and the alternate status, which reads the same.
  uint8_t Status() const { return selected_ ? selected_->Status() : noDrive_; }
  void DeviceControl(uint8_t value);

 private:
  AtaDrive* Selected() const { return selected_; }
  void Select(uint8_t driveHead);
  // InData where no drive is selected: nothing drives the bus.
  uint16_t InDataWithoutDrive(uint8_t* out, uint16_t words);

  std::unique_ptr<AtaDrive> drives_[2];  // master, slave
  bool hasDrives_ = false;
  uint8_t driveHead_ = 0;         // as last written; also selects the drive
  AtaDrive* selected_ = nullptr;  // the drive driveHead_ names; none when it is missing
  // What the registers read without a selected drive, status included: an
  // empty bus, or the missing drive beside one that is there.
  uint8_t noDrive_ = ata::kEmptyBus;
  uint8_t control_ = 0;
};

class AtaChannels {
 public:
  // Each drive's image comes from `images`, the machine's pool.
  AtaChannels(const std::array<std::optional<AtaDriveConfig>, kAtaPositions>& drives,
              const ImageSource& images);

  // True for the ports of the two channels, whether drives sit there or not.
  static bool Owns(uint16_t port);

  // Other ports read as an empty bus. A 16-bit access to anything but the
  // data register is split into two 8-bit ones, at `port` and `port + 1`.
  uint8_t In8(uint16_t port) {
    // The commonest access of all, inline: the poll of the primary status.
    if (port == ata::kPrimaryBase + ata::kRegStatus) return primary_.Status();
    return In8Elsewhere(port);
  }
  void Out8(uint16_t port, uint8_t value);
  uint16_t In16(uint16_t port);
  void Out16(uint16_t port, uint16_t value);
  // `words` 16-bit reads of `port` into `out`, low byte first (rep insw).
  // On a data register whole sectors are copied at once. Returns the words
  // that came from a drive's data phase.
  uint16_t InWords(uint16_t port, uint8_t* out, uint16_t words);

 private:
  // The channel whose command block holds `port`, and the register.
  AtaChannel* CommandBlock(uint16_t port, uint8_t& reg);
  AtaChannel* ControlBlock(uint16_t port);
  uint8_t In8Elsewhere(uint16_t port);

  AtaChannel primary_;
  AtaChannel secondary_;
};

}  // namespace host::pc
