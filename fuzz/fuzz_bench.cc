/*
 * Runs the whole program inside the fuzzer's process, again and again, from the same starting
 * files, and aborts when a check fails. Fixture bytes are kept in memory; files on disk are
 * compared with them and rewritten only when they differ. Images go to disk as they are added,
 * scratch fixtures only when a run begins. A run changes the process's current folder and console
 * capture, so two runs must not overlap. Images are not put back by a run: the caller does that
 * afterwards and learns which ones changed.
 */
#include "fuzz_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/entry.h"
#include "app/program_state.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "support/files.h"

namespace fuzz {
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& bytes) {
  Require(testing_files::WriteWholeFile(path, bytes), "cannot write a bench file", path.string());
}

// True when the file holds exactly `bytes`; `buffer` is kept between calls,
// so that a run costs no fresh allocation of an image's size.
bool Holds(const fs::path& path, const std::string& bytes, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than expected, so that a longer file shows: for a 512-byte image, a file of 513
  // bytes or more gives got == 513 and fails the size test.
  buffer.resize(bytes.size() + 1);
  size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == bytes.size() && buffer.compare(0, got, bytes) == 0;
}

// The bench folder, for Require to remove: abort() runs no destructor.
fs::path benchFolder;

}  // namespace

void Require(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::error_code ignored;
  if (!benchFolder.empty()) fs::remove_all(benchFolder, ignored);
  std::abort();
}

bool PrintableLines(std::string_view out) {
  if (!out.empty() && out.back() != '\n') return false;
  for (const char c : out) {
    // A byte from 0x80 up is refused whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7E).
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

Bench::Bench(const char* name) {
  std::string problem;
  folder_ = testing_files::MakeTempFolder(name, &problem);
  Require(!folder_.empty(), "no bench folder", problem);
  benchFolder = folder_;
  scratch_ = folder_ / "scratch";
  fs::create_directory(scratch_);
}

Bench::~Bench() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string Bench::AddImage(const std::string& name, const std::string& bytes) {
  const fs::path path = folder_ / name;
  WriteFile(path, bytes);
  images_[path] = bytes;
  return path.string();
}

std::string Bench::RestoreImages() {
  std::string changed;
  for (const auto& [path, bytes] : images_) {
    if (Holds(path, bytes, readBack_)) continue;
    changed += (changed.empty() ? "" : " ") + path.filename().string();
    WriteFile(path, bytes);
  }
  return changed;
}

void Bench::AddScratchFile(const std::string& name, const std::string& bytes) {
  scratchFiles_[name] = bytes;
}
void Bench::AddScratchFolder(const std::string& name) { scratchFolders_.insert(name); }

void Bench::ResetScratch() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(scratch_)) {
    const std::string name = entry.path().filename().string();
    if (!scratchFiles_.contains(name) && !scratchFolders_.contains(name)) {
      fs::remove_all(entry.path(), error);
    }
  }
  // Put back in place rather than made anew: cheaper, and just as fresh.
  for (const auto& [name, bytes] : scratchFiles_) {
    if (!Holds(scratch_ / name, bytes, readBack_)) WriteFile(scratch_ / name, bytes);
  }
  for (const auto& name : scratchFolders_) fs::create_directory(scratch_ / name, error);
}

Bench::Run Bench::RunProgram(std::string_view line) {
  ResetScratch();
  // Held open so that fchdir can return here without needing a path.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Require(home >= 0 && ::chdir(scratch_.c_str()) == 0, "cannot enter the scratch folder");

  Run run;
  // A new run of the program: nothing kept from the one before.
  app::ResetProgramState();
  host::NewRun();
  std::string arguments(line);
  // Both swaps are made in one pass: were NULs turned into blanks first, those blanks would become
  // separators too. "A B\0C" gives two arguments, "A" and "B C".
  for (char& c : arguments) c = c == ' ' ? platform::kArgumentSeparator : c == '\0' ? ' ' : c;
  host::SetCommandLine(std::move(arguments));
  host::CaptureConsole(&run.out);
  try {
    app::ProgramEntry();
  } catch (const host::ProgramExit& exit) {
    // The exit code arrives as an exception; if ProgramEntry returns without one, the code stays
    // -1, which the fuzz targets' 0 to 3 check refuses.
    run.code = exit.code;
  }
  // Capture ends before run goes out of scope, as the host was given a pointer to its string.
  host::CaptureConsole(nullptr);
  host::CloseAllFiles();

  Require(::fchdir(home) == 0, "cannot leave the scratch folder");
  ::close(home);
  return run;
}

}  // namespace fuzz
