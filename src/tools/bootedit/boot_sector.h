// The FAT16 and FAT32 boot sector, field by field, as the editor sees it.
// Offsets are bytes from the start of the sector, widths in bytes;
// multi-byte fields are little-endian. Every field is listed, also those the
// editor leaves alone, so that the layout stands in one place. What the
// editor does with each one is noted beside it: "checked", "written", or
// "kept" (the bytes read from the disk go back unchanged).
#pragma once

#include <cstdint>

namespace tools::bootedit {

struct Field {
  uint16_t offset;
  uint16_t width;
};

// The BIOS parameter block, the same for both kinds.
inline constexpr Field kJump{0x00, 3};                // kept
inline constexpr Field kOemName{0x03, 8};             // kept
inline constexpr Field kBytesPerSector{0x0B, 2};      // kept
inline constexpr Field kSectorsPerCluster{0x0D, 1};   // written: 2 x cluster KB
inline constexpr Field kReservedSectors{0x0E, 2};     // written
inline constexpr Field kNumberOfFats{0x10, 1};        // kept, never consulted
inline constexpr Field kRootEntries{0x11, 2};         // FAT16 written, FAT32 kept
inline constexpr Field kTotalSectors16{0x13, 2};      // FAT16 written (0), FAT32 kept
inline constexpr Field kMediaDescriptor{0x15, 1};     // kept
inline constexpr Field kFatSize16{0x16, 2};           // FAT16 written, FAT32 kept
inline constexpr Field kSectorsPerTrack{0x18, 2};     // written
inline constexpr Field kHeads{0x1A, 2};               // written
inline constexpr Field kHiddenSectors{0x1C, 4};       // written
inline constexpr Field kTotalSectors32{0x20, 4};      // written

// FAT16 extension, from offset 36.
inline constexpr Field kFat16DriveNumber{0x24, 1};    // kept
inline constexpr Field kFat16Reserved{0x25, 1};       // kept
inline constexpr Field kFat16BootSignature{0x26, 1};  // kept
inline constexpr Field kFat16Serial{0x27, 4};         // written
inline constexpr Field kFat16Label{0x2B, 11};         // written
inline constexpr Field kFat16TypeText{0x36, 8};       // checked: "FAT16"
inline constexpr Field kFat16BootCode{0x3E, 448};     // kept

// FAT32 extension, from offset 36.
inline constexpr Field kFatSize32{0x24, 4};           // written
inline constexpr Field kFat32Flags{0x28, 2};          // kept
inline constexpr Field kFat32Version{0x2A, 2};        // kept
inline constexpr Field kRootCluster{0x2C, 4};         // written
inline constexpr Field kFsInfoSector{0x30, 2};        // kept
inline constexpr Field kBackupBootSector{0x32, 2};    // written (0)
inline constexpr Field kFat32Reserved{0x34, 12};      // kept
inline constexpr Field kFat32DriveNumber{0x40, 1};    // kept
inline constexpr Field kFat32Reserved1{0x41, 1};      // kept
inline constexpr Field kFat32BootSignature{0x42, 1};  // kept
inline constexpr Field kFat32Serial{0x43, 4};         // written
inline constexpr Field kFat32Label{0x47, 11};         // written
inline constexpr Field kFat32TypeText{0x52, 8};       // checked: "FAT32"
inline constexpr Field kFat32BootCode{0x5A, 420};     // kept

// Both kinds end in the boot-sector signature.
inline constexpr Field kSignature{0x1FE, 2};          // checked: 55h AAh
inline constexpr uint8_t kSignatureBytes[2] = {0x55, 0xAA};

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

// The kind follows from the FAT size: FAT32 above this many sectors.
inline constexpr int32_t kLargestFat16Fat = 256;

// The reserved count has 16 unsigned bits in the sector.
inline constexpr int32_t kMostReservedSectors = 65535;

}  // namespace tools::bootedit
