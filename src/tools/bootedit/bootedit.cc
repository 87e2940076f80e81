#include "tools/bootedit/bootedit.h"

#include "disk/disk_info.h"
#include "disk/open_disk.h"
#include "frame/output.h"
#include "frame/text.h"
#include "tools/bootedit/boot_sector.h"
#include "tools/bootedit/rewrite.h"
#include "tools/common/address.h"
#include "tools/common/copyright.h"
#include "tools/common/opening.h"

namespace tools::bootedit {
// A table and a loop, as the dump's: fewer bytes in BRIMLET.COM.
void PrintUsageLines() {
  static constexpr std::string_view kLines[] = {
      frame::kLineEnd,
      "Kelvashe <disknumber> <cylinder> <head> <sector>\r\n",
      "         <cylinders> <heads> <sectors>   <relative> <number>\r\n",
      "         <reserved> <fatsize>   <cluster KB> <root>\r\n",
  };
  for (const std::string_view line : kLines) frame::OutLine(line);
}

namespace {

constexpr int16_t kWords = 13;

void PrintUsage(std::string_view version) {
  frame::Text<160> line("Kelvashe, version ");
  line.Append(version).Append("   ").Append(kCopyright).Append(frame::kLineEnd);
  frame::OutLine(frame::kLineEnd);
  frame::OutLine(line);
  PrintUsageLines();
}

// The end of the disk a volume must not run past: the size the BIOS or the
// drive reports, as a volume may well fill the last, partial cylinder that
// the working geometry leaves out; 0 for a disk that reported no size (one
// of 2^31 sectors or more), which has no end to hold the volume against.
int64_t VolumeLimit(const disk::DiskInfo& disk) {
  if (disk.totalSectors <= 0) return 0;
  const int64_t working = disk::WorkingSectors(disk);
  return disk.totalSectors > working ? disk.totalSectors : working;
}

// No sector the editor reads can lie past what a sector number holds, on any
// disk: the cylinder count must be the disk's and at most kMostCylinders, so
// that the last boot sector the checks admit, on a disk of the most heads and
// sectors the opening takes, followed by the reserved sectors and a FAT,
// stays below 2^31. A larger disk is refused at the cylinder count.
static_assert((int64_t{kMostCylinders - 1} * disk::kMaxHeads + kLastHead) * disk::kMaxSectors +
                  kLastSector - kFirstSector + kMostReservedSectors + kMostFatSectors <
              disk::kSectorReach);

// The boot sector's place, the geometry and the relative start and size of
// the volume, in the order of their messages. The place and the size get
// flags of their own: where the volume ends can be worked out only when
// both are in range. False when any value failed.
bool CheckPlaceAndSize(const disk::DiskInfo& disk, int32_t cylinders, const BootValues& v) {
  bool ok = true;
  bool placeOk = true;
  CheckRanges({{"Cylinder", v.cylinder, kFirstCylinder, disk.cylinders - 1},
               {"Head", v.head, kFirstHead, kLastHead},
               {"Sector", v.sector, kFirstSector, kLastSector}},
              placeOk);
  if (!placeOk) NoteRefusedSector(disk, -1, 0);
  CheckRanges({{"Cylinders", cylinders, 0, kMostCylinders},
               {"Heads", v.heads, 1, kMostHeads},
               {"Sectors", v.sectors, 1, kMostSectorsPerTrack},
               {"Relative", v.relative, 1, kMostSectors}},
              ok);
  bool numberOk = true;
  frame::CheckRange("Number", v.number, kFewestVolumeSectors, kMostSectors, numberOk);
  // A volume that runs past the end of the disk would get a boot sector
  // no file-system check can follow.
  // Numbered as RewriteBootSector numbers it, in the working geometry.
  const int64_t limit = VolumeLimit(disk);
  const int64_t last = LinearSector(disk, v.cylinder, v.head, v.sector) + v.number - 1;
  if (placeOk && numberOk && limit > 0 && last >= limit) {
    frame::PrintLine("Number out of range.");
    NoteRefusedSector(disk, last, limit);
    numberOk = false;
  }
  return ok && placeOk && numberOk;
}

// The layout of the volume: reserved sectors, FAT size and cluster size.
// The reserved count is capped by its 16-bit field rather than 99999: a
// larger count could not be stored, and is refused before anything is read.
// False when any value failed.
bool CheckLayout(const BootValues& v) {
  bool ok = true;
  CheckRanges({{"Reserved", v.reserved, 1, kMostReservedSectors},
               {"Fatsize", v.fatsize, 1, kMostFatSectors},
               {"Cluster KB", v.clusterKb, 1, kMostClusterKb}},
              ok);
  return ok;
}

// The root: a first cluster for FAT32, an entry count filling whole sectors
// for FAT16 (a count of 1 gives both messages). False when it failed.
bool CheckRoot(const BootValues& v) {
  bool ok = true;
  if (v.fatsize > kLargestFat16Fat) {
    frame::CheckRange("Root", v.root, kFewestRoot, kMostFat32RootCluster, ok);
    return ok;
  }
  frame::CheckRange("Root", v.root, kFewestRoot, kMostFat16RootEntries, ok);
  if (v.root % kRootEntriesPerSector != 0) {
    frame::PrintLine("Root not valid.");
    ok = false;
  }
  return ok;
}

}  // namespace

int16_t Kelvashe(frame::WordList& words, int16_t count, std::string_view version) {
  // The usage text ends with 2, as the other tools' do: a script must not
  // take a wrong call for a repair.
  if (count != kWords) {
    PrintUsage(version);
    return 2;
  }
  // Under Windows NT the refusal comes first, whatever the words hold;
  // words that are no command then give the usage text, and only then is
  // the disk opened.
  OpenedDisk opened;
  switch (OpenToolDisk(words, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, NumberTest::kBeforeOpening,
                       opened)) {
    case Opening::kOpen:
      break;
    case Opening::kRefused:
      return 1;
    case Opening::kShowUsage:
      PrintUsage(version);
      return 2;
  }
  const disk::DiskInfo& disk = opened.disk;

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

  // Every check runs and prints its messages, whatever the earlier ones
  // found.
  bool ok = true;
  if (cylinders != disk.cylinders) {
    frame::PrintLine("Cylinders not correct.");
    platform::ExplainRefusal(platform::Refusal::kCylinders, 0, {});
    ok = false;
  }
  ok = CheckPlaceAndSize(disk, cylinders, v) && ok;
  ok = CheckLayout(v) && ok;
  ok = CheckRoot(v) && ok;
  if (!ok) return 1;
  return RewriteBootSector(disk, opened.windowsText, v);
}

}  // namespace tools::bootedit
