// Sector buffers that the writer, GETHASH and the boot-sector editor share.
// One tool runs in a program run and none of these needs more than three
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
