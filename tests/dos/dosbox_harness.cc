/*
 * Runs a DOS program by writing a batch file and a config for DOSBox, starting it in a child
 * process and reading the results back from files. Problems noted during setup collect in
 * setupErrors_, and Run() reports them before it starts anything. WriteBatch() and Run() share a
 * numbering from 1: line n leaves OUTn.TXT and RCn.TXT, disk n leaves MOUNTn.TXT, so the two must
 * change together. Run() succeeds only when all these files and DONE.TXT can be read. RunHost()
 * stands apart: it starts a host program directly and collects its output through two pipes.
 */
#include "dos/dosbox_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/files.h"

namespace dostest {

namespace fs = std::filesystem;

namespace {

// DOSBox's shell has no FOR and cannot redirect in an IF, so the exit code
// is found by one IF ERRORLEVEL line for each value (a line costs next to
// nothing) and echoed once.
constexpr int kHighestExitCode = 255;
// The command tail holds 126 characters; ours starts with a blank.
constexpr size_t kMaxArguments = 125;
// DOSBox 0.74 takes an image of 2880 KiB or less for a floppy.
constexpr uintmax_t kLargestFloppyImage = 2880 * 1024;
// Seconds between TERM and KILL; a killed DOSBox loses what was written.
constexpr int kKillGraceSeconds = 5;

using testing_files::CrLfToLf;
using testing_files::ReadWholeFile;
using testing_files::WriteWholeFile;

// Upper case, 8.3, characters DOS and DOSBox's shell take without quoting.
bool IsDosName(std::string_view name) {
  // With no dot, find() gives npos: base takes the whole name and ext stays empty. "ABCDEFGHI.BIN"
  // fails on its 9-character base, "A.B.C" on the dot left in its ext "B.C".
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (ext.find('.') != std::string_view::npos) return false;
  auto ok = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '~' ||
           c == '!' || c == '#' || c == '$' || c == '&' || c == '(' || c == ')' || c == '@';
  };
  return std::all_of(base.begin(), base.end(), ok) && std::all_of(ext.begin(), ext.end(), ok);
}

// Characters that the batch file would take for its own.
bool FitsInBatch(std::string_view text) {
  return text.find_first_of("<>|%\r\n\x1a") == std::string_view::npos;
}

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string LogTail(const fs::path& log) {
  bool ok = false;
  std::string text = ReadWholeFile(log, ok);
  if (!ok) return "(no DOSBox log)";
  constexpr size_t kTail = 1500;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text;
}

std::string FindDosBox() {
  const char* override = std::getenv("BRIMLET_DOSBOX");
  return override != nullptr && *override != '\0' ? override : "dosbox";
}

}  // namespace

// A constructor has no result to return, so what goes wrong is noted in setupErrors_, and Run()
// then fails with the whole list.
DosBox::DosBox(fs::path program) {
  std::string problem;
  root_ = testing_files::MakeTempFolder("brimlet-dos", &problem);
  // Going on with an empty root_ would make "c" and "d" relative paths in the test's current
  // directory. PutFile() and the destructor test for it too.
  if (root_.empty()) {
    setupErrors_.push_back("no session folder: " + problem);
    return;
  }
  folder_ = root_ / "c";
  harness_ = root_ / "d";
  std::error_code error;
  fs::create_directory(folder_, error);
  fs::create_directory(harness_, error);
  fs::create_directory(root_ / "home", error);
  if (error) {
    setupErrors_.push_back("cannot make the session's folders in " + root_.string() + ": " +
                           error.message());
  }
  // DOSBox's config file takes a mount path in quotes, without escapes.
  if (root_.string().find_first_of("\" ") != std::string::npos) {
    setupErrors_.push_back("the session folder " + root_.string() +
                           " has a blank or quote in its path; set TMPDIR");
  }
  std::string name = program.filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // The batch calls the program by this name, so one that DOS cannot take is replaced: "probe.com"
  // runs as PROBE.COM, "long-name-probe.com" as PROGRAM.COM.
  programName_ = IsDosName(name) ? name : "PROGRAM.COM";
  if (!fs::is_regular_file(program)) {
    setupErrors_.push_back("no program at " + program.string() + " (was it built?)");
  } else if (!fs::copy_file(program, harness_ / programName_, fs::copy_options::overwrite_existing,
                            error)) {
    setupErrors_.push_back("cannot copy " + program.string() + ": " + error.message());
  }
}

