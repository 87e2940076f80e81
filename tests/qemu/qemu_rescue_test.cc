// BRIMLET.COM's rescue map under QEMU with SeaBIOS: a dump kept in a map
// on the DOS side (BRIMLET_MAPFILE in the loader's environment), taken up
// again where it failed or was stopped, and handed over between the DOS
// and the Linux build. Each run boots a fresh QEMU on the same image with
// the files the run before left; blkdebug makes chosen sectors fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qemu/qemu_harness.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using qemutest::Geometry;
using qemutest::InjectedError;
using qemutest::Io;
using qemutest::RunResult;

constexpr Geometry kDisk{20, 16, 63};
constexpr size_t kSector = 512;
constexpr size_t kHeader = 512;
// Header row 4 is the date and time of the first run.
constexpr size_t kDateRow = 4 * 64;
constexpr size_t kRow = 64;
constexpr size_t kCountRow = 5 * 64;
constexpr size_t kErrorRow = 6 * 64;
const std::string kFiller = "Tolvask message: Error sector";

enum class Route { kBios, kIde };

// One block of a map: position and size in bytes of the disk, its status.
struct Block {
  int64_t position;
  int64_t size;
  char status;
  bool operator==(const Block&) const = default;
};

// The blocks of a ddrescue map: comment lines and the status line skipped.
std::vector<Block> Blocks(const std::string& map) {
  std::vector<Block> blocks;
  std::istringstream lines(map);
  bool statusLine = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (statusLine) {
      statusLine = false;
      continue;
    }
    std::istringstream words(line);
    std::string position, size, status;
    words >> position >> size >> status;
    blocks.push_back({std::stoll(position, nullptr, 0), std::stoll(size, nullptr, 0), status[0]});
  }
  return blocks;
}

// The disk's sectors in blocks of `status`.
std::set<int64_t> SectorsMarked(const std::string& map, char status) {
  std::set<int64_t> sectors;
  for (const Block& b : Blocks(map)) {
    if (b.status != status) continue;
    for (int64_t s = b.position / 512; s < (b.position + b.size) / 512; ++s) sectors.insert(s);
  }
  return sectors;
}

// What ddrescuelog lists as sectors of `status`.
std::set<int64_t> DdrescuelogSectors(const fs::path& folder, const std::string& map, char status) {
  const fs::path file = folder / "check.map";
  EXPECT_TRUE(qemutest::WriteFile(file, map));
  std::string out;
  EXPECT_EQ(qemutest::Shell(
                "ddrescuelog -b512 -l" + std::string(1, status) + " '" + file.string() + "'", out),
            0)
      << out;
  std::set<int64_t> sectors;
  std::istringstream lines(out);
  for (int64_t s; lines >> s;) sectors.insert(s);
  return sectors;
}

// The sectors the program had the drive read: every read that QEMU traced
// (a boot from the floppy reads nothing from the hard disk).
std::set<int64_t> SectorsRead(const RunResult& result) {
  std::set<int64_t> sectors;
  for (const auto& [first, count] : result.sectorReads) {
    for (int i = 0; i < count; ++i) sectors.insert(first + i);
  }
  return sectors;
}

// Every time the map is put in place (a rename of the new map over it),
// the output has been committed since it was last written, and the new
// map since it was written: the map never claims what a power cut could
// still take from the output.
::testing::AssertionResult CommittedBeforeEachRename(const std::string& calls,
                                                     const std::string& output,
                                                     const std::string& map,
                                                     const std::string& newMap) {
  bool outputDirty = false, newDirty = false;
  int renames = 0;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line == "40 " + output) outputDirty = true;
    if (line == "68 " + output) outputDirty = false;
    if (line == "40 " + newMap) newDirty = true;
    if (line == "68 " + newMap) newDirty = false;
    if (line == "56 " + newMap + " " + map) {
      ++renames;
      if (outputDirty || newDirty) {
        return ::testing::AssertionFailure() << "rename " << renames << " before a commit of "
                                             << (outputDirty ? output : newMap) << ":\n"
                                             << calls;
      }
    }
  }
  if (renames == 0) return ::testing::AssertionFailure() << "the map was never renamed:\n" << calls;
  return ::testing::AssertionSuccess();
}

