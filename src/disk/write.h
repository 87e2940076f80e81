// Writing one sector by linear number. The read cache is emptied first, on
// every call, so that no later read is served from before the write.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// -1 when the BIOS or the drive accepted the write, 0 when it was refused
// or failed. Writes the first 512 bytes of `buffer`; refuses a shorter
// buffer and a sector off the disk without writing.
int16_t WriteSector(std::span<const uint8_t> buffer, int32_t sector, const DiskInfo& disk);

}  // namespace disk
