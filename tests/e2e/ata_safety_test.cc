// The IDE positions where a mistake costs data: a write the drive cannot
// store (a read-only mount, a full file system under a sparse image), drives
// beyond what 28-bit addresses reach, and a PC whose only disk sits on the
// IDE ports. Every case runs the built program on a machine file and looks
// at the image afterwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/disk_bytes.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_disk::SectorHash;
using testing_disk::SectorPattern;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_run::Words;
using testing_trace::Trace;

// A sparse image of `sectors` sectors holding `filled` (sector -> bytes).
// False when the file system cannot hold a file that large.
bool MakeSparseImage(const fs::path& path, uint64_t sectors,
                     const std::map<uint64_t, std::string>& filled) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [n, bytes] : filled) {
      out.seekp(static_cast<std::streamoff>(n * kSectorBytes));
      out << bytes;
    }
    if (!out) return false;
  }
  return truncate(path.c_str(), static_cast<off_t>(sectors * kSectorBytes)) == 0;
}

std::string SectorAt(const fs::path& image, uint64_t n) {
  std::string bytes = testing_files::ReadRange(image, n * kSectorBytes, kSectorBytes);
  bytes.resize(kSectorBytes, '\0');
  return bytes;
}

// A folder with the machine file pc.toml; runs the program there, traced.
class Bench {
 public:
  void Machine(const std::string& text) const { dir.Write("pc.toml", text); }
  Result Run(const std::string& line) const {
    fs::remove(dir / "trace.txt");
    return RunBrimlet(Words(line), {.cwd = dir.path(),
                                    .env = {{"BRIMLET_MACHINE", (dir / "pc.toml").string()},
                                            {"BRIMLET_TRACE", (dir / "trace.txt").string()}}});
  }
  testing_trace::Trace Trace() const { return testing_trace::Trace(dir.Read("trace.txt")); }

  TempDir dir;
};

std::string AtaMachine(const fs::path& image, const std::string& keys = "") {
  return "[ata.primary_master]\nimage = \"" + image.string() + "\"\n" + keys;
}

// ---------------------------------------------------------------------------
// Writes the drive cannot store

// A tmpfs of its own at `path`, unmounted again when this ends.
class Tmpfs {
 public:
  Tmpfs(const fs::path& path, const std::string& size) : path_(path), options_("size=" + size) {
    fs::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
    if (!mounted_) problem_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  bool RemountReadOnly() const {
    return mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 options_.c_str()) == 0;
  }
  // Takes every free block with a file of its own.
  bool Fill() const {
    std::FILE* f = std::fopen((path_ / "filler").c_str(), "wb");
    if (f == nullptr) return false;
    const std::string block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    return errno == ENOSPC;
  }

 private:
  fs::path path_;
  std::string options_;
  bool mounted_ = false;
  std::string problem_;
};

// The FAT16 volume the boot-sector editor takes: a disk of 20 cylinders,
// 16 heads and 63 sectors, the boot sector at cylinder 0, head 1, sector 1
// (63), 4 reserved and 32 FAT sectors, so the second FAT begins at 99.
constexpr uint64_t kEditorDisk = 20 * 16 * 63;
constexpr uint64_t kBootSector = 63;
const char kRepair[] = "kelvashe pm 0 1 1 20 255 32 63 20097 4 32 64 512";
// The sector the writer tries: cylinder 2, head 3, sector 5.
constexpr uint64_t kWriterTarget = (2 * 16 + 3) * 63 + 4;

std::map<uint64_t, std::string> EditorVolume() {
  std::string boot = SectorPattern(kBootSector);
  boot.replace(54, 5, "FAT16");
  boot[510] = '\x55';
  boot[511] = '\xAA';
  std::string fat = SectorPattern(99);
  fat.replace(0, 4, "\xF8\xFF\xFF\xFF");
  return {{kBootSector, boot}, {99, fat}, {kWriterTarget, SectorPattern(kWriterTarget)}};
}

TEST(AtaFailedWrite, ReadOnlyMountEndsWithErrorWritingSector) {
  Bench bench;
  Tmpfs tmpfs(bench.dir / "mnt", "16M");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.problem();
  const fs::path image = bench.dir / "mnt" / "disk.img";
  ASSERT_TRUE(MakeSparseImage(image, kEditorDisk, EditorVolume()));
  ASSERT_TRUE(tmpfs.RemountReadOnly()) << std::strerror(errno);
  const std::string before = testing_files::ReadFile(image);
  bench.dir.Write("new.bin", std::string(kSectorBytes, 'N'));
  bench.Machine(AtaMachine(image));

  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"writer", "pm 2 3 5 new.bin 20 " + SectorHash(SectorPattern(kWriterTarget))},
      {"boot-sector editor", kRepair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = bench.Run(c.line);
    EXPECT_EQ(r.out, "Error writing sector.\n");
    EXPECT_EQ(r.exitCode, 1);
    // The drive was asked and took the sector: the refusal came after it.
    const Trace trace = bench.Trace();
    EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x31), 1) << trace;
    EXPECT_TRUE(testing_files::ReadFile(image) == before);
  }
}

