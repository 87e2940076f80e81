#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/file_size_limit.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Small writes are gathered and large ones go straight to the file; in
// whatever order they come, the file ends as the writes left it, also where
// they overlap, and a read in between sees every write before it.
TEST(HostFilesTest, GatheredAndLargeWritesKeepTheirOrder) {
  const std::string path = ::testing::TempDir() + "host_files_test." + std::to_string(::getpid());
  ::unlink(path.c_str());
  const platform::FileHandle file = platform::FileOpen(path, platform::FileMode::kCreate);
  ASSERT_NE(file, platform::kNoFile);
  std::vector<uint8_t> expected(50000, 0);
  struct Step {
    uint32_t offset;
    uint16_t count;
    uint8_t seed;
  };
  const Step steps[] = {
      {0, 512, 1},                        // gathered
      {512, 512, 2},                      // gathered, upwards
      {0, 40000, 3},                      // large, over both: they must not land after it
      {40000, 512, 4},                    // gathered again after the large one
      {1024, 512, 5},                     // gathered, inside what the large one wrote
      {9000, 36000, 6},                   // large, over the last two
      {45000, 512, 7},  {44488, 512, 8},  // downwards
  };
  for (const Step& s : steps) {
    const std::vector<uint8_t> data = Bytes(s.count, s.seed);
    ASSERT_TRUE(platform::FileWrite(file, s.offset, data.data(), s.count));
    std::copy(data.begin(), data.end(), expected.begin() + s.offset);
    // Read back the first 512 bytes of this step's place.
    std::vector<uint8_t> back(512);
    uint16_t done = 0;
    ASSERT_TRUE(platform::FileRead(file, s.offset, back.data(), 512, done));
    ASSERT_EQ(done, 512);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin() + s.offset))
        << "after the write at " << s.offset;
  }
  // The last steps are read back only once the file is closed.
  const Step tail[] = {{2048, 512, 9}, {0, 33000, 10}, {33000, 512, 11}};
  for (const Step& s : tail) {
    const std::vector<uint8_t> data = Bytes(s.count, s.seed);
    ASSERT_TRUE(platform::FileWrite(file, s.offset, data.data(), s.count));
    std::copy(data.begin(), data.end(), expected.begin() + s.offset);
  }
  ASSERT_TRUE(platform::FileClose(file));
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path.c_str());
  ASSERT_EQ(got.size(), 45512u);
  expected.resize(got.size());
  EXPECT_TRUE(got == expected);
}

// A file made longer grows with zeros after what was written, gathered
// bytes included; one already as long is not cut.
TEST(HostFilesTest, FileExtendGrowsWithZerosAndNeverCuts) {
  const std::string path = ::testing::TempDir() + "host_extend_test." + std::to_string(::getpid());
  ::unlink(path.c_str());
  const platform::FileHandle file = platform::FileOpen(path, platform::FileMode::kCreate);
  ASSERT_NE(file, platform::kNoFile);
  const std::vector<uint8_t> data = Bytes(512, 3);
  ASSERT_TRUE(platform::FileWrite(file, 1024, data.data(), 512));
  ASSERT_TRUE(platform::FileExtend(file, 100, nullptr, 0));
  platform::FileOffset length = 0;
  ASSERT_TRUE(platform::FileLength(file, length));
  EXPECT_EQ(length, 1536u);
  ASSERT_TRUE(platform::FileExtend(file, 70000, nullptr, 0));
  ASSERT_TRUE(platform::FileLength(file, length));
  EXPECT_EQ(length, 70000u);
  ASSERT_TRUE(platform::FileClose(file));
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path.c_str());
  std::vector<uint8_t> expected(70000, 0);
  std::copy(data.begin(), data.end(), expected.begin() + 1024);
  EXPECT_TRUE(got == expected);
}

// Two files written in turn: the gathered bytes of the first are stored
// when the second is written. When that store fails, the failure is the
// first file's, at its next write and at its close; the second file's write
// went through and is kept.
TEST(HostFilesTest, AFailedStoreIsTheFailureOfItsOwnFile) {
  const std::string base = ::testing::TempDir() + "host_files_turns." + std::to_string(::getpid());
  const std::string first = base + ".a", second = base + ".b";
  ::unlink(first.c_str());
  ::unlink(second.c_str());
  const platform::FileHandle a = platform::FileOpen(first, platform::FileMode::kCreate);
  const platform::FileHandle b = platform::FileOpen(second, platform::FileMode::kCreate);
  ASSERT_NE(a, platform::kNoFile);
  ASSERT_NE(b, platform::kNoFile);
  const std::vector<uint8_t> data = Bytes(512, 3);
  bool secondWrote = false;
  {
    // a's 16 gathered sectors reach past the limit; b's one sector does not.
    testing_files::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    for (uint32_t k = 0; k < 16; ++k)
      ASSERT_TRUE(platform::FileWrite(a, 512 * k, data.data(), 512));
    secondWrote = platform::FileWrite(b, 0, data.data(), 512);
  }
  EXPECT_TRUE(secondWrote) << "a's failure was charged to b";
  EXPECT_FALSE(platform::FileWrite(a, 512 * 16, data.data(), 512));
  EXPECT_FALSE(platform::FileClose(a));
  EXPECT_TRUE(platform::FileClose(b));
  struct stat st {};
  EXPECT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512);
  ::unlink(first.c_str());
  ::unlink(second.c_str());
}

