#include "disk/read.h"

#include <algorithm>

#include "disk/ata.h"
#include "disk/bios_transfer.h"

namespace disk {
namespace {

// The one read cache of the program. A block is valid exactly when
// cacheDisk is not 0.
struct ReadCache {
  uint8_t cacheData[kReadAheadSectors * kSectorSize];
  int32_t cacheFirst;
  int16_t cacheDisk;
  int16_t singleReadsLeft;
};
ReadCache cache;

}  // namespace

void EmptyReadCache() {
  cache.cacheFirst = 0;
  cache.cacheDisk = 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] bool ReadSectorBlock(const DiskInfo& disk, int64_t end, int32_t sector,
                                            int16_t count, std::span<uint8_t> buffer) {
  if (!IsBiosDisk(disk.diskNumber)) return AtaReadSectors(disk, sector, count, buffer);
  if (count < 1 || buffer.size() != static_cast<size_t>(count) * kSectorSize) return false;
  if (sector > end - count) return false;
  return BiosRead(disk, sector, count, buffer);
}
#pragma GCC diagnostic pop

// Inlined where the build optimises across files (LTO): a dump calls
// these once a sector, from its one-pass loop and from its loop over a
// map, and with two callers the compiler no longer inlines them on its own
// (forwards 418 instructions a sector against 386). Not declared inline:
// other files call them too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] bool InReadCache(const DiskInfo& disk, int32_t sector) {
  return cache.cacheDisk == disk.diskNumber && cache.cacheDisk != 0 && sector >= cache.cacheFirst &&
         sector < static_cast<int64_t>(cache.cacheFirst) + kReadAheadSectors;
}

[[gnu::always_inline]] bool ReadSector(const DiskInfo& disk, int64_t end, int32_t sector,
                                       std::span<uint8_t> buffer) {
  if (sector < 0) return false;
  if (sector >= end) return false;
  if (InReadCache(disk, sector)) {
    if (buffer.size() < kSectorSize) return false;
    const uint8_t* from = cache.cacheData + (sector - cache.cacheFirst) * kSectorSize;
    std::copy_n(from, kSectorSize, buffer.begin());
    return true;
  }
  if (cache.singleReadsLeft == 0) {
    if (ReadSectorBlock(disk, end, sector, kReadAheadSectors, cache.cacheData)) {
      cache.cacheFirst = sector;
      cache.cacheDisk = disk.diskNumber;
      if (buffer.size() < kSectorSize) return false;
      std::copy_n(cache.cacheData, kSectorSize, buffer.begin());
      return true;
    }
    EmptyReadCache();
    cache.singleReadsLeft = kSingleReadCalls;
  }
  const bool result = ReadSectorBlock(disk, end, sector, 1, buffer);
  --cache.singleReadsLeft;
  return result;
}

[[gnu::always_inline]] bool ReadSectorDirect(const DiskInfo& disk, int64_t end, int32_t sector,
                                             std::span<uint8_t> buffer) {
  if (sector < 0) return false;
  if (sector >= end) return false;
  return ReadSectorBlock(disk, end, sector, 1, buffer);
}
#pragma GCC diagnostic pop

// The tools' reads stop at the working size.
bool ReadSectorBlock(const DiskInfo& disk, int32_t sector, int16_t count,
                     std::span<uint8_t> buffer) {
  return ReadSectorBlock(disk, WorkingSectors(disk), sector, count, buffer);
}

bool ReadSector(const DiskInfo& disk, int32_t sector, std::span<uint8_t> buffer) {
  return ReadSector(disk, WorkingSectors(disk), sector, buffer);
}

bool ReadSectorDirect(const DiskInfo& disk, int32_t sector, std::span<uint8_t> buffer) {
  return ReadSectorDirect(disk, WorkingSectors(disk), sector, buffer);
}

ReadCacheState ReadCacheStatus() {
  return {cache.cacheFirst, cache.cacheDisk, cache.singleReadsLeft};
}

void ResetReadCache() {
  EmptyReadCache();
  cache.singleReadsLeft = 0;
}

}  // namespace disk
