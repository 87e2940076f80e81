#include "disk/write.h"

#include "disk/ata.h"
#include "disk/bios_transfer.h"
#include "disk/open_disk.h"
#include "disk/read.h"

namespace disk {

int16_t WriteSector(std::span<const uint8_t> buffer, int32_t sector, const DiskInfo& disk) {
  uint8_t flush[1] = {' '};
  ReadSector(flush, -1, disk);

  // The tools never pass these, but a wrong sector number here would land
  // somewhere on the disk: refuse rather than trust.
  if (buffer.size() < kSectorSize || sector < 0) return 0;
  if (!IsBiosDisk(disk.diskNumber)) {
    if (sector >= disk.totalSectors) return 0;
    return AtaWriteSector(buffer, sector, disk);
  }
  if (sector >= WorkingSectors(disk)) return 0;
  return BiosTransfer(Direction::kWrite, disk, sector, 1, buffer.data());
}

}  // namespace disk
