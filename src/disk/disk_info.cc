#include "disk/disk_info.h"

namespace disk {

int16_t ParseDiskDesignator(std::string_view designator, DiskDescription& description) {
  while (!designator.empty() && designator.front() == ' ') designator.remove_prefix(1);
  while (!designator.empty() && designator.back() == ' ') designator.remove_suffix(1);
  // Cleared before any lookup, so an unknown designator leaves an empty description, not the
  // caller's old text.
  description.Clear();

  struct Named {
    std::string_view designator;
    int16_t diskNumber;
    std::string_view description;
  };
  static constexpr Named kNamed[] = {
      {"1", kFirstBiosDisk, "first harddisk"},
      {"2", kFirstBiosDisk + 1, "second harddisk"},
      {"3", kFirstBiosDisk + 2, "third harddisk"},
      {"4", kFirstBiosDisk + 3, "fourth harddisk"},
  };
  static constexpr Named kAtaPositions[] = {
      {"PM", kPrimaryMaster, "primary master"},
      {"PS", kPrimarySlave, "primary slave"},
      {"SM", kSecondaryMaster, "secondary master"},
      {"SS", kSecondarySlave, "secondary slave"},
  };
  for (const Named& n : kNamed) {
    if (designator == n.designator) {
      description += n.description;
      return n.diskNumber;
    }
  }
  // Disks 5 to 8 have no names of their own.
  constexpr char kLastDigit = '0' + (kLastBiosDisk - kFirstBiosDisk + 1);
  // 1 to 4 have already returned from the table. The last digit is '0' + 8, and "5" gives 128 - 1
  // + 5 = 132.
  if (designator.size() == 1 && designator[0] >= '1' && designator[0] <= kLastDigit) {
    description += "disk ";
    description += designator;
    return static_cast<int16_t>(kFirstBiosDisk - 1 + (designator[0] - '0'));
  }
  for (const Named& n : kAtaPositions) {
    if (designator == n.designator) {
      description += n.description;
      return n.diskNumber;
    }
  }
  return kNoDisk;
}

int64_t WorkingSectors(const DiskInfo& disk) {
  // Widening the first factor makes the whole product 64-bit.
  return static_cast<int64_t>(disk.cylinders) * disk.heads * disk.sectors;
}

int64_t ReachableSectors(const DiskInfo& disk) {
  const int64_t working = WorkingSectors(disk);
  return working < kSectorReach ? working : kSectorReach;
}

int64_t DumpSectors(const DiskInfo& disk) {
  // A BIOS disk without the enhanced services counts its CHS geometry, and
  // so does an IDE drive in CHS: nothing past the working size is known.
  const bool reportsSize = IsBiosDisk(disk.diskNumber) ? disk.hasExtensions : disk.useLba;
  const int64_t working = WorkingSectors(disk);
  const int64_t size = reportsSize && disk.totalSectors > working ? disk.totalSectors : working;
  return size < kSectorReach ? size : kSectorReach;
}

// With 255 heads and 63 sectors, 1/0/1 gives (255 + 0) x 63 + 1 - 1 = 16065. Sectors count from 1,
// so 0/0/0 wraps to -1.
int32_t ChsToLba(int32_t cylinder, int16_t head, int16_t sector, const DiskInfo& disk) {
  // Unsigned, so that an address the tools would have refused wraps
  // instead of overflowing.
  const uint32_t heads = static_cast<uint32_t>(disk.heads);
  const uint32_t sectors = static_cast<uint32_t>(disk.sectors);
  return static_cast<int32_t>(
      (static_cast<uint32_t>(cylinder) * heads + static_cast<uint32_t>(head)) * sectors +
      static_cast<uint32_t>(sector) - 1u);
}

}  // namespace disk
