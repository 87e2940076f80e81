#include "platform/host/pc/disk_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace host::pc {
namespace {

using Status = DiskImage::Status;
using testing_disk::kSectorBytes;
using testing_disk::SameBytes;
using testing_files::ReadBytes;

// A borrower that counts the changes it is told of and keeps what the
// bytes it was lent held when it was told.
struct TestBorrower final : WindowBorrower {
  void WindowChanging() override {
    ++told;
    if (lent != nullptr) seen.assign(lent, lent + lentBytes);
    lent = nullptr;
    if (whenTold) whenTold();
  }
  const uint8_t* lent = nullptr;
  size_t lentBytes = 0;
  int told = 0;
  std::vector<uint8_t> seen;
  std::function<void()> whenTold;
};

class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "disk_image_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An image of `sectors` patterned sectors and `tail` bytes more.
  std::string MakeImage(uint64_t sectors, size_t tail = 0) {
    const std::string path = dir_ + "/disk.img";
    EXPECT_TRUE(testing_files::WriteWholeFile(
        path, testing_disk::PatternSectors(0, sectors) +
                  testing_disk::SectorPattern(sectors).substr(0, tail)));
    return path;
  }

  std::string dir_;
};

// Reads the whole image in requests of `step` sectors, forward or backward,
// and checks each against the file.
void ReadAllAndCompare(DiskImage& image, const std::vector<uint8_t>& file, uint32_t step,
                       bool backward) {
  const uint64_t sectors = file.size() / kSectorBytes;
  std::vector<uint8_t> buffer(step * kSectorBytes);
  for (uint64_t n = 0; n < sectors; n += step) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(step, sectors - n));
    const uint64_t at = backward ? sectors - n - count : n;
    const DiskImage::Result r = image.Read(at, count, buffer.data());
    ASSERT_EQ(r.status, Status::kOk) << "at sector " << at;
    ASSERT_EQ(r.sectors, count);
    ASSERT_TRUE(SameBytes(buffer.data(), file.data() + at * kSectorBytes, count * kSectorBytes))
        << "request at sector " << at;
  }
}

struct SequentialCase {
  uint32_t step;
  bool backward;
};
void PrintTo(const SequentialCase& c, std::ostream* os) {
  *os << c.step << " sectors " << (c.backward ? "backward" : "forward");
}

class DiskImageSequentialTest : public DiskImageTest,
                                public ::testing::WithParamInterface<SequentialCase> {};

// Odd request sizes and an odd image size put window edges in the middle of
// requests. However far the reader goes, the reads of the file stay a few
// per window, not one per request.
TEST_P(DiskImageSequentialTest, MatchesFileAcrossWindowEdges) {
  const uint64_t sectors = 5 * 2048 + 3;  // 5 MiB and 3 sectors
  const std::string path = MakeImage(sectors);
  const std::vector<uint8_t> file = ReadBytes(path);
  DiskImage image(path);
  ReadAllAndCompare(image, file, GetParam().step, GetParam().backward);
  EXPECT_LE(image.fileReads(), sectors / DiskImage::kMinWindowSectors + 2);
}

INSTANTIATE_TEST_SUITE_P(Steps, DiskImageSequentialTest,
                         ::testing::Values(SequentialCase{8, false}, SequentialCase{7, false},
                                           SequentialCase{127, false}, SequentialCase{8, true},
                                           SequentialCase{7, true}));

TEST_F(DiskImageTest, JumpsMatchFile) {
  const std::string path = MakeImage(4096);
  const std::vector<uint8_t> file = ReadBytes(path);
  DiskImage image(path);
  std::vector<uint8_t> buffer(16 * kSectorBytes);
  // Back into an old window, just before the current one, over its end.
  for (uint64_t at : {3000u, 5u, 3001u, 2990u, 255u, 250u, 4080u, 0u}) {
    ASSERT_EQ(image.Read(at, 16, buffer.data()).status, Status::kOk);
    ASSERT_TRUE(SameBytes(buffer.data(), file.data() + at * kSectorBytes, 16 * kSectorBytes)) << at;
  }
}

