// A dump of a disk that really fails: nbdkit's sh plugin serves an image and
// answers every read that touches a chosen sector with EIO, and nbdfuse
// shows it as a file, so the kernel's page cache and its failed pages sit
// between the program and the disk, as with a failing drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/nbd_disk.h"
#include "support/run_program.h"

namespace {

using testing_disk::kSectorBytes;
using testing_nbd::NbdDisk;
using testing_run::RunBrimlet;
using testing_run::TempDir;
namespace fs = std::filesystem;

constexpr size_t kImageSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads, 63 sectors
constexpr int kDumpSectors = 1200;

// Two in the middle of one 4 KiB page, one alone, two on either side of a
// page boundary, and the last of a run of pages read as one window.
const std::set<size_t> kBadSectors = {100, 101, 300, 511, 512, 1023};

std::string SectorBytes(size_t sector) {
  std::string s(kSectorBytes, '\0');
  for (size_t i = 0; i < kSectorBytes; ++i) {
    s[i] = static_cast<char>((sector * 29 + (sector >> 7) + i * 13) ^ (i >> 4));
  }
  return s;
}

std::string Filler(size_t sector) {
  std::string s = "Tolvask message: Error sector " + std::to_string(sector);
  s.resize(kSectorBytes, ' ');
  return s;
}

class FailingDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string image;
    for (size_t s = 0; s < kImageSectors; ++s) image += SectorBytes(s);
    std::string bad;
    for (const size_t s : kBadSectors) bad += std::to_string(s) + " ";
    // Every request that touches a bad sector fails, as a drive fails it.
    disk_ = std::make_unique<NbdDisk>(dir_.path(), image, testing_nbd::FailingReads(bad), true);
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
  }
  void TearDown() override { disk_.reset(); }

  fs::path disk() const { return disk_->file(); }

  TempDir dir_;
  std::unique_ptr<NbdDisk> disk_;
};

struct DumpCase {
  const char* name;
  std::vector<std::string> options;
};

TEST_F(FailingDiskTest, OnlyTheFailedBlocksAreLost) {
  const DumpCase cases[] = {
      {"forwards", {}},
      {"backwards", {"backwards"}},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    std::vector<std::string> args = {"tolvask", "1", "0", "0", "1", "1200", "out.bin", "noheader"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = RunBrimlet(args, {work.path(), {{"BRIMLET_DISK", disk().string()}}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "Some sectors could not be read.\n");

    const std::string out = work.Read("out.bin");
    ASSERT_EQ(out.size(), kDumpSectors * kSectorBytes);
    std::vector<int> wrong;
    for (size_t s = 0; s < kDumpSectors; ++s) {
      const std::string want = kBadSectors.count(s) ? Filler(s) : SectorBytes(s);
      if (out.compare(s * kSectorBytes, kSectorBytes, want) != 0)
        wrong.push_back(static_cast<int>(s));
    }
    EXPECT_TRUE(wrong.empty()) << "first wrong sector " << (wrong.empty() ? -1 : wrong[0]) << ", "
                               << wrong.size() << " in all";
  }
}

}  // namespace
