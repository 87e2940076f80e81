// The host program as a Linux tool: --help, --version and --disks, paths
// of any length, GETHASH without a machine, the list of the sectors a dump
// could not read and its ddrescue mapfile, and the progress line on a
// narrow terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"

namespace {

using testing_disk::kSectorBytes;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
namespace fs = std::filesystem;

// The file is created empty and then grown by resize_file, which leaves a hole that reads as zeros
// where the file system supports holes, so even a 20 GiB image takes hardly any room. The function
// has to return void because ASSERT_NE leaves by a plain return. That return ends this helper, not
// the test that called it.
void MakeSparse(const fs::path& path, uint64_t bytes) {
  {
    // Mode "w" also empties a file that is already there, and resize_file needs the file to exist.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::resize_file(path, bytes);
}

// Looks in four fixed folders and not in PATH, so a tool installed elsewhere counts as missing and
// the checks that use it are left out.
bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `command` through sh and hands back its standard output.
std::string Capture(const std::string& command, int& status) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    // The same -1 that pclose gives on failure. Otherwise status is a wait status, not a bare exit
    // code, and 0 means that the command ended normally with exit code 0.
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// ---- --help and --version --------------------------------------------------

TEST(LinuxTool, HelpNamesTheToolsDisksVariablesAndManual) {
  TempDir dir;
  // A broken machine file does not matter: nothing here needs the machine.
  dir.Write("brimlet.toml", "colour = 3\n");
  const Result r = RunBrimlet({"--help"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  for (const char* needle :
       {"TOLVASK", "KELVASHE", "GETHASH", "1-8", "PM, PS, SM, SS", "BRIMLET_MACHINE",
        "BRIMLET_DISK", "BRIMLET_TRACE", "BRIMLET_MAPFILE", "SKARNVEL ", "SKARNVELEXT13H",
        "brimlet.toml", "machine file", "--disks"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << " missing in\n" << r.out;
  }
  const Result v = RunBrimlet({"--version"}, {.cwd = dir.path()});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "brimlet 1.6\n");
  EXPECT_EQ(v.err, "");
}

TEST(LinuxTool, TheOptionsCountOnlyAsTheOneArgument) {
  TempDir dir;
  // Anything else is a command line as the program always took it: here
  // the writer's usage text, which needs no machine either.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "x"}, {"x", "--version"}, {"--HELP"}}) {
    const Result r = RunBrimlet(args, {.cwd = dir.path()});
    // Exit code 2 marks the usage text here, while --help and --version end with 0. The third case
    // differs from the option in case alone and is still no option.
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.out.find("Usage: Brimlet"), std::string::npos) << r.out;
  }
}

// ---- any path -------------------------------------------------------------

// Each argument is one word: a file with blanks, quotes, a tab, bytes beyond
// ASCII or a leading dash is the dump's output, GETHASH's file, the writer's
// data and check file, all as given.
TEST(LinuxTool, EveryFileArgumentTakesAnyPath) {
  TempDir dir;
  // Two cylinders of 16 heads and 63 sectors.
  std::string image(2 * 16 * 63 * kSectorBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 512);
  const testing_run::Options options{.cwd = dir.path(), .env = {{"BRIMLET_DISK", "d.img"}}};
  const std::string sector1 = image.substr(kSectorBytes, kSectorBytes);
  for (const std::string name : {"a b/it's \"one\" word.bin", "a b/tab\there.bin",
                                 "a b/\xC3\xA9t\xC3\xA9 .bin", "./-x.bin"}) {
    SCOPED_TRACE(name);
    dir.Write("d.img", image);
    std::filesystem::create_directories(dir / "a b");
    std::filesystem::remove(dir / name);
    Result r = RunBrimlet({"tolvask", "1", "0", "0", "2", "1", name, "noheader"}, options);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(dir.Read(name), sector1);
    r = RunBrimlet({"gethash", name}, options);
    EXPECT_EQ(r.out, testing_disk::SectorHash(sector1) + "\n");
    EXPECT_EQ(r.exitCode, 0);
    // Written to sector 3 with the file as data and as check of what is there.
    dir.Write("now.bin", image.substr(2 * kSectorBytes, kSectorBytes));
    r = RunBrimlet({"1", "0", "0", "3", name, "2", "00000000", "checkfile", "now.bin"}, options);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(dir.Read("d.img").substr(2 * kSectorBytes, kSectorBytes), sector1);
    dir.Write("d.img", image);
    r = RunBrimlet({"1", "0", "0", "2", "!zero", "2", "00000000", "checkfile", name}, options);
    EXPECT_EQ(r.out, "OK\n");
  }
}

// The map's "# Command line:" and the trace's first line give the run's
// words back when a shell reads them, however odd the path.
TEST(LinuxTool, TheMapAndTheTraceShowTheCommandLineAsAShellReadsIt) {
  TempDir dir;
  dir.Write("d.img", std::string(2 * 16 * 63 * kSectorBytes, '\x5A'));
  dir.Write("words.sh", "eval \"set -- $(cat line.txt)\"\nprintf '%s\\0' \"$@\"\n");
  for (const std::string name :
       {"a b/it's \"one\" word.bin", "a b/tab\there.bin", "./-x.bin", "a b/$(touch gone).bin"}) {
    SCOPED_TRACE(name);
    std::filesystem::create_directories(dir / "a b");
    for (const char* f : {"m.map", "t.txt"}) std::filesystem::remove(dir / f);
    std::filesystem::remove(dir / name);
    const std::vector<std::string> args = {"tolvask", "1", "0", "0", "2", "2", name, "noheader"};
    const Result r = RunBrimlet(args, {.cwd = dir.path(),
                                       .env = {{"BRIMLET_DISK", "d.img"},
                                               {"BRIMLET_MAPFILE", "m.map"},
                                               {"BRIMLET_TRACE", "t.txt"}}});
    ASSERT_EQ(r.out, "OK\n") << r.err;
    std::string want = "brimlet";
    want += '\0';
    for (const std::string& a : args) want += a + '\0';
    const std::string map = dir.Read("m.map");
    const std::string trace = dir.Read("t.txt");
    const std::string key = "\n# Command line: ";
    ASSERT_NE(map.find(key), std::string::npos) << map;
    const size_t from = map.find(key) + key.size();
    ASSERT_EQ(trace.rfind("# ", 0), 0u) << trace.substr(0, 200);
    for (const std::string& line :
         {map.substr(from, map.find('\n', from) - from), trace.substr(2, trace.find('\n') - 2)}) {
      dir.Write("line.txt", line);
      const auto words = testing_shell::Sh(dir, "bash words.sh");
      EXPECT_EQ(words.out, want) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  }
}

// ---- GETHASH and the usage texts need no machine ---------------------------

TEST(LinuxTool, GethashRunsWithoutAMachine) {
  TempDir dir;
  dir.Write("zero.bin", std::string(512, '\0'));
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    const char* brokenDefault;  // brimlet.toml in the folder, or none
  } cases[] = {
      {"no machine file at all", {}, nullptr},
      {"BRIMLET_MACHINE naming a missing file", {{"BRIMLET_MACHINE", "none.toml"}}, nullptr},
      {"a broken brimlet.toml", {}, "[dos]\ncolour = 3\n"},
      {"BRIMLET_DISK naming a missing image", {{"BRIMLET_DISK", "gone.img"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "brimlet.toml");
    if (c.brokenDefault) dir.Write("brimlet.toml", c.brokenDefault);
    const Result r = RunBrimlet({"gethash", "zero.bin"}, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "00000000\n");
    EXPECT_EQ(r.err, "");
    // The usage text of the dump too; a command that needs the disk still
    // stops at the machine, as before.
    const Result usage = RunBrimlet({"tolvask"}, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err, testing_run::UsageHint());
    if (c.env.empty() && !c.brokenDefault) continue;  // a PC without disks
    const Result dump = RunBrimlet({"tolvask", "1", "0", "0", "1", "1", "a.bin"},
                                   {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.err.rfind("brimlet: ", 0), 0u) << dump.err;
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
  }
}

// ---- --disks -------------------------------------------------------------------

// `key=value` fields of one line; a quoted value may hold blanks.
std::map<std::string, std::string> Fields(const std::string& line) {
  // For `disk=1 image="two words.img"` the first value starts at 5 and ends at the blank at 6, so
  // i becomes 7. The next '=' is at 12, the quote at 13, and the value runs from 14 to the closing
  // quote. Text after the last field that has no '=' is dropped, and a key given twice keeps its
  // last value.
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    if (j < line.size() && line[j] == '"') {
      for (++j; j < line.size() && line[j] != '"'; ++j) {
        // A backslash is skipped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (line[j] == '\\') ++j;
        value += line[j];
      }
      // Steps over the closing quote, so that j stands on the blank in both branches and i = j + 1
      // is the start of the next key.
      ++j;
    } else {
      while (j < line.size() && line[j] != ' ') value += line[j++];
    }
    out[key] = value;
    i = j + 1;
  }
  return out;
}

// Keeps the order of the lines, which the tests rely on when they index the disks.
std::vector<std::map<std::string, std::string>> DiskLines(const std::string& out) {
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Fields(line));
  return lines;
}

TEST(LinuxTool, DisksShowsEveryDiskAsTheToolsOpenIt) {
  TempDir dir;
  MakeSparse(dir / "small.img", 64ull << 20);     // 130 cylinders of 16 x 63
  MakeSparse(dir / "two words.img", 1ull << 30);  // 1 GiB
  MakeSparse(dir / "big.img", 20ull << 30);       // past 16383 IDE cylinders
  dir.Write("brimlet.toml",
            "[dos]\ntick_ms = 10\n"
            "[[bios_disk]]\nimage = \"small.img\"\n"
            "[[bios_disk]]\nimage = \"two words.img\"\nextensions = false\n"
            "[ata.primary_master]\nimage = \"big.img\"\nmultiple = 8\nserial = \"SN 42\"\n"
            "[ata.secondary_slave]\nimage = \"small.img\"\nstuck = \"always\"\n");
  const Result r = RunBrimlet({"--disks"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto disks = DiskLines(r.out);
  ASSERT_EQ(disks.size(), 4u) << r.out;

  const std::map<std::string, std::string> small = {
      {"disk", "1"},          {"image", (dir / "small.img").string()},
      {"bios", "130/16/63"},  {"geometry", "130/16/63"},
      {"sectors", "131040"},  {"extensions", "yes"},
      {"reported", "131072"}, {"dump_sectors", "131072"}};
  EXPECT_EQ(disks[0], small) << r.out;
  // Without the enhanced services: the BIOS's own geometry and no more
  // (1 GiB: 1040 cylinders of 32 heads, as SeaBIOS has them, cut at 1024).
  EXPECT_EQ(disks[1].at("image"), (dir / "two words.img").string());
  EXPECT_EQ(disks[1].at("bios"), "1024/32/63");
  EXPECT_EQ(disks[1].at("geometry"), "1024/32/63");
  EXPECT_EQ(disks[1].at("extensions"), "no");
  EXPECT_EQ(disks[1].count("reported"), 0u);
  EXPECT_EQ(disks[1].at("dump_sectors"), std::to_string(1024 * 32 * 63));
  // The IDE drive in LBA, translated to 255 heads.
  EXPECT_EQ(disks[2].at("disk"), "PM");
  EXPECT_EQ(disks[2].at("model"), "BRIMLET EMULATED DISK");
  EXPECT_EQ(disks[2].at("serial"), "SN 42");
  EXPECT_EQ(disks[2].at("addressing"), "lba");
  EXPECT_EQ(disks[2].at("multiple"), "8");
  EXPECT_EQ(disks[2].at("geometry"), "2610/255/63");
  EXPECT_EQ(disks[2].at("sectors"), std::to_string(2610 * 255 * 63));
  EXPECT_EQ(disks[2].at("reported"), std::to_string((20ull << 30) / kSectorBytes));
  EXPECT_EQ(disks[2].at("dump_sectors"), disks[2].at("reported"));
  EXPECT_EQ(disks[2].count("bios"), 0u);
  // A drive that never answers is named with the reason, and the list goes on.
  EXPECT_EQ(disks[3].at("disk"), "SS");
  EXPECT_EQ(disks[3].at("error"), "Disk timeout.");

  // The geometry is the one the tools take addresses in: the dump's header
  // says the same.
  const Result dump =
      RunBrimlet({"tolvask", "1", "0", "0", "1", "1", "h.bin"}, {.cwd = dir.path()});
  ASSERT_EQ(dump.out, "OK\n");
  const std::string row = testing_files::ReadRange(dir / "h.bin", 64, 64);
  EXPECT_EQ(row.rfind("Cylinders:   130   Heads:    16   Sectors:    63", 0), 0u) << row;
}

// An IDE drive whose working geometry leaves sectors over: `sectors` is
// where the tools stop, the drive's own count is `reported`, and a dump
// reaches `dump_sectors`: the drive's count in LBA, the working size in CHS.
TEST(LinuxTool, DisksGivesAnIdeDriveTheSizeTheToolsAccept) {
  TempDir dir;
  MakeSparse(dir / "lba.img", 200ull << 30);  // LBA: 26108 cylinders of 255 heads
  // 2001 cylinders of 16 heads, worked in CHS: 1000 of 32 once translated.
  MakeSparse(dir / "chs.img", 2001ull * 16 * 63 * kSectorBytes);
  dir.Write("brimlet.toml",
            "[ata.primary_master]\nimage = \"lba.img\"\n"
            "[ata.secondary_slave]\nimage = \"chs.img\"\n");
  const Result r = RunBrimlet({"--disks"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto disks = DiskLines(r.out);
  ASSERT_EQ(disks.size(), 2u) << r.out;
  const struct {
    const char* disk;
    const char* geometry;
    const char* addressing;
    uint64_t sectors;
    uint64_t reported;
    uint64_t dumpSectors;
  } cases[] = {
      {"PM", "26108/255/63", "lba48", 26108ull * 255 * 63, (200ull << 30) / kSectorBytes,
       (200ull << 30) / kSectorBytes},
      {"SS", "1000/32/63", "chs", 1000ull * 32 * 63, 2001ull * 16 * 63, 1000ull * 32 * 63},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(disks[i].at("disk"), c.disk);
    EXPECT_EQ(disks[i].at("geometry"), c.geometry);
    EXPECT_EQ(disks[i].at("addressing"), c.addressing);
    EXPECT_EQ(disks[i].at("sectors"), std::to_string(c.sectors));
    EXPECT_EQ(disks[i].at("reported"), std::to_string(c.reported));
    EXPECT_EQ(disks[i].at("dump_sectors"), std::to_string(c.dumpSectors));
    // A dump from the geometry's last sector reaches dump_sectors and no
    // further.
    int cylinders = 0, heads = 0, sectors = 0;
    ASSERT_EQ(std::sscanf(c.geometry, "%d/%d/%d", &cylinders, &heads, &sectors), 3);
    const std::vector<std::string> last = {std::to_string(cylinders - 1), std::to_string(heads - 1),
                                           std::to_string(sectors)};
    const uint64_t toTheEnd = c.dumpSectors - c.sectors + 1;
    for (const uint64_t count : {toTheEnd, toTheEnd + 1}) {
      fs::remove(dir / "d.bin");
      const Result dump = RunBrimlet({"tolvask", c.disk, last[0], last[1], last[2],
                                      std::to_string(count), "d.bin", "noheader"},
                                     {.cwd = dir.path()});
      EXPECT_EQ(dump.out, count == toTheEnd ? "OK\n" : "Past end of disk.\n") << count;
      if (count == toTheEnd) {
        EXPECT_EQ(fs::file_size(dir / "d.bin"), count * kSectorBytes);
      }
    }
  }
}

TEST(LinuxTool, DisksWithoutAMachineOrWithoutDisksSaysWhy) {
  TempDir dir;
  MakeSparse(dir / "d.img", 1 << 20);
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    const char* machine;
    const char* errStart;
    int exitCode;
  } cases[] = {
      {"nothing", {}, nullptr, "brimlet: no machine: ", 1},
      {"a machine without disks",
       {},
       "[dos]\nversion = \"6.22\"\n",
       "brimlet: the machine in brimlet.toml has no disks",
       1},
      {"a broken machine file", {}, "[dos]\ncolour = 3\n", "brimlet: brimlet.toml:2: ", 1},
      {"BRIMLET_DISK", {{"BRIMLET_DISK", "d.img"}}, nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "brimlet.toml");
    if (c.machine) dir.Write("brimlet.toml", c.machine);
    const Result r = RunBrimlet({"--disks"}, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    if (c.exitCode == 0) {
      // The 1 MiB image has 2048 sectors. At 16 x 63 = 1008 to a cylinder that makes 2 cylinders,
      // with 32 sectors left over.
      EXPECT_EQ(r.out.rfind("disk=1 image=" + (dir / "d.img").string() + " bios=2/16/63 ", 0), 0u)
          << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- paths ---------------------------------------------------------------------

TEST(LinuxTool, TheDumpTakesAnyPathTheSystemTakes) {
  TempDir dir;
  MakeSparse(dir / "d.img", 1 << 20);
  fs::create_directories(dir / "a_folder" / "below");
  const std::string name =
      (dir / "a_folder" / "below").string() + "/" + std::string(200, 'n') + ".bin";
  for (const std::string& target : {name, "+" + name}) {
    const Result r = RunBrimlet({"tolvask", "1", "0", "0", "1", "2", target},
                                {.cwd = dir.path(), .env = {{"BRIMLET_DISK", "d.img"}}});
    EXPECT_EQ(r.out, "OK\n") << target;
    EXPECT_EQ(r.exitCode, 0);
  }
  EXPECT_EQ(fs::file_size(name), 2 * 3 * kSectorBytes);
}

// ---- failed sectors and the mapfile ----------------------------------------

class FailedSectors : public ::testing::Test {
 protected:
  // The same image with the same bad sectors is both BIOS disk 1 and the IDE primary master, so a
  // dump by either way must give the same list and the same map.
  void SetUp() override {
    MakeSparse(dir_ / "d.img", 1 << 20);
    dir_.Write("brimlet.toml",
               "[[bios_disk]]\nimage = \"d.img\"\nbad_sectors = [65, 70, 71, 200]\n"
               "[ata.primary_master]\nimage = \"d.img\"\nmultiple = 8\n"
               "bad_sectors = [65, 70, 71, 200]\n");
  }
  // Takes the arguments by value because it puts the command name in front of them. With no
  // environment given, the program finds brimlet.toml through the current folder.
  Result Dump(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "tolvask");
    return RunBrimlet(args, {.cwd = dir_.path(), .env = env});
  }
  TempDir dir_;
};

// Sectors 60 to 209 (cylinder 0, head 0, sector 61 on), through the BIOS
// both ways and through the IDE ports.
TEST_F(FailedSectors, AreListedAfterTheResultAndInTheMapfile) {
  const bool ddrescuelog = OnPath("ddrescuelog");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"1", "0", "0", "61", "150", "f.bin"},
        {"1", "0", "0", "61", "150", "b.bin", "backwards"},
        {"pm", "0", "0", "61", "150", "p.bin", "badf6"}}) {
    SCOPED_TRACE(args[0] + " " + args[5]);
    // A map left by another dump would be refused: each case its own.
    fs::remove(dir_ / "map.txt");
    const Result r = Dump(args, {{"BRIMLET_MAPFILE", "map.txt"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Some sectors could not be read.\n");
    EXPECT_EQ(r.err, "brimlet: 4 sectors could not be read: 65, 70-71, 200\n");
    const std::string map = dir_.Read("map.txt");
    // The blocks, in bytes of the disk, from sector 60 to sector 209.
    EXPECT_NE(map.find("#      pos        size  status\n"
                       "0x00007800  0x00000A00  +\n"
                       "0x00008200  0x00000200  -\n"
                       "0x00008400  0x00000800  +\n"
                       "0x00008C00  0x00000400  -\n"
                       "0x00009000  0x00010000  +\n"
                       "0x00019000  0x00000200  -\n"
                       "0x00019200  0x00001200  +\n"),
              std::string::npos)
        << map;
    if (!ddrescuelog) continue;
    int status = 0;
    const std::string bad =
        Capture("ddrescuelog -b512 -l- '" + (dir_ / "map.txt").string() + "'", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bad, "65\n70\n71\n200\n");
    const std::string summary =
        Capture("ddrescuelog -t '" + (dir_ / "map.txt").string() + "'", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(summary.find("current status: finished"), std::string::npos) << summary;
    EXPECT_NE(summary.find("domain begin:    30720 B"), std::string::npos) << summary;
    EXPECT_NE(summary.find("domain size:    76800 B"), std::string::npos) << summary;
    EXPECT_NE(summary.find("bad-sector:     2048 B,  in      3 area(s)"), std::string::npos)
        << summary;
  }
  if (!ddrescuelog) GTEST_SKIP() << "ddrescuelog (Debian package gddrescue) is missing";
}

TEST_F(FailedSectors, AReadDumpSaysNothingMoreAndMapsEverySectorRead) {
  // Sectors 0 to 59, which end short of the first bad one, 65.
  const Result quiet = Dump({"1", "0", "0", "1", "60", "a.bin"});
  EXPECT_EQ(quiet.out, "OK\n");
  EXPECT_EQ(quiet.err, "");
  // Without BRIMLET_MAPFILE no map is written.
  EXPECT_FALSE(fs::exists(dir_ / "map.txt"));
  const Result r = Dump({"1", "0", "0", "1", "60", "b.bin"}, {{"BRIMLET_MAPFILE", "map.txt"}});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "");
  const std::string map = dir_.Read("map.txt");
  // 60 x 512 = 0x7800, so one good block covers the whole dump and the current position is its
  // end.
  EXPECT_TRUE(
      map.ends_with("0x00007800     +               1\n"
                    "#      pos        size  status\n"
                    "0x00000000  0x00007800  +\n"))
      << map;
  EXPECT_EQ(map.rfind("# Mapfile. Created by brimlet 1.6\n", 0), 0u) << map;
}

TEST_F(FailedSectors, AMapfileThatIsNoFileIsRefusedBeforeTheDump) {
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "d.img", dir_ / "link.img");
  const struct {
    std::string mapfile;
    std::string err;
  } cases[] = {
      {"dir", "brimlet: dir: is a folder, not a mapfile\n"},
      {"link.img", "brimlet: link.img is the image of disk 1 and the mapfile; it is not written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapfile);
    const Result r = Dump({"1", "0", "0", "1", "1", "a.bin"}, {{"BRIMLET_MAPFILE", c.mapfile}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  }
  EXPECT_EQ(fs::file_size(dir_ / "d.img"), 1u << 20);
}

TEST_F(FailedSectors, ALongListIsCutAndPointsToTheMapfile) {
  std::string bad;
  // Every second sector from 0 to 58 is bad, 30 in all. None are neighbours, so each is a range of
  // its own: 24 are printed, up to 46, and the other 6 are counted.
  for (int s = 0; s < 60; s += 2) bad += (bad.empty() ? "" : ", ") + std::to_string(s);
  dir_.Write("brimlet.toml", "[[bios_disk]]\nimage = \"d.img\"\nbad_sectors = [" + bad + "]\n");
  const Result r = Dump({"1", "0", "0", "1", "60", "a.bin", "bad00"});
  EXPECT_EQ(r.err,
            "brimlet: 30 sectors could not be read: 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, "
            "24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, and 6 more ranges "
            "(BRIMLET_MAPFILE=FILE lists them all)\n");
}

// ---- the progress line on a narrow terminal --------------------------------

struct Screen {
  std::string text;
  // Stays -1 when no child was started. WIFEXITED is false for it, so the caller's assertion stops
  // the test.
  int status = -1;
};

// Runs a dump long enough for the progress line on a pseudo-terminal of
// `columns` columns and hands back all it showed.
Screen DumpOnTerminal(const fs::path& image, unsigned short columns) {
  Screen screen;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    // An ASSERT macro cannot be used here, because the function returns a value.
    ADD_FAILURE() << "forkpty failed";
    return screen;
  }
  if (pid == 0) {
    // Puts out.bin beside the image. The image path must be absolute, since the program resolves
    // it after this change of folder.
    if (::chdir(image.parent_path().c_str()) != 0) _exit(126);
    std::string disk = "BRIMLET_DISK=" + image.string();
    std::string trace = "BRIMLET_TRACE=/dev/null";
    // These two variables are the child's whole environment, so settings of the person running the
    // tests cannot reach it. The pointers lead into disk and trace, which must live until execve.
    char* envp[] = {disk.data(), trace.data(), nullptr};
    // Backwards and traced: one request per sector, a second or so.
    const char* argv[] = {BRIMLET_BINARY, "tolvask", "1",        "0",         "0",    "1",
                          "600000",       "out.bin", "noheader", "backwards", nullptr};
    ::execve(BRIMLET_BINARY, const_cast<char**>(argv), envp);
    // Reached only if execve fails. _exit ends the child without the test program's exit handlers
    // and without writing its buffered output a second time.
    _exit(127);
  }
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The wait of 100 ms is short so that the loop returns to its deadline even when the child
    // prints nothing.
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      // On Linux, read on the master fails with EIO once the child's side is closed, so an error
      // here is the normal end of the output.
      if (n <= 0) break;
      screen.text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(master);
  ::waitpid(pid, &screen.status, 0);
  // By now the master is closed, which hangs up the terminal: a child still running at the
  // deadline gets SIGHUP. If that ends it, the status is that of a signal, and WIFEXITED in the
  // caller is false.
  return screen;
}

TEST(LinuxTool, TheProgressLineNeverRunsWiderThanTheTerminal) {
  TempDir dir;
  MakeSparse(dir / "d.img", 1ull << 30);
  for (const unsigned short columns :
       {static_cast<unsigned short>(30), static_cast<unsigned short>(12)}) {
    SCOPED_TRACE(columns);
    // Each width starts without the output of the one before.
    fs::remove(dir / "out.bin");
    const Screen screen = DumpOnTerminal(dir / "d.img", columns);
    ASSERT_TRUE(WIFEXITED(screen.status)) << screen.text;
    EXPECT_EQ(WEXITSTATUS(screen.status), 0) << screen.text;
    // Every piece between carriage returns and line ends, without the
    // erase-to-end codes, fits in the width.
    std::vector<std::string> pieces;
    std::string piece;
    // Runs one step past the end so that the last piece is stored even if no line end follows it.
    for (size_t i = 0; i <= screen.text.size(); ++i) {
      if (i == screen.text.size() || screen.text[i] == '\r' || screen.text[i] == '\n') {
        pieces.push_back(piece);
        piece.clear();
      } else if (screen.text.compare(i, 3, "\x1b[K") == 0) {
        // The code is three characters long: two are skipped here and the third by the loop's own
        // step.
        i += 2;
      } else {
        piece += screen.text[i];
      }
    }
    size_t shown = 0;
    for (const std::string& p : pieces) {
      // Strictly less, so the last column stays free: at 12 columns a piece may have at most 11
      // characters.
      EXPECT_LT(p.size(), columns) << '"' << p << '"';
      if (!p.empty() && p.find('%') != std::string::npos) ++shown;
    }
    // Without this the width check would also pass if no progress were shown, as the short result
    // line fits anyway.
    EXPECT_GT(shown, 0u) << "no progress line:\n" << screen.text;
    // Cleared, then the result line alone.
    EXPECT_TRUE(screen.text.ends_with("\r\x1b[KOK\r\n")) << screen.text;
  }
}

}  // namespace
