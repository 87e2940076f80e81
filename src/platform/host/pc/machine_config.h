// What the emulated PC is made of: the DOS it pretends to be, its BIOS hard
// disks and the drives on its two ATA channels. Filled from the machine file
// or, in tests, in code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/pc/geometry.h"

namespace host::pc {

struct DosConfig {
  // True DOS version as int 21h/3306h reports it (BL major, BH minor).
  uint8_t major = 7;
  uint8_t minor = 10;
  // Windows 95/98 running around the DOS box: int 2Fh/160Ah answers.
  bool windows = false;
  uint8_t windowsMajor = 0;
  uint8_t windowsMinor = 0;
  // Length of one watchdog tick in milliseconds.
  uint32_t tickMs = 1000;
  // Bytes of memory DOS gives a dump's map (platform::MapStoreSize): the
  // most a segment holds, unless a test makes it smaller.
  uint16_t mapBytes = 0xFFFF;
};

struct BiosDiskConfig {
  std::string image;        // absolute path of the image file or block device
  uint64_t imageBytes = 0;  // its size, as found when the machine was loaded
  // Geometry that function 08h reports.
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  bool extensions = true;
  uint64_t totalSectors = 0;  // what function 48h reports
  std::vector<uint64_t> badSectors;
  bool readOnly = false;
  // As SeaBIOS: function 08h reports one cylinder fewer than the disk has.
  bool qemuGeometry = false;
};

enum class AtaStuck : uint8_t { kNone, kAlways, kRead };

struct AtaDriveConfig {
  std::string image;
  uint64_t imageBytes = 0;
  uint32_t cylinders = 0;     // IDENTIFY word 1
  uint32_t heads = 0;         // word 3
  uint32_t sectors = 0;       // word 6
  uint32_t lbaSectors = 0;    // words 60-61
  uint32_t multiple = 0;      // word 59: current READ MULTIPLE block size
  uint32_t maxMultiple = 16;  // word 47
  std::string serial = "BRIMLET0001";
  std::string model = "BRIMLET EMULATED DISK";
  std::vector<uint64_t> badSectors;
  AtaStuck stuck = AtaStuck::kNone;
  // A write-protected drive: WRITE SECTORS ends at once with ERR and ABRT.
  bool readOnly = false;
  // The obsolete no-retry codes READ SECTORS 21h and WRITE SECTORS 31h are
  // taken as 20h and 30h; false: they end at once with ERR and ABRT, as on
  // drives (and emulators) that dropped them.
  bool legacyCommands = true;
  // The geometry left out is the one QEMU gives the drive of the image.
  bool qemuGeometry = false;
};

inline constexpr int kMaxBiosDisks = 8;

struct MachineConfig {
  DosConfig dos;
  std::vector<BiosDiskConfig> biosDisks;  // drive 80h first
  std::array<std::optional<AtaDriveConfig>, kAtaPositions> ata;
  std::string sourceFile;  // the machine file, empty when built in code
};

}  // namespace host::pc
