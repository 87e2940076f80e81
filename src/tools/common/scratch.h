// Sector buffers that the writer, GETHASH, the boot-sector editor and the
// dump share. One tool runs in a program run and none needs more than three
// buffers at once, so one static area (static, since the BIOS must reach
// it) serves them all instead of one buffer each in the DOS build's one
// 64 KiB segment. Every use fills a buffer before it reads it.
#pragma once

#include <cstdint>

#include "disk/disk_info.h"

namespace tools {

inline constexpr uint16_t kScratchBlocks = 3;

extern uint8_t scratch[kScratchBlocks][disk::kSectorSize];

}  // namespace tools
