// The BIOS hard-disk services of the emulated PC: int 13h for the disks of
// the machine file, drive 80h first.
//
// Written from the BIOS and EDD documentation, with register values of its
// own. Answers the classic functions 02h, 03h, 08h and, where a disk has
// extensions, 41h, 42h, 43h, 44h, 47h and 48h; everything else is an unknown
// function (AH=01h, carry).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/pc/disk_image.h"
#include "platform/host/pc/machine_config.h"
#include "platform/host/pc/memory.h"
#include "platform/platform.h"

namespace host::pc {

class BiosDisks {
 public:
  // `notes` receives the one-time note of a PC without BIOS hard disks,
  // which names the IDE positions that have drives (`ideDrives`: "PM",
  // "SS", ...); each disk's image comes from `images`, the machine's pool.
  BiosDisks(std::vector<BiosDiskConfig> disks, std::FILE* notes, const ImageSource& images,
            const std::vector<std::string>& ideDrives = {});
  ~BiosDisks();
  BiosDisks(const BiosDisks&) = delete;
  BiosDisks& operator=(const BiosDisks&) = delete;

  // Answers int 13h with `regs` as the program loaded them; buffers and
  // request blocks are found through `memory`.
  void Interrupt13(platform::RegisterSet& regs, ProgramMemory& memory);

 private:
  struct Disk;
  struct Outcome {
    uint8_t status;    // AH
    uint32_t sectors;  // transferred before the failure, or all of them
  };
  enum class Direction : uint8_t { kRead, kWrite, kVerify };

  // Interrupt13 for every request but the extended read of a disk that is
  // there, out of line: the dump's requests stay a compare and a jump.
  [[gnu::noinline]] void OtherRequest(platform::RegisterSet& regs, ProgramMemory& memory);
  Disk* DiskOf(uint8_t drive);
  // Always inline (it is defined, and used, in bios_disk.cc only): its read
  // is the hot path of both kinds of request.
  [[gnu::always_inline]] inline Outcome Transfer(Disk& disk, uint64_t sector, uint32_t count,
                                                 uint8_t* buffer, Direction direction);
  // Transfer's writes and verifies.
  Outcome WriteOrVerify(Disk& disk, uint64_t sector, uint32_t count, uint8_t* buffer,
                        Direction direction);

  void ClassicTransfer(platform::RegisterSet& regs, ProgramMemory& memory, Direction direction);
  void Parameters(platform::RegisterSet& regs);
  void ExtensionsCheck(platform::RegisterSet& regs);
  void ExtendedTransfer(platform::RegisterSet& regs, ProgramMemory& memory, Direction direction);
  void ExtendedSeek(platform::RegisterSet& regs, ProgramMemory& memory);
  void ExtendedParameters(platform::RegisterSet& regs, ProgramMemory& memory);

  std::vector<std::unique_ptr<Disk>> disks_;
  // The disk that each DL value names, from 80h on; null where none does.
  std::array<Disk*, 256> byDrive_{};
  std::FILE* notes_;
  std::string noDisksNote_;
  bool noteGiven_ = false;
};

}  // namespace host::pc
