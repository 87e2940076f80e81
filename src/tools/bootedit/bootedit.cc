#include "tools/bootedit/bootedit.h"

#include "frame/os_check.h"
#include "frame/output.h"
#include "frame/text.h"
#include "disk/disk_info.h"
#include "disk/open_disk.h"
#include "tools/bootedit/boot_sector.h"
#include "tools/bootedit/rewrite.h"
#include "tools/common/copyright.h"

namespace tools::bootedit {
namespace {

constexpr int16_t kWords = 13;

void PrintUsage(std::string_view version) {
  std::string_view prefix;
  if (version.starts_with("SK")) prefix = "Skarnvel ";
  if (version.starts_with("TL")) prefix = "Tolvask ";

  frame::Text<160> line;
  frame::OutLine(frame::kLineEnd);
  line.Append("Kelvashe, version ").Append(version).Append("   ").Append(kCopyright).Append(
      frame::kLineEnd);
  frame::OutLine(line);
  frame::OutLine(frame::kLineEnd);
  line.Clear();
  line.Append(prefix).Append("Kelvashe <disknumber> <cylinder> <head> <sector>").Append(
      frame::kLineEnd);
  frame::OutLine(line);
  frame::OutLine("         <cylinders> <heads> <sectors>   <relative> <number>\r\n");
  frame::OutLine("         <reserved> <fatsize>   <cluster KB> <root>\r\n");
}

// True when a volume of `number` sectors from the boot sector would run past
// the end of the disk. The end is the size the BIOS or the drive reports:
// a volume may well fill the last, partial cylinder that the working
// geometry leaves out. A disk that reported no size (one of 2^31 sectors or
// more) has no end to hold the volume against.
bool PassesEndOfDisk(const disk::DiskInfo& disk, const BootValues& v) {
  if (disk.totalSectors <= 0) return false;
  const int64_t working = disk::WorkingSectors(disk);
  const int64_t size = disk.totalSectors > working ? disk.totalSectors : working;
  // Numbered as RewriteBootSector numbers it, in the working geometry; in
  // 64 bits, though the checked ranges keep it well inside 32.
  const int64_t boot =
      (static_cast<int64_t>(v.cylinder) * disk.heads + v.head) * disk.sectors + v.sector - 1;
  return boot + v.number > size;
}

}  // namespace

int16_t Kelvashe(frame::WordList& words, int16_t count, std::string_view version) {
  if (count != kWords) {
    PrintUsage(version);
    return 0;
  }
  int16_t ok = -1;
  for (int16_t i = 2; i <= kWords; ++i) {
    if (frame::IsNumber(words[i]) != -1) ok = 0;
  }
  disk::DiskDescription description;
  const int16_t diskNumber = disk::ParseDiskDesignator(words[1], description);

  frame::SystemText dosText;
  frame::SystemText windowsText;
  if (frame::CheckOperatingSystem(dosText, windowsText) != -1) return 1;
  if (diskNumber == disk::kNoDisk || ok == 0) {
    PrintUsage(version);
    return 0;
  }

  BootValues v{};
  const int32_t cylinders = frame::NumberValue(words[5]);
  v.cylinder = frame::NumberValue(words[2]);
  v.head = frame::NumberValue(words[3]);
  v.sector = frame::NumberValue(words[4]);
  v.heads = frame::NumberValue(words[6]);
  v.sectors = frame::NumberValue(words[7]);
  v.relative = frame::NumberValue(words[8]);
  v.number = frame::NumberValue(words[9]);
  v.reserved = frame::NumberValue(words[10]);
  v.fatsize = frame::NumberValue(words[11]);
  v.clusterKb = frame::NumberValue(words[12]);
  v.root = frame::NumberValue(words[13]);

  disk::DiskInfo disk;
  if (!disk::OpenDisk(diskNumber, windowsText, disk)) return 1;
  const int32_t diskCylinders = disk.cylinders;

  ok = -1;
  if (cylinders != diskCylinders) {
    frame::PrintLine("Cylinders not correct.");
    ok = 0;
  }
  // The boot sector's place and the volume's size get flags of their own:
  // where the volume ends can be worked out only when both are in range.
  int16_t placeOk = -1;
  frame::CheckRange("Cylinder", v.cylinder, 0, diskCylinders - 1, placeOk);
  frame::CheckRange("Head", v.head, 0, 255, placeOk);
  frame::CheckRange("Sector", v.sector, 1, 63, placeOk);
  frame::CheckRange("Cylinders", cylinders, 0, 99999, ok);
  frame::CheckRange("Heads", v.heads, 1, 255, ok);
  frame::CheckRange("Sectors", v.sectors, 1, 63, ok);
  frame::CheckRange("Relative", v.relative, 1, 2000000000, ok);
  int16_t numberOk = -1;
  frame::CheckRange("Number", v.number, 100, 2000000000, numberOk);
  // A volume that runs past the end of the disk would get a boot sector
  // no file-system check can follow.
  if (placeOk != 0 && numberOk != 0 && PassesEndOfDisk(disk, v)) {
    frame::PrintLine("Number out of range.");
    numberOk = 0;
  }
  if (placeOk == 0 || numberOk == 0) ok = 0;
  // Capped by the 16-bit field rather than 99999: a larger count could not
  // be stored, and is refused before anything is read.
  frame::CheckRange("Reserved", v.reserved, 1, kMostReservedSectors, ok);
  frame::CheckRange("Fatsize", v.fatsize, 1, 99999, ok);
  frame::CheckRange("Cluster KB", v.clusterKb, 1, 64, ok);
  if (v.fatsize > kLargestFat16Fat) {
    frame::CheckRange("Root", v.root, 2, 2000000000, ok);
  } else {
    frame::CheckRange("Root", v.root, 2, 16384, ok);
    if (v.root % 16 != 0) {
      frame::PrintLine("Root not valid.");
      ok = 0;
    }
  }
  if (ok == 0) return 1;
  return RewriteBootSector(disk, windowsText, v);
}

}  // namespace tools::bootedit
