// Runs that meet on one image. The writer's guard says that the sector held
// the confirmed content when it was written: no other run may change the
// sector between the check read and the write. A run that may write holds
// the image to itself for the whole run; a dump shares it with other dumps;
// a block device that the kernel holds (a mounted file system) is not
// written at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_disk::SectorHash;
using testing_disk::SectorOf;
using testing_files::ReadFile;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

// 1 MiB: as BRIMLET_DISK, 2 cylinders of 16 heads and 63 sectors.
constexpr size_t kImageSectors = 2048;
constexpr const char* kCylinders = "2";
// The sector the writers fight over: cylinder 1, head 2, sector 3.
const std::vector<std::string> kChs = {"1", "2", "3"};
constexpr size_t kTarget = (1 * 16 + 2) * 63 + 2;
constexpr auto kDeadline = std::chrono::seconds(60);

std::string RandomBytes(std::mt19937& random, size_t n) {
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random() >> 24 | 1);
  return bytes;
}

std::vector<std::string> WriterArgs(const std::string& source, const std::string& hash) {
  std::vector<std::string> args = {"1"};
  args.insert(args.end(), kChs.begin(), kChs.end());
  args.insert(args.end(), {source, kCylinders, hash});
  return args;
}

// The program started in the background, as a second user would start it;
// everything it needs is made before the fork.
class Background {
 public:
  Background(const fs::path& cwd, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env)
      : out_(cwd / ("out." + std::to_string(++count_))),
        err_(cwd / ("err." + std::to_string(count_))) {
    testing_run::ProgramCall call(args, env);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::chdir(dir.c_str()) != 0 || out < 0 || err < 0) _exit(126);
      ::dup2(out, 1);
      ::dup2(err, 2);
      call.Exec();
    }
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Its result once it has ended; killed, with exit code -1, when it has
  // not ended by the deadline (a run that waits for ever).
  Result Finish() {
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (pid_ > 0) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.out = ReadFile(out_);
    r.err = ReadFile(err_);
    return r;
  }

  // Waits until the run says on standard error that it waits for another.
  // False when it ends or the deadline passes first.
  bool SaysItWaits() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(err_).find("waiting for it to finish") != std::string::npos) return true;
      if (Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  bool Ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  static inline int count_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
};

class ConcurrentWriteTest : public ::testing::Test {
 protected:
  std::string image() const { return (dir_ / "disk.img").string(); }
  std::map<std::string, std::string> Env() const { return {{"BRIMLET_DISK", image()}}; }
  std::string Sector(size_t n) const { return SectorOf(dir_.Read("disk.img"), n); }

  TempDir dir_;
  std::mt19937 random_{20240611};
};

// Two writers started together, both confirming the same present content,
// each with its own new content: the second to get the image reads what the
// first wrote and refuses. Before, both could pass the check and both say
// OK, the second overwriting the first unseen.
TEST_F(ConcurrentWriteTest, OfTwoWritersAtOnceExactlyOneWrites) {
  dir_.Write("a.bin", RandomBytes(random_, kSectorBytes));
  dir_.Write("b.bin", RandomBytes(random_, kSectorBytes));
  const std::string a = dir_.Read("a.bin"), b = dir_.Read("b.bin");
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dir_.Write("disk.img", RandomBytes(random_, kImageSectors * kSectorBytes));
    const std::string before = dir_.Read("disk.img");
    const std::string hash = SectorHash(SectorOf(before, kTarget));

    Background first(dir_.path(), WriterArgs("a.bin", hash), Env());
    Background second(dir_.path(), WriterArgs("b.bin", hash), Env());
    const Result r1 = first.Finish();
    const Result r2 = second.Finish();

    const bool firstWrote = r1.out == "OK\n";
    ASSERT_NE(firstWrote, r2.out == "OK\n") << "first: " << r1.out << "second: " << r2.out;
    const Result& won = firstWrote ? r1 : r2;
    const Result& lost = firstWrote ? r2 : r1;
    EXPECT_EQ(won.exitCode, 0);
    EXPECT_EQ(lost.out, "Hash value not correct.\n");
    EXPECT_EQ(lost.exitCode, 1);

    std::string want = before;
    want.replace(kTarget * kSectorBytes, kSectorBytes, firstWrote ? a : b);
    ASSERT_TRUE(dir_.Read("disk.img") == want) << "the image holds more than the winner's sector";
  }
}

