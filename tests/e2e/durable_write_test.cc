// A write is reported only once it is stored. nbdkit's sh plugin serves an
// image whose cache flush fails on demand, and nbdfuse shows it as a file:
// the sector reaches the disk's cache, but the disk cannot store it. The
// writer must then say "Error writing sector.", on the BIOS path and on the
// ATA path, not "OK".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/nbd_disk.h"
#include "support/run_program.h"

namespace {

using testing_disk::kSectorBytes;
using testing_nbd::NbdDisk;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
namespace fs = std::filesystem;

constexpr size_t kImageSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads and 63 sectors

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads and writes go to disk.img; a flush fails while the file
    // "lose-cache" exists, as a disk fails that cannot store its cache.
    const std::string flag = (dir_ / "lose-cache").string();
    disk_ = std::make_unique<NbdDisk>(
        dir_.path(), std::string(kImageSectors * kSectorBytes, '\x33'),
        "  get_size) stat -c %s \"$IMG\" ;;\n"
        "  pread) exec dd if=\"$IMG\" iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none "
        ";;\n"
        "  pwrite) exec dd of=\"$IMG\" oflag=seek_bytes seek=$4 conv=notrunc status=none ;;\n"
        "  can_write|can_flush) exit 0 ;;\n"
        "  flush) if [ -e '" +
            flag +
            "' ]; then echo 'EIO the cache is lost' >&2; exit 1; fi ;;\n"
            "  *) exit 2 ;;\n",
        false);
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
  }
  void TearDown() override { disk_.reset(); }

  fs::path disk() const { return disk_->file(); }

  TempDir dir_;
  std::unique_ptr<NbdDisk> disk_;
};

TEST_F(DurableWriteTest, WriteThatIsNotStoredIsAnError) {
  TempDir work;
  work.Write("pc.toml", "[ata.primary_master]\nimage = \"" + disk().string() + "\"\n");
  struct Case {
    const char* what;
    bool loseCache;
    std::string disk;  // "1": BRIMLET_DISK; "PM": the machine file
    std::string out;
    int exitCode;
  };
  const Case cases[] = {
      {"BIOS, cache lost", true, "1", "Error writing sector.\n", 1},
      {"ATA, cache lost", true, "PM", "Error writing sector.\n", 1},
      {"BIOS, stored", false, "1", "OK\n", 0},
      {"ATA, stored", false, "PM", "OK\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loseCache) {
      dir_.Write("lose-cache", "");
    } else {
      fs::remove(dir_ / "lose-cache");
    }
    std::map<std::string, std::string> env = {{"BRIMLET_DISK", disk().string()}};
    if (c.disk == "PM") env = {{"BRIMLET_MACHINE", (work / "pc.toml").string()}};
    const Result r =
        RunBrimlet({c.disk, "0", "0", "2", "!F6", "2", "00000000", "force"}, {work.path(), env});
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (!c.loseCache) {
      EXPECT_EQ(dir_.Read("disk.img").substr(kSectorBytes, kSectorBytes),
                std::string(kSectorBytes, '\xF6'));
    }
  }
}

}  // namespace
