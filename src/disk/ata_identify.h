// The IDENTIFY DEVICE answer: the words this program reads, and how the
// drive's geometry becomes the working one the tools address.
#pragma once

#include <cstdint>

#include "disk/disk_info.h"

namespace disk {
namespace ata {

// Word numbers of the 256-word answer (each word little-endian, at byte
// 2 x number).
// Word 1: default number of cylinders.
inline constexpr uint16_t kIdCylinders = 1;
// Word 3: default number of heads.
inline constexpr uint16_t kIdHeads = 3;
// Word 6: default sectors per track.
inline constexpr uint16_t kIdSectors = 6;
// Words 10-19: serial number, 20 characters, two per word, first in the
// high byte; 0 in word 10 when the drive has none.
inline constexpr uint16_t kIdSerial = 10;
inline constexpr uint16_t kIdSerialChars = 20;
// Words 27-46: model name, 40 characters, packed as the serial number.
inline constexpr uint16_t kIdModel = 27;
inline constexpr uint16_t kIdModelChars = 40;
// Word 47, low byte: the most sectors one READ MULTIPLE block may hold.
inline constexpr uint16_t kIdMaxMultiple = 47;
// Word 53, bit 0: words 54-58 (the current geometry) are valid.
inline constexpr uint16_t kIdValidFields = 53;
inline constexpr uint16_t kValidCurrentGeometry = 0x0001;
// Words 54, 55, 56: current cylinders, heads and sectors per track, the
// geometry CHS commands are taken in.
inline constexpr uint16_t kIdCurrentCylinders = 54;
inline constexpr uint16_t kIdCurrentHeads = 55;
inline constexpr uint16_t kIdCurrentSectors = 56;
// Word 59: bit 8 set when the low byte holds the current READ MULTIPLE
// block size.
inline constexpr uint16_t kIdMultiple = 59;
inline constexpr uint16_t kMultipleValid = 0x0100;
// Words 60-61: sectors reachable with 28-bit LBA, low word first.
inline constexpr uint16_t kIdLbaSectors = 60;
// Word 83: command sets supported; valid when bit 14 is set and bit 15
// clear, bit 10 the 48-bit address feature set.
inline constexpr uint16_t kIdCommandSets = 83;
inline constexpr uint16_t kCommandSetsValidMask = 0xC000;
inline constexpr uint16_t kCommandSetsValid = 0x4000;
inline constexpr uint16_t kCommandSetLba48 = 0x0400;
// Word 86: command sets enabled, bit 10 as in word 83.
inline constexpr uint16_t kIdCommandSetsEnabled = 86;
// Words 100-103: sectors reachable with 48-bit LBA, low word first.
inline constexpr uint16_t kIdLba48Sectors = 100;

// The value of word `index` of `data`.
constexpr uint16_t IdentifyWord(const uint8_t* data, uint16_t index) {
  return static_cast<uint16_t>(data[2 * index] | data[2 * index + 1] << 8);
}

}  // namespace ata

// Asks the drive at ATA position `position` (1 to 4) and fills `disk` from
// its answer. A drive that did not answer leaves cylinders at -1; one that
// reports no heads or sectors leaves it at 0.
void ProbeAtaDisk(int16_t position, DiskInfo& disk);

// Swaps the characters of every pair in place; a last odd one stays.
void SwapBytePairs(char* text, uint16_t length);

}  // namespace disk
