#include "platform/host/pc/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace host::pc {
namespace {

namespace fs = std::filesystem;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "machine_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    disk_ = (dir_ / "disk.img").string();
    link_ = (dir_ / "link.img").string();
    hard_ = (dir_ / "hard.img").string();
    other_ = (dir_ / "other.img").string();
    std::ofstream(disk_, std::ios::binary) << std::string(64 * 512, '\x11');
    std::ofstream(other_, std::ios::binary) << std::string(64 * 512, '\x22');
    fs::create_symlink("disk.img", link_);
    fs::create_hard_link(disk_, hard_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static BiosDiskConfig Disk(const std::string& image, bool readOnly = false) {
    BiosDiskConfig disk;
    disk.image = image;
    disk.cylinders = 1;
    disk.heads = 1;
    disk.sectors = 63;
    disk.readOnly = readOnly;
    return disk;
  }

  fs::path dir_;
  std::string disk_, link_, hard_, other_;
};

// A file named by its path, a symlink and a hard link is one image: one
// window, one lock, so that the run never waits for itself.
TEST_F(MachineTest, OneImagePerFileWhateverThePath) {
  MachineConfig config;
  config.biosDisks = {Disk(disk_), Disk(link_), Disk(other_)};
  AtaDriveConfig drive;
  drive.image = hard_;
  config.ata[kPrimaryMaster] = drive;
  Machine machine(std::move(config));

  const auto image = machine.Image(disk_);
  EXPECT_EQ(machine.Image(link_), image);
  EXPECT_EQ(machine.Image(hard_), image);
  EXPECT_EQ(machine.Image((dir_ / "." / "disk.img").string()), image);
  EXPECT_NE(machine.Image(other_), image);

  // Written through one path, read through another, while both are open.
  const std::vector<uint8_t> data(512, 0x7E);
  std::vector<uint8_t> seen(512);
  ASSERT_EQ(machine.Image(link_)->Read(3, 1, seen.data()).status, DiskImage::Status::kOk);
  ASSERT_EQ(machine.Image(hard_)->Write(3, 1, data.data()).status, DiskImage::Status::kOk);
  ASSERT_EQ(machine.Image(link_)->Read(3, 1, seen.data()).status, DiskImage::Status::kOk);
  EXPECT_EQ(seen, data);
}

// An image is opened for writing when any disk on it, by any path, may be
// written, and only in a run that may write at all.
TEST_F(MachineTest, ImageIsWritableWhenAnyDiskOnItMayWrite) {
  struct Case {
    const char* what;
    bool targetReadOnly;
    bool linkReadOnly;
    DiskUse use;
    bool writable;
  };
  for (const Case c : {
           Case{"both may write", false, false, DiskUse::kMayWrite, true},
           Case{"the symlink's disk may write", true, false, DiskUse::kMayWrite, true},
           Case{"both read-only", true, true, DiskUse::kMayWrite, false},
           Case{"a run that only reads", false, false, DiskUse::kReadOnly, false},
       }) {
    MachineConfig config;
    config.biosDisks = {Disk(disk_, c.targetReadOnly), Disk(link_, c.linkReadOnly)};
    Machine machine(std::move(config), c.use);
    EXPECT_EQ(machine.Image(disk_)->Writable(), c.writable) << c.what;
  }
}

}  // namespace
}  // namespace host::pc
