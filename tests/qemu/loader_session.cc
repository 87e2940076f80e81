/*
 * Builds a floppy image that carries a boot loader, a DOS program and its test files, runs a child
 * process under a deadline, and decodes the records that come back. The setters only collect
 * environment strings, files and call counts, and put bad input into one error list instead of
 * throwing. CheckRun is what reports that list, so it belongs before MakeFloppy, which turns the
 * collected state into a stream of tagged, padded records behind the loader's sectors.
 * ParseResults walks records of the same layout into LoaderResults, and CheckStack then weighs the
 * stack mark found there against the limits the constructor read from the linker map. The free
 * functions at the end compare disk images through dd, fsck.fat and plain file access.
 */
#include "qemu/loader_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "qemu/loader_format.h"
#include "support/files.h"

namespace loadertest {

namespace fs = std::filesystem;

namespace {

// A 1.44 MB floppy: both BIOSes know it by its size.
constexpr size_t kFloppyBytes = 1474560;
// The loader keeps the stream, and after it the files the program makes,
// from 29000h up to 9F000h at most (loader.cc).
constexpr size_t kLargestStream = 0x9F000 - 0x29000;
// The command tail holds 126 characters; ours starts with a blank.
constexpr size_t kMaxArguments = 125;
// Where DOS puts a .COM program's stack pointer.
constexpr int kProgramStackTop = 0xFFFE;

using testing_files::ReadWholeFile;
using testing_files::WriteWholeFile;

// Least significant byte first, whatever the host's order: 0x12345678 is stored as 78 56 34 12.
// The four bytes must already exist, since nothing is appended.
void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
}

uint32_t Get32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The step through uint8_t matters where char is signed: a byte of 80h or more would otherwise
    // be sign-extended and set all the higher bits.
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// A record is a fixed head (kind at 0, data length at 4, name at 8, zero filled) and then the
// data, padded with zeros. The head carries the length without the padding, so a reader must apply
// PaddedLength itself to find the next record. The kind must be exactly four characters and the
// name must fit its field, or the head would change size; PutFile checks the names.
void AddRecord(std::string& stream, std::string_view kind, std::string_view name,
               std::string_view data) {
  std::string head(sizeof(qemuload::RecordHead), '\0');
  head.replace(0, 4, kind);
  Put32(head, 4, static_cast<uint32_t>(data.size()));
  head.replace(8, name.size(), name);
  stream += head;
  stream += data;
  stream.append(qemuload::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
}

// The value of `symbol` in a GNU ld map file ("  0x0000a4c0  __bss_end = ."),
// or -1.
int MapSymbol(const std::string& map, const std::string& symbol) {
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string value;
    std::string name;
    std::string equals;
    // Three separate words are required and the name must match whole, so a line that merely
    // mentions the symbol is passed over. The line "0x0000a4c0 __bss_end = ." gives 42176.
    if (words >> value >> name >> equals && name == symbol && equals == "=" &&
        value.rfind("0x", 0) == 0) {
      return static_cast<int>(std::stoul(value, nullptr, 16));
    }
  }
  return -1;
}

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string Tail(std::string text, size_t keep) {
  // The mark comes on top of `keep`: "abcdefgh" with 5 becomes "...defgh", eight characters long.
  if (text.size() > keep) text = "..." + text.substr(text.size() - keep);
  return text;
}

Session::Session(fs::path program, fs::path loader, std::string kind, std::string keepVariable,
                 std::string prefix)
    : program_(std::move(program)),
      loader_(std::move(loader)),
      kind_(std::move(kind)),
      keepVariable_(std::move(keepVariable)) {
  std::string problem;
  root_ = testing_files::MakeTempFolder(prefix, &problem);
  // Without a root nothing below can work, so this problem ends the set-up at once; the later ones
  // are gathered so that they can be reported together.
  if (root_.empty()) {
    setupErrors_.push_back("no session folder: " + problem);
    return;
  }
  folder_ = root_ / "files";
  std::error_code error;
  fs::create_directory(folder_, error);
  if (error) {
    setupErrors_.push_back("cannot make " + folder_.string() + ": " + error.message());
  }
  // QEMU's -drive and -debugcon and Bochs's configuration lines take a
  // comma as an option separator.
  if (root_.string().find(',') != std::string::npos) {
    setupErrors_.push_back("the session folder " + root_.string() +
                           " has a comma in its path; set TMPDIR");
  }
  if (!fs::is_regular_file(program_)) {
    setupErrors_.push_back("no program at " + program_.string() + " (was it built?)");
  }
  if (!fs::is_regular_file(loader_)) {
    setupErrors_.push_back("no loader at " + loader_.string() + " (was it built?)");
  }
  fs::path map = program_;
  map.replace_extension(".map");
  bool haveMap = false;
  const std::string mapText = ReadWholeFile(map, haveMap);
  // A missing map is no error. Both offsets then stay -1, which turns off the stack painting in
  // MakeFloppy and the check in CheckStack.
  if (haveMap) {
    bssEnd_ = MapSymbol(mapText, "__bss_end");
    stackFloor_ = MapSymbol(mapText, "__stack_floor");
    // The order must be .bss end, then stack floor, then at most FFFEh. CheckStack subtracts the
    // two offsets and relies on a positive reserve.
    if (bssEnd_ < 0 || stackFloor_ <= bssEnd_ || stackFloor_ > kProgramStackTop) {
      setupErrors_.push_back(map.string() + " gives no .bss end and stack floor below " +
                             std::to_string(kProgramStackTop));
    }
  }
}

Session::~Session() {
  if (root_.empty()) return;
  // HasFailure asks about the test running now, so a Session has to be destroyed inside its own
  // test for the folder to be kept after a failure.
  if (std::getenv(keepVariable_.c_str()) != nullptr || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "%s session kept in %s\n", kind_.c_str(), root_.c_str());
    return;
  }
  // The error_code form keeps remove_all from throwing file system errors out of a destructor; a
  // folder that cannot be removed is left behind silently.
  std::error_code error;
  fs::remove_all(root_, error);
}

