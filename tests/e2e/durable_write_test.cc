// A write is reported only once it is stored. nbdkit's sh plugin serves an
// image whose cache flush fails on demand, and nbdfuse shows it as a file:
// the sector reaches the disk's cache, but the disk cannot store it. The
// writer must then say "Error writing sector.", on the BIOS path and on the
// ATA path, not "OK".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace {

using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
namespace fs = std::filesystem;

constexpr size_t kSector = 512;
constexpr size_t kImageSectors = 2048;  // 1 MiB: 2 cylinders of 16 heads and 63 sectors

bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse is missing or cannot be opened here";
    ::close(fuse);
    for (const char* tool : {"nbdkit", "nbdfuse", "fusermount3"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }
    dir_.Write("disk.img", std::string(kImageSectors * kSector, '\x33'));
    // Reads and writes go to disk.img; a flush fails while the file
    // "lose-cache" exists, as a disk fails that cannot store its cache.
    const std::string script =
        "#!/bin/sh\n"
        "IMG='" + (dir_ / "disk.img").string() + "'\n"
        "FLAG='" + (dir_ / "lose-cache").string() + "'\n"
        "case \"$1\" in\n"
        "  get_size) stat -c %s \"$IMG\" ;;\n"
        "  pread) exec dd if=\"$IMG\" iflag=skip_bytes,count_bytes skip=$4 count=$3 status=none ;;\n"
        "  pwrite) exec dd of=\"$IMG\" oflag=seek_bytes seek=$4 conv=notrunc status=none ;;\n"
        "  can_write|can_flush) exit 0 ;;\n"
        "  flush) if [ -e \"$FLAG\" ]; then echo 'EIO the cache is lost' >&2; exit 1; fi ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n";
    dir_.Write("disk.sh", script);
    ::chmod((dir_ / "disk.sh").c_str(), 0755);
    fs::create_directory(dir_ / "mnt");

    const fs::path log = dir_ / "nbdfuse.log";
    fuse_ = ::fork();
    ASSERT_GE(fuse_, 0);
    if (fuse_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string where = (dir_ / "mnt" / "disk").string();
      const std::string plugin = (dir_ / "disk.sh").string();
      ::execlp("nbdfuse", "nbdfuse", where.c_str(), "--command", "nbdkit", "-s",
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
    GTEST_SKIP() << "nbdfuse did not mount the disk here: " << dir_.Read("nbdfuse.log");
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
    const Result r = RunBrimlet({c.disk, "0", "0", "2", "!F6", "2", "00000000", "force"},
                                {work.path(), env});
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (!c.loseCache) {
      EXPECT_EQ(dir_.Read("disk.img").substr(kSector, kSector), std::string(kSector, '\xF6'));
    }
  }
}

}  // namespace
