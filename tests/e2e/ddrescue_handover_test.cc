// A rescue handed between this program and GNU ddrescue on one failing
// disk: nbdkit's sh plugin serves an image whose bad sectors are listed in
// a file the test rewrites between runs (the disk heals), and nbdfuse shows
// it as a file that both tools read. Each tool continues the other's map;
// ddrescuelog checks what the map says against the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/files.h"
#include "support/nbd_disk.h"
#include "support/run_program.h"
#include "support/shell.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_nbd::NbdDisk;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_shell::Sh;

constexpr int kDiskSectors = 2048;

// Each in a 4 KiB page of its own: the kernel reads the served file a
// page at a time, so a bad sector fails its whole page, and a healed one
// must not share a page with one still bad.
const std::set<int> kFirstBad = {105, 300, 700, 1001, 2040};
const std::set<int> kStillBad = {300, 1001};

std::string Joined(const std::set<int>& sectors) {
  std::string text;
  for (const int s : sectors) text += std::to_string(s) + " ";
  return text;
}

std::set<int> Numbers(const std::string& text) {
  std::set<int> numbers;
  std::istringstream in(text);
  for (int n = 0; in >> n;) numbers.insert(n);
  return numbers;
}

std::set<int> BiosReads(const std::string& trace) {
  std::set<int> sectors;
  for (const testing_trace::Event& e : testing_trace::Trace(trace).Ints(0x13)) {
    if (!e.IsCall(0x13, 0x42) || !e.packet) continue;
    for (uint32_t i = 0; i < e.packet->count; ++i) {
      sectors.insert(static_cast<int>(e.packet->sector + i));
    }
  }
  return sectors;
}

class DdrescueHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sh(work_, "command -v ddrescue && command -v ddrescuelog").exitCode != 0) {
      GTEST_SKIP() << "ddrescue and ddrescuelog (Debian package gddrescue) are missing";
    }
    image_ = testing_disk::PatternSectors(0, kDiskSectors);
    bad_ = disk_dir_ / "bad";
    Bad(kFirstBad);
    disk_ = std::make_unique<NbdDisk>(disk_dir_.path(), image_,
                                      testing_nbd::FailingReads("$(cat '" + bad_.string() + "')"),
                                      true);
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
  }
  void TearDown() override { disk_.reset(); }

  void Bad(const std::set<int>& sectors) const {
    testing_files::WriteWholeFile(bad_, Joined(sectors));
  }
  // The dump of `count` sectors from linear sector `first` (on the first
  // track of a head: 63 sectors a track), NOHEADER, into out.bin.
  Result Brimlet(int first, int count, bool backwards = false) const {
    std::vector<std::string> args = {"tolvask",
                                     "1",
                                     std::to_string(first / 63 / 16),
                                     std::to_string(first / 63 % 16),
                                     "1",
                                     std::to_string(count),
                                     "out.bin",
                                     "noheader"};
    if (backwards) args.push_back("backwards");
    return RunBrimlet(args, {work_.path(),
                             {{"BRIMLET_DISK", disk_->file().string()},
                              {"BRIMLET_MAPFILE", "m.map"},
                              {"BRIMLET_TRACE", "t.txt"}}});
  }
  // ddrescue on the same disk, its domain the dump's run: the map's
  // positions are the disk's, out.bin holds the run from its offset 0.
  std::string Domain(int first, int count) const {
    return " -i " + std::to_string(first * 512) + " -s " + std::to_string(count * 512);
  }
  testing_shell::Shell Ddrescue(int first, int count, const std::string& options) const {
    return Sh(work_, "ddrescue -q" + options + Domain(first, count) + " -o 0 '" +
                         disk_->file().string() + "' out.bin m.map");
  }
  // The sectors ddrescuelog lists of `types`, in the run.
  std::set<int> Listed(int first, int count, const std::string& types) const {
    const auto r = Sh(work_, "ddrescuelog -b512" + Domain(first, count) + " -l" + types + " m.map");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return Numbers(r.out);
  }
  // Every sector the map calls finished holds the disk's bytes.
  void FinishedSectorsAreTheDisk(int first, int count) const {
    const std::string out = work_.Read("out.bin");
    // ddrescue writes no failed sector: its output may end before the run.
    ASSERT_LE(out.size(), size_t(count) * kSectorBytes);
    const std::set<int> done = Listed(first, count, "+");
    EXPECT_FALSE(done.empty());
    for (const int s : done) {
      ASSERT_LE(size_t(s - first + 1) * kSectorBytes, out.size()) << "sector " << s;
      ASSERT_EQ(out.compare(size_t(s - first) * kSectorBytes, kSectorBytes, image_,
                            size_t(s) * kSectorBytes, kSectorBytes),
                0)
          << "sector " << s;
    }
  }
  std::set<int> InRun(const std::set<int>& sectors, int first, int count) const {
    std::set<int> in;
    for (const int s : sectors) {
      if (s >= first && s < first + count) in.insert(s);
    }
    return in;
  }
  bool DoneInRun(int first, int count) const {
    return Sh(work_, "ddrescuelog -D" + Domain(first, count) + " m.map").exitCode == 0;
  }

  TempDir disk_dir_;
  TempDir work_;
  fs::path bad_;
  std::string image_;
  std::unique_ptr<NbdDisk> disk_;
};

