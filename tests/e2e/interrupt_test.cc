// A long dump interrupted by a signal: what was read reaches the file, the
// user is told, and the program dies of that signal, as the shell expects.
// On a terminal the progress line is cleared before anything else is said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"

namespace {

using testing_disk::kSectorBytes;
using testing_files::ReadFile;
using testing_files::ReadRange;
using testing_run::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kImageBytes = 4ull << 30;  // sparse: costs almost nothing
constexpr uint64_t kMiB = 1 << 20;
// Far more than the few moments before the signal; the dump would take
// seconds to finish.
constexpr const char* kCount = "8000000";

uint8_t PatternByte(uint64_t offset) {
  const uint64_t sector = offset / kSectorBytes;
  return static_cast<uint8_t>(sector * 37 + (sector >> 8) + (offset % kSectorBytes) * 11 + 1);
}

// The first MiB patterned throughout, then one patterned sector at every
// MiB, so that a sector taken from the wrong place shows anywhere.
void MakeImage(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImageBytes)), 0);
  std::vector<uint8_t> bytes(kMiB);
  for (uint64_t i = 0; i < kMiB; ++i) bytes[i] = PatternByte(i);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kMiB));
  for (uint64_t at = kMiB; at < kImageBytes; at += kMiB) {
    for (uint64_t i = 0; i < kSectorBytes; ++i) bytes[i] = PatternByte(at + i);
    ASSERT_EQ(::pwrite(fd, bytes.data(), kSectorBytes, static_cast<off_t>(at)),
              static_cast<ssize_t>(kSectorBytes));
  }
  ::close(fd);
}

// In the child: the signals as a shell would hand them to a foreground
// program, whatever the test runner has set.
void DefaultSignals() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child: the program on `image`, in `cwd`.
[[noreturn]] void ExecBrimlet(const fs::path& cwd, const fs::path& image,
                              const std::vector<std::string>& args,
                              std::map<std::string, std::string> env = {}) {
  if (::chdir(cwd.c_str()) != 0) _exit(126);
  env["BRIMLET_DISK"] = image.string();
  testing_run::ProgramCall(args, env).Exec();
}

// Waits for `pid` at most `seconds`; kills it when it overstays.
bool WaitFor(pid_t pid, int& status, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

class InterruptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    MakeImage(image());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path image() { return *dir_ / "big.img"; }
  static TempDir* dir_;
};
TempDir* InterruptTest::dir_ = nullptr;

struct SignalCase {
  int signal;
  const char* name;
  bool backwards;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name << (c.backwards ? " backwards" : "");
}

class InterruptSignalTest : public InterruptTest,
                            public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InterruptSignalTest, WritesWhatWasReadAndDiesOfTheSignal) {
  const SignalCase c = GetParam();
  TempDir work;
  const fs::path out = work / "out.bin";
  const fs::path err = work / "err.txt";
  std::vector<std::string> args = {"tolvask", "1", "0", "0", "1", kCount, "out.bin", "noheader"};
  if (c.backwards) args.push_back("backwards");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DefaultSignals();
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ExecBrimlet(work.path(), image(), args);
  }
  // The first gathered bytes in the file show that the dump is under way.
  std::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!fs::exists(out, ec) || fs::file_size(out, ec) == 0) &&
         std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(::kill(pid, c.signal), 0) << "the dump ended before the signal";
  int status = 0;
  ASSERT_TRUE(WaitFor(pid, status)) << "the dump went on after " << c.name;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::string message = ReadFile(err);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      message, m,
      std::regex("brimlet: interrupted after ([0-9]+) of 8000000 sectors; out\\.bin holds the "
                 "sectors read so far\n$")))
      << message;
  const uint64_t written = std::stoull(m[1]);
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, 8000000u);

  const uint64_t size = fs::file_size(out);
  ASSERT_EQ(size % kSectorBytes, 0u);
  // Forwards the file ends after the last sector read; backwards it has its
  // full length from the first write, and the sectors read are its tail.
  const uint64_t first = c.backwards ? 8000000 - written : 0;
  ASSERT_EQ(size, c.backwards ? 8000000 * kSectorBytes : written * kSectorBytes);
  const std::string got = ReadRange(out, first * kSectorBytes, written * kSectorBytes);
  const std::string want = ReadRange(image(), first * kSectorBytes, written * kSectorBytes);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the sectors in the file differ from the image";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptSignalTest,
    ::testing::Values(SignalCase{SIGINT, "SIGINT", false}, SignalCase{SIGTERM, "SIGTERM", false},
                      SignalCase{SIGHUP, "SIGHUP", false}, SignalCase{SIGINT, "SIGINT", true}),
    [](const auto& test) {
      return std::string(test.param.name) + (test.param.backwards ? "_Backwards" : "");
    });

// On a terminal: runs a dump that shows its progress line, does `act` once
// the line is there, and hands back all the terminal showed and how the
// program ended.
struct TerminalRun {
  std::string screen;
  int status = 0;
};

TerminalRun RunOnTerminal(const fs::path& image, const std::function<void(pid_t)>& act) {
  TerminalRun run;
  TempDir work;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    DefaultSignals();
    // A write past a file size limit fails with EFBIG instead of ending the
    // program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Backwards and traced, one disk request per sector: slow enough that
    // the line shows long before the end, without writing much.
    ExecBrimlet(work.path(), image,
                {"tolvask", "1", "0", "0", "1", kCount, "out.bin", "noheader", "backwards"},
                {{"BRIMLET_TRACE", "/dev/null"}});
  }
  bool acted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the program is gone and the terminal closed
      run.screen.append(buf, static_cast<size_t>(n));
    }
    if (!acted && run.screen.find(" sectors, ") != std::string::npos) {
      act(pid);
      acted = true;
    }
  }
  ::close(master);
  if (!WaitFor(pid, run.status)) ADD_FAILURE() << "the dump did not end";
  EXPECT_TRUE(acted) << "no progress line appeared:\n" << run.screen;
  return run;
}

// What the terminal showed just before `message`; fails when it is absent.
std::string Before(const std::string& screen, const std::string& message) {
  const size_t at = screen.find(message);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << message << "\" on the terminal:\n" << screen;
    return {};
  }
  return screen.substr(0, at);
}

TEST_F(InterruptTest, SignalOnTerminalClearsTheProgressLineFirst) {
  const TerminalRun run = RunOnTerminal(image(), [](pid_t pid) { ::kill(pid, SIGINT); });
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGINT);
  const std::string before = Before(run.screen, "brimlet: interrupted after ");
  EXPECT_TRUE(before.ends_with("\r\033[K"))
      << "not cleared: ..." << before.substr(before.size() - std::min<size_t>(before.size(), 80));
}

TEST_F(InterruptTest, ConsoleMessageOnTerminalClearsTheProgressLineFirst) {
  // The output file stops growing under the running dump: the next gathered
  // bytes fail to be written, and the dump says so.
  const TerminalRun run = RunOnTerminal(image(), [](pid_t pid) {
    const rlimit limit{1, 1};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  const std::string before = Before(run.screen, "Error writing the output file.");
  EXPECT_TRUE(before.ends_with("\r\033[K"))
      << "not cleared: ..." << before.substr(before.size() - std::min<size_t>(before.size(), 80));
}

}  // namespace
