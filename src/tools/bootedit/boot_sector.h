// The FAT16 and FAT32 boot sector, field by field: only the fields the
// editor checks or writes are named. Offsets in bytes from the start of the
// sector; multi-byte fields are little-endian.
#pragma once

#include <cstdint>

namespace tools::bootedit {

// Both kinds.
inline constexpr uint16_t kSectorsPerCluster = 0x0D;  // 1 byte
inline constexpr uint16_t kReservedSectors = 0x0E;    // 16 bits
inline constexpr uint16_t kRootEntries = 0x11;        // 16 bits, FAT16 only
inline constexpr uint16_t kTotalSectors16 = 0x13;     // 16 bits, FAT16 only
inline constexpr uint16_t kFatSize16 = 0x16;          // 16 bits, FAT16 only
inline constexpr uint16_t kSectorsPerTrack = 0x18;    // 16 bits
inline constexpr uint16_t kHeads = 0x1A;              // 16 bits
inline constexpr uint16_t kHiddenSectors = 0x1C;      // 32 bits
inline constexpr uint16_t kTotalSectors32 = 0x20;     // 32 bits
inline constexpr uint16_t kSignature = 0x1FE;         // 55h AAh

// FAT16 extended block.
inline constexpr uint16_t kFat16Serial = 0x27;      // 32 bits
inline constexpr uint16_t kFat16Label = 0x2B;       // 11 bytes
inline constexpr uint16_t kFat16TypeText = 0x36;    // "FAT16   "

// FAT32 extended block.
inline constexpr uint16_t kFatSize32 = 0x24;         // 32 bits
inline constexpr uint16_t kRootCluster = 0x2C;       // 32 bits
inline constexpr uint16_t kBackupBootSector = 0x32;  // 16 bits
inline constexpr uint16_t kFat32Serial = 0x43;       // 32 bits
inline constexpr uint16_t kFat32Label = 0x47;        // 11 bytes
inline constexpr uint16_t kFat32TypeText = 0x52;     // "FAT32   "

// The first bytes of a FAT: the media byte of a fixed disk, then FFh FFh.
inline constexpr uint8_t kFatStart[3] = {0xF8, 0xFF, 0xFF};
inline constexpr char kNewLabel[12] = "NO NAME    ";

// The kind follows from the FAT size: FAT32 above this many sectors.
inline constexpr int32_t kLargestFat16Fat = 256;

}  // namespace tools::bootedit