// Another run holds the image (the test takes its lock, as a run would): a
// run that may write always waits for it, a dump only for a run that may
// write. What the holder changed meanwhile is what the waiting run reads.
TEST_F(ConcurrentWriteTest, RunsWaitForTheImageAsTheirKindNeeds) {
  struct Case {
    const char* what;
    int holderLock;
    bool writer;  // else a dump of the sector
    bool waits;
  };
  const Case cases[] = {
      {"writer behind a writer", LOCK_EX, true, true},
      {"writer behind a dump", LOCK_SH, true, true},
      {"dump behind a writer", LOCK_EX, false, true},
      {"dump beside a dump", LOCK_SH, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("disk.img", RandomBytes(random_, kImageSectors * kSectorBytes));
    const std::string old = Sector(kTarget);
    const std::string changed = RandomBytes(random_, kSectorBytes);
    fs::remove(dir_ / "dump.bin");

    const int holder = ::open(image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, c.holderLock), 0);
    std::vector<std::string> args = WriterArgs("!ZERO", SectorHash(old));
    if (!c.writer) {
      args = {"tolvask", "1"};
      args.insert(args.end(), kChs.begin(), kChs.end());
      args.insert(args.end(), {"1", "dump.bin", "noheader"});
    }
    Background run(dir_.path(), args, Env());
    if (!c.waits) {
      const Result r = run.Finish();  // with the lock still held
      ::close(holder);
      EXPECT_EQ(r.out, "OK\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(dir_.Read("dump.bin"), old);
      continue;
    }
    ASSERT_TRUE(run.SaysItWaits()) << run.Finish().out;
    // The holder is a writer: it changes the sector before it lets go.
    if (c.holderLock == LOCK_EX) {
      ASSERT_EQ(::pwrite(holder, changed.data(), kSectorBytes, kTarget * kSectorBytes),
                static_cast<ssize_t>(kSectorBytes));
    }
    ::close(holder);
    const Result r = run.Finish();
    const bool refused = c.writer && c.holderLock == LOCK_EX;
    EXPECT_EQ(r.err,
              "brimlet: " + image() + " is in use by another run; waiting for it to finish\n" +
                  (refused ? "brimlet: " + SectorHash(old) +
                                 " is not the hash of the sector's present content: dump the "
                                 "sector with TOLVASK ... 1 FILE NOHEADER and take its hash with "
                                 "GETHASH FILE\n"
                           : ""));
    const std::string now = c.holderLock == LOCK_EX ? changed : old;
    if (!c.writer) {
      EXPECT_EQ(r.out, "OK\n");
      EXPECT_EQ(dir_.Read("dump.bin"), now);
    } else if (c.holderLock == LOCK_EX) {
      EXPECT_EQ(r.out, "Hash value not correct.\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(Sector(kTarget), changed);
    } else {
      EXPECT_EQ(r.out, "OK\n");
      EXPECT_EQ(Sector(kTarget), std::string(kSectorBytes, '\0'));
    }
  }
}

// Runs `command` and returns its first line of output, or "" on failure.
std::string FirstLineOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !got) return "";
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A loop device with a mounted file system: every run that would write it is
// refused before it reads or writes anything; a dump still reads it.
TEST_F(ConcurrentWriteTest, MountedDeviceIsNotWritten) {
  const std::string backing = (dir_ / "fs.img").string();
  dir_.Write("fs.img", std::string(kImageSectors * kSectorBytes, '\0'));
  const std::string device = FirstLineOf("losetup --find --show " + backing + " 2>/dev/null");
  if (device.empty()) GTEST_SKIP() << "losetup is not permitted here (or missing)";
  struct Detach {
    std::string device;
    ~Detach() { std::system(("losetup -d " + device + " 2>/dev/null").c_str()); }
  } detach{device};
  const fs::path mountPoint = dir_ / "mnt";
  fs::create_directory(mountPoint);
  // FAT where the kernel has it, else ext2: either way a mounted file system.
  const std::string target = " " + device + " " + mountPoint.string() + " >/dev/null 2>&1";
  bool mounted = false;
  for (const std::string type : {"vfat", "ext2"}) {
    const std::string make = type == "vfat" ? "mkfs.fat" : "mkfs.ext2 -q";
    if (std::system((make + " " + device + " >/dev/null 2>&1").c_str()) == 0 &&
        std::system(("mount -t " + type + target).c_str()) == 0) {
      mounted = true;
      break;
    }
  }
  if (!mounted) GTEST_SKIP() << "mount is not permitted here, or no vfat or ext2 in the kernel";
  struct Unmount {
    fs::path at;
    ~Unmount() { std::system(("umount " + at.string() + " 2>/dev/null").c_str()); }
  } unmount{mountPoint};

  std::system(("sync " + device).c_str());
  const Result dump = RunBrimlet({"tolvask", "1", "0", "0", "1", "2016", "all.bin", "noheader"},
                                 {dir_.path(), {{"BRIMLET_DISK", device}}});
  ASSERT_EQ(dump.out, "OK\n") << dump.err;
  const std::string before = dir_.Read("all.bin");
  const std::string hash = SectorHash(SectorOf(before, 0));

  const std::vector<std::vector<std::string>> writes = {
      {"1", "0", "0", "1", "!F6", kCylinders, "00000000", "force"},
      {"1", "0", "0", "1", "!ZERO", kCylinders, hash},
      {"kelvashe", "1", "0", "0", "1", kCylinders, "16", "63", "1", "2000", "4", "4", "2", "512"},
  };
  for (const auto& args : writes) {
    SCOPED_TRACE(args[0] + " " + args[4]);
    const Result r = RunBrimlet(args, {dir_.path(), {{"BRIMLET_DISK", device}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "brimlet: " + device +
                         ": the device is in use (mounted?); it is not opened for writing\n");
    EXPECT_EQ(r.out, "");
  }
  fs::remove(dir_ / "all.bin");
  const Result after = RunBrimlet({"tolvask", "1", "0", "0", "1", "2016", "all.bin", "noheader"},
                                  {dir_.path(), {{"BRIMLET_DISK", device}}});
  ASSERT_EQ(after.out, "OK\n") << after.err;
  EXPECT_TRUE(dir_.Read("all.bin") == before) << "the mounted device changed";
}

}  // namespace
