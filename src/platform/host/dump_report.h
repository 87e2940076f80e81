// What the host tells about a dump besides its result line: the sectors
// that could not be read, on standard error. (The dump's map, with
// BRIMLET_MAPFILE, is the dump's own.) The dump reports every sector
// it takes through platform::SectorDumped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Linear sectors first to last, both included.
struct SectorRange {
  int64_t first;
  int64_t last;
};

// What the dump reported so far.
struct DumpOutcome {
  std::vector<SectorRange> failed;  // ascending, neither touching nor overlapping
};
DumpOutcome DumpSoFar();

// "3 sectors could not be read: 65, 70-71"; the first `shown` ranges, then
// how many more. Empty when every sector was read.
std::string FailedSectorsLine(const DumpOutcome& outcome, size_t shown = 24);

// Forgets the dump reported so far.
void ForgetDump();

// Refuses, with the reason in `problem`, a BRIMLET_MAPFILE that is no file
// to write (a folder, a FIFO, a device).
bool CheckMapfile(const std::string& path, std::string& problem);
// Makes and removes a file in the map's folder before the dump starts, so
// that a folder that is missing or cannot be written is found then. False,
// with the reason in `problem`, when it cannot be made.
bool PrepareMapfile(const std::string& path, std::string& problem);

// After a dump, or when it was stopped: prints the failed sectors on
// standard error. The dump itself writes its map (BRIMLET_MAPFILE).
void ReportDump();

}  // namespace host
