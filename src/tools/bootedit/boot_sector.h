// The FAT16 and FAT32 boot sector, field by field, as the editor sees it,
// the limits of the values it takes, and the checks it makes on a sector.
//
// Offsets are bytes from the start of the sector, widths in bytes;
// multi-byte fields are little-endian. Every field is listed, also those the
// editor leaves alone, so that the layout stands in one place. Beside each
// one: what it holds, then what the editor does with it: "checked",
// "written", or "kept" (the bytes read from the disk go back unchanged).
#pragma once

#include <cstdint>

#include "disk/disk_info.h"
#include "tools/common/boot_signature.h"

namespace tools::bootedit {

struct Field {
  uint16_t offset;
  uint16_t width;
};

using SectorBytes = uint8_t[disk::kSectorSize];

// The BIOS parameter block, the same for both kinds.
inline constexpr Field kJump{0x00, 3};               // jump to the boot code; kept
inline constexpr Field kOemName{0x03, 8};            // name of the formatting system; kept
inline constexpr Field kBytesPerSector{0x0B, 2};     // 512 on every disk here; kept
inline constexpr Field kSectorsPerCluster{0x0D, 1};  // checked, then written:
                                                     // 2 x cluster KB
inline constexpr Field kReservedSectors{0x0E, 2};    // sectors before FAT 1, boot sector
                                                     // included; written
inline constexpr Field kNumberOfFats{0x10, 1};       // copies of the FAT; kept, never
                                                     // consulted (FAT 2 is looked for)
inline constexpr Field kRootEntries{0x11, 2};        // root directory entries (0 on
                                                     // FAT32); FAT16 written, FAT32 kept
inline constexpr Field kTotalSectors16{0x13, 2};     // volume size when it fits 16 bits;
                                                     // FAT16 written (0), FAT32 kept
inline constexpr Field kMediaDescriptor{0x15, 1};    // F8h for a fixed disk; kept
inline constexpr Field kFatSize16{0x16, 2};          // sectors per FAT (0 on FAT32);
                                                     // FAT16 written, FAT32 kept
inline constexpr Field kSectorsPerTrack{0x18, 2};    // geometry; written
inline constexpr Field kHeads{0x1A, 2};              // geometry; written
inline constexpr Field kHiddenSectors{0x1C, 4};      // sectors in front of the volume
                                                     // (its relative start); written
inline constexpr Field kTotalSectors32{0x20, 4};     // volume size; written

// FAT16 extension, from offset 36.
inline constexpr Field kFat16DriveNumber{0x24, 1};    // BIOS drive, 80h; kept
inline constexpr Field kFat16Reserved{0x25, 1};       // unused; kept
inline constexpr Field kFat16BootSignature{0x26, 1};  // 29h: serial and label follow; kept
inline constexpr Field kFat16Serial{0x27, 4};         // volume serial number; written
inline constexpr Field kFat16Label{0x2B, 11};         // volume label; written
inline constexpr Field kFat16TypeText{0x36, 8};       // "FAT16   "; checked
inline constexpr Field kFat16BootCode{0x3E, 448};     // boot code; kept

// FAT32 extension, from offset 36.
inline constexpr Field kFatSize32{0x24, 4};           // sectors per FAT; written
inline constexpr Field kFat32Flags{0x28, 2};          // FAT mirroring; kept
inline constexpr Field kFat32Version{0x2A, 2};        // file-system version, 0.0; kept
inline constexpr Field kRootCluster{0x2C, 4};         // first cluster of the root
                                                      // directory; written
inline constexpr Field kFsInfoSector{0x30, 2};        // sector of the FSInfo block; kept
inline constexpr Field kBackupBootSector{0x32, 2};    // sector of the backup copy;
                                                      // written (0: none)
inline constexpr Field kFat32Reserved{0x34, 12};      // unused; kept
inline constexpr Field kFat32DriveNumber{0x40, 1};    // BIOS drive, 80h; kept
inline constexpr Field kFat32Reserved1{0x41, 1};      // unused; kept
inline constexpr Field kFat32BootSignature{0x42, 1};  // 29h: serial and label follow; kept
inline constexpr Field kFat32Serial{0x43, 4};         // volume serial number; written
inline constexpr Field kFat32Label{0x47, 11};         // volume label; written
inline constexpr Field kFat32TypeText{0x52, 8};       // "FAT32   "; checked
inline constexpr Field kFat32BootCode{0x5A, 420};     // boot code; kept

// Both kinds end in the boot-sector signature, 55h AAh; checked.
inline constexpr Field kSignature{kBootSignatureOffset, sizeof kBootSignature};

// Only the first five characters of the type text tell the kind; what
// follows them ("   " as a rule) is not looked at.
inline constexpr char kFat16Type[] = "FAT16";
inline constexpr char kFat32Type[] = "FAT32";

// The first bytes of a FAT: the media byte of a fixed disk, then FFh FFh.
// Found at the start of the second FAT, they confirm where the values say
// the FATs lie.
inline constexpr uint8_t kFatStart[3] = {0xF8, 0xFF, 0xFF};

inline constexpr char kNewLabel[] = "NO NAME    ";
static_assert(sizeof kNewLabel - 1 == kFat16Label.width);
static_assert(sizeof kNewLabel - 1 == kFat32Label.width);

// Limits of the values the editor takes.
//
// The kind follows from the FAT size: FAT32 above this many sectors.
inline constexpr int32_t kLargestFat16Fat = 256;
// The boot sector's own address: a CHS head is one byte, a sector six bits.
inline constexpr int32_t kLastHead = 255;
inline constexpr int32_t kLastSector = 63;
// The disk's cylinder count, given as a confirmation.
inline constexpr int32_t kMostCylinders = 99999;
// The geometry recorded in the sector.
inline constexpr int32_t kMostHeads = 255;
inline constexpr int32_t kMostSectorsPerTrack = 63;
// The relative start and the size of the volume, in sectors.
inline constexpr int32_t kMostSectors = 2000000000;
inline constexpr int32_t kFewestVolumeSectors = 100;
// The reserved count has 16 unsigned bits in the sector.
inline constexpr int32_t kMostReservedSectors = 65535;
inline constexpr int32_t kMostFatSectors = 99999;
inline constexpr int32_t kMostClusterKb = 64;
// The root: FAT16 counts its entries, which fill whole sectors of 16; FAT32
// names its first cluster, and clusters are numbered from 2.
inline constexpr int32_t kFewestRoot = 2;
inline constexpr int32_t kMostFat16RootEntries = 16384;
inline constexpr int32_t kRootEntriesPerSector = disk::kSectorSize / 32;
inline constexpr int32_t kMostFat32RootCluster = 2000000000;

// The checks on the sectors read, one function each.

// True when the sector ends in the boot-sector signature.
constexpr bool HasBootSignature(const SectorBytes& sector) {
  return sector[kSignature.offset] == kBootSignature[0] &&
         sector[kSignature.offset + 1] == kBootSignature[1];
}

// True when the type text of the kind chosen (FAT32 or FAT16) begins with
// that kind's name.
constexpr bool HasTypeText(const SectorBytes& sector, bool fat32) {
  const uint16_t offset = fat32 ? kFat32TypeText.offset : kFat16TypeText.offset;
  const char* type = fat32 ? kFat32Type : kFat16Type;
  for (uint16_t i = 0; type[i] != '\0'; ++i) {
    if (sector[offset + i] != static_cast<uint8_t>(type[i])) return false;
  }
  return true;
}

// True when writing 2 x `clusterKb` keeps the volume's cluster size. A
// power of two (1 to 128) is a cluster size the volume was made with, and
// every cluster's place follows from it; any other byte is damage, which the
// repair replaces.
constexpr bool KeepsClusterSize(const SectorBytes& sector, int32_t clusterKb) {
  const uint8_t found = sector[kSectorsPerCluster.offset];
  const bool powerOfTwo = found != 0 && (found & (found - 1)) == 0;
  return !powerOfTwo || found == 2 * clusterKb;
}

// True when the sector begins as a FAT of a fixed disk does.
constexpr bool StartsLikeFat(const SectorBytes& sector) {
  for (uint16_t i = 0; i < sizeof kFatStart; ++i) {
    if (sector[i] != kFatStart[i]) return false;
  }
  return true;
}

}  // namespace tools::bootedit
