/*
 * Serves an image file through nbdkit and nbdfuse for as long as the object lives. The constructor
 * checks for the tools, writes the image and the plugin script, forks nbdfuse and polls until the
 * served file has the image's size. Failures on that path end in problem_, and the destructor uses
 * mounted_ and fuse_ to decide what there is to undo.
 */
#include "support/nbd_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.h"

namespace testing_nbd {
namespace {

namespace fs = std::filesystem;

// Looks in four fixed folders, whatever PATH holds.
bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

NbdDisk::NbdDisk(const fs::path& dir, std::string_view image, const std::string& methods,
                 bool readOnly)
    : dir_(dir) {
  // Opening the device tests permission as well as presence; the descriptor itself is not needed.
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    problem_ = "/dev/fuse is missing or cannot be opened here";
    return;
  }
  ::close(fuse);
  for (const char* tool : {"nbdkit", "nbdfuse", "fusermount3"}) {
    if (!OnPath(tool)) {
      problem_ = std::string(tool) + " is not installed (scripts/install-deps.sh)";
      return;
    }
  }
  testing_files::WriteWholeFile(this->image(), image);
  const fs::path plugin = dir_ / "disk.sh";
  testing_files::WriteWholeFile(plugin, "#!/bin/sh\nIMG='" + this->image().string() +
                                            "'\ncase \"$1\" in\n" + methods + "esac\n");
  ::chmod(plugin.c_str(), 0755);
  fs::create_directory(dir_ / "mnt");

  const fs::path log = dir_ / "nbdfuse.log";
  const std::string where = file().string();
  fuse_ = ::fork();
  if (fuse_ < 0) {
    problem_ = "fork failed";
    return;
  }
  if (fuse_ == 0) {
    // Both output streams go to the log, which the parent quotes in problem_ if the mount fails.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (readOnly) {
      ::execlp("nbdfuse", "nbdfuse", "-r", where.c_str(), "--command", "nbdkit", "-s",
               "--exit-with-parent", "sh", plugin.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execlp("nbdfuse", "nbdfuse", where.c_str(), "--command", "nbdkit", "-s",
               "--exit-with-parent", "sh", plugin.c_str(), static_cast<char*>(nullptr));
    }
    // Reached when execlp fails; _exit keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    // Before the mount, file_size sets `ec` and returns the largest uintmax_t, which does not
    // match the image's size.
    if (fs::file_size(file(), ec) == image.size()) {
      mounted_ = true;
      return;
    }
    // nbdfuse has ended early and is now reaped, so -1 tells the destructor there is no child
    // left.
    if (::waitpid(fuse_, nullptr, WNOHANG) == fuse_) {
      fuse_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  problem_ = "nbdfuse did not mount the disk here: " + testing_files::ReadFile(log);
}

NbdDisk::~NbdDisk() {
  if (mounted_) {
    const std::string command = "fusermount3 -u '" + (dir_ / "mnt").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "could not unmount " << dir_;
  }
  if (fuse_ > 0) {
    // 500 waits of 10 ms give nbdfuse about five seconds to end.
    for (int i = 0; i < 500 && ::waitpid(fuse_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(fuse_, SIGKILL);
    ::waitpid(fuse_, nullptr, 0);
  }
}

}  // namespace testing_nbd
