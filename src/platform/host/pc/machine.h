// The emulated PC the host build runs the program on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/host/pc/ata_channels.h"
#include "platform/host/pc/bios_disk.h"
#include "platform/host/pc/disk_image.h"
#include "platform/host/pc/machine_config.h"
#include "platform/host/pc/memory.h"
#include "platform/platform.h"

namespace host::pc {

// Whether the run on this machine may write its disks. A run that never
// writes opens every image for reading only, under a shared lock.
enum class DiskUse : uint8_t { kMayWrite, kReadOnly };

// The machine's images: one DiskImage per file or device, whoever uses it
// and by whichever path (BIOS disks and ATA drives on one image must see
// each other's writes, and one run must not lock an image against itself).
// Images are told apart by device and inode (a block device by its device
// number); each is opened, and locked, on its first use. Nothing else makes
// the DiskImage of a machine's disk.
class ImagePool {
 public:
  // `notices` receives what the images have to tell (see DiskImage::Notice).
  explicit ImagePool(const MachineConfig& config, DiskUse use = DiskUse::kMayWrite,
                     DiskImage::NoticeSink notices = nullptr);
  ImagePool(const ImagePool&) = delete;
  ImagePool& operator=(const ImagePool&) = delete;

  // The image behind `path`, made on the first request for its file. It
  // is opened for writing when anything on it may be written: a BIOS disk
  // that is not read-only, or an ATA drive that is not, and only in a run
  // that may write. A read_only disk is kept from writing by its own
  // setting, whatever the file allows.
  std::shared_ptr<DiskImage> Image(const std::string& path);
  // Image() as the disks and drives take it; valid while the pool lives.
  ImageSource Source() {
    return [this](const std::string& path) { return Image(path); };
  }

 private:
  // What identifies an image: its device and inode, a block device's device
  // number, or its path when it cannot be looked at.
  using ImageKey = std::tuple<int, uint64_t, uint64_t, std::string>;
  static ImageKey KeyOf(const struct stat& st);
  static ImageKey KeyOf(const std::string& path);

  struct DiskEntry {
    ImageKey key;
    bool mayWrite;  // the disk may write its image in this run
  };
  std::vector<DiskEntry> disks_;  // BIOS disks in order, then the ATA positions
  DiskImage::NoticeSink notices_;
  std::map<ImageKey, std::shared_ptr<DiskImage>> images_;
};

class Machine {
 public:
  // `notices` as for ImagePool: the host prints them and ends the run where
  // an image cannot be kept safe; without one (the tests) they go nowhere.
  explicit Machine(MachineConfig config, DiskUse use = DiskUse::kMayWrite,
                   DiskImage::NoticeSink notices = nullptr);

  const MachineConfig& config() const { return config_; }
  ProgramMemory& memory() { return memory_; }
  // The image behind `path`, from the machine's ImagePool.
  std::shared_ptr<DiskImage> Image(const std::string& path) { return images_.Image(path); }

  void Interrupt(uint8_t number, platform::RegisterSet& regs);
  uint8_t PortIn8(uint16_t port);
  void PortOut8(uint16_t port, uint8_t value);
  uint16_t PortIn16(uint16_t port);
  void PortOut16(uint16_t port, uint16_t value);
  // `words` reads of `port` into `buffer`, low byte first (rep insw); a
  // drive's data register hands over whole sectors at once.
  void PortIn16Repeated(uint16_t port, void* buffer, uint16_t words);

 private:
  MachineConfig config_;
  ProgramMemory memory_;
  ImagePool images_;  // before the disks, which take their images from it
  BiosDisks bios_;
  AtaChannels ata_;
};

namespace internal {
extern std::unique_ptr<Machine> installed;
Machine& InstallEmptyMachine();
}  // namespace internal
// The one machine of this process; a PC without disks until one is
// installed. Inline: every BIOS call and port access asks for it.
inline Machine& CurrentMachine() {
  if (internal::installed) [[likely]]
    return *internal::installed;
  return internal::InstallEmptyMachine();
}
void InstallMachine(MachineConfig config, DiskUse use = DiskUse::kMayWrite,
                    DiskImage::NoticeSink notices = nullptr);

}  // namespace host::pc