TEST(AtaFailedWrite, FullFileSystemUnderASparseImageEndsWithErrorWritingSector) {
  // The image has far more room than the file system: a write into one of
  // its holes needs a block that is not there.
  Bench bench;
  Tmpfs tmpfs(bench.dir / "mnt", "1M");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.problem();
  const fs::path image = bench.dir / "mnt" / "sparse.img";
  // 8 MiB: 16 IDE cylinders of 16 heads and 63 sectors, and a few more.
  ASSERT_TRUE(MakeSparseImage(image, 16384, {{0, SectorPattern(0)}}));
  ASSERT_TRUE(tmpfs.Fill());
  bench.dir.Write("new.bin", std::string(kSectorBytes, 'N'));
  bench.Machine(AtaMachine(image));

  // Cylinder 5, head 0, sector 1 (5040) lies in a hole: it reads as zeros.
  const Result r = bench.Run("pm 5 0 1 new.bin 16 " + SectorHash(std::string(kSectorBytes, '\0')));
  EXPECT_EQ(r.out, "Error writing sector.\n");
  EXPECT_EQ(r.exitCode, 1);
  const Trace trace = bench.Trace();
  EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x31), 1) << trace;
  EXPECT_EQ(SectorAt(image, 5040), std::string(kSectorBytes, '\0'));
}

// ---------------------------------------------------------------------------
// Drives beyond 2^28 sectors

// 200 GiB. Sector 268435556 is 2^28 + 100: cut to 28 bits it is sector 100.
constexpr uint64_t k200GiB = uint64_t{200} << 21;
constexpr uint64_t kPastLba28 = (uint64_t{1} << 28) + 100;
// The working geometry from the 48-bit size: 419430400 / 1008 = 416101
// cylinders of 16 heads, 26108 of 255 heads and 63 sectors.
constexpr uint64_t kWorkingCylinders = 26108;
constexpr uint64_t kLastWorking = kWorkingCylinders * 255 * 63 - 1;

class AtaLargeDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = bench_.dir / "big.img";
    if (!MakeImage()) GTEST_SKIP() << "the temp folder cannot hold a sparse 200 GiB file";
    bench_.dir.Write("new.bin", std::string(kSectorBytes, 'N'));
  }
  bool MakeImage() const {
    return MakeSparseImage(image_, k200GiB,
                           {{0, SectorPattern(0)},
                            {100, SectorPattern(100)},
                            {kLastWorking, SectorPattern(kLastWorking)},
                            {kPastLba28, SectorPattern(kPastLba28)}});
  }
  std::string Sector100() const { return SectorAt(image_, 100); }

  Bench bench_;
  fs::path image_;
};

TEST_F(AtaLargeDrive, TheSectorPast2To28IsReadAndWrittenThereWith48BitCommands) {
  // The drive has the 48-bit feature set, and its size in words 100-103
  // gives the working geometry, whether words 60-61 say 0FFFFFFFh, as the
  // standard has it, or (a drive that does not keep to it) the whole
  // 200 GiB. Sector 2^28 + 100 is cylinder 16709, head 86, sector 54.
  for (const char* words : {"", "lba_sectors = 419430400\n"}) {
    SCOPED_TRACE(*words ? words : "standard words 60-61");
    // Each case starts from the image as made.
    ASSERT_TRUE(MakeImage());
    bench_.Machine(AtaMachine(image_, words));
    Result r = bench_.Run("tolvask pm 26107 254 63 1 last.bin noheader");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(bench_.dir.Read("last.bin"), SectorPattern(kLastWorking));
    fs::remove(bench_.dir / "last.bin");
    // Past the geometry the drive goes on (419430400 sectors): the dump's
    // run may reach there, but its start is refused as a cylinder.
    r = bench_.Run("tolvask pm 26108 0 1 1 past.bin noheader");
    EXPECT_EQ(r.out, "Cylinder out of range.\n");
    EXPECT_EQ(r.exitCode, 1);

    r = bench_.Run("tolvask pm 16709 86 54 1 past.bin noheader");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(bench_.dir.Read("past.bin"), SectorPattern(kPastLba28));
    fs::remove(bench_.dir / "past.bin");
    // READ SECTORS EXT, and no 28-bit read.
    Trace trace = bench_.Trace();
    EXPECT_GE(trace.CountAtaCommand(0x1F7, 0x24), 1) << trace;
    EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x21), 0) << trace;

    // The writer confirms the disk by the 48-bit geometry's cylinders.
    r = bench_.Run("pm 16709 86 54 new.bin 26108 " + SectorHash(SectorPattern(kPastLba28)));
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    trace = bench_.Trace();
    EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x34), 1) << trace;
    EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x31), 0) << trace;
    EXPECT_EQ(SectorAt(image_, kPastLba28), std::string(kSectorBytes, 'N'));
    EXPECT_EQ(Sector100(), SectorPattern(100));
  }
}

