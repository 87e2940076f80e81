// Direct ATA port access for the four IDE positions.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// IDENTIFY DEVICE for position 1 to 4. True with a plausible answer in
// `data`; false when no drive answered in full (then `data` holds what
// came, if anything: read straight in, with no second buffer for it).
bool AtaIdentify(int16_t position, uint8_t (&data)[512]);

// `count` (1 to 63) sectors from `sector` into `buffer`, which must be
// exactly count x 512 bytes. True when the drive reported no error; false
// when it did, or the request was refused before any port was touched. A
// failed read leaves in `buffer` whatever data did arrive.
bool AtaReadSectors(const DiskInfo& disk, int32_t sector, int16_t count, std::span<uint8_t> buffer);

// The first 512 bytes of `buffer` to `sector`. True when the drive took and
// stored the sector; false when it refused or failed, a wait ran out, or the
// request was refused before any port was touched.
bool AtaWriteSector(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer);

}  // namespace disk
