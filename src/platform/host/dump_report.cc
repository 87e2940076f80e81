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
#include <ctime>

#include "platform/host/file_kind.h"
#include "platform/host/host_internal.h"
#include "platform/platform.h"

namespace host {
namespace {

constexpr const char* kMapfileVariable = "BRIMLET_MAPFILE";
constexpr int64_t kSectorBytes = 512;

struct DumpRecord {
  DumpOutcome outcome;
  // The run as the dump announced it: `count` sectors from `first`.
  bool announced = false;
  int64_t first = 0;
  int64_t count = 0;
  bool backwards = false;
  int64_t noted = 0;  // sectors taken, in the dump's order
  std::time_t started = 0;
  // The failed sectors as met, each run growing on the side the dump moves.
  std::vector<SectorRange> runs;
};
DumpRecord record;
std::string programName = "brimlet";

// The mapfile's new file, made before the dump starts in the map's folder
// and renamed over the map once written: a crash leaves the old map or the
// new one, and a folder that cannot take it is found before any sector is
// read.
struct NewMap {
  std::string path;
  std::string temp;
  int fd = -1;
};
NewMap newMap;

void Note(int32_t sector, bool read) {
  DumpOutcome& o = record.outcome;
  if (!o.any) {
    o.any = true;
    o.taken = {sector, sector};
    if (!record.announced) record.started = std::time(nullptr);
  } else {
    if (sector < o.taken.first) o.taken.first = sector;
    if (sector > o.taken.last) o.taken.last = sector;
  }
  ++record.noted;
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

std::string MapfileText(const DumpOutcome& outcome, std::string_view program, int64_t stored) {
  const int64_t first = record.first;
  const int64_t count = record.count;
  stored = std::clamp<int64_t>(stored, 0, count);
  // The sectors in the output: the first `stored` the dump took.
  const int64_t storedLo = record.backwards ? first + count - stored : first;
  const int64_t storedHi = storedLo + stored;
  const bool finished = stored == count;
  std::string out = "# Mapfile. Created by " + Printable(program) + "\n";
  out += "# Command line: brimlet " + Printable(platform::CommandLine()) + "\n";
  out += "# Start time:   " + TimeText(record.started) + "\n";
  out += "# Current time: " + TimeText(std::time(nullptr)) + "\n";
  if (finished) {
    out += "# Finished\n";
  } else {
    out += "# Stopped after " + std::to_string(stored) + " of " + std::to_string(count) +
           " sectors; the blocks marked ? are not in the output\n";
  }
  // Where the dump stood: past its last sector forwards, at it backwards.
  const int64_t position = record.backwards ? (stored > 0 ? storedLo : first + count) : storedHi;
  char status[64];
  std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                static_cast<uint64_t>(position * kSectorBytes), finished ? '+' : '?');
  out += "# current_pos  current_status  current_pass\n";
  out += status;
  out += "#      pos        size  status\n";
  if (storedLo > first) AppendBlock(out, first, storedLo - first, '?');
  int64_t next = storedLo;
  for (const SectorRange& r : outcome.failed) {
    const int64_t lo = std::max(r.first, storedLo);
    const int64_t hi = std::min(r.last + 1, storedHi);
    if (lo >= hi) continue;
    if (lo > next) AppendBlock(out, next, lo - next, '+');
    AppendBlock(out, lo, hi - lo, '-');
    next = hi;
  }
  if (next < storedHi) AppendBlock(out, next, storedHi - next, '+');
  if (storedHi < first + count) AppendBlock(out, storedHi, first + count - storedHi, '?');
  return out;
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

void ForgetDump() {
  DropMapfile();
  record = {};
}

void SetProgramName(std::string name) { programName = std::move(name); }

bool PrepareMapfile(const std::string& path, std::string& problem) {
  DropMapfile();
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  // The map takes the permissions a file made with fopen would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (fd < 0 || ::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) {
    problem = path + ": the mapfile cannot be written (" + std::strerror(errno) + ")";
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    return false;
  }
  newMap = {path, temp, fd};
  return true;
}

void DropMapfile() {
  if (newMap.fd < 0) return;
  ::close(newMap.fd);
  ::unlink(newMap.temp.c_str());
  newMap = {};
}

namespace {

// The folder of `path`, synced so that a rename in it is kept.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `text` as the new map and puts it in the old one's place; false
// with errno set when any step failed, the old map then as it was.
bool StoreMap(const std::string& text) {
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n =
        ::pwrite(newMap.fd, text.data() + put, text.size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    put += static_cast<size_t>(n);
  }
  if (::fsync(newMap.fd) != 0) return false;
  const int fd = newMap.fd;
  newMap.fd = -1;
  if (::close(fd) != 0) return false;
  if (::rename(newMap.temp.c_str(), newMap.path.c_str()) != 0) return false;
  SyncFolderOf(newMap.path);
  newMap = {};
  return true;
}

}  // namespace

bool ReportDump() {
  const DumpOutcome outcome = DumpSoFar();
  if (const std::string line = FailedSectorsLine(outcome); !line.empty()) {
    std::fprintf(stderr, "brimlet: %s\n", line.c_str());
  }
  const char* path = std::getenv(kMapfileVariable);
  // No dump began: nothing to map, and an old map stays as it was.
  if (path == nullptr || *path == '\0' || !record.announced || record.count <= 0) {
    DropMapfile();
    return true;
  }
  if (newMap.fd < 0 || newMap.path != path) {
    if (std::string problem; !PrepareMapfile(path, problem)) {
      std::fprintf(stderr, "brimlet: %s\n", problem.c_str());
      return false;
    }
  }
  const int64_t stored =
      std::min<int64_t>(static_cast<int64_t>(OutputWritesStored()), record.noted);
  const bool existed = ::access(path, F_OK) == 0;
  if (StoreMap(MapfileText(outcome, programName, stored))) return true;
  const int error = errno;
  const std::string temp = newMap.temp;
  DropMapfile();
  if (!temp.empty()) ::unlink(temp.c_str());
  std::fprintf(stderr, "brimlet: %s: the mapfile could not be written (%s)%s\n", path,
               std::strerror(error), existed ? "; the old one is kept" : "");
  return false;
}

void AnnounceDump(int32_t first, int32_t count, bool backwards) {
  record.announced = true;
  record.first = first;
  record.count = count;
  record.backwards = backwards;
  record.started = std::time(nullptr);
}

}  // namespace host

namespace platform {

void SectorDumped(int32_t sector, bool read) { host::Note(sector, read); }

void DumpStarting(int32_t first, int32_t count, bool backwards) {
  host::AnnounceDump(first, count, backwards);
}

}  // namespace platform