struct DumpRun {
  const char* name;
  int first;
  int count;
  bool backwards;
};
// The whole disk, past the working geometry's last cylinder too (2016 of
// its 2048 sectors), backwards; and a run from the second head, where the
// output's offset 0 is the disk's sector 63.
const DumpRun kRuns[] = {
    {"whole disk backwards", 0, kDiskSectors, true},
    {"from sector 63", 63, 1200, false},
};

// This program's first pass, ddrescue's retry pass on its map, then this
// program again on ddrescue's map: the disk's bytes, every sector finished.
TEST_F(DdrescueHandoverTest, DdrescueRetriesThisProgramsMapAndHandsItBack) {
  for (const DumpRun& c : kRuns) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "m.map");
    fs::remove(work_ / "out.bin");
    Bad(kFirstBad);
    Result r = Brimlet(c.first, c.count, c.backwards);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::set<int> bad = InRun(kFirstBad, c.first, c.count);
    EXPECT_EQ(Listed(c.first, c.count, "-"), bad);
    EXPECT_EQ(Listed(c.first, c.count, "?*/"), std::set<int>{});
    FinishedSectorsAreTheDisk(c.first, c.count);

    // ddrescue retries only areas marked '-', and only in a retry pass.
    Bad(kStillBad);
    const auto dd = Ddrescue(c.first, c.count, " -r1");
    EXPECT_EQ(dd.exitCode, 0) << dd.out;
    const std::set<int> still = InRun(kStillBad, c.first, c.count);
    EXPECT_EQ(Listed(c.first, c.count, "-"), still);
    FinishedSectorsAreTheDisk(c.first, c.count);
    // What ddrescue could not read keeps this program's filler.
    const std::string out = work_.Read("out.bin");
    for (const int s : still) {
      EXPECT_EQ(
          out.compare(size_t(s - c.first) * kSectorBytes, 30, "Tolvask message: Error sector "), 0);
    }
    EXPECT_FALSE(DoneInRun(c.first, c.count));

    // ddrescue's map names no dump of this program: a NOHEADER dump of the
    // same run takes it, in either direction.
    Bad({});
    fs::remove(work_ / "t.txt");
    r = Brimlet(c.first, c.count, !c.backwards);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(std::to_string(still.size()) + " sectors tried, " +
                         std::to_string(still.size()) + " read this run, 0 still missing"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(BiosReads(work_.Read("t.txt")), still);
    EXPECT_TRUE(work_.Read("out.bin") ==
                image_.substr(size_t(c.first) * kSectorBytes, size_t(c.count) * kSectorBytes));
    EXPECT_TRUE(DoneInRun(c.first, c.count));
  }
}

// ddrescue's first pass (copy, trim, scrape) on the failing disk, then
// this program on ddrescue's map once the disk healed: it reads what
// ddrescue left and nothing else.
TEST_F(DdrescueHandoverTest, ThisProgramContinuesDdrescuesMap) {
  for (const DumpRun& c : kRuns) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "m.map");
    fs::remove(work_ / "out.bin");
    Bad(kFirstBad);
    const auto dd = Ddrescue(c.first, c.count, "");
    EXPECT_EQ(dd.exitCode, 0) << dd.out;
    const std::set<int> left = Listed(c.first, c.count, "?*/-");
    // A bad sector fails its page: ddrescue leaves its neighbours too.
    for (const int s : InRun(kFirstBad, c.first, c.count)) EXPECT_TRUE(left.count(s)) << s;
    EXPECT_GE(left.size(), InRun(kFirstBad, c.first, c.count).size());
    EXPECT_LE(left.size(), 8 * InRun(kFirstBad, c.first, c.count).size());
    FinishedSectorsAreTheDisk(c.first, c.count);

    Bad({});
    fs::remove(work_ / "t.txt");
    const Result r = Brimlet(c.first, c.count, c.backwards);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(BiosReads(work_.Read("t.txt")), left);
    EXPECT_TRUE(work_.Read("out.bin") ==
                image_.substr(size_t(c.first) * kSectorBytes, size_t(c.count) * kSectorBytes));
    EXPECT_TRUE(DoneInRun(c.first, c.count));
    EXPECT_EQ(Listed(c.first, c.count, "+").size(), size_t(c.count));
  }
}

}  // namespace
