// TOLVASK as a user runs it: arguments, the output file, the header block,
// the reading loop and its fillers, on images made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/huge_disk.h"
#include "support/run_program.h"

namespace {

using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_run::Words;
namespace fs = std::filesystem;

// The test disk: 6 cylinders, 16 heads, 63 sectors, 6048 sectors (3 MB).
constexpr int kCylinders = 6;
constexpr int kHeads = 16;
constexpr int kSectors = 63;
constexpr int kTotal = kCylinders * kHeads * kSectors;

// The disk's sectors each hold their own pattern (support/disk_bytes.h).
std::string SectorOf(int32_t lba) {
  return testing_disk::SectorPattern(static_cast<uint64_t>(lba));
}
std::string Sectors(int32_t first, int32_t count) {
  return testing_disk::PatternSectors(static_cast<uint64_t>(first), static_cast<uint64_t>(count));
}

std::string Row(const std::string& text) { return text + std::string(64 - text.size(), ' '); }

// Row r (1 to 8) of the header block at `base`.
std::string HeaderRow(const std::string& file, size_t base, int r) {
  if (file.size() < base + 512) return "<no header block at " + std::to_string(base) + ">";
  return file.substr(base + 64 * (r - 1), 64);
}

// Today's date as row 5 shows it.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[16];
  std::strftime(text, sizeof text, "%m-%d-%Y", &t);
  return text;
}

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("disk.img", Sectors(0, kTotal));
    UseMachine("");
  }

  // The disk above as BIOS disk 1, after `extra` TOML (a [dos] table).
  void UseMachine(const std::string& extra, const std::string& diskKeys = "") {
    dir_.Write("brimlet.toml", extra +
                                   "\n[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 6\n"
                                   "heads = 16\nsectors = 63\n" +
                                   diskKeys);
  }

  Result Run(const std::string& line) const {
    return RunBrimlet(Words("tolvask " + line), {.cwd = dir_.path()});
  }

  std::string Read(const std::string& name) const { return dir_.Read(name); }
  bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }

  TempDir dir_;
};

TEST_F(Dump, WritesTheHeaderThenTheSectorsInOrder) {
  const struct {
    const char* line;
    int32_t first;
    int32_t count;
    bool header;
  } cases[] = {
      {"1 0 0 1 3 a.bin", 0, 3, true},
      {"1 0 0 1 3 a.bin noheader", 0, 3, false},
      // Options stand anywhere and in any case.
      {"NoHeader 1 0 0 1 10 a.bin", 0, 10, false},
      {"1 0 badf6 0 1 2 a.bin", 0, 2, true},
      // Across a head and a cylinder boundary.
      {"1 0 15 60 70 a.bin", 1004, 70, true},
      // The last four sectors: the read-ahead block would pass the end.
      {"1 5 15 60 4 a.bin", 6044, 4, true},
      {"1 0 0 1 6048 a.bin noheader", 0, kTotal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_ / "a.bin");
    const Result r = Run(c.line);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "");
    const std::string file = Read("a.bin");
    ASSERT_EQ(file.size(), 512u * (c.count + (c.header ? 1 : 0)));
    const size_t at = c.header ? 512 : 0;
    EXPECT_TRUE(file.substr(at) == Sectors(c.first, c.count)) << "sectors differ";
    if (c.header) {
      EXPECT_EQ(file.compare(0, 5, "OS:  "), 0);
    }
  }
}

