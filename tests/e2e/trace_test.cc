// The files the environment names, the trace and the machine file: only a
// regular file (or /dev/null) is taken, nothing waits for a FIFO, and a
// trace that cannot be written makes the run fail rather than vanish.
#include "support/trace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_files::FileSizeLimit;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

const std::vector<std::string> kDump = {"tolvask", "1", "0", "0", "1", "1", "a.bin", "noheader"};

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
    // A run that waits for ever must not stop the suite.
    const Result r =
        RunBrimlet(kDump, {.cwd = dir_.path(), .env = env, .timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(r.timedOut) << "still waiting after 10 seconds";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("brimlet: " + c.err, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  }
}

TEST_F(NamedFiles, DevNullTakesTheTrace) {
  const Result r = RunBrimlet(
      kDump,
      {.cwd = dir_.path(), .env = {{"BRIMLET_MACHINE", "m.toml"}, {"BRIMLET_TRACE", "/dev/null"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "");
}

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
      r = RunBrimlet(kDump,
                     {.cwd = dir_.path(),
                      .env = {{"BRIMLET_MACHINE", "m.toml"}, {"BRIMLET_TRACE", "trace.txt"}}});
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "brimlet: trace.txt: the trace is incomplete: File too large\n");
    EXPECT_EQ(fs::file_size(dir_ / "a.bin"), 512u);
  }

  // With room for it all, the same run succeeds.
  fs::remove(dir_ / "a.bin");
  dir_.Write("trace.txt", "");
  const Result r = RunBrimlet(
      kDump,
      {.cwd = dir_.path(), .env = {{"BRIMLET_MACHINE", "m.toml"}, {"BRIMLET_TRACE", "trace.txt"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const testing_trace::Trace trace(dir_.Read("trace.txt"));
  EXPECT_FALSE(trace.Ints(0x13).empty()) << trace;
}

}  // namespace