class QemuRescue : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    bytes_ = qemutest::PatternImage(kDisk, 0x3C);
    ASSERT_TRUE(qemutest::WriteFile(image_, bytes_));
  }

  // One BRIMLET.COM run in a fresh QEMU: the image on the primary master
  // (disk 1 and PM), `bad` sectors failing, the files of `files`, and the
  // map kept as M.MAP. The files the run left replace `files`.
  ::testing::AssertionResult Dos(const std::string& arguments, std::set<int64_t> bad,
                                 std::map<std::string, std::string>& files, RunResult& result,
                                 uint8_t breakFunction = 0, int breakCount = 0, bool cut = false) {
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    std::vector<InjectedError> errors;
    for (int64_t s : bad) errors.push_back({Io::kRead, s});
    qemu.AttachDisk(qemutest::kPrimaryMaster, image_, kDisk, errors);
    qemu.SetEnvironment("BRIMLET_MAPFILE", "M.MAP");
    for (const auto& [name, data] : files) qemu.PutFile(name, data);
    if (breakCount > 0 && cut) qemu.CutAt(breakFunction, breakCount);
    if (breakCount > 0 && !cut) qemu.BreakAt(breakFunction, breakCount);
    auto ran = qemu.Run(arguments, result);
    if (ran) files = result.files;
    return ran;
  }

  // The image's sector `lba`.
  std::string Sector(int64_t lba) const { return bytes_.substr(size_t(lba) * kSector, kSector); }

  testing_run::TempDir dir_;
  fs::path image_;
  std::string bytes_;
};

// A file the run left, or nothing; never adds one.
std::string At(const std::map<std::string, std::string>& files, const std::string& name) {
  const auto it = files.find(name);
  return it == files.end() ? std::string() : it->second;
}

std::string Designator(Route route) { return route == Route::kBios ? "1" : "PM"; }

// Sectors 5, 6 and 40 of the range fail on the first run and read on the
// second. The first leaves fillers and `-` blocks; the second reads only
// those three, in its own direction, and leaves marks planted where the map
// says read alone; the output is then the disk's and ddrescuelog calls the
// map finished.
TEST_F(QemuRescue, ADiskThatHealsIsReadAgainOnlyWhereItFailed) {
  const struct {
    Route route;
    bool header;
    bool firstBackwards;
    bool thenBackwards;
    int64_t start;  // LBA of the range's first sector
  } cases[] = {
      {Route::kBios, true, false, false, 0},  {Route::kBios, false, true, true, 0},
      {Route::kBios, true, false, true, 63},  {Route::kIde, true, true, false, 0},
      {Route::kIde, false, false, false, 63},
  };
  constexpr int64_t kCount = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(Designator(c.route) + (c.header ? " header" : " noheader") +
                 (c.firstBackwards ? " back" : " fwd") + (c.thenBackwards ? " back" : " fwd") +
                 " from " + std::to_string(c.start));
    const std::string chs = c.start == 0 ? "0 0 1" : "0 1 1";
    std::string args = "TOLVASK " + Designator(c.route) + " " + chs + " " + std::to_string(kCount) +
                       " A.BIN" + (c.header ? "" : " NOHEADER");
    const std::set<int64_t> bad = {c.start + 5, c.start + 6, c.start + 40};
    const size_t base = c.header ? kHeader : 0;

    std::map<std::string, std::string> files;
    RunResult first;
    ASSERT_TRUE(Dos(args + (c.firstBackwards ? " BACKWARDS" : ""), bad, files, first));
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_NE(first.output.find("Some sectors could not be read."), std::string::npos)
        << first.output;
    const std::string map = At(files, "M.MAP");
    EXPECT_EQ(SectorsMarked(map, '-'), bad) << map;
    EXPECT_EQ(DdrescuelogSectors(dir_.path(), map, '-'), bad);
    EXPECT_EQ(SectorsMarked(map, '+').size(), size_t(kCount) - 3) << map;
    EXPECT_EQ(files.count("M.NEW"), 0u);
    EXPECT_TRUE(CommittedBeforeEachRename(first.fileCalls, "A.BIN", "M.MAP", "M.NEW"));
    std::string out = At(files, "A.BIN");
    ASSERT_EQ(out.size(), base + kCount * kSector);
    for (int64_t s : bad) {
      EXPECT_EQ(out.compare(base + size_t(s - c.start) * kSector, kFiller.size(), kFiller), 0)
          << "sector " << s;
    }
    // Marks where the map says read: a second read would overwrite them.
    const std::string mark(kSector, 'M');
    const std::set<int64_t> marked = {0, 39, 41, kCount - 1};
    for (int64_t i : marked) out.replace(base + size_t(i) * kSector, kSector, mark);
    files["A.BIN"] = out;

    RunResult then;
    ASSERT_TRUE(Dos(args + (c.thenBackwards ? " BACKWARDS" : ""), {}, files, then));
    EXPECT_EQ(then.exitCode, 0) << then.output;
    EXPECT_NE(then.output.find("3 sectors tried, 3 read this run, 0 still missing"),
              std::string::npos)
        << then.output;
    EXPECT_EQ(SectorsRead(then), bad);
    const std::string& healed = At(files, "A.BIN");
    ASSERT_EQ(healed.size(), base + kCount * kSector);
    for (int64_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(healed.substr(base + size_t(i) * kSector, kSector),
                marked.count(i) != 0 ? mark : Sector(c.start + i))
          << "sector " << c.start + i;
    }
    if (c.header) {
      // The error row from the whole map: none left, as after one clean
      // pass; the rows up to the date those of the first run.
      std::map<std::string, std::string> clean;
      RunResult one;
      ASSERT_TRUE(Dos(args + (c.firstBackwards ? " BACKWARDS" : ""), {}, clean, one));
      const std::string reference = At(clean, "A.BIN");
      EXPECT_EQ(healed.substr(kErrorRow, kHeader - kErrorRow),
                reference.substr(kErrorRow, kHeader - kErrorRow));
      EXPECT_EQ(healed.substr(0, kDateRow + kRow), out.substr(0, kDateRow + kRow));
      // The count row too, with its direction, whichever way the resume went.
      EXPECT_EQ(healed.substr(kCountRow, kRow), reference.substr(kCountRow, kRow));
    }
    const std::string finished = At(files, "M.MAP");
    EXPECT_EQ(SectorsMarked(finished, '+').size(), size_t(kCount)) << finished;
    EXPECT_TRUE(DdrescuelogSectors(dir_.path(), finished, '-').empty());
    EXPECT_TRUE(DdrescuelogSectors(dir_.path(), finished, '?').empty());
  }
}

