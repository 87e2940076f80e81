#include "disk/write.h"

#include "disk/ata.h"
#include "disk/bios_transfer.h"
#include "disk/read.h"

namespace disk {

bool WriteSector(const DiskInfo& disk, int32_t sector, std::span<const uint8_t> buffer) {
  EmptyReadCache();

  // The tools never pass these, but a wrong sector number here would land
  // somewhere on the disk: refuse rather than trust.
  if (buffer.size() < kSectorSize || sector < 0) return false;
  if (!IsBiosDisk(disk.diskNumber)) {
    if (sector >= disk.totalSectors) return false;
    return AtaWriteSector(disk, sector, buffer);
  }
  if (sector >= WorkingSectors(disk)) return false;
  return BiosWrite(disk, sector, buffer);
}

}  // namespace disk
