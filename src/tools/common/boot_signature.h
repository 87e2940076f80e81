// The signature that ends a boot sector and a partition table: 55h AAh in
// the last two bytes. The editor checks it; the writer's SIGNATURE puts it in.
#pragma once

#include <cstdint>

#include "disk/disk_info.h"

namespace tools {

inline constexpr uint8_t kBootSignature[2] = {0x55, 0xAA};
inline constexpr uint16_t kBootSignatureOffset = disk::kSectorSize - sizeof kBootSignature;

}  // namespace tools
