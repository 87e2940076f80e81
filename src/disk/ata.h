// Direct ATA port access for the four IDE positions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "disk/disk_info.h"

namespace disk {

// The value SKARNVEL must hold for the ATA positions to open under Windows.
#ifndef BRIMLET_ATA_OVERRIDE_WORD
#define BRIMLET_ATA_OVERRIDE_WORD "vorpal"
#endif
inline constexpr std::string_view kAtaOverrideWord = BRIMLET_ATA_OVERRIDE_WORD;

// IDENTIFY DEVICE for position 1 to 4: -1 with a plausible answer in
// `data`, 0 otherwise.
int16_t AtaIdentify(int16_t position, uint8_t (&data)[512]);

// `count` sectors from `sector` into `buffer` (count x 512 bytes).
int16_t AtaReadSectors(std::span<uint8_t> buffer, const DiskInfo& disk, int32_t sector,
                       int16_t count);

// The first 512 bytes of `buffer` to `sector`.
int16_t AtaWriteSector(std::span<const uint8_t> buffer, int32_t sector, const DiskInfo& disk);

}  // namespace disk
