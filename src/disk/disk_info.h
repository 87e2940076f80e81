// The disk record every tool works through, disk numbers and designators.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/text.h"

namespace disk {

inline constexpr uint16_t kSectorSize = 512;

// Disk numbers: 128 to 135 are BIOS hard disks 80h to 87h, 1 to 4 the ATA
// positions, 0 no disk. One test tells the two paths apart everywhere.
inline constexpr int16_t kFirstBiosDisk = 128;
inline constexpr int16_t kLastBiosDisk = 135;
inline constexpr int16_t kPrimaryMaster = 1;
inline constexpr int16_t kPrimarySlave = 2;
inline constexpr int16_t kSecondaryMaster = 3;
inline constexpr int16_t kSecondarySlave = 4;
inline constexpr int16_t kNoDisk = 0;

// True for a BIOS disk number, false for an ATA position or no disk.
constexpr bool IsBiosDisk(int16_t diskNumber) { return diskNumber >= kFirstBiosDisk; }

struct DiskInfo {
  int16_t diskNumber = 0;
  // Working geometry: cylinder/head/sector arguments are taken and checked
  // in it. cylinders is -1 when an ATA position did not answer.
  int32_t cylinders = 0;
  int32_t heads = 0;
  int32_t sectors = 0;
  // IDENTIFY words 1, 3 and 6; 0 for BIOS disks.
  int16_t ataCylinders = 0;
  int16_t ataHeads = 0;
  int16_t ataSectors = 0;
  char serialNumber[20] = {};
  char modelName[40] = {};
  int32_t totalSectors = 0;
  // The ATA commands address the drive by LBA rather than by CHS.
  bool useLba = false;
  // The drive has the 48-bit address feature set: in LBA mode, a run that
  // reaches sector 2^28 goes out as a 48-bit command.
  bool lba48 = false;
  int16_t currentCylinders = 0;
  int16_t currentHeads = 0;
  int16_t currentSectors = 0;
  // The BIOS has the enhanced services (41h-48h) and they are used.
  bool hasExtensions = false;
  int16_t maxMultipleSectors = 0;
  int16_t multipleSectors = 0;
  // The BIOS's own geometry from function 08h; the classic calls use it.
  int16_t biosCylinders = 0;
  int16_t biosHeads = 0;
  int16_t biosSectors = 0;
};

using DiskDescription = frame::Text<20>;

// The disk number of a designator ("1" to "8", "PM", "PS", "SM", "SS"), 0
// for anything else; `description` gets its words ("first harddisk").
int16_t ParseDiskDesignator(std::string_view designator, DiskDescription& description);

// The working size in sectors: cylinders x heads x sectors, computed in 64
// bits so that it cannot overflow.
int64_t WorkingSectors(const DiskInfo& disk);

// Linear sector numbers are signed 32-bit: on any disk the program reaches
// sectors 0 to 2^31 - 1 (1 TiB) and no further. A sector at or past this is
// refused, never cut to fewer bits, where it would name another sector.
inline constexpr int64_t kSectorReach = int64_t{1} << 31;

// The sectors the tools may address on the disk: its working size, cut at
// kSectorReach.
int64_t ReachableSectors(const DiskInfo& disk);

// The sectors a dump's run may reach. The working geometry leaves out the
// last partial cylinder, and with it the end of the disk (a backup GPT
// header, the tail of the last partition): where the disk reports its full
// size (a BIOS disk whose enhanced services gave a count, an IDE drive
// addressed by LBA), the dump goes on to that size. Elsewhere, and never
// less, the working size; cut at kSectorReach. Only the dump reads past the
// working size: a BIOS disk reaches it by the extended read alone, an IDE
// drive by LBA.
int64_t DumpSectors(const DiskInfo& disk);

// The linear sector number ((cylinder x heads) + head) x sectors + sector - 1
// in the working geometry; an address outside it wraps (unsigned 32-bit)
// rather than overflows, so callers check the address first.
int32_t ChsToLba(int32_t cylinder, int16_t head, int16_t sector, const DiskInfo& disk);

// The low byte moved into the high byte, as signed 16 bits: 41h -> 4100h.
constexpr int16_t ToHighByte(int16_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value << 8));
}
// The high byte of the value read as unsigned 16 bits.
constexpr int16_t HighByte(int16_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(value) >> 8);
}

}  // namespace disk
