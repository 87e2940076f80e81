// The emulated PC's geometry rules, each in one place: what the BIOS's
// function 08h and a drive's IDENTIFY words can hold, the geometry a disk
// gets from its size when nobody names one, where a partition table keeps
// its fields in the first sector, and the names of the four IDE positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace host::pc {

struct Geometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

// ---- BIOS disks: int 13h function 08h ------------------------------------------

// CX holds 10 bits of cylinder and 6 of sector, DH the last head.
inline constexpr uint32_t kBiosMaxCylinders = 1024;
inline constexpr uint32_t kBiosSectorsPerTrack = 63;
// Head counts a translating BIOS steps through as disks grow, smallest
// first; the last is the most DH reports.
inline constexpr uint32_t kBiosHeadSteps[] = {16, 32, 64, 128, 255};
inline constexpr uint32_t kBiosMaxHeads = 255;
static_assert(kBiosHeadSteps[std::size(kBiosHeadSteps) - 1] == kBiosMaxHeads);
// The "large" translation doubles the heads until the cylinders fit, up to
// this many heads: at most this many cylinders times heads can it carry.
inline constexpr uint32_t kLargeMaxHeads = 128;
inline constexpr uint64_t kLargeMaxTracks = uint64_t{kBiosMaxCylinders} * kLargeMaxHeads;

// ---- ATA drives: IDENTIFY -------------------------------------------------------

// Words 1, 3 and 6 of a drive as large as the default geometry reaches.
inline constexpr uint32_t kAtaMaxCylinders = 16383;
inline constexpr uint32_t kAtaHeads = 16;
inline constexpr uint32_t kAtaSectorsPerTrack = 63;
// Words 60-61 count what 28-bit addresses reach: at most 0FFFFFFFh, as a
// drive of any larger size reports them (its full size is in words
// 100-103, for the 48-bit commands).
inline constexpr uint64_t kMaxLba28Sectors = 0x0FFFFFFF;

// Geometry the emulated BIOS gives a disk of `sectorCount` sectors when the
// machine file names none: 63 sectors per track, 16 heads while that keeps
// the cylinders at or below 1024, else the first of 32, 64, 128, 255 heads
// that does; cylinders capped at 1024.
Geometry DefaultBiosGeometry(uint64_t sectorCount);
// ATA drives: 16 heads, 63 sectors, cylinders = min(16383, n / 1008).
Geometry DefaultAtaGeometry(uint64_t sectorCount);

// ---- the partition table in a disk's first sector --------------------------------

namespace mbr {
inline constexpr size_t kTable = 446;  // the first of kEntries entries
inline constexpr size_t kEntryBytes = 16;
inline constexpr int kEntries = 4;
// In an entry: the head and sector of its last sector (CHS), its size.
inline constexpr size_t kEndHead = 5;
inline constexpr size_t kEndSector = 6;  // bits 0-5; 6-7 are cylinder bits 8-9
inline constexpr uint8_t kSectorBits = 0x3F;
inline constexpr size_t kSectorCount = 12;  // 32 bits, low byte first
// The signature 55h AAh ends the sector.
inline constexpr size_t kSignature = 510;
inline constexpr uint8_t kSignatureFirst = 0x55;
inline constexpr uint8_t kSignatureSecond = 0xAA;
}  // namespace mbr

// ---- the IDE positions ----------------------------------------------------------

// ATA positions in the order of their disk numbers 1 to 4.
enum AtaPosition : uint8_t {
  kPrimaryMaster = 0,
  kPrimarySlave = 1,
  kSecondaryMaster = 2,
  kSecondarySlave = 3,
};
inline constexpr int kAtaPositions = 4;

// A position as the command line names it and as the machine file's
// [ata.*] table does.
struct AtaPositionName {
  const char* designator;
  const char* table;
};
inline constexpr AtaPositionName kAtaPositionNames[kAtaPositions] = {
    {"PM", "primary_master"},
    {"PS", "primary_slave"},
    {"SM", "secondary_master"},
    {"SS", "secondary_slave"},
};

}  // namespace host::pc
