/*
 * Routes the emulated PC's port reads and writes to the ATA drives behind two channels. The outer
 * class turns a port number into a channel and a register; the channel then hands the access to
 * its selected drive, or answers itself when none is there. Each channel owns up to two drives and
 * shares the selection, the last drive/head value and the last device control value among its
 * methods. Software selects a drive through the drive/head register first, since commands and data
 * reach only the selected one.
 */
#include "platform/host/pc/ata_channels.h"

#include <utility>

#include "platform/host/pc/little_endian.h"

namespace host::pc {
namespace {

using namespace ata;

// An 8-bit write to the data register: lines 8-15 float high.
constexpr uint16_t kFloatingHighByte = 0xFF00;

// A null result marks an empty position; the channel's constructor and Select rely on it.
std::unique_ptr<AtaDrive> MakeDrive(const std::optional<AtaDriveConfig>& config,
                                    const ImageSource& images) {
  if (!config) return nullptr;
  return std::make_unique<AtaDrive>(*config, images(config->image));
}

void StoreWord(uint8_t* out, uint16_t word) { PutLittle(out, word, 2); }

// `out` must have room for 2 * `words` bytes.
void FillWords(uint8_t* out, uint16_t words, uint16_t word) {
  for (uint16_t i = 0; i < words; ++i) StoreWord(out + 2 * size_t{i}, word);
}

}  // namespace

// ---- one channel ------------------------------------------------------------

AtaChannel::AtaChannel(const std::optional<AtaDriveConfig>& master,
                       const std::optional<AtaDriveConfig>& slave, const ImageSource& images)
    : drives_{MakeDrive(master, images), MakeDrive(slave, images)},
      hasDrives_(drives_[0] || drives_[1]),
      noDrive_(hasDrives_ ? 0x00 : kEmptyBus) {
  // The master is selected from the start. With only a slave fitted this leaves no selection, so
  // reads give 00h until the drive/head register picks the slave.
  Select(0);
}

void AtaChannel::Select(uint8_t driveHead) {
  driveHead_ = driveHead;
  selected_ = drives_[(driveHead & kDriveHeadSlave) ? 1 : 0].get();
}

uint8_t AtaChannel::In8(uint8_t reg) {
  if (reg == kRegData) return static_cast<uint8_t>(InData() & 0xFF);
  AtaDrive* drive = Selected();
  if (drive) return drive->ReadRegister(reg, (control_ & kControlHob) != 0);
  // The missing drive beside one that is there: the drive/head register is
  // latched by the other, nothing answers for the rest.
  return HasDrives() && reg == kRegDriveHead ? driveHead_ : noDrive_;
}

void AtaChannel::Out8(uint8_t reg, uint8_t value) {
  if (!HasDrives()) return;
  // A task-file write ends the high-order view that DeviceControl may have switched on, so the
  // next In8 reads the current register values again.
  control_ &= static_cast<uint8_t>(~kControlHob);
  if (reg == kRegData) {
    // Writing 5Ah here sends the word FF5Ah to the drive.
    OutData(static_cast<uint16_t>(kFloatingHighByte | value));
    return;
  }
  if (reg == kRegCommand) {
    // Unlike the other registers, a command goes to the selected drive alone; with that position
    // empty it is dropped.
    if (AtaDrive* drive = Selected()) drive->Command(value);
    return;
  }
  // Both drives see every task-file write; the drive/head register also
  // tells them which of them is meant.
  if (reg == kRegDriveHead) Select(value);
  for (auto& drive : drives_) {
    if (drive) drive->WriteRegister(reg, value);
  }
}

uint16_t AtaChannel::InData() {
  uint8_t bytes[2];
  InData(bytes, 1);
  return static_cast<uint16_t>(GetLittle(bytes, 2));
}

// The buffer is filled even so, but the result is 0 because no word came from a drive's data
// phase.
uint16_t AtaChannel::InDataWithoutDrive(uint8_t* out, uint16_t words) {
  FillWords(out, words, HasDrives() ? kNoData : kEmptyBus16);
  return 0;
}

void AtaChannel::OutData(uint16_t word) {
  if (!HasDrives()) return;
  control_ &= static_cast<uint8_t>(~kControlHob);
  if (AtaDrive* drive = Selected()) drive->WriteData(word);
}

void AtaChannel::DeviceControl(uint8_t value) {
  if (!HasDrives()) return;
  // The drives reset on the edge of SRST and wait, ready, for it to clear;
  // the master is selected again.
  if ((value & kControlReset) && !(control_ & kControlReset)) {
    Select(0);
    for (auto& drive : drives_) {
      if (drive) drive->Reset();
    }
  }
  // Stored only after the edge test above, which needs the previous value. Writing the reset bit
  // twice in a row therefore resets the drives once.
  control_ = value;
}

// ---- both channels at their ports -------------------------------------------

AtaChannels::AtaChannels(const std::array<std::optional<AtaDriveConfig>, kAtaPositions>& drives,
                         const ImageSource& images)
    : primary_(drives[kPrimaryMaster], drives[kPrimarySlave], images),
      secondary_(drives[kSecondaryMaster], drives[kSecondarySlave], images) {}

bool AtaChannels::Owns(uint16_t port) {
  const auto inBlock = [port](uint16_t base) {
    return port >= base && port < base + kCommandBlockPorts;
  };
  return inBlock(kPrimaryBase) || inBlock(kSecondaryBase) || port == kPrimaryControl ||
         port == kSecondaryControl;
}

// Port 1F6h gives the primary channel and register 6. Outside both blocks the result is null and
// `reg` is left as it was, so callers must test the pointer first.
AtaChannel* AtaChannels::CommandBlock(uint16_t port, uint8_t& reg) {
  uint16_t base = 0;
  AtaChannel* channel = nullptr;
  if (port >= kPrimaryBase && port < kPrimaryBase + kCommandBlockPorts) {
    base = kPrimaryBase;
    channel = &primary_;
  } else if (port >= kSecondaryBase && port < kSecondaryBase + kCommandBlockPorts) {
    base = kSecondaryBase;
    channel = &secondary_;
  }
  if (channel) reg = static_cast<uint8_t>(port - base);
  return channel;
}

AtaChannel* AtaChannels::ControlBlock(uint16_t port) {
  if (port == kPrimaryControl) return &primary_;
  if (port == kSecondaryControl) return &secondary_;
  return nullptr;
}

uint8_t AtaChannels::In8Elsewhere(uint16_t port) {
  uint8_t reg = 0;
  if (AtaChannel* channel = CommandBlock(port, reg)) return channel->In8(reg);
  if (AtaChannel* channel = ControlBlock(port)) return channel->Status();
  return kEmptyBus;
}

void AtaChannels::Out8(uint16_t port, uint8_t value) {
  uint8_t reg = 0;
  if (AtaChannel* channel = CommandBlock(port, reg)) {
    channel->Out8(reg, value);
  } else if (AtaChannel* control = ControlBlock(port)) {
    // The same port has two meanings: a write is device control, a read gives the alternate
    // status.
    control->DeviceControl(value);
  }
}

uint16_t AtaChannels::In16(uint16_t port) {
  uint8_t reg = 0;
  AtaChannel* channel = CommandBlock(port, reg);
  // The channel test matters: for a foreign port `reg` is still 0, the data register's own number.
  if (channel && reg == kRegData) return channel->InData();
  // The low byte is read in a statement of its own because C++ does not fix the order of the
  // operands of `|`, and a register read can have side effects.
  const uint8_t low = In8(port);
  return static_cast<uint16_t>(low | In8(static_cast<uint16_t>(port + 1)) << 8);
}

void AtaChannels::Out16(uint16_t port, uint16_t value) {
  uint8_t reg = 0;
  AtaChannel* channel = CommandBlock(port, reg);
  if (channel && reg == kRegData) {
    channel->OutData(value);
    return;
  }
  // Low byte first: writing 0301h to 1F2h puts 01h in 1F2h, then 03h in 1F3h.
  Out8(port, static_cast<uint8_t>(value & 0xFF));
  Out8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

uint16_t AtaChannels::InWords(uint16_t port, uint8_t* out, uint16_t words) {
  uint8_t reg = 0;
  AtaChannel* channel = CommandBlock(port, reg);
  if (channel && reg == kRegData) return channel->InData(out, words);
  // The port does not advance: each word is a fresh In16 of the same port. None counts as drive
  // data, hence the 0 returned.
  for (uint16_t i = 0; i < words; ++i) StoreWord(out + 2 * size_t{i}, In16(port));
  return 0;
}

}  // namespace host::pc