void Session::SetEnvironment(std::string name, std::string value) {
  // MakeFloppy joins these into zero-terminated NAME=VALUE strings, so a '=' in the name or a zero
  // in either part would shift where the name or the string ends. An empty value is allowed.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    setupErrors_.push_back("environment variable \"" + name + "\" cannot be set");
    return;
  }
  environment_.emplace_back(std::move(name), std::move(value));
}

void Session::PutFile(const std::string& name, std::string_view bytes) {
  // A name must be shorter than the field, not equal to it, so that at least one zero follows it
  // in the record head.
  if (name.empty() || name.size() >= qemuload::kNameCapacity ||
      name.find('\0') != std::string::npos) {
    setupErrors_.push_back("file name \"" + name + "\" does not fit the loader's table");
    return;
  }
  // Names are compared in upper case because DOS sees NEW.BIN and new.bin as one file. The first
  // one given stays in the list.
  for (const auto& [known, data] : files_) {
    if (Upper(known) == Upper(name)) {
      setupErrors_.push_back("file \"" + name + "\" is given twice");
      return;
    }
  }
  files_.emplace_back(name, std::string(bytes));
}

void Session::SetMultiple(Position position, int blockSize) {
  if (blockSize < 0 || blockSize > 254) {
    setupErrors_.push_back("READ MULTIPLE block size " + std::to_string(blockSize) +
                           " does not fit the sector count register");
    return;
  }
  // A later call for the same position replaces the earlier one. Zero is a real request here,
  // unlike the initial -1, which leaves the drive alone.
  multiple_[position] = blockSize;
}

void Session::BreakAt(uint8_t function, int count) {
  AddCallCount(qemuload::kBreakAt, function, count);
}

