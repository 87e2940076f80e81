#include "platform/host/pc/machine.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/host/pc/dos_services.h"

namespace host::pc {
namespace {

constexpr uint8_t kDiskInterrupt = 0x13;
constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint8_t kMultiplexInterrupt = 0x2F;
// What a bus with nothing on it reads.
constexpr uint8_t kFloatingBus = 0xFF;
// AH after a BIOS disk function it does not know.
constexpr uint16_t kBadCommand = 0x0100;

std::unique_ptr<Machine>& Slot() {
  static std::unique_ptr<Machine> machine;
  return machine;
}

}  // namespace

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      bios_(config_.biosDisks, stderr,
            [this](const std::string& path, DiskImage::Access access) {
              return Image(path, access);
            }),
      ata_(config_.ata, [this](const std::string& path, DiskImage::Access access) {
        return Image(path, access);
      }) {}

std::shared_ptr<DiskImage> Machine::Image(const std::string& path, DiskImage::Access) {
  auto& image = images_[path];
  if (image) return image;
  // The file is opened for writing when anything on it may be written: a
  // disk that is not read-only, or an ATA drive. A read_only disk is kept
  // from writing by its own setting, whatever the file allows.
  bool writable = false;
  for (const BiosDiskConfig& d : config_.biosDisks) writable |= d.image == path && !d.readOnly;
  for (const auto& drive : config_.ata) writable |= drive && drive->image == path && !drive->readOnly;
  image = std::make_shared<DiskImage>(
      path, writable ? DiskImage::Access::kReadWrite : DiskImage::Access::kReadOnly);
  return image;
}

void Machine::Interrupt(uint8_t number, platform::RegisterSet& regs) {
  switch (number) {
    case kDosInterrupt:
      DosInterrupt21(config_.dos, regs);
      return;
    case kMultiplexInterrupt:
      MultiplexInterrupt2F(config_.dos, regs);
      return;
    case kDiskInterrupt:
      bios_.Interrupt13(regs, memory_);
      return;
    default:
      // Nothing else is wired: every function fails as unknown.
      regs.ax = static_cast<uint16_t>(kBadCommand | (regs.ax & 0xFF));
      regs.flags |= platform::kCarryFlag;
      return;
  }
}

uint8_t Machine::PortIn8(uint16_t port) {
  return AtaChannels::Owns(port) ? ata_.In8(port) : kFloatingBus;
}
void Machine::PortOut8(uint16_t port, uint8_t value) {
  if (AtaChannels::Owns(port)) ata_.Out8(port, value);
}
uint16_t Machine::PortIn16(uint16_t port) {
  return AtaChannels::Owns(port) ? ata_.In16(port) : 0xFFFF;
}
void Machine::PortOut16(uint16_t port, uint16_t value) {
  if (AtaChannels::Owns(port)) ata_.Out16(port, value);
}
void Machine::PortIn16Repeated(uint16_t port, void* buffer, uint16_t words) {
  auto* out = static_cast<uint8_t*>(buffer);
  if (AtaChannels::Owns(port)) {
    ata_.InWords(port, out, words);
  } else {
    std::fill(out, out + 2 * size_t{words}, kFloatingBus);
  }
}

Machine& CurrentMachine() {
  auto& slot = Slot();
  if (!slot) slot = std::make_unique<Machine>(MachineConfig{});
  return *slot;
}

void InstallMachine(MachineConfig config) {
  Slot() = std::make_unique<Machine>(std::move(config));
}

}  // namespace host::pc
