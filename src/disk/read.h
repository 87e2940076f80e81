// Reading sectors by linear number: the read-ahead cache for forward runs,
// single reads without it, and the worker that goes to the BIOS or the ATA
// ports. Results are -1 for success and 0 for failure; nothing is printed.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// Read-ahead block and the fallback after a failed one.
inline constexpr int16_t kReadAheadSectors = 8;
inline constexpr int16_t kSingleReadCalls = 20;

// The ordinary read, through the program-wide read cache. A negative sector
// empties the cache and returns 0.
int16_t ReadSector(std::span<uint8_t> buffer, int32_t sector, const DiskInfo& disk);

// One sector without the cache, which it neither uses nor changes.
int16_t ReadSectorDirect(std::span<uint8_t> buffer, int32_t sector, const DiskInfo& disk);

// `count` consecutive sectors from `sector` into `buffer`, which must be
// exactly count x 512 bytes.
int16_t ReadSectorBlock(std::span<uint8_t> buffer, const DiskInfo& disk, int32_t sector,
                        int16_t count);

// What the cache holds, for tests and the write path's checks.
struct ReadCacheState {
  int32_t cacheFirst;
  int16_t cacheDisk;
  int16_t singleReadsLeft;
};
ReadCacheState ReadCacheStatus();
// Back to the state at program start.
void ResetReadCache();

}  // namespace disk
