// Reading sectors by linear number: the read-ahead cache for forward runs,
// single reads without it, and the worker that goes to the BIOS or the ATA
// ports. Every read returns true when the sector(s) arrived and false when
// the read failed or was refused; nothing is printed.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_info.h"

namespace disk {

// Read-ahead block and the fallback after a failed one.
inline constexpr int16_t kReadAheadSectors = 8;
inline constexpr int16_t kSingleReadCalls = 20;

// The ordinary read of one sector into the first 512 bytes of `buffer`,
// through the program-wide read cache. False for a sector off the working
// geometry, a buffer under 512 bytes or a failed read.
bool ReadSector(const DiskInfo& disk, int32_t sector, std::span<uint8_t> buffer);

// One sector without the cache, which it neither uses nor changes; true and
// false as ReadSector.
bool ReadSectorDirect(const DiskInfo& disk, int32_t sector, std::span<uint8_t> buffer);

// `count` consecutive sectors from `sector` into `buffer`, which must be
// exactly count x 512 bytes. False when it is not, the run leaves the disk,
// or the read failed.
bool ReadSectorBlock(const DiskInfo& disk, int32_t sector, int16_t count,
                     std::span<uint8_t> buffer);

// The same three reads up to `end`, the first sector they may not name, in
// place of the working size: a dump's run goes on to DumpSectors(disk),
// which the dump works out once for the run (these are per-sector calls).
// No further: past the working size only the extended read reaches a BIOS
// disk, and an IDE drive checks the start against its own size.
bool ReadSector(const DiskInfo& disk, int64_t end, int32_t sector, std::span<uint8_t> buffer);
bool ReadSectorDirect(const DiskInfo& disk, int64_t end, int32_t sector, std::span<uint8_t> buffer);
bool ReadSectorBlock(const DiskInfo& disk, int64_t end, int32_t sector, int16_t count,
                     std::span<uint8_t> buffer);

// Forgets the cached block, so that the next read goes to the disk.
void EmptyReadCache();

// Whether ReadSector would take `sector` of `disk` from the cache, without
// asking the disk.
bool InReadCache(const DiskInfo& disk, int32_t sector);

// What the cache holds (cacheDisk 0: no block), for tests.
struct ReadCacheState {
  int32_t cacheFirst;
  int16_t cacheDisk;
  int16_t singleReadsLeft;
};
ReadCacheState ReadCacheStatus();
// Back to the state at program start (the cache emptied and the count of
// single reads after a failed block cleared).
void ResetReadCache();

}  // namespace disk