// Lend hands over what Read gives, from the same fills of the window, and a
// Read after a refused Lend goes on as the Read alone would: a borrowing
// drive costs the image no file reads that a copying one does not.
TEST_F(DiskImageTest, LendGivesWhatReadGivesFromTheSameFills) {
  const uint64_t sectors = 2000;
  const std::string path = MakeImage(sectors);
  const std::vector<uint8_t> file = ReadBytes(path);
  struct Request {
    uint64_t sector;
    uint32_t count;
  };
  const auto run = [](uint64_t first, uint32_t count, int64_t step, int n) {
    std::vector<Request> requests;
    for (int i = 0; i < n; ++i)
      requests.push_back({first + static_cast<uint64_t>(step * i), count});
    return requests;
  };
  const struct {
    const char* name;
    std::vector<Request> requests;
    bool allLent;  // the window holds every request whole
  } cases[] = {
      {"forward from 0", run(0, 8, 8, 250), true},
      {"forward from 63, requests over window ends", run(63, 8, 8, 240), false},
      {"backward", run(1992, 8, -8, 249), false},
      {"single sectors", run(500, 1, 1, 600), true},
      {"jumps",
       {{1500, 16}, {5, 16}, {1501, 16}, {1490, 16}, {255, 16}, {250, 16}, {0, 16}},
       false},
      {"past the end", {{1990, 8}, {1996, 8}, {2000, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read-only: two images of one file, each under a shared lock.
    DiskImage copying(path, DiskImage::Access::kReadOnly);
    DiskImage lending(path, DiskImage::Access::kReadOnly);
    TestBorrower borrower;
    lending.AddBorrower(borrower);
    size_t lent = 0;
    std::vector<uint8_t> a(16 * kSectorBytes);
    std::vector<uint8_t> b(16 * kSectorBytes);
    for (const Request& r : c.requests) {
      SCOPED_TRACE(r.sector);
      const DiskImage::Result expected = copying.Read(r.sector, r.count, a.data());
      if (const uint8_t* window = lending.Lend(borrower, r.sector, r.count)) {
        ++lent;
        ASSERT_EQ(expected.status, Status::kOk);
        ASSERT_TRUE(
            SameBytes(window, file.data() + r.sector * kSectorBytes, r.count * kSectorBytes));
      } else {
        const DiskImage::Result got = lending.Read(r.sector, r.count, b.data());
        ASSERT_EQ(got.status, expected.status);
        ASSERT_EQ(got.sectors, expected.sectors);
        ASSERT_TRUE(SameBytes(b.data(), a.data(), got.sectors * kSectorBytes));
      }
      ASSERT_EQ(lending.fileReads(), copying.fileReads());
    }
    EXPECT_GT(lent, 0u);
    if (c.allLent) {
      EXPECT_EQ(lent, c.requests.size());
    }
    lending.RemoveBorrower(borrower);
  }
}

// Every change of the window tells the registered borrowers first, while
// the window still holds what they were lent; a write that misses the
// window changes nothing and tells nobody. Reads after the change give the
// file as it now is.
TEST_F(DiskImageTest, BorrowersAreToldOfEveryChangeBeforeItIsMade) {
  const std::string path = MakeImage(2048);
  const std::vector<uint8_t> data(2 * kSectorBytes, 0xC3);
  const auto write = [&data](uint64_t sector, Status expected) {
    return [&data, sector, expected](std::unique_ptr<DiskImage>& image) {
      EXPECT_EQ(image->Write(sector, 2, data.data()).status, expected);
    };
  };
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<DiskImage>&)> change;
    bool told;
    uint64_t fileLimit;  // bytes the process may write up to, 0: no limit
  } cases[] = {
      {"a read elsewhere moves the window",
       [](std::unique_ptr<DiskImage>& image) {
         std::vector<uint8_t> sector(kSectorBytes);
         EXPECT_EQ(image->Read(1500, 1, sector.data()).status, Status::kOk);
       },
       true, 0},
      {"a write into the window", write(9, Status::kOk), true, 0},
      {"a write past the window", write(1500, Status::kOk), false, 0},
      {"a write that fails", write(9, Status::kIoError), true, 5 * kSectorBytes},
      {"the image goes away", [](std::unique_ptr<DiskImage>& image) { image.reset(); }, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(2048);  // afresh: an earlier case wrote to it
    const std::vector<uint8_t> before = ReadBytes(path);
    auto image = std::make_unique<DiskImage>(path);
    TestBorrower borrower;
    image->AddBorrower(borrower);
    borrower.lent = image->Lend(borrower, 8, 4);  // the first fill is a change too
    ASSERT_NE(borrower.lent, nullptr);
    borrower.lentBytes = 4 * kSectorBytes;
    borrower.told = 0;
    {
      std::optional<testing_files::FileSizeLimit> limit;
      if (c.fileLimit != 0) {
        limit.emplace(c.fileLimit);
        ASSERT_TRUE(limit->ok());
      }
      c.change(image);
    }
    EXPECT_EQ(borrower.told, c.told ? 1 : 0);
    if (c.told) {
      EXPECT_TRUE(
          SameBytes(borrower.seen.data(), before.data() + 8 * kSectorBytes, 4 * kSectorBytes));
    }
    if (!image) continue;
    const std::vector<uint8_t> after = ReadBytes(path);
    std::vector<uint8_t> read(4 * kSectorBytes);
    ASSERT_EQ(image->Read(8, 4, read.data()).status, Status::kOk);
    EXPECT_TRUE(SameBytes(read.data(), after.data() + 8 * kSectorBytes, 4 * kSectorBytes));
    image->RemoveBorrower(borrower);
  }
}

// A borrower is told by one image: registering it again, with the same
// image or another, ends the program.
TEST_F(DiskImageTest, ABorrowerRegisteredTwiceEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = MakeImage(256);
  EXPECT_DEATH(
      {
        DiskImage image(path, DiskImage::Access::kReadOnly);
        DiskImage other(path, DiskImage::Access::kReadOnly);
        TestBorrower borrower;
        image.AddBorrower(borrower);
        other.AddBorrower(borrower);
      },
      "registered twice");
}

// The sanitizer build ends the program when a borrower borrows unregistered,
// calls back into the image while it is told of a change, or reads what it
// was lent after that.
TEST_F(DiskImageTest, TheSanitizerBuildStopsABorrowerThatBreaksTheProtocol) {
  if (!DiskImage::kChecksLending) GTEST_SKIP() << "only the sanitizer build checks the lending";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = MakeImage(256);
  std::vector<uint8_t> sector(kSectorBytes);
  EXPECT_DEATH(
      {
        DiskImage image(path);
        TestBorrower borrower;
        image.Lend(borrower, 0, 1);
      },
      "lent to a borrower it does not tell");
  EXPECT_DEATH(
      {
        DiskImage image(path);
        TestBorrower borrower;
        image.AddBorrower(borrower);
        borrower.whenTold = [&] { image.Read(0, 1, sector.data()); };
        image.Lend(borrower, 0, 1);
      },
      "called back while told");
  EXPECT_DEATH(
      {
        DiskImage image(path);
        TestBorrower borrower;
        image.AddBorrower(borrower);
        const uint8_t* lent = image.Lend(borrower, 0, 1);
        image.Read(200, 1, sector.data());
        std::printf("%d\n", *static_cast<const volatile uint8_t*>(lent));
      },
      "use-after-poison");
}

// A write lands in the file at once and in the cached window, also where it
// straddles the window's end.
TEST_F(DiskImageTest, WriteIntoCachedWindowIsSeenByNextRead) {
  const std::string path = MakeImage(2048);
  DiskImage image(path);
  std::vector<uint8_t> buffer(64 * kSectorBytes);
  ASSERT_EQ(image.Read(0, 8, buffer.data()).status, Status::kOk);  // window from sector 0

  const uint64_t edge = DiskImage::kMinWindowSectors;
  std::vector<uint8_t> data(12 * kSectorBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA5 ^ i);
  const DiskImage::Result w = image.Write(edge - 6, 12, data.data());
  ASSERT_EQ(w.status, Status::kOk);
  ASSERT_EQ(w.sectors, 12u);

  const std::vector<uint8_t> file = ReadBytes(path);
  EXPECT_TRUE(SameBytes(file.data() + (edge - 6) * kSectorBytes, data.data(), data.size()));
  ASSERT_EQ(image.Read(edge - 32, 64, buffer.data()).status, Status::kOk);
  EXPECT_TRUE(
      SameBytes(buffer.data(), file.data() + (edge - 32) * kSectorBytes, 64 * kSectorBytes));
}

TEST_F(DiskImageTest, StopsAtTheEndAndNeverGrowsTheImage) {
  const std::string path = MakeImage(100, 100);  // a partial sector does not count
  DiskImage image(path);
  EXPECT_EQ(image.SectorCount(), 100u);

  std::vector<uint8_t> buffer(4 * kSectorBytes, 0xEE);
  const DiskImage::Result r = image.Read(98, 4, buffer.data());
  EXPECT_EQ(r.status, Status::kPastEnd);
  EXPECT_EQ(r.sectors, 2u);
  const std::vector<uint8_t> before = ReadBytes(path);
  EXPECT_TRUE(SameBytes(buffer.data(), before.data() + 98 * kSectorBytes, 2 * kSectorBytes));
  EXPECT_EQ(buffer[2 * kSectorBytes], 0xEE);
  EXPECT_EQ(buffer.back(), 0xEE);

  const std::vector<uint8_t> data(3 * kSectorBytes, 0x5A);
  const DiskImage::Result w = image.Write(99, 3, data.data());
  EXPECT_EQ(w.status, Status::kPastEnd);
  EXPECT_EQ(w.sectors, 1u);
  EXPECT_EQ(image.Write(100, 1, data.data()).status, Status::kPastEnd);
  const std::vector<uint8_t> after = ReadBytes(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(SameBytes(after.data() + 99 * kSectorBytes, data.data(), kSectorBytes));
  EXPECT_TRUE(SameBytes(after.data(), before.data(), 99 * kSectorBytes));
}

TEST_F(DiskImageTest, WhatIsNoImageCannotBeOpened) {
  for (const std::string& path : {dir_ + "/missing.img", dir_}) {
    DiskImage image(path);
    std::array<uint8_t, kSectorBytes> buffer{};
    EXPECT_FALSE(image.Open()) << path;
    EXPECT_EQ(image.SectorCount(), 0u);
    EXPECT_EQ(image.Read(0, 1, buffer.data()).status, Status::kCannotOpen);
    EXPECT_EQ(image.Write(0, 1, buffer.data()).status, Status::kCannotOpen);
  }
}

TEST_F(DiskImageTest, ReadOnlyAccessNeverWrites) {
  const std::string path = MakeImage(64);
  const std::vector<uint8_t> before = ReadBytes(path);
  DiskImage image(path, DiskImage::Access::kReadOnly);
  const std::vector<uint8_t> data(kSectorBytes, 0x11);
  EXPECT_FALSE(image.Writable());
  const DiskImage::Result w = image.Write(3, 1, data.data());
  EXPECT_EQ(w.status, Status::kReadOnly);
  EXPECT_EQ(w.sectors, 0u);
  EXPECT_EQ(ReadBytes(path), before);
  std::vector<uint8_t> buffer(kSectorBytes);
  EXPECT_EQ(image.Read(3, 1, buffer.data()).status, Status::kOk);
}

TEST_F(DiskImageTest, FileWithoutWritePermissionOpensReadOnly) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const std::string path = MakeImage(64);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  DiskImage image(path);
  const std::vector<uint8_t> data(kSectorBytes, 0x11);
  EXPECT_TRUE(image.Open());
  EXPECT_FALSE(image.Writable());
  EXPECT_EQ(image.Write(0, 1, data.data()).status, Status::kReadOnly);
}

// Runs `command` and returns its first line of output, or "" on failure.
std::string FirstLineOf(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool got = fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !got) return "";
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The size of a block device comes from the device, not from its inode.
TEST_F(DiskImageTest, BlockDevice) {
  const uint64_t sectors = 3 * 2048 + 5;
  const std::string path = MakeImage(sectors);
  const std::string device = FirstLineOf("losetup --find --show " + path + " 2>/dev/null");
  if (device.empty()) GTEST_SKIP() << "no loop device on this machine";
  struct Detach {
    std::string device;
    ~Detach() { std::system(("losetup -d " + device).c_str()); }
  } detach{device};

  const std::vector<uint8_t> file = ReadBytes(path);
  {
    DiskImage image(device);
    ASSERT_EQ(image.SectorCount(), sectors);
    ReadAllAndCompare(image, file, 8, false);
    const std::vector<uint8_t> data(kSectorBytes, 0x3C);
    ASSERT_EQ(image.Write(17, 1, data.data()).status, Status::kOk);
  }
  DiskImage again(device);
  std::vector<uint8_t> buffer(kSectorBytes);
  ASSERT_EQ(again.Read(17, 1, buffer.data()).status, Status::kOk);
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSectorBytes, 0x3C));
}

