#include "tools/common/address.h"

namespace tools {

// Out of line: BRIMLET.COM pays one call where a tool refuses.
void NoteRefusedSector(const disk::DiskInfo& disk, int64_t sector, int64_t limit) {
  platform::SectorRefused(
      {sector, limit, disk::WorkingSectors(disk), disk.cylinders, disk.heads, disk.sectors});
}

}  // namespace tools
