#include "disk/read.h"

#include <algorithm>

#include "disk/ata.h"
#include "disk/bios_transfer.h"
#include "disk/open_disk.h"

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

void Flush() {
  cache.cacheFirst = 0;
  cache.cacheDisk = 0;
}

}  // namespace

int16_t ReadSectorBlock(std::span<uint8_t> buffer, const DiskInfo& disk, int32_t sector,
                        int16_t count) {
  if (!IsBiosDisk(disk.diskNumber)) return AtaReadSectors(buffer, disk, sector, count);
  if (count < 1 || buffer.size() != static_cast<size_t>(count) * kSectorSize) return 0;
  if (sector > WorkingSectors(disk) - count) return 0;
  return BiosTransfer(Direction::kRead, disk, sector, count, buffer.data());
}

int16_t ReadSector(std::span<uint8_t> buffer, int32_t sector, const DiskInfo& disk) {
  if (sector < 0) {
    Flush();
    return 0;
  }
  if (sector >= WorkingSectors(disk)) return 0;
  if (cache.cacheDisk == disk.diskNumber && cache.cacheDisk != 0 && sector >= cache.cacheFirst &&
      sector < static_cast<int64_t>(cache.cacheFirst) + kReadAheadSectors) {
    if (buffer.size() < kSectorSize) return 0;
    const uint8_t* from = cache.cacheData + (sector - cache.cacheFirst) * kSectorSize;
    std::copy_n(from, kSectorSize, buffer.begin());
    return -1;
  }
  if (cache.singleReadsLeft == 0) {
    if (ReadSectorBlock(cache.cacheData, disk, sector, kReadAheadSectors) == -1) {
      cache.cacheFirst = sector;
      cache.cacheDisk = disk.diskNumber;
      if (buffer.size() < kSectorSize) return 0;
      std::copy_n(cache.cacheData, kSectorSize, buffer.begin());
      return -1;
    }
    Flush();
    cache.singleReadsLeft = kSingleReadCalls;
  }
  const int16_t result = ReadSectorBlock(buffer, disk, sector, 1);
  --cache.singleReadsLeft;
  return result;
}

int16_t ReadSectorDirect(std::span<uint8_t> buffer, int32_t sector, const DiskInfo& disk) {
  if (sector < 0) return 0;
  if (sector >= WorkingSectors(disk)) return 0;
  return ReadSectorBlock(buffer, disk, sector, 1);
}

ReadCacheState ReadCacheStatus() {
  return {cache.cacheFirst, cache.cacheDisk, cache.singleReadsLeft};
}

void ResetReadCache() {
  Flush();
  cache.singleReadsLeft = 0;
}

}  // namespace disk