TEST(AtaHugeDrive, ThreeTebibytesOpenAtTheLargestSizeASectorNumberHolds) {
  Bench bench;
  const fs::path image = bench.dir / "huge.img";
  if (!MakeSparseImage(image, uint64_t{3} << 31, {{0, SectorPattern(0)}})) {
    GTEST_SKIP() << "the temp folder cannot hold a sparse 3 TiB file";
  }
  bench.Machine(AtaMachine(image));
  Result r = bench.Run("tolvask pm 0 0 1 1 first.bin noheader");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(bench.dir.Read("first.bin"), SectorPattern(0));
  // 2^31 - 1 sectors: 2130440 cylinders of 16 heads, 133674 of 255 x 63.
  r = bench.Run("tolvask pm 133673 254 63 1 last.bin noheader");
  EXPECT_EQ(r.out, "OK\n");
  // Within the drive's 2^31 - 1 sectors, so refused as a cylinder alone.
  r = bench.Run("tolvask pm 133674 0 1 1 past.bin noheader");
  EXPECT_EQ(r.out, "Cylinder out of range.\n");
  // A dump's run goes on past the geometry's 2147472810 to those 2^31 - 1.
  for (const auto& [count, out] : {std::pair{"10838", "OK\n"}, {"10839", "Past end of disk.\n"}}) {
    fs::remove(bench.dir / "end.bin");
    r = bench.Run(std::string("tolvask pm 133673 254 63 ") + count + " end.bin noheader");
    EXPECT_EQ(r.out, out) << count;
  }
}

// ---------------------------------------------------------------------------
// A PC without BIOS hard disks

TEST(AtaWithoutBiosDisks, TheIdePositionWorksAlone) {
  Bench bench;
  const fs::path image = bench.dir / "ide.img";
  ASSERT_TRUE(
      MakeSparseImage(image, 4 * 1008, {{0, SectorPattern(0)}, {1100, SectorPattern(1100)}}));
  bench.Machine(AtaMachine(image));
  bench.dir.Write("new.bin", std::string(kSectorBytes, 'N'));

  Result r = bench.Run("tolvask pm 0 0 1 1 first.bin noheader");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(bench.dir.Read("first.bin"), SectorPattern(0));
  EXPECT_EQ(r.err, "") << "the BIOS was asked about its disks";
  EXPECT_EQ(bench.Trace().Ints(0x13).size(), 0u) << bench.Trace();

  // 1100 = (1 x 16 + 1) x 63 + 29: cylinder 1, head 1, sector 30.
  r = bench.Run("pm 1 1 30 new.bin 4 " + SectorHash(SectorPattern(1100)));
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(SectorAt(image, 1100), std::string(kSectorBytes, 'N'));
  EXPECT_EQ(bench.Trace().Ints(0x13).size(), 0u) << bench.Trace();
}

TEST(AtaWithoutBiosDisks, APcWithoutDisksSaysDiskNotFound) {
  Bench bench;
  bench.Machine("[dos]\nversion = \"7.10\"\n");
  for (const char* line : {"tolvask 1 0 0 1 1 a.bin", "1 0 0 1 !zero 1 00000000 force",
                           "kelvashe 1 0 1 1 20 255 32 63 20097 4 32 64 512"}) {
    SCOPED_TRACE(line);
    const Result r = bench.Run(line);
    EXPECT_EQ(r.out, "Disk not found.\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_FALSE(fs::exists(bench.dir / "a.bin"));
}

// A disk number on a PC whose disks are all IDE drives: the note says where
// they are, not that there are none.
TEST(AtaWithoutBiosDisks, ADiskNumberIsToldWhereTheIdeDrivesAre) {
  Bench bench;
  const fs::path image = bench.dir / "ide.img";
  ASSERT_TRUE(MakeSparseImage(image, 4 * 1008, {}));
  const std::string at = "image = \"" + image.string() + "\"\n";
  const struct {
    const char* what;
    std::string machine;
    const char* positions;
  } cases[] = {
      {"one drive", "[ata.primary_master]\n" + at, "PM"},
      {"three drives, both channels",
       "[ata.secondary_slave]\n" + at + "[ata.primary_master]\n" + at + "[ata.secondary_master]\n" +
           at,
       "PM, SM, SS"},
  };
  for (const auto& c : cases) {
    bench.Machine(c.machine);
    for (const char* line : {"tolvask 1 0 0 1 1 a.bin", "2 0 0 1 !zero 1 00000000 force"}) {
      SCOPED_TRACE(std::string(c.what) + ": " + line);
      const Result r = bench.Run(line);
      EXPECT_EQ(r.out, "Disk not found.\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err,
                std::string("brimlet: this PC has no BIOS hard disks; its IDE drives are at ") +
                    c.positions +
                    ". Name a drive by its position in place of a disk number, or add a "
                    "[[bios_disk]] table to the machine file.\n");
    }
  }
  EXPECT_FALSE(fs::exists(bench.dir / "a.bin"));
}

}  // namespace