void Session::CutAt(uint8_t function, int count) {
  AddCallCount(qemuload::kCutAt, function, count);
}

void Session::AddCallCount(const char* kind, uint8_t function, int count) {
  if (count < 1 || count > 0xFFFF) {
    setupErrors_.push_back("int 21h call count " + std::to_string(count) + " out of range");
    return;
  }
  // Function, a zero byte, then the count with its low byte first: function 40h at call 300
  // (012Ch) gives 40 00 2C 01.
  const char data[4] = {static_cast<char>(function), 0, static_cast<char>(count & 0xFF),
                        static_cast<char>(count >> 8)};
  // The length is passed explicitly because the data holds zero bytes, at which a plain C string
  // would end.
  callCounts_.emplace_back(kind, std::string(data, 4));
}

::testing::AssertionResult Session::CheckRun(const std::string& arguments) const {
  // The list is never emptied, so one set-up problem fails every later check of this session as
  // well.
  if (!setupErrors_.empty()) {
    std::string all;
    for (const auto& e : setupErrors_) all += "\n  " + e;
    return ::testing::AssertionFailure() << kind_ << " session not set up:" << all;
  }
  if (arguments.size() > kMaxArguments || arguments.find_first_of("\r\n") != std::string::npos) {
    return ::testing::AssertionFailure()
           << "argument text \"" << arguments
           << "\" does not fit a DOS command tail (at most 125 characters, one "
              "line)";
  }
  return ::testing::AssertionSuccess();
}

// The painted stack shows how far down it was ever written, and the depth is counted from FFFEh
// down to that mark. The depth is stored in `result` before the limit is tested, so a caller has
// it even when the check fails.
bool Session::CheckStack(const LoaderResults& results, RunResult& result,
                         std::string& error) const {
  if (bssEnd_ < 0) return true;
  // Also catches the default of -1, left when no stack mark record came.
  if (results.stackMark < bssEnd_) {
    error = "the loader measured no stack depth";
    return false;
  }
  result.stackDepth = kProgramStackTop - results.stackMark;
  const int reserve = stackFloor_ - bssEnd_;
  // With .bss ending at A4C0h and the floor at E4C0h the reserve is 16384 bytes, so a depth of
  // 8192 passes and 8193 fails.
  if (result.stackDepth > reserve / 2) {
    error = "the program's stack went " + std::to_string(result.stackDepth) +
            " bytes deep, more than half its reserve of " + std::to_string(reserve) +
            " bytes (the rest is for other BIOSes, resident programs and nested interrupts)";
    return false;
  }
  return true;
}

