// One BIOS transfer of whole sectors by linear number, through the
// extended calls when the disk has them, else the classic CHS calls in the
// BIOS's own geometry. The data passes through one static buffer in the
// program's segment, where the BIOS can reach it on every target.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

inline constexpr uint16_t kTransferSectors = 8;

// The buffer BiosTransfer reads into and writes from.
std::span<uint8_t> TransferBuffer();

enum class Direction : uint8_t { kRead, kWrite };

// -1 when the BIOS returned with carry clear, 0 when it failed or the
// address lies beyond the BIOS geometry (then no call is made).
int16_t BiosTransfer(Direction direction, const DiskInfo& disk, int32_t sector, int16_t count);

}  // namespace disk