TEST_F(Dump, HeaderRowsRecordWhereAndWhenTheCopyWasTaken) {
  const std::string before = Today();
  const Result r = Run("1 1 2 3 5 a.bin");
  const std::string after = Today();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string file = Read("a.bin");
  EXPECT_EQ(HeaderRow(file, 0, 1), Row("OS:  DOS 7.10   MB:      3   Disk number:    1"));
  EXPECT_EQ(HeaderRow(file, 0, 2), Row("Cylinders:     6   Heads:    16   Sectors:    63"));
  EXPECT_EQ(HeaderRow(file, 0, 3), Row("Cylinder :     1   Head:      2   Sector:      3"));
  EXPECT_EQ(HeaderRow(file, 0, 4), Row("LBA sector:      1136"));
  const std::string row5 = HeaderRow(file, 0, 5);
  EXPECT_TRUE(std::regex_match(
      row5, std::regex(R"(\d\d-\d\d-\d{4}   ([01]\d|2[0-3]):[0-5]\d:[0-5]\d {43})")))
      << row5;
  EXPECT_TRUE(row5.starts_with(before) || row5.starts_with(after)) << row5 << " vs " << before;
  EXPECT_EQ(HeaderRow(file, 0, 6), Row("No of sectors:  5"));
  EXPECT_EQ(HeaderRow(file, 0, 7), Row(""));
  EXPECT_EQ(HeaderRow(file, 0, 8), Row(""));
  EXPECT_TRUE(file.substr(512) == Sectors(1136, 5));
}

