// The emulated PC the host build runs the program on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/host/pc/ata_channels.h"
#include "platform/host/pc/bios_disk.h"
#include "platform/host/pc/disk_image.h"
#include "platform/host/pc/machine_config.h"
#include "platform/host/pc/memory.h"
#include "platform/platform.h"

namespace host::pc {

class Machine {
 public:
  explicit Machine(MachineConfig config);

  const MachineConfig& config() const { return config_; }
  ProgramMemory& memory() { return memory_; }
  // One DiskImage per file, whoever uses it (BIOS disks and ATA drives on
  // one image must see each other's writes).
  std::shared_ptr<DiskImage> Image(const std::string& path, DiskImage::Access access);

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
  std::map<std::string, std::shared_ptr<DiskImage>> images_;
  BiosDisks bios_;
  AtaChannels ata_;
};

// The one machine of this process; a PC without disks until one is
// installed.
Machine& CurrentMachine();
void InstallMachine(MachineConfig config);

}  // namespace host::pc
