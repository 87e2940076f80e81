// Writing one sector by linear number. The read cache is emptied first, on
// every call, so that no later read is served from before the write.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// Writes the first 512 bytes of `buffer` to `sector`. True when the BIOS or
// the drive accepted the write; false when it was refused or failed. A
// shorter buffer and a sector off the disk are refused without writing.
bool WriteSector(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer);

}  // namespace disk
