// No run writes into the machine's own disks through a file: a dump's
// output file and the trace are refused when they are one of its images, by
// whatever path. A dump appended to its own image would change the disk's
// size and so its geometry; trace lines would land on the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

constexpr size_t kImageSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads, 63 sectors

class SelfWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(7);
    std::string bytes(kImageSectors * kSectorBytes, '\0');
    for (char& b : bytes) b = static_cast<char>(random() >> 24);
    dir_.Write("disk.img", bytes);
    dir_.Write("other.img", bytes);
    fs::create_symlink("disk.img", dir_ / "link.img");
    fs::create_hard_link(dir_ / "disk.img", dir_ / "hard.img");
    // Disk 1 is other.img, disk 2 disk.img, and the primary master disk.img
    // again by its symlink: one image, by two paths.
    dir_.Write("pc.toml",
               "[[bios_disk]]\nimage = \"other.img\"\n"
               "[[bios_disk]]\nimage = \"disk.img\"\n"
               "[ata.primary_master]\nimage = \"link.img\"\n");
    image_ = dir_.Read("disk.img");
  }

  Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["BRIMLET_MACHINE"] = (dir_ / "pc.toml").string();
    return RunBrimlet(args, {dir_.path(), env});
  }
  // Both images as they were, and no file grown.
  void ExpectImagesUnchanged() {
    EXPECT_TRUE(dir_.Read("disk.img") == image_) << "disk.img changed";
    EXPECT_TRUE(dir_.Read("other.img") == image_) << "other.img changed";
  }

  TempDir dir_;
  std::string image_;
};

// Every path to disk 2's image, as the output of a dump appended ("+"): the
// file does not open, with a note that says why; the disk stays as it was.
TEST_F(SelfWriteTest, DumpIntoItsOwnImageIsRefused) {
  for (const std::string name : {"disk.img", "link.img", "hard.img", "./disk.img"}) {
    SCOPED_TRACE(name);
    const Result r = Run({"tolvask", "2", "0", "0", "1", "4", "+" + name});
    EXPECT_EQ(r.out, "The output file cannot be opened.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "brimlet: " + name +
                         " is the image of disk 2 and the dump's output; it is not written\n");
    ExpectImagesUnchanged();
  }
  // Disk 1's image is just as much the machine's, whichever disk is dumped.
  const Result r = Run({"tolvask", "2", "0", "0", "1", "4", "+other.img"});
  EXPECT_EQ(r.out, "The output file cannot be opened.\n");
  EXPECT_EQ(r.err,
            "brimlet: other.img is the image of disk 1 and the dump's output; it is not written\n");
  ExpectImagesUnchanged();
}

// An ordinary file beside the images still takes the dump, appended.
TEST_F(SelfWriteTest, DumpIntoAnotherFileStillAppends) {
  dir_.Write("old.bin", "x");
  const Result r = Run({"tolvask", "2", "0", "0", "1", "2", "+old.bin", "noheader"});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir_.Read("old.bin"), "x" + image_.substr(0, 2 * kSectorBytes));
  ExpectImagesUnchanged();
}

// The trace on an image, by any path: refused before anything is done, so
// also a write that would have been allowed does not happen.
TEST_F(SelfWriteTest, TraceIntoAnImageIsRefused) {
  struct Case {
    std::string trace;
    std::string disk;
  };
  for (const Case& c : {Case{"disk.img", "disk 2"}, Case{"link.img", "disk 2"},
                        Case{"hard.img", "disk 2"}, Case{"other.img", "disk 1"}}) {
    SCOPED_TRACE(c.trace);
    const Result r =
        Run({"2", "0", "0", "1", "!ZERO", "2", "00000000", "force"}, {{"BRIMLET_TRACE", c.trace}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brimlet: " + c.trace + " is the image of " + c.disk +
                         " and the trace; it is not written\n");
    ExpectImagesUnchanged();
  }
  const Result r = Run({"2", "0", "0", "1", "!ZERO", "2", "00000000", "force"},
                       {{"BRIMLET_TRACE", "trace.txt"}});
  EXPECT_EQ(r.out, "OK\n");
  const testing_trace::Trace trace(dir_.Read("trace.txt"));
  EXPECT_EQ(trace.Count([](const testing_trace::Event& e) { return e.IsCall(0x13, 0x43); }), 1)
      << trace;
}

}  // namespace