// A dump stopped by Ctrl-C (int 23h inside a write, as DOS delivers it) or
// by a power cut at a chosen call, then resumed with the same command line,
// gives what one uninterrupted run gives: the same output (the date row
// aside) and the same map. Sectors 20 and 70 fail in every run, so that the
// map is put in place during the run too. What the stopped run leaves
// claims nothing the output lacks, and the output is at its full size with
// zeros where nothing was read.
TEST_F(QemuRescue, AnInterruptedDumpResumedGivesTheOutputOfOneRun) {
  // Ctrl-C comes inside the Nth write (function 40h): the first hundred
  // or so make the output at its full size, after the first map and before
  // anything is read. Or inside the Nth input status call (0Bh), the one
  // way DOS with BREAK OFF sees it during a dump. The cuts fall at a write
  // of the zeros, when only the first map is in place, at a commit of the
  // output (68h), at the delete of the old map (41h) and at the rename that
  // follows it (56h), when only the new map is left.
  const struct {
    bool backwards;
    bool cut;
    uint8_t function;
    int count;
  } cases[] = {
      {false, false, 0x40, 30},  {false, false, 0x40, 110}, {true, false, 0x40, 125},
      {false, false, 0x40, 140}, {false, true, 0x56, 2},    {true, true, 0x41, 4},
      {false, true, 0x68, 6},    {true, true, 0x40, 118},   {false, false, 0x0B, 60},
      {true, true, 0x40, 20},
  };
  // The writes before it that make the output.
  constexpr int kFirstRead = 100;
  constexpr int64_t kCount = 100;
  const std::set<int64_t> bad = {20, 70};
  const std::string args = "TOLVASK 1 0 0 1 " + std::to_string(kCount) + " A.BIN";
  std::map<bool, std::map<std::string, std::string>> reference;
  for (const bool backwards : {false, true}) {
    RunResult one;
    ASSERT_TRUE(Dos(args + (backwards ? " BACKWARDS" : ""), bad, reference[backwards], one));
    ASSERT_EQ(one.exitCode, 1) << one.output;
  }
  for (const auto& c : cases) {
    char name[64];
    std::snprintf(name, sizeof name, "%s at int 21h %02Xh call %d%s", c.cut ? "cut" : "Ctrl-C",
                  c.function, c.count, c.backwards ? " backwards" : "");
    SCOPED_TRACE(name);
    const std::string command = args + (c.backwards ? " BACKWARDS" : "");
    std::map<std::string, std::string> files;
    RunResult stopped;
    ASSERT_TRUE(Dos(command, bad, files, stopped, c.function, c.count, c.cut));
    if (c.cut) {
      EXPECT_TRUE(stopped.cut);
      // At the rename only the new map is left; at the delete both are.
      if (c.function == 0x56 || c.function == 0x41) {
        EXPECT_EQ(files.count("M.MAP"), c.function == 0x41 ? 1u : 0u);
        EXPECT_EQ(files.count("M.NEW"), 1u);
      }
    } else {
      EXPECT_TRUE(stopped.output.ends_with(c.function == 0x40 && c.count < kFirstRead
                                               ? "Stopped; nothing was read.\n"
                                               : "Stopped; the map records what was read.\n"))
          << stopped.output;
    }
    // What a resume takes as its map: the map, or a lone new one.
    const std::string map = files.count("M.MAP") != 0 ? At(files, "M.MAP") : At(files, "M.NEW");
    const std::string& out = At(files, "A.BIN");
    if (!map.empty()) {
      // Short only when cut during the zeros, before anything was read.
      if (SectorsMarked(map, '+').empty()) {
        EXPECT_LE(out.size(), kHeader + kCount * kSector);
      } else {
        ASSERT_EQ(out.size(), kHeader + kCount * kSector);
      }
      for (int64_t s : SectorsMarked(map, '+')) {
        EXPECT_EQ(out.substr(kHeader + size_t(s) * kSector, kSector), Sector(s)) << "sector " << s;
      }
      if (!c.cut) {
        const std::set<int64_t> untried = SectorsMarked(map, '?');
        // The screen and the map agree on what is left.
        int tried = -1, read = -1, missing = -1;
        if (c.function != 0x40 || c.count >= kFirstRead) {
          EXPECT_EQ(std::sscanf(stopped.output.c_str(),
                                "%d sectors tried, %d read this run, %d still missing", &tried,
                                &read, &missing),
                    3)
              << stopped.output;
          EXPECT_EQ(size_t(missing), untried.size() + SectorsMarked(map, '-').size()) << map;
          EXPECT_EQ(size_t(read), SectorsMarked(map, '+').size()) << map;
        }
        EXPECT_FALSE(untried.empty()) << map;
        for (int64_t s : untried) {
          EXPECT_EQ(out.substr(kHeader + size_t(s) * kSector, kSector), std::string(kSector, '\0'))
              << "sector " << s;
        }
      }
    }

    RunResult resumed;
    ASSERT_TRUE(Dos(command, bad, files, resumed));
    EXPECT_EQ(resumed.exitCode, 1) << resumed.output;
    const std::string& want = At(reference[c.backwards], "A.BIN");
    const std::string& got = At(files, "A.BIN");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.substr(0, kDateRow), want.substr(0, kDateRow));
    EXPECT_TRUE(got.substr(kDateRow + kRow) == want.substr(kDateRow + kRow))
        << "the output differs from one run's";
    EXPECT_EQ(Blocks(At(files, "M.MAP")), Blocks(At(reference[c.backwards], "M.MAP")));
    EXPECT_EQ(files.count("M.NEW"), 0u);
  }
}