bool Session::MakeFloppy(const std::string& arguments, uint8_t machine, std::string& error) const {
  bool ok = false;
  std::string floppy = ReadWholeFile(loader_, ok);
  // Whole sectors are required because the stream is appended directly behind the loader and so
  // starts on a sector boundary.
  if (!ok || floppy.size() < 2 * qemuload::kSectorSize ||
      floppy.size() % qemuload::kSectorSize != 0) {
    error = "the loader " + loader_.string() + " is not whole sectors";
    return false;
  }
  floppy[qemuload::kMachineAt] = static_cast<char>(machine);
  const std::string program = ReadWholeFile(program_, ok);
  if (!ok) {
    error = "cannot read " + program_.string();
    return false;
  }

  // The head starts with the eight magic bytes; the length at offset 8 stays zero until all
  // records are in and the total is known.
  std::string stream(qemuload::kStreamHeadSize, '\0');
  stream.replace(0, 8, qemuload::kStreamMagic, 8);
  AddRecord(stream, qemuload::kProgram, "", program);
  if (bssEnd_ >= 0) {
    // Low byte first: a .bss end of A4C0h is sent as C0 A4. Painting starts from there, and
    // CheckStack measures under the same condition.
    const char from[2] = {static_cast<char>(bssEnd_ & 0xFF), static_cast<char>(bssEnd_ >> 8)};
    AddRecord(stream, qemuload::kStackPaint, "", std::string_view(from, 2));
  }
  AddRecord(stream, qemuload::kTail, "", arguments.empty() ? "" : " " + arguments);
  // NAME=VALUE strings, an empty one, then as DOS 3 and later the count 1
  // and the program's path.
  std::string block;
  for (const auto& [name, value] : environment_) {
    // The zero is added as a char because it has to become part of the string; it ends this entry.
    block += name + "=" + value + '\0';
  }
  block += '\0';
  // The count is a 16-bit word, so its zero high byte must be kept, hence the explicit length of
  // 2.
  block += std::string("\x01\x00", 2);
  block += "C:\\" + Upper(program_.filename().string()) + '\0';
  AddRecord(stream, qemuload::kEnvironment, "", block);
  bool anyMultiple = false;
  std::string multiple(4, '\0');
  for (int p = 0; p < 4; ++p) {
    if (multiple_[p] < 0) continue;
    anyMultiple = true;
    // A position without a setting keeps a zero byte in the record, so a requested block size of 0
    // needs the separate value kMultipleOff to be told apart from it.
    multiple[p] = static_cast<char>(multiple_[p] == 0 ? qemuload::kMultipleOff : multiple_[p]);
  }
  if (anyMultiple) AddRecord(stream, qemuload::kSetMultiple, "", multiple);
  for (const auto& [kind, data] : callCounts_) AddRecord(stream, kind, "", data);
  for (const auto& [name, data] : files_) {
    AddRecord(stream, qemuload::kFile, name, data);
  }
  AddRecord(stream, qemuload::kEnd, "", "");
  // The total takes in the head and the end record, so it can be filled in only after the last
  // AddRecord.
  Put32(stream, 8, static_cast<uint32_t>(stream.size()));
  if (stream.size() > kLargestStream) {
    error = "program and files take " + std::to_string(stream.size()) +
            " bytes; the loader's memory holds " + std::to_string(kLargestStream);
    return false;
  }
  floppy += stream;
  // Must be tested before the resize below, which would otherwise cut an image that is too long
  // down to size without notice.
  if (floppy.size() > kFloppyBytes) {
    error = "the floppy image would need " + std::to_string(floppy.size()) + " bytes";
    return false;
  }
  floppy.resize(kFloppyBytes, '\0');
  if (!WriteWholeFile(FloppyPath(), floppy)) {
    error = "cannot write " + FloppyPath().string();
    return false;
  }
  return true;
}