// ---- locks: one run at a time on an image it may write -----------------------

// Whether a lock of `kind` can be had on `path` from a descriptor of its own,
// as another run would ask for it.
bool CanLock(const std::string& path, int kind) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool got = ::flock(fd, kind | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

// An image open for writing keeps every other run out; one open for reading
// keeps out only those that may write. The lock ends with the image.
TEST_F(DiskImageTest, LockFollowsTheAccessAndLastsAsLongAsTheImage) {
  const std::string path = MakeImage(64);
  struct Case {
    DiskImage::Access access;
    bool othersRead;
  };
  for (const Case c :
       {Case{DiskImage::Access::kReadWrite, false}, Case{DiskImage::Access::kReadOnly, true}}) {
    SCOPED_TRACE(c.access == DiskImage::Access::kReadWrite ? "read-write" : "read-only");
    {
      DiskImage image(path, c.access);
      ASSERT_TRUE(image.Open());
      EXPECT_EQ(CanLock(path, LOCK_SH), c.othersRead);
      EXPECT_FALSE(CanLock(path, LOCK_EX));
      // Opening and closing the file elsewhere in the process keeps it.
      ::close(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      EXPECT_FALSE(CanLock(path, LOCK_EX));
    }
    EXPECT_TRUE(CanLock(path, LOCK_EX));
  }
}

// A second image on the same file waits, says so once, and then reads what
// the first one wrote: a check read after the wait sees the new content.
TEST_F(DiskImageTest, SecondWriterWaitsAndThenReadsTheFirstOnesWrite) {
  const std::string path = MakeImage(64);
  auto first = std::make_unique<DiskImage>(path);
  ASSERT_TRUE(first->Open());

  DiskImage second(path);
  std::promise<void> waiting;
  std::vector<std::string> notes;
  second.SetNotices([&](DiskImage::Notice notice, const std::string& text) {
    notes.push_back(text);
    if (notice == DiskImage::Notice::kWaiting) waiting.set_value();
  });
  std::vector<uint8_t> seen(kSectorBytes);
  auto read = std::async(std::launch::async, [&] { return second.Read(5, 1, seen.data()); });
  // Not a measure of speed: a second image that does not wait at all would
  // otherwise leave this test hanging.
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the second image did not wait for the first";

  const std::vector<uint8_t> data(kSectorBytes, 0x5A);
  ASSERT_EQ(first->Write(5, 1, data.data()).status, Status::kOk);
  first.reset();
  EXPECT_EQ(read.get().status, Status::kOk);
  EXPECT_EQ(seen, data);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], path + " is in use by another run; waiting for it to finish");
}