// A map BRIMLET.COM wrote, continued by the Linux build on the same image,
// and one the Linux build wrote, continued by BRIMLET.COM: the output is
// byte for byte that of one pass. The Linux build sees the image as a BIOS
// disk of the geometry SeaBIOS gives it.
TEST_F(QemuRescue, AMapIsContinuedAcrossTheTwoBuilds) {
  constexpr int64_t kCount = 90;
  const std::set<int64_t> bad = {3, 4, 50};
  const std::string dump = "1 0 0 1 " + std::to_string(kCount) + " A.BIN NOHEADER";
  auto machine = [&](const std::set<int64_t>& sectors) {
    std::string list;
    for (int64_t s : sectors) list += (list.empty() ? "" : ", ") + std::to_string(s);
    ASSERT_TRUE(qemutest::WriteFile(
        dir_ / "pc.toml", "[[bios_disk]]\nimage = \"" + image_.string() +
                              "\"\ncylinders = 20\nheads = 16\nsectors = 63\nbad_sectors = [" +
                              list + "]\n"));
  };
  auto onLinux = [&](std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) EXPECT_TRUE(qemutest::WriteFile(dir_ / name, data));
    std::vector<std::string> args = {"tolvask"};
    std::istringstream words(dump);
    for (std::string w; words >> w;) args.push_back(w);
    const auto r = testing_run::RunBrimlet(
        args,
        {.cwd = dir_.path(),
         .env = {{"BRIMLET_MACHINE", (dir_ / "pc.toml").string()}, {"BRIMLET_MAPFILE", "M.MAP"}}});
    files.clear();
    for (const char* name : {"A.BIN", "M.MAP"}) {
      if (fs::exists(dir_ / name)) files[name] = qemutest::ReadFile(dir_ / name);
      fs::remove(dir_ / name);
    }
    return r;
  };
  const std::string whole = bytes_.substr(0, size_t(kCount) * kSector);

  {
    SCOPED_TRACE("BRIMLET.COM, then Linux");
    std::map<std::string, std::string> files;
    RunResult first;
    ASSERT_TRUE(Dos("TOLVASK " + dump, bad, files, first));
    EXPECT_EQ(SectorsMarked(At(files, "M.MAP"), '-'), bad) << At(files, "M.MAP");
    machine({});
    const auto r = onLinux(files);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("3 sectors tried, 3 read this run, 0 still missing"), std::string::npos)
        << r.err;
    EXPECT_TRUE(At(files, "A.BIN") == whole) << "not the disk's bytes";
  }
  {
    SCOPED_TRACE("Linux, then BRIMLET.COM");
    std::map<std::string, std::string> files;
    machine(bad);
    const auto r = onLinux(files);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(SectorsMarked(At(files, "M.MAP"), '-'), bad) << At(files, "M.MAP");
    RunResult then;
    ASSERT_TRUE(Dos("TOLVASK " + dump, {}, files, then));
    EXPECT_EQ(then.exitCode, 0) << then.output;
    EXPECT_EQ(SectorsRead(then), bad);
    EXPECT_TRUE(At(files, "A.BIN") == whole) << "not the disk's bytes";
  }
}

