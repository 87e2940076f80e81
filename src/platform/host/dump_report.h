// What the host tells about a dump besides its result line: the sectors
// that could not be read, on standard error, and with BRIMLET_MAPFILE=path
// a mapfile in GNU ddrescue's format, so that ddrescuelog and the tools
// around it can work with the dump's outcome. The dump reports every sector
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
  bool any = false;                 // a sector was taken at all
  SectorRange taken{0, 0};          // the lowest and highest sector taken
  std::vector<SectorRange> failed;  // ascending, neither touching nor overlapping
};
DumpOutcome DumpSoFar();

// "3 sectors could not be read: 65, 70-71"; the first `shown` ranges, then
// how many more. Empty when every sector was read.
std::string FailedSectorsLine(const DumpOutcome& outcome, size_t shown = 24);

// The mapfile: comment lines (`program` names its maker), the status line,
// then one line per block of the sectors taken, in bytes of the disk.
// `done` of `total` sectors were taken; fewer when the dump stopped early.
std::string MapfileText(const DumpOutcome& outcome, std::string_view program, uint32_t done,
                        uint32_t total);

// After a dump: prints the failed sectors on standard error and writes the
// mapfile BRIMLET_MAPFILE names. False, with the reason printed, when the
// mapfile could not be written. Does nothing when no dump ran.
bool ReportDump(std::string_view program);

// Refuses, with the reason in `problem`, a BRIMLET_MAPFILE that is no file
// to write (a folder, a FIFO, a device) or is one of the machine's images.
bool CheckMapfile(const std::string& path, std::string& problem);

}  // namespace host