// A block device that someone else holds exclusively (a mounted file
// system, another program) is not opened for writing, and not at all, with
// a notice; it still opens for reading.
TEST_F(DiskImageTest, BlockDeviceHeldElsewhereIsNotOpenedForWriting) {
  const std::string path = MakeImage(256);
  const std::vector<uint8_t> before = ReadBytes(path);
  const std::string device = FirstLineOf("losetup --find --show " + path + " 2>/dev/null");
  if (device.empty()) GTEST_SKIP() << "no loop device on this machine (losetup failed)";
  struct Detach {
    std::string device;
    ~Detach() { std::system(("losetup -d " + device).c_str()); }
  } detach{device};
  const int holder = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0) << device;

  DiskImage image(device);
  std::vector<std::pair<DiskImage::Notice, std::string>> notes;
  image.SetNotices(
      [&](DiskImage::Notice notice, const std::string& text) { notes.emplace_back(notice, text); });
  EXPECT_FALSE(image.Open());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, DiskImage::Notice::kInUse);
  EXPECT_EQ(notes[0].second,
            device + ": the device is in use (mounted?); it is not opened for writing");
  const std::vector<uint8_t> data(kSectorBytes, 0x11);
  EXPECT_EQ(image.Write(0, 1, data.data()).status, Status::kCannotOpen);

  DiskImage reader(device, DiskImage::Access::kReadOnly);
  EXPECT_EQ(reader.SectorCount(), 256u);
  ::close(holder);
  EXPECT_EQ(ReadBytes(path), before);
}

}  // namespace
}  // namespace host::pc
