#include "platform/host/dump_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/file_kind.h"
#include "platform/host/host_internal.h"
#include "platform/platform.h"

namespace host {
namespace {

constexpr int64_t kSectorBytes = 512;

struct DumpRecord {
  bool backwards = false;  // as the dump announced it
  // The failed sectors as met, each run growing on the side the dump moves.
  std::vector<SectorRange> runs;
};
DumpRecord record;

void Note(int32_t sector, bool read) {
  if (read) return;
  if (!record.runs.empty()) {
    SectorRange& run = record.runs.back();
    if (sector == run.last + 1) {
      run.last = sector;
      return;
    }
    if (sector == run.first - 1) {
      run.first = sector;
      return;
    }
  }
  record.runs.push_back({sector, sector});
}

}  // namespace

DumpOutcome DumpSoFar() {
  DumpOutcome o;
  o.failed = record.runs;
  // A backward dump met its runs from the top down.
  if (record.backwards) std::reverse(o.failed.begin(), o.failed.end());
  return o;
}

std::string FailedSectorsLine(const DumpOutcome& outcome, size_t shown) {
  if (outcome.failed.empty()) return "";
  int64_t count = 0;
  for (const SectorRange& r : outcome.failed) count += r.last - r.first + 1;
  std::string line =
      std::to_string(count) + (count == 1 ? " sector" : " sectors") + " could not be read: ";
  for (size_t i = 0; i < outcome.failed.size() && i < shown; ++i) {
    const SectorRange& r = outcome.failed[i];
    if (i > 0) line += ", ";
    line += std::to_string(r.first);
    if (r.last != r.first) line += "-" + std::to_string(r.last);
  }
  if (outcome.failed.size() > shown) {
    const size_t more = outcome.failed.size() - shown;
    line += ", and " + std::to_string(more) + (more == 1 ? " more range" : " more ranges") +
            " (BRIMLET_MAPFILE=FILE lists them all)";
  }
  return line;
}

bool CheckMapfile(const std::string& path, std::string& problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (const std::string kind = SpecialFileKind(st); !kind.empty()) {
      problem = path + ": is " + kind + ", not a mapfile";
      return false;
    }
  }
  return true;
}

void ForgetDump() { record = {}; }

bool PrepareMapfile(const std::string& path, std::string& problem) {
  // A file made in the map's folder and synced, then removed: the dump
  // writes its map there the same way, so a folder that cannot take it is
  // found before any disk is touched, with the true reason.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    problem = path + ": the mapfile cannot be written (" + std::strerror(errno) + ")";
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    return false;
  }
  ::close(fd);
  ::unlink(temp.c_str());
  return true;
}

void ReportDump() {
  const DumpOutcome outcome = DumpSoFar();
  if (const std::string line = FailedSectorsLine(outcome); !line.empty()) {
    std::fprintf(stderr, "brimlet: %s\n", line.c_str());
  }
}

void AnnounceDump(bool backwards) { record.backwards = backwards; }

}  // namespace host

namespace platform {

void SectorDumped(int32_t sector, bool read) { host::Note(sector, read); }

void DumpStarting(int32_t, int32_t, bool backwards) { host::AnnounceDump(backwards); }

}  // namespace platform