TEST_F(Dump, RowOneNamesTheSystemTheSizeAndTheDisk) {
  const std::string diskHeader =
      "\n[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 6\nheads = 16\n";
  const struct {
    std::string machine;
    std::string line;
    std::string row1;
  } cases[] = {
      {"[dos]\nversion = \"6.22\"\nwindows = \"4.10\"\n" + diskHeader + "sectors = 63\n",
       "1 0 0 1 1 a.bin", "OS:  DOS 6.22   WINDOWS 4.10   MB:      3   Disk number:    1"},
      // 3072 and 5120 sectors: 1.5 and 2.5 MB, halves go to the even number.
      {diskHeader + "sectors = 32\ntotal_sectors = 3072\n", "1 0 0 1 1 a.bin",
       "OS:  DOS 7.10   MB:      2   Disk number:    1"},
      {"\n[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 10\nheads = 16\nsectors = 32\n"
       "total_sectors = 5120\n",
       "1 0 0 1 1 a.bin", "OS:  DOS 7.10   MB:      2   Disk number:    1"},
      {"\n[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 5\nheads = 16\nsectors = 32\n"
       "total_sectors = 2560\n",
       "1 0 0 1 1 a.bin", "OS:  DOS 7.10   MB:      1   Disk number:    1"},
      {diskHeader + "sectors = 63\n" + diskHeader + "sectors = 63\n", "2 0 0 1 1 a.bin",
       "OS:  DOS 7.10   MB:      3   Disk number:    2"},
      // The primary master through the ATA ports: the designator itself.
      {diskHeader + "sectors = 63\n[ata.primary_master]\nimage = \"disk.img\"\ncylinders = 6\n"
                    "heads = 16\nsectors = 63\n",
       "PM 0 0 1 1 a.bin", "OS:  DOS 7.10   MB:      3   Disk number:   PM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine + c.line);
    fs::remove(dir_ / "a.bin");
    dir_.Write("brimlet.toml", c.machine);
    const Result r = Run(c.line);
    EXPECT_EQ(r.out, "OK\n") << r.err;
    EXPECT_EQ(HeaderRow(Read("a.bin"), 0, 1), Row(c.row1));
  }
}

TEST_F(Dump, ATenDigitSectorNumberShowsAsDashes) {
  // A sparse image of over a billion sectors; only the one read is there.
  const uint64_t sectors = 1'004'062'600;
  { std::ofstream(dir_ / "huge.img").put('\0'); }
  fs::resize_file(dir_ / "huge.img", sectors * 512);
  dir_.Write("brimlet.toml", "[[bios_disk]]\nimage = \"huge.img\"\n");
  const Result r = Run("1 62300 0 1 2 a.bin");
  ASSERT_EQ(r.out, "OK\n") << r.err;
  const std::string file = Read("a.bin");
  EXPECT_EQ(HeaderRow(file, 0, 2), Row("Cylinders: 62500   Heads:   255   Sectors:    63"));
  EXPECT_EQ(HeaderRow(file, 0, 3), Row("Cylinder : 62300   Head:      0   Sector:      1"));
  EXPECT_EQ(HeaderRow(file, 0, 4), Row("LBA sector:       ---"));
  EXPECT_EQ(file.size(), 3u * 512);
}

TEST_F(Dump, FailedChecksPrintEveryMessageInOrderAndTouchNoFile) {
  dir_.Write("old.bin", "old");
  dir_.Write("old_long_name.bin", "old");
  const struct {
    const char* line;
    const char* out;
  } cases[] = {
      {"1 0 0 0 1 a.bin", "Sector out of range.\n"},
      {"1 6 0 1 1 a.bin", "Cylinder out of range.\nPast end of disk.\n"},
      {"1 6 0 1 0 a.bin", "Cylinder out of range.\n"},
      {"1 -1 0 1 1 a.bin", "Cylinder out of range.\n"},
      {"1 0 16 64 1 a.bin", "Head out of range.\nSector out of range.\n"},
      {"1 5 15 63 2 a.bin", "Past end of disk.\n"},
      {"1 0 0 1 6049 a.bin", "Past end of disk.\n"},
      // Nine-digit values pass the number test and fail the range checks.
      {"1 999999999 999999999 999999999 999999999 a.bin",
       "Cylinder out of range.\nHead out of range.\nSector out of range.\nPast end of disk.\n"},
      {"1 0 0 1 1 old.bin", "File already exists.\n"},
      // The 12-character rule is DOS's: the host takes any path (linux_tool_test).
      {"1 6 16 64 1 old_long_name.bin",
       "Cylinder out of range.\nHead out of range.\nSector out of range.\nPast end of disk.\n"
       "File already exists.\n"},
      // The number test comes after the disk is opened, and ends the checks.
      {"1 x 16 64 1 old.bin", "Invalid numbers.\n"},
      {"1 0 0 1 1234567890 a.bin", "Invalid numbers.\n"},
      {"9 x 0 1 1 a.bin", "Invalid disk number.\n"},
      {"2 0 0 1 1 a.bin", "Disk not found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Result r = Run(c.line);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(Exists("a.bin"));
  }
  EXPECT_EQ(Read("old.bin"), "old");
  EXPECT_EQ(Read("old_long_name.bin"), "old");
}

TEST_F(Dump, WindowsNtIsRefusedBeforeAnyOtherCheck) {
  UseMachine("[dos]\nversion = \"5.50\"\n");
  const Result r = Run("1 x 0 0 1 a.bin");
  EXPECT_EQ(r.out, "The program cannot be run in Windows NT.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(Exists("a.bin"));
}

TEST_F(Dump, ACountOfZeroOrLessReadsNothing) {
  const std::string old(1000, 'o');
  const struct {
    const char* line;
    const char* name;
    std::string before;  // empty: no file there
    size_t size;
    const char* row6;  // of the header written at the old end, if any
  } cases[] = {
      {"1 0 0 1 0 a.bin", "a.bin", "", 512, "No of sectors:  0"},
      {"1 0 0 1 -5 a.bin", "a.bin", "", 512, "No of sectors: -5"},
      // Negative: start + count stays inside the disk even at its end.
      {"1 5 15 63 -3 a.bin", "a.bin", "", 512, "No of sectors: -3"},
      {"1 0 0 1 0 a.bin noheader", "a.bin", "", 0, nullptr},
      {"1 0 0 1 0 +old.bin", "old.bin", old, 1512, "No of sectors:  0"},
      {"1 0 0 1 -1 +old.bin noheader", "old.bin", old, 1000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_ / c.name);
    if (!c.before.empty()) dir_.Write(c.name, c.before);
    const Result r = Run(c.line);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(Exists(c.name));
    const std::string file = Read(c.name);
    ASSERT_EQ(file.size(), c.size);
    EXPECT_EQ(file.substr(0, c.before.size()), c.before);
    if (c.row6) {
      EXPECT_EQ(HeaderRow(file, c.before.size(), 6), Row(c.row6));
    }
  }
}

TEST_F(Dump, PlusAppendsAtTheOldEndWhateverItsLength) {
  const std::string old(1000, 'o');
  dir_.Write("old.bin", old);
  Result r = Run("1 0 0 1 2 +old.bin");
  EXPECT_EQ(r.out, "OK\n");
  std::string file = Read("old.bin");
  ASSERT_EQ(file.size(), 1000u + 512 + 1024);
  EXPECT_EQ(file.substr(0, 1000), old);
  EXPECT_EQ(HeaderRow(file, 1000, 6), Row("No of sectors:  2"));
  EXPECT_TRUE(file.substr(1512) == Sectors(0, 2));

  // A second region follows the first, without a header this time.
  r = Run("noheader 1 0 0 5 1 +old.bin");
  EXPECT_EQ(r.out, "OK\n");
  file = Read("old.bin");
  ASSERT_EQ(file.size(), 1000u + 512 + 1024 + 512);
  EXPECT_TRUE(file.substr(2536) == SectorOf(4));

  // "+" on a name not there yet makes the file; the limit of 12 counts
  // the name without it, as typed.
  r = Run("1 0 0 1 1 +ABCDEFGH.bin");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(Read("ABCDEFGH.bin").size(), 1024u);
}

TEST_F(Dump, BackwardsGivesTheSameFileAsForwards) {
  for (const char* options : {"", " noheader"}) {
    SCOPED_TRACE(options);
    fs::remove(dir_ / "f.bin");
    fs::remove(dir_ / "b.bin");
    ASSERT_EQ(Run(std::string("1 0 5 7 200 f.bin") + options).out, "OK\n");
    const Result r = Run(std::string("backwards 1 0 5 7 200 b.bin") + options);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string forwards = Read("f.bin");
    const std::string backwards = Read("b.bin");
    ASSERT_EQ(backwards.size(), forwards.size());
    const size_t at = forwards.size() - 200 * 512;
    EXPECT_TRUE(backwards.substr(at) == Sectors(5 * 63 + 6, 200));
    EXPECT_TRUE(forwards.substr(at) == Sectors(5 * 63 + 6, 200));
    if (at == 0) continue;
    for (int row : {1, 2, 3, 4, 7, 8}) {
      EXPECT_EQ(HeaderRow(backwards, 0, row), HeaderRow(forwards, 0, row)) << "row " << row;
    }
    EXPECT_EQ(HeaderRow(backwards, 0, 6), Row("No of sectors:  200  Read backwards"));
  }
}

TEST_F(Dump, UnreadableSectorsGetTheChosenFillerAndAreNamedInRowSeven) {
  UseMachine("", "bad_sectors = [10, 12]\n");
  const struct {
    const char* option;
    std::string filler10;
    std::string filler12;
  } fillers[] = {
      {"", Row("Tolvask message: Error sector 10") + std::string(448, ' '),
       Row("Tolvask message: Error sector 12") + std::string(448, ' ')},
      {"bad00", std::string(512, '\0'), std::string(512, '\0')},
      {"badf6", std::string(512, '\xF6'), std::string(512, '\xF6')},
  };
  const struct {
    const char* option;
    const char* row6;
    const char* row7;
  } directions[] = {
      {"", "No of sectors:  6", "First error sector:  10   Last error sector:  12"},
      {"backwards", "No of sectors:  6  Read backwards",
       "First error sector:  12   Last error sector:  10"},
  };
  for (const auto& d : directions) {
    std::string firstHeader;
    for (const auto& f : fillers) {
      SCOPED_TRACE(std::string(d.option) + " " + f.option);
      fs::remove(dir_ / "x.bin");
      // Sectors 8 to 13.
      const Result r = Run(std::string("1 0 0 9 6 x.bin ") + d.option + " " + f.option);
      EXPECT_EQ(r.out, "Some sectors could not be read.\n");
      EXPECT_EQ(r.exitCode, 1);
      const std::string file = Read("x.bin");
      ASSERT_EQ(file.size(), 7u * 512);
      const std::string expected =
          Sectors(8, 2) + f.filler10 + SectorOf(11) + f.filler12 + SectorOf(13);
      EXPECT_TRUE(file.substr(512) == expected) << "sectors differ";
      EXPECT_EQ(HeaderRow(file, 0, 6), Row(d.row6));
      EXPECT_EQ(HeaderRow(file, 0, 7), Row(d.row7));
      // The header does not depend on the filler (row 5, the time, may).
      std::string header = file.substr(0, 512);
      header.replace(256, 64, 64, ' ');
      if (firstHeader.empty()) firstHeader = header;
      EXPECT_EQ(header, firstHeader);
    }
  }
  // A bad sector next to the run, inside its read-ahead block, is no error
  // of the run.
  fs::remove(dir_ / "x.bin");
  const Result r = Run("1 0 0 1 10 x.bin");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Read("x.bin").substr(512) == Sectors(0, 10));
}

TEST_F(Dump, ADriveThatStaysBusyEndsTheRunWithoutAHeader) {
  dir_.Write("brimlet.toml",
             "[dos]\ntick_ms = 10\n[[bios_disk]]\nimage = \"disk.img\"\n"
             "[ata.primary_master]\nimage = \"disk.img\"\nstuck = \"read\"\n");
  const Result r = Run("PM 0 0 1 3 a.bin");
  EXPECT_EQ(r.out, "\nDisk timeout.\n");
  EXPECT_EQ(r.exitCode, 3);
  // The file was made before the first read; nothing was read into it.
  EXPECT_TRUE(Exists("a.bin"));
  EXPECT_EQ(Read("a.bin"), "");
}

// Runs the program with a limit on the size of the files it writes, and
// SIGXFSZ ignored so that the write fails instead of killing the program.
Result RunWithFileLimit(const fs::path& cwd, const std::vector<std::string>& args, rlim_t limit) {
  TempDir scratch;
  const std::string outPath = (scratch / "out").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(out, 1);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::vector<char*> argv{const_cast<char*>(BRIMLET_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    execve(BRIMLET_BINARY, argv.data(), envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = scratch.Read("out");
  return r;
}

TEST_F(Dump, AnOutputFileThatCannotBeWrittenStopsTheDump) {
  fs::create_directory(dir_ / "folder");
  const struct {
    const char* name;
    const char* out;
  } cases[] = {
      {"nodir/a.bin", "The output file cannot be opened.\n"},
      {"/proc/a.bin", "The output file cannot be opened.\n"},
      {"+folder", "The output file cannot be opened.\n"},
      // Devices are no files to the host.
      {"+/dev/full", "The output file cannot be opened.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(std::string("1 0 0 1 3 ") + c.name);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_FALSE(Exists("nodir"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(Dump, AFileSizeLimitKeepsWhatWasWrittenBeforeIt) {
  const struct {
    rlim_t limit;
    int32_t count;
    const char* direction;
  } cases[] = {
      // Met when the file is closed, then in the middle of the run.
      {64 * 1024, 200, ""},
      {1536 * 1024, kTotal, ""},
      {1536 * 1024, kTotal, "backwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + c.direction);
    fs::remove(dir_ / "a.bin");
    const Result r = RunWithFileLimit(
        dir_.path(), Words("tolvask 1 0 0 1 " + std::to_string(c.count) + " a.bin " + c.direction),
        c.limit);
    EXPECT_EQ(r.out, "Error writing the output file.\n");
    EXPECT_EQ(r.exitCode, 1);
    // No header, which comes last; every sector stored before the limit
    // is in its place. A backward run meets the limit at once.
    const std::string file = Read("a.bin");
    ASSERT_LE(file.size(), c.limit);
    if (c.direction[0] == '\0') {
      EXPECT_EQ(file.size(), c.limit);
    }
    EXPECT_EQ(file.substr(0, 512), file.empty() ? "" : std::string(512, '\0'));
    for (size_t at = 512; at + 512 <= file.size(); at += 512) {
      ASSERT_TRUE(file.compare(at, 512, SectorOf(static_cast<int32_t>(at / 512 - 1))) == 0)
          << "sector at " << at;
    }
  }
}

// The host's file offsets reach past 4 GB: a region appended across 4 GiB,
// or to a file already past it, lands after the old end, its header first.
TEST_F(Dump, ARegionAppendedPast4GbLandsAfterTheOldEnd) {
  const struct {
    const char* line;
    uint64_t length;
    size_t header;
  } cases[] = {
      {"1 0 0 1 2 +big.bin", (uint64_t{1} << 32) - 1536, 512},
      {"1 0 0 1 2 +big.bin noheader", uint64_t{5} << 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    { std::ofstream(dir_ / "big.bin").put('b'); }
    fs::resize_file(dir_ / "big.bin", c.length);
    const Result r = Run(c.line);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(fs::file_size(dir_ / "big.bin"), c.length + c.header + 1024);
    std::ifstream in(dir_ / "big.bin", std::ios::binary);
    EXPECT_EQ(in.get(), 'b');
    std::string region(c.header + 1024, '\0');
    in.seekg(static_cast<std::streamoff>(c.length));
    in.read(region.data(), static_cast<std::streamsize>(region.size()));
    if (c.header != 0) {
      EXPECT_EQ(HeaderRow(region, 0, 6), Row("No of sectors:  2"));
    }
    EXPECT_TRUE(region.substr(c.header) == Sectors(0, 2));
  }
  fs::remove(dir_ / "big.bin");
}

TEST_F(Dump, ProgressShowsOnATerminalOnly) {
  // A run long enough for the line to appear (it waits 200 ms): 200000
  // sectors of a sparse image of 200 IDE cylinders, backwards through the
  // ports, traced.
  { std::ofstream(dir_ / "sparse.img").put('\0'); }
  fs::resize_file(dir_ / "sparse.img", uint64_t{200 * 16 * 63} * 512);
  dir_.Write("brimlet.toml",
             "[[bios_disk]]\nimage = \"disk.img\"\n[ata.primary_master]\nimage = \"sparse.img\"\n");
  const std::string line = "tolvask pm 0 0 1 200000 a.bin backwards";

  const Result r =
      RunBrimlet(Words(line), {.cwd = dir_.path(), .env = {{"BRIMLET_TRACE", "/dev/null"}}});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "");

  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) is missing";
  fs::remove(dir_ / "a.bin");
  const std::string command = "cd '" + dir_.path().string() +
                              "' && BRIMLET_TRACE=/dev/null script -qec '" + BRIMLET_BINARY + " " +
                              line + "' /dev/null > typescript";
  ASSERT_EQ(std::system(command.c_str()), 0) << Read("typescript");
  const std::string shown = Read("typescript");
  const std::regex progress(R"(\r\d+% \d+ of 200000 sectors, [0-9.]+ MB/s, \d+ s left\x1b\[K)");
  EXPECT_TRUE(std::regex_search(shown, progress)) << shown;
  // Cleared before the result line, which then stands alone.
  EXPECT_TRUE(shown.ends_with("\r\x1b[KOK\r\n")) << shown;
}

// The folder `name` in `dir` as a tmpfs of 64 KiB, for the duration of
// `command`, run by sh in that folder in a mount namespace of its own. False
// where this system does not allow it.
bool RunOnTinyDisk(const TempDir& dir, const std::string& name, const std::string& command) {
  const fs::path folder = dir / name;
  fs::create_directory(folder);
  const std::string line = "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + folder.string() +
                           " 2>/dev/null || exit 99; cd " + folder.string() + " && " + command +
                           "' > " + (dir / "tiny.out").string() + " 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) != 99 &&
         !dir.Read("tiny.out").starts_with("unshare:");
}

TEST_F(Dump, AFullDiskStopsTheDumpWithWhatFitted) {
  // 200 sectors into 64 KiB: the failure shows only when the gathered
  // bytes are stored. The file is copied out before the disk goes away.
  const std::string command = std::string("BRIMLET_MACHINE=../brimlet.toml ") + BRIMLET_BINARY +
                              " tolvask 1 0 0 1 200 a.bin; echo \"rc=$?\"; cp a.bin ../kept.bin";
  if (!RunOnTinyDisk(dir_, "tiny", command)) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(Read("tiny.out"), "Error writing the output file.\nrc=1\n");
  const std::string file = Read("kept.bin");
  ASSERT_GT(file.size(), 512u);
  EXPECT_LE(file.size(), 64u * 1024);
  for (size_t at = 512; at + 512 <= file.size(); at += 512) {
    ASSERT_TRUE(file.compare(at, 512, SectorOf(static_cast<int32_t>(at / 512 - 1))) == 0)
        << "sector at " << at;
  }
}

// A disk of no whole number of cylinders: 130 of 16 x 63 and 100 sectors
// over, which the working geometry leaves out. Where the disk reports its
// size, a dump reaches them (a backup GPT header lives there); where it does
// not, the dump stops at the working size as ever.
TEST(DumpToTheDisksEnd, AWholeDiskDumpReachesEverySectorTheDiskReports) {
  constexpr int64_t kWorking = 130 * 16 * 63;
  constexpr int64_t kDiskSectors = kWorking + 100;
  TempDir dir;
  const std::string image = testing_disk::PatternSectors(0, kDiskSectors);
  dir.Write("disk.img", image);
  const struct {
    const char* what;
    const char* machine;
    const char* disk;
    const char* last;  // the last sector of the working geometry
    int64_t reach;     // what a dump's run reaches, and --disks says
  } cases[] = {
      {"BIOS, enhanced services", "[[bios_disk]]\nimage = \"disk.img\"\n", "1", "129 15 63",
       kDiskSectors},
      // Word 1 above 16000 and words 60-61 past the CHS size: LBA, in a
      // geometry of 585 cylinders of 32 x 7 that holds 131040 sectors.
      {"IDE, LBA",
       "[ata.primary_master]\nimage = \"disk.img\"\ncylinders = 16383\nheads = 1\nsectors = 7\n",
       "PM", "584 31 7", kDiskSectors},
      {"BIOS, classic calls only", "[[bios_disk]]\nimage = \"disk.img\"\nextensions = false\n", "1",
       "129 15 63", kWorking},
      {"IDE, CHS", "[ata.primary_master]\nimage = \"disk.img\"\n", "PM", "129 15 63", kWorking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("brimlet.toml", c.machine);
    const auto run = [&dir](const std::string& line) {
      fs::remove(dir / "out.bin");
      return RunBrimlet(Words("tolvask " + line), {.cwd = dir.path()});
    };
    const Result disks = RunBrimlet({"--disks"}, {.cwd = dir.path()});
    EXPECT_NE(disks.out.find(" sectors=" + std::to_string(kWorking) + " "), std::string::npos)
        << disks.out;
    EXPECT_TRUE(std::regex_search(
        disks.out, std::regex(" dump_sectors=" + std::to_string(c.reach) + "( |\n)")))
        << disks.out;

    const std::string count = std::to_string(c.reach);
    Result r = run(std::string(c.disk) + " 0 0 1 " + count + " out.bin noheader");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(testing_disk::Difference(dir.Read("out.bin"), image.substr(0, c.reach * 512)), "");
    // From the geometry's last sector to the end, one sector at a time.
    const int64_t tail = c.reach - kWorking + 1;
    r = run(std::string(c.disk) + " " + c.last + " " + std::to_string(tail) + " out.bin backwards");
    EXPECT_EQ(r.out, "OK\n");
    const std::string file = dir.Read("out.bin");
    EXPECT_EQ(testing_disk::Difference(file.substr(std::min<size_t>(512, file.size())),
                                       image.substr((kWorking - 1) * 512, tail * 512)),
              "");
    EXPECT_EQ(HeaderRow(file, 0, 6),
              Row("No of sectors:  " + std::to_string(tail) + "  Read backwards"));
    // One sector further is past the end, whichever way the run goes.
    for (const std::string& line :
         {std::string(c.disk) + " 0 0 1 " + std::to_string(c.reach + 1) + " out.bin",
          std::string(c.disk) + " " + c.last + " " + std::to_string(tail + 1) +
              " out.bin backwards"}) {
      SCOPED_TRACE(line);
      r = run(line);
      EXPECT_EQ(r.out, "Past end of disk.\n");
      EXPECT_EQ(r.exitCode, 1);
      // The limit named is the end of the run's reach.
      EXPECT_TRUE(r.err.starts_with("brimlet: sector " + std::to_string(c.reach) +
                                    " is past the end: the disk"))
          << r.err;
      EXPECT_FALSE(fs::exists(dir / "out.bin"));
    }
  }
}

TEST(DumpHugeDisk, ARunPast2To31SectorsIsRefusedBeforeAnyFileExists) {
  namespace huge = testing_huge;
  TempDir dir;
  const fs::path image = dir / "huge.img";
  const uint64_t last = huge::kReach - 1;
  using testing_disk::SectorPattern;
  if (!huge::MakeImage(image, {{last - 1, SectorPattern(last - 1)}, {last, SectorPattern(last)}})) {
    GTEST_SKIP() << "the temp folder cannot hold a sparse 3 TiB file";
  }
  dir.Write("brimlet.toml", huge::Machine("huge.img"));
  const auto run = [&dir](const std::string& line) {
    return RunBrimlet(Words("tolvask " + line), {.cwd = dir.path()});
  };
  const struct {
    uint64_t start;
    const char* count;
    uint64_t named;  // the first sector of the run out of reach
  } refused[] = {
      // Cut to 32 bits this start is sector 7.
      {(uint64_t{1} << 32) + 7, "1", (uint64_t{1} << 32) + 7},
      // An empty run ends within reach, but the header names its start.
      {huge::kReach + 5, "-10", huge::kReach + 5},
      {uint64_t{3} << 30, "1", uint64_t{3} << 30},
      {last, "2", huge::kReach},
      {last - 1, "3", huge::kReach},
  };
  for (const auto& c : refused) {
    for (const char* options : {"", " backwards"}) {
      const std::string line =
          "1 " + huge::ChsWords(c.start) + " " + c.count + " out.bin" + options;
      SCOPED_TRACE(line);
      const Result r = run(line);
      EXPECT_EQ(r.out, "Past end of disk.\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, huge::ReachNote(c.named));
      EXPECT_FALSE(fs::exists(dir / "out.bin"));
    }
  }
  // A run that ends at the last sector within reach is read, either way.
  for (const char* options : {"", " backwards"}) {
    const std::string line = "1 " + huge::ChsWords(last - 1) + " 2 out.bin noheader" + options;
    SCOPED_TRACE(line);
    const Result r = run(line);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.Read("out.bin"), SectorPattern(last - 1) + SectorPattern(last));
    fs::remove(dir / "out.bin");
  }
}

}  // namespace