// Room taken ahead of long runs of writes: the file's length and bytes are
// those written; while the run goes on, room beyond it is taken (none on a
// file system kept in memory, where room is memory); once the file is
// closed, no room is left beyond its end, and holes the file had before the
// run stay holes.
class RoomAheadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = GetParam().empty() ? ::testing::TempDir() : GetParam();
    path_ = dir_ + "/room_ahead_test." + std::to_string(::getpid());
    ::unlink(path_.c_str());
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << dir_;
    const bool room = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    struct statfs fs {};
    inMemory_ = ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    ::close(fd);
    ::unlink(path_.c_str());
    if (!room) GTEST_SKIP() << dir_ << " takes no room ahead (no fallocate)";
  }
  // While a run goes on: room beyond what was written, unless the file
  // lives in memory.
  void ExpectRoomWhileRunning(uint64_t allocated, uint64_t written) const {
    if (inMemory_) {
      EXPECT_LE(allocated, written + 65536) << "room taken in memory";
    } else {
      EXPECT_GT(allocated, written + (512u << 10)) << "no room taken ahead";
    }
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  static uint64_t Allocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }
  static uint64_t Allocated(platform::FileHandle file, const std::string& path) {
    platform::FileOffset length = 0;  // stores what was gathered first
    EXPECT_TRUE(platform::FileLength(file, length));
    return Allocated(path);
  }
  // Sectors [first, first + count) of a run, upwards or downwards.
  static void WriteRun(platform::FileHandle file, uint32_t first, uint32_t count, bool down) {
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t s = down ? first + count - 1 - k : first + k;
      const std::vector<uint8_t> data = Bytes(512, static_cast<uint8_t>(s));
      ASSERT_TRUE(platform::FileWrite(file, s * 512, data.data(), 512));
    }
  }
  static void ExpectRun(const std::string& path, uint32_t first, uint32_t count) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(got.size(), (uint64_t{first} + count) * 512);
    for (uint32_t s = first; s < first + count; ++s) {
      const std::vector<uint8_t> data = Bytes(512, static_cast<uint8_t>(s));
      ASSERT_TRUE(std::equal(data.begin(), data.end(), got.begin() + s * 512)) << "sector " << s;
    }
  }
  std::string dir_;
  std::string path_;
  bool inMemory_ = false;
};

TEST_P(RoomAheadTest, UpwardsRoomAheadIsGivenBackAtClose) {
  const platform::FileHandle file = platform::FileOpen(path_, platform::FileMode::kCreate);
  ASSERT_NE(file, platform::kNoFile);
  WriteRun(file, 0, 8000, false);  // 4 MiB, flushed a few times
  ExpectRoomWhileRunning(Allocated(file, path_), 8000u * 512);
  ASSERT_TRUE(platform::FileClose(file));
  ExpectRun(path_, 0, 8000);
  EXPECT_LE(Allocated(path_), 8000u * 512 + 65536);
}

TEST_P(RoomAheadTest, DownwardsRoomStaysAboveTheOldEnd) {
  // An old file: 64 KiB of data, then a 2 MiB hole.
  {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> head = Bytes(65536, 1);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 65536);
    ASSERT_EQ(::ftruncate(fd, 65536 + (2 << 20)), 0);
    ::close(fd);
  }
  const uint64_t before = Allocated(path_);
  const platform::FileHandle file = platform::FileOpen(path_, platform::FileMode::kReadWrite);
  ASSERT_NE(file, platform::kNoFile);
  // A run downwards from far above the old end down to 1 MiB above it.
  const uint32_t oldEnd = (65536 + (2 << 20)) / 512;
  const uint32_t first = oldEnd + 2048;
  WriteRun(file, first, 11000, true);  // the last piece stored is short
  // Room below the run, down to the old end, while it goes on.
  ExpectRoomWhileRunning(Allocated(file, path_), before + 11000u * 512);
  ASSERT_TRUE(platform::FileClose(file));
  std::ifstream in(path_, std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), (uint64_t{first} + 11000) * 512);
  // The run, and the untouched stretch below it reads as zeros.
  for (uint32_t s = first; s < first + 11000; s += 997) {
    const std::vector<uint8_t> data = Bytes(512, static_cast<uint8_t>(s));
    ASSERT_TRUE(std::equal(data.begin(), data.end(), got.begin() + s * 512)) << "sector " << s;
  }
  EXPECT_TRUE(std::all_of(got.begin() + 65536, got.begin() + first * 512,
                          [](uint8_t b) { return b == 0; }));
  // The old hole got no room: what is allocated is the old data and the
  // run (with some slack for the file system's blocks).
  EXPECT_LE(Allocated(path_), before + 11000u * 512 + 65536);
}

// Room is never taken past the file-size limit: on some file systems that
// raises SIGXFSZ, which ends the program unless it is ignored.
TEST_P(RoomAheadTest, NoRoomPastTheFileSizeLimit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {3u << 20, 3u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const platform::FileHandle file = platform::FileOpen(path_, platform::FileMode::kCreate);
    if (file == platform::kNoFile) ::_exit(2);
    for (uint32_t s = 0; s < (3u << 20) / 512; ++s) {
      const std::vector<uint8_t> data = Bytes(512, static_cast<uint8_t>(s));
      if (!platform::FileWrite(file, s * 512, data.data(), 512)) ::_exit(3);
    }
    ::_exit(platform::FileClose(file) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The disk's file system, and a tmpfs where there is one.
INSTANTIATE_TEST_SUITE_P(FileSystems, RoomAheadTest, ::testing::Values("", "/dev/shm"),
                         [](const auto& param) {
                           return param.param.empty() ? "TempDir" : "DevShm";
                         });

}  // namespace
