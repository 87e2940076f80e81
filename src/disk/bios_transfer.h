// One BIOS transfer of whole sectors by linear number, through the
// extended calls when the disk has them, else the classic CHS calls in the
// BIOS's own geometry. The BIOS reads into or writes from the caller's
// buffer itself: a .COM has one segment, so every buffer of the program is
// within its reach.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// The most sectors one transfer moves: the read-ahead block.
inline constexpr uint16_t kTransferSectors = 8;

// `count` (1 to kTransferSectors) sectors from `sector` into `buffer`, which
// holds at least count x 512 bytes. True when the BIOS returned with carry
// clear; false when it failed, or the count or the address lies beyond what
// the call can name (then no call is made).
bool BiosRead(const DiskInfo& disk, int32_t sector, int16_t count, std::span<uint8_t> buffer);

// The first 512 bytes of `buffer` to `sector`; true and false as BiosRead.
bool BiosWrite(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer);

}  // namespace disk
