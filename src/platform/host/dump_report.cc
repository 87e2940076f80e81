#include "platform/host/dump_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/host_internal.h"
#include "platform/host/machine_file.h"
#include "platform/host/pc/machine.h"
#include "platform/platform.h"

namespace host {
namespace {

constexpr const char* kMapfileVariable = "BRIMLET_MAPFILE";
constexpr int64_t kSectorBytes = 512;

struct DumpRecord {
  DumpOutcome outcome;
  int64_t lastTaken = 0;
  bool backwards = false;
  std::time_t started = 0;
  // The failed sectors as met, each run growing on the side the dump moves.
  std::vector<SectorRange> runs;
};
DumpRecord record;

void Note(int32_t sector, bool read) {
  DumpOutcome& o = record.outcome;
  if (!o.any) {
    o.any = true;
    o.taken = {sector, sector};
    record.started = std::time(nullptr);
  } else {
    record.backwards = sector < record.lastTaken;
    if (sector < o.taken.first) o.taken.first = sector;
    if (sector > o.taken.last) o.taken.last = sector;
  }
  record.lastTaken = sector;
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

std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A comment line holds no line end nor other control character.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

void AppendBlock(std::string& out, int64_t first, int64_t count, char status) {
  char line[64];
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n",
                static_cast<uint64_t>(first * kSectorBytes),
                static_cast<uint64_t>(count * kSectorBytes), status);
  out += line;
}

}  // namespace

DumpOutcome DumpSoFar() {
  DumpOutcome o = record.outcome;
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

std::string MapfileText(const DumpOutcome& outcome, std::string_view program, uint32_t done,
                        uint32_t total) {
  const bool finished = done >= total;
  std::string out = "# Mapfile. Created by " + Printable(program) + "\n";
  out += "# Command line: brimlet " + Printable(platform::CommandLine()) + "\n";
  out += "# Start time:   " + TimeText(record.started) + "\n";
  out += "# Current time: " + TimeText(std::time(nullptr)) + "\n";
  if (finished) {
    out += "# Finished\n";
  } else {
    out += "# Stopped after " + std::to_string(done) + " of " + std::to_string(total) +
           " sectors; the blocks below are those it took\n";
  }
  // Where the dump stood: past its last sector forwards, at it backwards.
  const int64_t position = record.backwards ? record.lastTaken : record.lastTaken + 1;
  char status[64];
  std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                static_cast<uint64_t>(position * kSectorBytes), finished ? '+' : '?');
  out += "# current_pos  current_status  current_pass\n";
  out += status;
  out += "#      pos        size  status\n";
  if (!outcome.any) return out;
  int64_t next = outcome.taken.first;
  for (const SectorRange& r : outcome.failed) {
    if (r.first > next) AppendBlock(out, next, r.first - next, '+');
    AppendBlock(out, r.first, r.last - r.first + 1, '-');
    next = r.last + 1;
  }
  if (next <= outcome.taken.last) AppendBlock(out, next, outcome.taken.last - next + 1, '+');
  return out;
}

bool CheckMapfile(const std::string& path, std::string& problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (const std::string kind = SpecialFileKind(st); !kind.empty()) {
      problem = path + ": is " + kind + ", not a mapfile";
      return false;
    }
    // Mapfile lines written into a disk image would change the disk.
    if (const auto disk = pc::CurrentMachine().DiskWithImage(path)) {
      problem = path + " is the image of " + *disk + "; the mapfile is not written into it";
      return false;
    }
  }
  return true;
}

bool ReportDump(std::string_view program) {
  if (!record.outcome.any) return true;
  const DumpOutcome outcome = DumpSoFar();
  if (const std::string line = FailedSectorsLine(outcome); !line.empty()) {
    std::fprintf(stderr, "brimlet: %s\n", line.c_str());
  }
  const char* path = std::getenv(kMapfileVariable);
  if (path == nullptr || *path == '\0') return true;
  const DumpCount count = DumpProgress();
  const std::string text = MapfileText(outcome, program, count.done, count.total);
  std::FILE* file = std::fopen(path, "w");
  bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int error = errno;
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "brimlet: %s: the mapfile could not be written (%s)\n", path,
                 std::strerror(error != 0 ? error : errno));
  }
  return ok;
}

}  // namespace host

namespace platform {

void SectorDumped(int32_t sector, bool read) { host::Note(sector, read); }

}  // namespace platform