// DOS seeks with 32 bits and its files end below 4 GiB: on a 5 GiB disk a
// run whose output would pass 4 GB is refused before anything is read or
// made, with a map and without.
TEST_F(QemuRescue, ARunWhoseOutputWouldPassFourGigabytesIsRefused) {
  const fs::path big = dir_ / "big.img";
  ASSERT_TRUE(qemutest::WriteFile(big, ""));
  fs::resize_file(big, uint64_t{5} << 30);
  // 8,388,608 sectors are 4 GiB, one byte too many; so are 8,388,607 and
  // the header.
  for (const char* args :
       {"TOLVASK 1 0 0 1 8388608 A.BIN NOHEADER", "TOLVASK 1 0 0 1 8388607 A.BIN"}) {
    for (const bool withMap : {false, true}) {
      SCOPED_TRACE(std::string(args) + (withMap ? " with a map" : ""));
      qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
      qemu.AttachDisk(qemutest::kPrimaryMaster, big, qemutest::kGuessedGeometry);
      if (withMap) qemu.SetEnvironment("BRIMLET_MAPFILE", "M.MAP");
      RunResult result;
      ASSERT_TRUE(qemu.Run(args, result));
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_NE(result.output.find("The output file cannot grow beyond 4 GB."), std::string::npos)
          << result.output;
      EXPECT_TRUE(SectorsRead(result).empty());
      EXPECT_EQ(result.files.count("A.BIN"), 0u);
      EXPECT_EQ(result.files.count("M.MAP"), 0u);
    }
  }
}

}  // namespace
