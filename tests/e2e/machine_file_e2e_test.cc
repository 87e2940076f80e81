// The machine file and the trace, seen from outside the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/trace.h"

namespace {

using testing_run::RunBrimlet;
using testing_run::TempDir;

// A command that needs a disk; GETHASH needs none (linux_tool_test).
const std::vector<std::string> kDump = {"tolvask", "1", "0", "0", "1", "1", "a.bin"};

TEST(MachineFile, ABrokenFileStopsTheProgramBeforeItRuns) {
  TempDir dir;
  dir.Write("zero.bin", std::string(512, '\0'));
  dir.Write("bad.toml", "[dos]\nversion = \"7.10\"\ncolour = 3\n");
  const struct {
    std::map<std::string, std::string> env;
    const char* errorStart;
  } cases[] = {
      {{{"BRIMLET_MACHINE", "bad.toml"}}, "brimlet: bad.toml:3: "},
      {{{"BRIMLET_MACHINE", "none.toml"}}, "brimlet: none.toml"},
  };
  for (const auto& c : cases) {
    const auto r = RunBrimlet(kDump, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  // The same file found as brimlet.toml in the current folder.
  dir.Write("brimlet.toml", "[dos]\nversion = \"7.10\"\ncolour = 3\n");
  const auto r = RunBrimlet(kDump, {.cwd = dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("brimlet.toml:3:"), std::string::npos) << r.err;
}

TEST(MachineFile, DosAndWindowsVersionsReachTheProgram) {
  TempDir dir;
  dir.Write("brimlet.toml", "[dos]\nversion = \"6.22\"\nwindows = \"4.10\"\n");
  const auto tracePath = dir / "trace.txt";
  const auto r = RunBrimlet(
      {"kelvashe", "1", "0", "1", "1", "1024", "255", "63", "63", "100000", "1", "256", "4", "512"},
      {.cwd = dir.path(), .env = {{"BRIMLET_TRACE", tracePath.string()}}});
  // A PC without disks says so, and how to give it one, at the first request.
  EXPECT_NE(r.err.find("this PC has no hard disks"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("BRIMLET_DISK"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 1);
  // The true DOS version (int 21h/3306h: BL major, BH minor), then the
  // Windows version (int 2Fh/160Ah: BH major, BL minor; CX 3, enhanced mode).
  const testing_trace::Trace trace(dir.Read("trace.txt"));
  ASSERT_GE(trace.events().size(), 2u) << trace;
  const testing_trace::Event& dos = trace.events()[0];
  EXPECT_TRUE(dos.IsInt(0x21) && dos.in.ax == 0x3306) << dos;
  EXPECT_EQ(dos.out.ax, 0x3306) << dos;
  EXPECT_EQ(dos.out.bx, 0x1606) << dos;
  EXPECT_FALSE(dos.carry) << dos;
  const testing_trace::Event& windows = trace.events()[1];
  EXPECT_TRUE(windows.IsInt(0x2F) && windows.in.ax == 0x160A) << windows;
  EXPECT_EQ(windows.out.ax, 0x0000) << windows;
  EXPECT_EQ(windows.out.bx, 0x040A) << windows;
  EXPECT_EQ(windows.out.cx, 0x0003) << windows;
  EXPECT_FALSE(windows.carry) << windows;
}

TEST(MachineFile, WindowsNtVersionIsRefusedByTheTools) {
  TempDir dir;
  dir.Write("brimlet.toml", "[dos]\nversion = \"5.50\"\n");
  const auto r = RunBrimlet({"tolvask", "1", "0", "0", "1", "1", "a.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "The program cannot be run in Windows NT.\n");
}

}  // namespace

namespace {

TEST(QuickDisk, AnImageNamedInTheEnvironmentIsDiskOne) {
  TempDir dir;
  // 20 cylinders of 16 heads and 63 sectors, each sector telling its number.
  std::string image;
  for (int s = 0; s < 20 * 16 * 63; ++s) {
    std::string sector(512, static_cast<char>(s & 0xFF));
    sector[0] = static_cast<char>(s >> 8);
    image += sector;
  }
  dir.Write("disk.img", image);
  const auto r = RunBrimlet({"tolvask", "1", "0", "1", "1", "2", "two.bin", "noheader"},
                            {.cwd = dir.path(), .env = {{"BRIMLET_DISK", "disk.img"}}});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("two.bin"), image.substr(63 * 512, 2 * 512));

  const struct {
    std::map<std::string, std::string> env;
    const char* error;
  } refusals[] = {
      {{{"BRIMLET_DISK", "disk.img"}, {"BRIMLET_MACHINE", "pc.toml"}}, "not both"},
      {{{"BRIMLET_DISK", "missing.img"}}, "missing.img"},
  };
  for (const auto& c : refusals) {
    const auto refused = RunBrimlet({"tolvask", "1", "0", "0", "1", "1", "x.bin"},
                                    {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("brimlet: BRIMLET_DISK", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }
}

}  // namespace
