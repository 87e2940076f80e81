// What the tools share when they check a cylinder, head and sector from the
// command line, and the range table their checks are written as.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "disk/disk_info.h"
#include "frame/words.h"
#include "platform/platform.h"

namespace tools {

// Cylinders and heads count from 0, sectors from 1.
inline constexpr int32_t kFirstCylinder = 0;
inline constexpr int32_t kFirstHead = 0;
inline constexpr int32_t kFirstSector = 1;

// One row of a range table: the name the message shows, the value and its
// bounds (both inside the range).
struct Range {
  std::string_view name;
  int32_t value;
  int32_t low;
  int32_t high;
};

// CheckRange on every row in order: each value outside its bounds prints
// "<name> out of range." and clears `ok`; `ok` is never set.
inline void CheckRanges(std::initializer_list<Range> rows, bool& ok) {
  for (const Range& row : rows) frame::CheckRange(row.name, row.value, row.low, row.high, ok);
}

// The linear number of a cylinder, head and sector in the disk's working
// geometry, in 64 bits so that nine-digit arguments simply fail the
// end-of-disk checks instead of wrapping into range.
inline int64_t LinearSector(const disk::DiskInfo& disk, int32_t cylinder, int32_t head,
                            int32_t sector) {
  return (static_cast<int64_t>(cylinder) * disk.heads + head) * disk.sectors + sector -
         kFirstSector;
}

// After the tool's message for a sector at or past `limit`, or with
// `sector` -1 for an address outside the geometry: tells the platform,
// which names the limit and the disk's last sector.
void NoteRefusedSector(const disk::DiskInfo& disk, int64_t sector, int64_t limit);

// Checks the address against the opened disk's working geometry (printing
// the range messages and clearing `ok` for each value outside it) and
// returns its linear sector number, whether or not it passed.
inline int64_t CheckAddress(const disk::DiskInfo& disk, int32_t cylinder, int32_t head,
                            int32_t sector, bool& ok) {
  bool inside = true;
  CheckRanges({{"Cylinder", cylinder, kFirstCylinder, disk.cylinders - 1},
               {"Head", head, kFirstHead, disk.heads - 1},
               {"Sector", sector, kFirstSector, disk.sectors}},
              inside);
  if (!inside) {
    NoteRefusedSector(disk, -1, 0);
    ok = false;
  }
  return LinearSector(disk, cylinder, head, sector);
}

}  // namespace tools