DosBox::~DosBox() {
  if (root_.empty()) return;
  // HasFailure() looks at the whole current test, so a session is also kept when a check on
  // another one failed. The variable counts even when empty.
  bool keep = std::getenv("BRIMLET_KEEP_DOS") != nullptr || ::testing::Test::HasFailure();
  if (keep) {
    std::fprintf(stderr, "DOSBox session kept in %s\n", root_.c_str());
    return;
  }
  std::error_code error;
  fs::remove_all(root_, error);
}

void DosBox::SetEnvironment(std::string name, std::string value) {
  // A name with = would be cut short: "A=B" and value "C" give SET A=B=C, which sets A. A refused
  // variable makes Run() fail rather than run without it.
  if (name.empty() || name.find_first_of("= ") != std::string::npos || !FitsInBatch(name) ||
      !FitsInBatch(value)) {
    setupErrors_.push_back("environment variable \"" + name + "=" + value +
                           "\" cannot be SET in a batch file");
    return;
  }
  environment_.emplace_back(std::move(name), std::move(value));
}

void DosBox::PutFile(const std::string& name, std::string_view bytes) {
  if (root_.empty()) return;  // already failed; Run() says why
  if (!IsDosName(name)) {
    setupErrors_.push_back("\"" + name + "\" is not an upper-case 8.3 DOS name");
    return;
  }
  if (!WriteWholeFile(folder_ / name, bytes)) {
    setupErrors_.push_back("cannot write " + (folder_ / name).string());
  }
}

void DosBox::AttachDisk(uint8_t biosDrive, const std::string& imageName, uint16_t cylinders,
                        uint16_t heads, uint16_t sectors) {
  // Only notes the disk. Run() looks for the image and checks its size, so the file may be put in
  // place after this call.
  if (biosDrive != 0x80 && biosDrive != 0x81) {
    setupErrors_.push_back("DOSBox attaches hard disks 80h and 81h only");
    return;
  }
  if (!IsDosName(imageName)) {
    setupErrors_.push_back("image \"" + imageName + "\" is not an upper-case 8.3 DOS name");
    return;
  }
  disks_.push_back(Disk{biosDrive, imageName, cylinders, heads, sectors});
}

::testing::AssertionResult DosBox::Fail(const std::string& why) const {
  return ::testing::AssertionFailure()
         << why << "\n  session: " << root_.string() << "\n  DOSBox log:\n"
         << LogTail(root_ / "dosbox.log");
}

// Order matters: variables and disks come before the first program, and DONE.TXT comes last, so
// that it shows that the batch got through every line.
std::string DosBox::WriteBatch(const std::vector<std::string>& argumentLines) const {
  std::string batch = "@ECHO OFF\r\n";
  for (const auto& [name, value] : environment_) {
    batch += "SET " + name + "=" + value + "\r\n";
  }
  // Geometry goes in as sectors, heads, cylinders. Drive 80h with 6 cylinders, 16 heads and 63
  // sectors gives "IMGMOUNT 2 C:\DISK.IMG -size 512,63,16,6 -t hdd -fs none"; 81h gives number 3.
  // The MOUNT file is numbered by the place in disks_, not by the drive.
  for (size_t i = 0; i < disks_.size(); ++i) {
    const Disk& disk = disks_[i];
    // imgmount numbers the BIOS hard disks from 2.
    batch += "IMGMOUNT " + std::to_string(disk.biosDrive - 0x80 + 2) + " C:\\" + disk.imageName +
             " -size 512," + std::to_string(disk.sectors) + "," + std::to_string(disk.heads) + "," +
             std::to_string(disk.cylinders) + " -t hdd -fs none > D:\\MOUNT" +
             std::to_string(i + 1) + ".TXT\r\n";
  }
  for (size_t i = 0; i < argumentLines.size(); ++i) {
    std::string n = std::to_string(i + 1);
    // The program is called by its path on D: while C: stays current, so it finds the test's files
    // without a path.
    batch += "D:\\" + programName_;
    if (!argumentLines[i].empty()) batch += " " + argumentLines[i];
    batch += " > D:\\OUT" + n + ".TXT\r\n";
    // IF ERRORLEVEL n holds for code n and above. Going upwards, the last line that holds names
    // the code: 3 sets 1, 2, then 3, while 0 matches none and keeps this start value.
    batch += "SET HARNESS_RC=0\r\n";
    for (int code = 1; code <= kHighestExitCode; ++code) {
      std::string c = std::to_string(code);
      batch += "IF ERRORLEVEL " + c + " SET HARNESS_RC=" + c + "\r\n";
    }
    batch += "ECHO %HARNESS_RC%> D:\\RC" + n + ".TXT\r\n";
    // The next program should see only the test's variables.
    batch += "SET HARNESS_RC=\r\n";
  }
  batch += "ECHO done> D:\\DONE.TXT\r\n";
  return batch;
}

