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

enum class Direction : uint8_t { kRead, kWrite };

// -1 when the BIOS returned with carry clear, 0 when it failed or the
// address lies beyond the BIOS geometry (then no call is made).
// `buffer` holds count x 512 bytes.
int16_t BiosTransfer(Direction direction, const DiskInfo& disk, int32_t sector, int16_t count,
                     const uint8_t* buffer);

}  // namespace disk
