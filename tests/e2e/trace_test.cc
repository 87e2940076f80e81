// The files the environment names, the trace and the machine file: only a
// regular file (or /dev/null) is taken, nothing waits for a FIFO, and a
// trace that cannot be written makes the run fail rather than vanish.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

const std::vector<std::string> kDump = {"tolvask", "1", "0", "0", "1", "1", "a.bin", "noheader"};

// Runs brimlet in `cwd` with `env` like RunBrimlet, but gives up after 10
// seconds: a run that waits for ever must not stop the suite. `finished`
// is false then.
struct TimedResult {
  bool finished = false;
  Result result;
};
TimedResult RunWithin(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::map<std::string, std::string>& env) {
  TempDir scratch;
  const fs::path outPath = scratch / "out";
  const fs::path errPath = scratch / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (chdir(cwd.c_str()) != 0 || out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> strings = {BRIMLET_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(BRIMLET_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  TimedResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.finished = true;
  r.result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.result.out = scratch.Read("out");
  r.result.err = scratch.Read("err");
  return r;
}

class NamedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("disk.img", std::string(64 * 512, '\x5A'));
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    dir_.Write("m.toml", "[[bios_disk]]\nimage = \"disk.img\"\n");
  }
  TempDir dir_;
};

// A FIFO nobody writes to would keep a reader waiting for ever, one
// nobody reads a writer; a device is no file to keep a trace in.
TEST_F(NamedFiles, AFifoADeviceOrAFolderIsRefusedAtOnce) {
  const std::string pipe = (dir_ / "pipe").string();
  const struct {
    const char* variable;
    std::string path;
    std::string err;
  } cases[] = {
      {"BRIMLET_TRACE", pipe, pipe + ": is a FIFO, not a trace file"},
      {"BRIMLET_TRACE", "/dev/full", "/dev/full: is a character device, not a trace file"},
      {"BRIMLET_TRACE", "dir", "dir: is a folder, not a trace file"},
      {"BRIMLET_MACHINE", pipe, pipe + ": is a FIFO, not a machine file"},
      {"BRIMLET_MACHINE", "/dev/zero", "/dev/zero: is a character device, not a machine file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.path);
    std::map<std::string, std::string> env = {{c.variable, c.path}};
    if (env.count("BRIMLET_MACHINE") == 0) env["BRIMLET_MACHINE"] = "m.toml";
    const TimedResult r = RunWithin(kDump, dir_.path(), env);
    ASSERT_TRUE(r.finished) << "still waiting after 10 seconds";
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err.rfind("brimlet: " + c.err, 0), 0u) << r.result.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  }
}

TEST_F(NamedFiles, DevNullTakesTheTrace) {
  const Result r = RunBrimlet(kDump, {.cwd = dir_.path(),
                                      .env = {{"BRIMLET_MACHINE", "m.toml"},
                                              {"BRIMLET_TRACE", "/dev/null"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "");
}

// While it lives, no regular file this process or its children write may
// grow past `bytes`: such a write fails as on a full disk (EFBIG), and the
// SIGXFSZ that comes with it is ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

// The dump itself succeeds and says so; the run does not, for its trace
// lacks lines: from the first one, or after some were written.
TEST_F(NamedFiles, ATraceThatCannotBeWrittenFailsTheRun) {
  constexpr rlim_t kLimit = 64 * 1024;
  for (const size_t room : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(room);
    fs::remove(dir_ / "a.bin");
    dir_.Write("trace.txt", std::string(kLimit - room, '#'));
    Result r;
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.ok());
      r = RunBrimlet(kDump, {.cwd = dir_.path(),
                             .env = {{"BRIMLET_MACHINE", "m.toml"},
                                     {"BRIMLET_TRACE", "trace.txt"}}});
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "brimlet: trace.txt: the trace is incomplete: File too large\n");
    EXPECT_EQ(fs::file_size(dir_ / "a.bin"), 512u);
  }

  // With room for it all, the same run succeeds.
  fs::remove(dir_ / "a.bin");
  dir_.Write("trace.txt", "");
  const Result r = RunBrimlet(kDump, {.cwd = dir_.path(),
                                      .env = {{"BRIMLET_MACHINE", "m.toml"},
                                              {"BRIMLET_TRACE", "trace.txt"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const testing_trace::Trace trace(dir_.Read("trace.txt"));
  EXPECT_FALSE(trace.Ints(0x13).empty()) << trace;
}

}  // namespace
