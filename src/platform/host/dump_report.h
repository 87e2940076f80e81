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
// then one line per block of the dump's whole run, in bytes of the disk:
// `+` read and `-` failed for the first `stored` sectors the dump took
// (those that reached its output), `?` for the rest.
std::string MapfileText(const DumpOutcome& outcome, std::string_view program, int64_t stored);

// Forgets the dump reported so far, and drops the map's new file.
void ForgetDump();

// "brimlet 1.6": the maker the mapfile names.
void SetProgramName(std::string name);

// Refuses, with the reason in `problem`, a BRIMLET_MAPFILE that is no file
// to write (a folder, a FIFO, a device).
bool CheckMapfile(const std::string& path, std::string& problem);
// Makes the map's new file in its folder, synced, before the dump starts,
// so that a folder that is missing or cannot be written is found then.
// False, with the reason in `problem`, when it cannot be made.
bool PrepareMapfile(const std::string& path, std::string& problem);
// Removes the map's new file, if there is one; the old map stays.
void DropMapfile();

// After a dump, or when it was stopped: prints the failed sectors on
// standard error and writes the mapfile BRIMLET_MAPFILE names, durably and
// in one step (a new file, synced, renamed over the old). False, with the
// reason printed, when the mapfile could not be written; the old one is
// then kept. Writes no map when no dump began.
bool ReportDump();

}  // namespace host