// Forks, lets the child exec the command, then polls in the parent: each round tries to reap the
// child, looks at the deadline, and waits up to about 5 ms while emptying the terminal. The output
// is a transcript written by the parent with a terminal, and the child's own redirected
// descriptors without one.
ChildOutcome Session::RunChild(const std::vector<std::string>& args, const fs::path& output,
                               int timeoutSeconds, int graceSeconds, bool pty) const {
  ChildOutcome outcome;
  // execvp wants writable char pointers. They point into `copy`, which must therefore not change
  // after this and must live until the exec.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outputPath = output.string();

  int terminal = -1;
  pid_t child = -1;
  if (pty) {
    // A screen of the PC's text mode, so that nothing needs to scroll.
    struct winsize size = {};
    size.ws_row = 25;
    size.ws_col = 80;
    child = forkpty(&terminal, nullptr, nullptr, &size);
  } else {
    child = fork();
  }
  if (child < 0) {
    outcome.error = std::string("fork: ") + std::strerror(errno);
    return outcome;
  }
  if (child == 0) {
    // The child leaves through _exit on failure, so that the parent's buffered output is not
    // flushed a second time and no destructor, such as the one removing the session folder, runs
    // in it.
    if (chdir(root_.c_str()) != 0) _exit(126);
    if (pty) {
      // A terminal type every Debian has, whatever the caller's is.
      setenv("TERM", "vt100", 1);
    } else {
      int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) _exit(126);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  outcome.started = true;
  FILE* transcript = nullptr;
  if (pty) {
    // Without O_NONBLOCK the read loop in `drain` would hang as soon as the terminal had no more
    // to give, and the deadline would no longer be watched.
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
    transcript = std::fopen(outputPath.c_str(), "wb");
  }
  // Everything the terminal has, so that the child never blocks on it.
  auto drain = [&](int waitMs) {
    if (terminal < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return;
    }
    struct pollfd fd = {terminal, POLLIN, 0};
    if (poll(&fd, 1, waitMs) <= 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      // Ends on an empty terminal as well as on one whose other side has closed; both are normal
      // here.
      if (n <= 0) return;
      // The bytes are read even when the transcript could not be opened, since an unread terminal
      // would in time block the child.
      if (transcript != nullptr) {
        std::fwrite(buffer, 1, static_cast<size_t>(n), transcript);
      }
    }
  };
  // Polled, so that the child is never signalled after it was reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  bool killed = false;
  for (;;) {
    // WNOHANG gives 0 while the child still runs, so the loop goes on to the deadline test.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      outcome.error = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    // With a timeout of 60 and a grace of 5 seconds, TERM goes out just after 60 seconds and KILL
    // just after 65. The loop then keeps polling until the child is reaped, so no zombie stays
    // behind.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      if (!outcome.timedOut) {
        outcome.timedOut = true;
        kill(child, SIGTERM);
        deadline += std::chrono::seconds(graceSeconds);
      } else {
        killed = true;
        kill(child, SIGKILL);
      }
    }
    drain(5);
  }
  // Picks up what the child wrote between the last round and its end; it must come before the
  // terminal is closed.
  drain(0);
  if (terminal >= 0) close(terminal);
  if (transcript != nullptr) std::fclose(transcript);
  // After a failed waitpid `status` may still be 0, which would read as a normal exit with code 0,
  // so the error is tested first. A child ended by a signal keeps status -1, while one that
  // answers TERM by exiting has both timedOut and exited set.
  if (outcome.error.empty() && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

bool ParseResults(std::string_view rest, LoaderResults& results, std::string& error) {
  // Clears what an earlier run left. After a failure the records read up to that point remain in
  // `results`.
  results = LoaderResults{};
  if (rest.size() < 8 || rest.substr(0, 8) != std::string_view(qemuload::kResultMagic, 8)) {
    error = "no results";
    return false;
  }
  rest.remove_prefix(8);
  for (;;) {
    if (rest.size() < sizeof(qemuload::RecordHead)) {
      error = "the results are cut short";
      return false;
    }
    const std::string_view kind = rest.substr(0, 4);
    const uint32_t length = Get32(rest, 4);
    std::string name(rest.substr(8, qemuload::kNameCapacity));
    // Cuts the fixed field at its first zero; a name that fills the whole field is kept whole.
    name.resize(std::strlen(name.c_str()));
    rest.remove_prefix(sizeof(qemuload::RecordHead));
    // The padding is counted too, so the remove_prefix below stays within the view even for the
    // last record.
    if (rest.size() < qemuload::PaddedLength(length)) {
      error = "the results are cut short";
      return false;
    }
    const std::string_view data = rest.substr(0, length);
    rest.remove_prefix(qemuload::PaddedLength(length));
    if (kind == qemuload::kFile) {
      // A second record of the same name replaces the first.
      results.files[name] = std::string(data);
    } else if (kind == qemuload::kLog) {
      results.log = std::string(data);
    } else if (kind == qemuload::kConsole) {
      results.hasConsole = true;
      results.console = std::string(data);
    } else if (kind == qemuload::kExit && length == 1) {
      results.exitCode = static_cast<uint8_t>(data[0]);
      results.exited = true;
    } else if (kind == qemuload::kStackMark && length == 2) {
      // Low byte first: C0 A4 becomes A4C0h. The casts keep bytes of 80h and above from turning
      // negative.
      results.stackMark = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8;
    } else if (kind == qemuload::kCut && length == 0) {
      results.cut = true;
    } else if (kind == qemuload::kCalls) {
      results.calls = std::string(data);
    } else if (kind == qemuload::kEnd) {
      // This is the only successful way out, so a stream without its end record counts as cut
      // short; anything after that record is ignored.
      return true;
    } else {
      // A known kind with an unexpected length, such as an exit record of two bytes, ends here as
      // well.
      error = "a result record of unknown kind \"" + std::string(kind) + "\"";
      return false;
    }
  }
}

std::string PatternImage(Geometry geometry, uint8_t tag) {
  return testing_disk::PatternSectors(0, static_cast<uint64_t>(geometry.Total()), tag);
}

std::string ReadFile(const fs::path& path) {
  bool ok = false;
  // The success flag is dropped; code that must notice a failed read has to call ReadWholeFile
  // itself.
  return ReadWholeFile(path, ok);
}

bool WriteFile(const fs::path& path, std::string_view bytes) { return WriteWholeFile(path, bytes); }

bool WriteSectors(const fs::path& path, int64_t first, std::string_view bytes) {
  // Opening for both reading and writing keeps the existing contents and does not create a missing
  // file; opening for writing alone would empty the image first. Sector 100 starts at byte 51200.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(first * 512);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string DdSectors(const fs::path& path, int64_t first, int64_t count) {
  std::string output;
  const std::string out = path.string() + ".dd";
  const int status =
      Shell("dd if='" + path.string() + "' of='" + out + "' bs=512 skip=" + std::to_string(first) +
                " count=" + std::to_string(count) + " status=none",
            output);
  bool ok = false;
  std::string bytes = ReadWholeFile(out, ok);
  std::error_code ignored;
  // The copy is removed before the status is looked at, so it goes away whether dd succeeded or
  // not.
  fs::remove(out, ignored);
  if (status != 0 || !ok) {
    ADD_FAILURE() << "dd failed: " << output;
    return {};
  }
  return bytes;
}

int Shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  // Reads to the end of the pipe before pclose, so that the command is not stopped by a full or
  // closed pipe.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// At most four bytes fit the result, and the field must lie inside the sector. The bytes 00 02
// read as a two-byte field give 512.
uint32_t Field(const std::string& sector, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(sector[at + static_cast<size_t>(i)]))
             << (8 * i);
  }
  return value;
}

