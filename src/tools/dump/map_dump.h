// The dump with a map (BRIMLET_MAPFILE): a new dump whose output is made
// at its full size at once and whose map is kept up to date while it runs,
// or the resume of an earlier one, which reads only the sectors its map
// does not call finished. Without a map the dump is as it always was.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"
#include "tools/dump/header.h"
#include "tools/dump/rescue_map_text.h"

namespace tools::dump {

// The environment variable that names the map.
inline constexpr std::string_view kMapVariable = "BRIMLET_MAPFILE";
// A long run brings its map up to date at least this often, in timer
// ticks (seconds on a PC; the host's machine file may shorten them).
inline constexpr uint32_t kMapTicks = 30;

// The filler block of an unreadable sector.
void FillerBlock(uint8_t (&block)[disk::kSectorSize], Filler filler, int32_t sector);

struct MapDumpRun {
  std::string_view mapName;
  std::string_view output;  // without its "+"
  bool append;
  const disk::DiskInfo* disk;
  // Where the disk ends for a dump (disk::DumpSectors): past the working
  // geometry when the disk reports its size.
  int64_t end;
  DumpDescription description;
  HeaderText* header;  // rows 1 to 5 of this run
  int32_t first;
  int32_t count;
  bool backwards;
  std::string_view maker;  // "brimlet 1.6"
};

// The map, or the new file a crash left in its place, exists: the dump
// resumes, and its output is to exist.
bool MapExists(std::string_view mapName);

// Runs the dump, returns the exit code: 0 nothing missing, 1 refused,
// failed or sectors still missing.
int16_t DumpWithMap(const MapDumpRun& run);

}  // namespace tools::dump
