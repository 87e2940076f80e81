#include "platform/host/pc/machine.h"

#include <algorithm>
#include <cstdio>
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

// The IDE positions that have a drive, as the command line names them.
std::vector<std::string> IdeDrives(const MachineConfig& config) {
  std::vector<std::string> positions;
  for (int i = 0; i < kAtaPositions; ++i) {
    if (config.ata[static_cast<size_t>(i)]) positions.emplace_back(kAtaPositionNames[i].designator);
  }
  return positions;
}

}  // namespace

// ---- the images --------------------------------------------------------------

ImagePool::ImagePool(const MachineConfig& config, DiskUse use, DiskImage::NoticeSink notices)
    : notices_(std::move(notices)) {
  const bool runMayWrite = use == DiskUse::kMayWrite;
  for (size_t i = 0; i < config.biosDisks.size(); ++i) {
    const BiosDiskConfig& disk = config.biosDisks[i];
    disks_.push_back({KeyOf(disk.image), runMayWrite && !disk.readOnly});
  }
  for (int i = 0; i < kAtaPositions; ++i) {
    if (const auto& drive = config.ata[static_cast<size_t>(i)]) {
      disks_.push_back({KeyOf(drive->image), runMayWrite && !drive->readOnly});
    }
  }
}

ImagePool::ImageKey ImagePool::KeyOf(const struct stat& st) {
  // Every node of one block device is the same disk.
  if (S_ISBLK(st.st_mode)) return {1, static_cast<uint64_t>(st.st_rdev), 0, {}};
  return {2, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
}

ImagePool::ImageKey ImagePool::KeyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return KeyOf(st);
  return {0, 0, 0, path};
}

std::shared_ptr<DiskImage> ImagePool::Image(const std::string& path) {
  const ImageKey key = KeyOf(path);
  auto& image = images_[key];
  if (image) return image;
  bool writable = false;
  for (const DiskEntry& disk : disks_) writable |= disk.mayWrite && disk.key == key;
  image = std::make_shared<DiskImage>(
      path, writable ? DiskImage::Access::kReadWrite : DiskImage::Access::kReadOnly);
  if (notices_) image->SetNotices(notices_);
  return image;
}

// ---- the machine -----------------------------------------------------------

// Disks are built last: they ask for their images as they are made.
Machine::Machine(MachineConfig config, DiskUse use, DiskImage::NoticeSink notices)
    : config_(std::move(config)),
      images_(config_, use, std::move(notices)),
      bios_(config_.biosDisks, stderr, images_.Source(), IdeDrives(config_)),
      ata_(config_.ata, images_.Source()) {}

namespace {

// The interrupts other than the disk's, out of line: a dump makes one disk
// call per request, and that path stays a compare and a jump.
[[gnu::noinline]] void OtherInterrupt(const DosConfig& dos, uint8_t number,
                                      platform::RegisterSet& regs) {
  switch (number) {
    case kDosInterrupt:
      DosInterrupt21(dos, regs);
      return;
    case kMultiplexInterrupt:
      MultiplexInterrupt2F(dos, regs);
      return;
    default:
      // Nothing else is wired: every function fails as unknown.
      regs.ax = static_cast<uint16_t>(kBadCommand | (regs.ax & 0xFF));
      regs.flags |= platform::kCarryFlag;
      return;
  }
}

}  // namespace

void Machine::Interrupt(uint8_t number, platform::RegisterSet& regs) {
  if (number == kDiskInterrupt) [[likely]] {
    bios_.Interrupt13(regs, memory_);
    return;
  }
  OtherInterrupt(config_.dos, number, regs);
}

// The channels answer ata::kEmptyBus (= kFloatingBus) for ports that are not
// theirs, so they are asked directly.
static_assert(ata::kEmptyBus == kFloatingBus);
uint8_t Machine::PortIn8(uint16_t port) { return ata_.In8(port); }
void Machine::PortOut8(uint16_t port, uint8_t value) { ata_.Out8(port, value); }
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

// A plain global, not a function-local static: every BIOS call and port
// access asks for it, and a guarded static costs a check each time.
std::unique_ptr<Machine> internal::installed;

Machine& internal::InstallEmptyMachine() {
  installed = std::make_unique<Machine>(MachineConfig{});
  return *installed;
}

void InstallMachine(MachineConfig config, DiskUse use, DiskImage::NoticeSink notices) {
  internal::installed = std::make_unique<Machine>(std::move(config), use, std::move(notices));
}

}  // namespace host::pc