void ZeroField(std::string& sector, size_t at, int bytes) {
  for (int i = 0; i < bytes; ++i) sector[at + static_cast<size_t>(i)] = '\0';
}

// The copy lies beside the image and is overwritten by each call. It is not deleted here, so a
// kept session folder still has the last partition that was checked.
int CheckPartition(const std::filesystem::path& image, int64_t first, int64_t count,
                   std::string& report) {
  const auto partition = image.parent_path() / "partition.img";
  std::string output;
  if (Shell("dd if='" + image.string() + "' of='" + partition.string() +
                "' bs=512 skip=" + std::to_string(first) + " count=" + std::to_string(count) +
                " conv=sparse status=none",
            output) != 0) {
    // dd's failure is reported as -1 to keep it apart from fsck.fat's own exit status, which is
    // passed on unchanged below.
    report = "dd: " + output;
    return -1;
  }
  return Shell("fsck.fat -n '" + partition.string() + "'", report);
}

std::vector<std::string> Findings(const std::string& report) {
  std::vector<std::string> findings;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Matches fsck.fat's wording: the banner by its start, the closing remark in full, and the
    // summary by " files, ". An empty result thus means that nothing but these lines was printed.
    if (line.empty() || line.starts_with("fsck.fat ") || line == "Leaving filesystem unchanged." ||
        line.find(" files, ") != std::string::npos) {
      continue;
    }
    findings.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return findings;
}

}  // namespace loadertest
