// A dump of a disk that really fails: nbdkit's sh plugin serves an image and
// answers every read that touches a chosen sector with EIO, and nbdfuse
// shows it as a file, so the kernel's page cache and its failed pages sit
// between the program and the disk, as with a failing drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace {

using testing_run::RunBrimlet;
using testing_run::TempDir;
namespace fs = std::filesystem;

constexpr size_t kSector = 512;
constexpr size_t kImageSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads, 63 sectors
constexpr int kDumpSectors = 1200;

// Two in the middle of one 4 KiB page, one alone, two on either side of a
// page boundary, and the last of a run of pages read as one window.
const std::set<size_t> kBadSectors = {100, 101, 300, 511, 512, 1023};

bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string SectorBytes(size_t sector) {
  std::string s(kSector, '\0');
  for (size_t i = 0; i < kSector; ++i) {
    s[i] = static_cast<char>((sector * 29 + (sector >> 7) + i * 13) ^ (i >> 4));
  }
  return s;
}

std::string Filler(size_t sector) {
  std::string s = "Tolvask message: Error sector " + std::to_string(sector);
  s.resize(kSector, ' ');
  return s;
}

class FailingDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse is missing or cannot be opened here";
    ::close(fuse);
    for (const char* tool : {"nbdkit", "nbdfuse", "fusermount3"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }

    std::string image;
    for (size_t s = 0; s < kImageSectors; ++s) image += SectorBytes(s);
    dir_.Write("disk.img", image);
    std::string bad;
    for (const size_t s : kBadSectors) bad += std::to_string(s) + " ";
    // Every request that touches a bad sector fails, as a drive fails it.
    const std::string script =
        "#!/bin/sh\n"
        "IMG='" +
        (dir_ / "disk.img").string() +
        "'\n"
        "case \"$1\" in\n"
        "  get_size) stat -c %s \"$IMG\" ;;\n"
        "  pread)\n"
        "    first=$(($4 / 512)); last=$((($4 + $3 - 1) / 512))\n"
        "    for b in " +
        bad +
        "; do\n"
        "      if [ $b -ge $first ] && [ $b -le $last ]; then echo EIO >&2; exit 1; fi\n"
        "    done\n"
        "    exec dd if=\"$IMG\" iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none ;;\n"
        "  can_write) exit 3 ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n";
    dir_.Write("failing.sh", script);
    ::chmod((dir_ / "failing.sh").c_str(), 0755);
    fs::create_directory(dir_ / "mnt");

    const fs::path log = dir_ / "nbdfuse.log";
    fuse_ = ::fork();
    ASSERT_GE(fuse_, 0);
    if (fuse_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string where = (dir_ / "mnt" / "disk").string();
      const std::string plugin = (dir_ / "failing.sh").string();
      ::execlp("nbdfuse", "nbdfuse", "-r", where.c_str(), "--command", "nbdkit", "-s",
               "--exit-with-parent", "sh", plugin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::file_size(disk(), ec) == kImageSectors * kSector) {
        mounted_ = true;
        return;
      }
      if (::waitpid(fuse_, nullptr, WNOHANG) == fuse_) {
        fuse_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    GTEST_SKIP() << "nbdfuse did not mount the failing disk here: " << dir_.Read("nbdfuse.log");
  }

  void TearDown() override {
    if (mounted_) {
      const std::string command = "fusermount3 -u '" + (dir_ / "mnt").string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << "could not unmount " << dir_.path();
    }
    if (fuse_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(fuse_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(fuse_, SIGKILL);
      ::waitpid(fuse_, nullptr, 0);
    }
  }

  fs::path disk() const { return dir_ / "mnt" / "disk"; }

  TempDir dir_;
  pid_t fuse_ = -1;
  bool mounted_ = false;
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
    ASSERT_EQ(out.size(), kDumpSectors * kSector);
    std::vector<int> wrong;
    for (size_t s = 0; s < kDumpSectors; ++s) {
      const std::string want = kBadSectors.count(s) ? Filler(s) : SectorBytes(s);
      if (out.compare(s * kSector, kSector, want) != 0) wrong.push_back(static_cast<int>(s));
    }
    EXPECT_TRUE(wrong.empty()) << "first wrong sector " << (wrong.empty() ? -1 : wrong[0]) << ", "
                               << wrong.size() << " in all";
  }
}

}  // namespace
