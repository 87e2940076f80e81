#include "platform/host/pc/machine.h"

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
            }) {}

std::shared_ptr<DiskImage> Machine::Image(const std::string& path, DiskImage::Access access) {
  auto& image = images_[path];
  // Opened read-write when any user may write; a read-only disk is kept
  // from writing by its own setting.
  if (!image) image = std::make_shared<DiskImage>(path, access);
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

uint8_t Machine::PortIn8(uint16_t) { return kFloatingBus; }
void Machine::PortOut8(uint16_t, uint8_t) {}
uint16_t Machine::PortIn16(uint16_t) { return 0xFFFF; }
void Machine::PortOut16(uint16_t, uint16_t) {}

Machine& CurrentMachine() {
  auto& slot = Slot();
  if (!slot) slot = std::make_unique<Machine>(MachineConfig{});
  return *slot;
}

void InstallMachine(MachineConfig config) {
  Slot() = std::make_unique<Machine>(std::move(config));
}

}  // namespace host::pc
