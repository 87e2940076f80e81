#include "platform/host/file_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace host::gate {
namespace {

namespace fs = std::filesystem;

class FileGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    std::ofstream(dir_ / "disk.img") << "disk";
    fs::create_symlink("disk.img", dir_ / "link.img");
    fs::create_hard_link(dir_ / "disk.img", dir_ / "hard.img");
    fs::create_directory(dir_ / "out");
    fs::create_directory_symlink("out", dir_ / "outlink");
    fs::create_symlink("out/new.bin", dir_ / "dangling");
  }
  void TearDown() override { Reset(); }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  // Claim(), with what it said.
  bool Try(const std::string& name, Role role, const char* text, std::string* said = nullptr) {
    ::testing::internal::CaptureStderr();
    const bool ok = Claim(At(name), role, text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (said) *said = err;
    return ok;
  }

  testing_files::TempDir dir_;
};

// A file is one file by every path to it: a link, a hard link, a path with
// "." in it; and so is a file not made yet, by its folder and its name.
TEST_F(FileGateTest, EveryPathToAFileIsThatFile) {
  ASSERT_TRUE(Try("disk.img", Role::kImage, "the image of disk 1"));
  // More disks on one image are one role.
  EXPECT_TRUE(Try("link.img", Role::kImage, "the image of disk PM"));
  for (const char* path : {"disk.img", "link.img", "hard.img", "./out/../disk.img"}) {
    std::string said;
    EXPECT_FALSE(Try(path, Role::kMapfile, "the mapfile", &said)) << path;
    EXPECT_EQ(said, "brimlet: " + At(path) +
                        " is the image of disk 1 and the mapfile; it is not "
                        "written\n");
  }
  ASSERT_TRUE(Try("out/new.bin", Role::kTrace, "the trace"));
  for (const char* path : {"outlink/new.bin", "dangling", "out/./new.bin"}) {
    EXPECT_FALSE(Try(path, Role::kOutput, "the dump's output")) << path;
  }
  // Other names in the same folder, and the folder itself, are other files.
  EXPECT_TRUE(Try("out/other.bin", Role::kOutput, "the dump's output"));
  EXPECT_TRUE(Try("out", Role::kMapfile, "the mapfile"));
}

// A file claimed before it was made is known by its inode once made, so
// that a hard link made to it afterwards is still that file.
TEST_F(FileGateTest, AFileMadeAfterItsClaimIsKnownByItsInode) {
  ASSERT_TRUE(Try("out/new.bin", Role::kOutput, "the dump's output"));
  std::ofstream(dir_ / "out" / "new.bin") << "x";
  const int fd = ::open(At("out/new.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Created(At("out/new.bin"), fd);
  ::close(fd);
  fs::create_hard_link(dir_ / "out" / "new.bin", dir_ / "second.bin");
  EXPECT_FALSE(Try("second.bin", Role::kMapfile, "the mapfile"));
}

}  // namespace
}  // namespace host::gate