// DOSBox runs the [autoexec] lines at start. RUN.BAT needs "call" to come back to them; without it
// "exit" would not be reached, and DOSBox would sit at its prompt until the timeout.
std::string DosBox::WriteConfig() const {
  return "[sdl]\n"
         "fullscreen=false\n"
         "output=surface\n"
         "[dosbox]\n"
         "memsize=16\n"
         "[cpu]\n"
         "core=auto\n"
         "cycles=max\n"
         "[mixer]\n"
         "nosound=true\n"
         "[speaker]\n"
         "pcspeaker=false\n"
         "tandy=off\n"
         "[sblaster]\n"
         "sbtype=none\n"
         "[gus]\n"
         "gus=false\n"
         "[midi]\n"
         "mpu401=none\n"
         "mididevice=none\n"
         "[serial]\n"
         "serial1=disabled\n"
         "serial2=disabled\n"
         "serial3=disabled\n"
         "serial4=disabled\n"
         "[dos]\n"
         "ems=false\n"
         "[autoexec]\n"
         "mount c \"" +
         folder_.string() +
         "\"\n"
         "mount d \"" +
         harness_.string() +
         "\"\n"
         "c:\n"
         "call d:\\run.bat\n"
         "exit\n";
}

::testing::AssertionResult DosBox::Run(const std::vector<std::string>& argumentLines,
                                       std::vector<ProgramResult>& results) {
  results.clear();
  if (!setupErrors_.empty()) {
    std::string all;
    for (const auto& e : setupErrors_) all += "\n  " + e;
    return ::testing::AssertionFailure() << "DOSBox session not set up:" << all;
  }
  for (const auto& line : argumentLines) {
    if (line.size() > kMaxArguments || !FitsInBatch(line)) {
      return Fail("argument text \"" + line +
                  "\" does not fit a DOS command line (at most 125 "
                  "characters, no < > | %)");
    }
  }
  for (const Disk& disk : disks_) {
    std::error_code error;
    // 2880 x 1024 = 2949120 bytes is still refused; 6048 sectors of 512, or 3096576 bytes, pass.
    uintmax_t size = fs::file_size(folder_ / disk.imageName, error);
    if (error) return Fail("no image " + (folder_ / disk.imageName).string());
    if (size <= kLargestFloppyImage) {
      return Fail("image " + disk.imageName + " has " + std::to_string(size) +
                  " bytes; DOSBox attaches only images above 2880 KiB as "
                  "hard disks");
    }
  }

  // Results of an earlier Run() must not pass for this one's.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(harness_, ignored)) {
    if (entry.path().extension() == ".TXT") fs::remove(entry.path(), ignored);
  }
  fs::remove(root_ / "dosbox.log", ignored);
  if (!WriteWholeFile(harness_ / "RUN.BAT", WriteBatch(argumentLines)) ||
      !WriteWholeFile(root_ / "dosbox.conf", WriteConfig())) {
    return Fail("cannot write the batch file or config");
  }

  std::string dosbox = FindDosBox();
  std::string config = (root_ / "dosbox.conf").string();
  std::string home = (root_ / "home").string();
  std::string log = (root_ / "dosbox.log").string();
  std::string timeout = std::to_string(timeoutSeconds_);
  std::string kill = std::to_string(kKillGraceSeconds);
  pid_t child = fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // Its own HOME: DOSBox keeps a config there, which parallel sessions
    // must not share.
    setenv("HOME", home.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    // _exit() and not exit(): the child must not flush the test's copied stdio buffers or run its
    // exit handlers. The parent reads 126 and 127 as a failed start.
    if (fd < 0 || null < 0 || chdir(root_.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // timeout sends TERM at the limit and KILL 5 s later: at 60 and 65 s by default. It exits with
    // 124 when TERM was enough and with 126 or 127 when the command cannot be run; a DOSBox that
    // ends in time passes on its own status. execlp() comes back only when timeout itself cannot
    // be started.
    execlp("timeout", "timeout", "-k", kill.c_str(), timeout.c_str(), dosbox.c_str(), "-conf",
           config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Without the retry after a signal, status would keep its 0 and read as a normal exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Fail("timeout/DOSBox ended abnormally");
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case 124:
    case 137:
      return Fail("DOSBox did not finish within " + timeout + " s and was stopped");
    case 126:
    case 127:
      return Fail("could not start \"" + dosbox +
                  "\" under timeout (is dosbox installed? BRIMLET_DOSBOX "
                  "names another)");
    default:
      return Fail("DOSBox ended with status " + std::to_string(WEXITSTATUS(status)));
  }

  bool ok = false;
  for (size_t i = 0; i < disks_.size(); ++i) {
    std::string text = ReadWholeFile(harness_ / ("MOUNT" + std::to_string(i + 1) + ".TXT"), ok);
    if (!ok || text.find("mounted") == std::string::npos) {
      return Fail("imgmount did not attach " + disks_[i].imageName + ": " + Trim(text));
    }
  }
  for (size_t i = 0; i < argumentLines.size(); ++i) {
    std::string n = std::to_string(i + 1);
    ProgramResult result;
    std::string code = Trim(ReadWholeFile(harness_ / ("RC" + n + ".TXT"), ok));
    // The batch writes RCn.TXT only after program n has returned, so no file means that it did not
    // get that far.
    if (!ok) {
      return Fail("no exit code for command line " + n + " \"" + argumentLines[i] +
                  "\" (the program hung or DOSBox stopped)");
    }
    char* end = nullptr;
    long value = std::strtol(code.c_str(), &end, 10);
    // Empty text needs its own test: strtol() gives 0 for it with end at the closing NUL, which
    // would pass as exit code 0.
    if (code.empty() || *end != '\0' || value < 0 || value > 255) {
      return Fail("unreadable exit code \"" + code + "\" for command line " + n);
    }
    result.exitCode = static_cast<int>(value);
    std::string output = ReadWholeFile(harness_ / ("OUT" + n + ".TXT"), ok);
    if (!ok) return Fail("no output file for command line " + n);
    result.output = CrLfToLf(output);
    result.rawOutput = std::move(output);
    results.push_back(std::move(result));
  }
  ReadWholeFile(harness_ / "DONE.TXT", ok);
  if (!ok) return Fail("the batch did not run to its end");
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DosBox::Run(const std::string& arguments, ProgramResult& result) {
  // On failure result stays as it was. On success there is one entry for each line, so front()
  // exists.
  std::vector<ProgramResult> results;
  ::testing::AssertionResult outcome = Run(std::vector{arguments}, results);
  if (outcome) result = results.front();
  return outcome;
}

std::string DosBox::ReadFile(const std::string& name) const {
  bool ok = false;
  return ReadWholeFile(folder_ / name, ok);
}

// exitCode stays -1 when a pipe or the fork fails. Quotes in arguments mean nothing: "a b" in
// quotes is two words. The child changes to folder before execv(), so a relative binary is looked
// up from there.
HostResult RunHost(const fs::path& binary, std::string_view arguments, const fs::path& folder,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
  HostResult result;
  std::vector<std::string> words{binary.string()};
  std::istringstream split{std::string(arguments)};
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  // argv points into words, which must not grow or change after this.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  if (pipe(out) != 0) return result;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) {
    unsetenv("BRIMLET_MACHINE");
    unsetenv("BRIMLET_TRACE");
    for (const auto& [name, value] : environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || chdir(folder.c_str()) != 0) _exit(127);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a write end, read() never reports the end of the stream, and the loop
  // below would not finish.
  close(out[1]);
  close(err[1]);
  // Both pipes are watched together: a child blocked on a full error pipe would never finish the
  // output that a reader of one pipe waits for.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errorOutput};
  int openPipes = 2;
  while (openPipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll() skips negative descriptors, so -1 marks a finished pipe. A hang-up also goes on to
      // read(), which returns what is left and then 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Waited for after the pipes are drained; the other way round, a child blocked on a full pipe
  // would never exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace dostest
