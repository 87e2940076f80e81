// BRIMLET.COM against the enhanced disk services of Bochs's own BIOS (int
// 13h 41h, 42h, 43h, 48h): the dump both ways, the guarded writer and the
// boot-sector editor, on a drive at ata0-master, which the BIOS serves as
// disk 1 (80h). What the program did is checked with dd, sfdisk's table
// and fsck.fat.
//
// Where the BIOSes differ: Bochs's function 08h reports every cylinder of
// the drive, SeaBIOS's one fewer. So here the last cylinder of a small
// drive is reached through the classic calls as well (the QEMU suite shows
// it out of reach there); what only the enhanced calls reach on Bochs is a
// drive larger than the 1024 x 255 x 63 sectors that 08h's geometry can
// name.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bochs/bochs_harness.h"
#include "bochs/bochs_test_support.h"
#include "qemu/loader_cases.h"
#include "support/disk_bytes.h"

namespace {

using bochstest::Geometry;
using testing_disk::kSectorBytes;

// 20 cylinders of 16 heads and 63 sectors; cylinder 19 is sectors 19152 to
// 20159.
constexpr Geometry kDisk{20, 16, 63};
constexpr int64_t kLastCylinderStart = 19 * 16 * 63;

// A drive past the classic calls' reach: 16900 cylinders of 16 x 63 are
// 17035200 sectors. Bochs's BIOS translates it to 1024 x 255 x 63 for
// function 08h (16450560 sectors); function 48h reports it whole, and the
// program widens the cylinders to 1060 of 255 x 63, ending at sector
// 17028899.
constexpr Geometry kBig{16900, 16, 63};
constexpr int64_t kBigCylinder = 255 * 63;

struct DumpCase {
  std::string name;
  Geometry disk;
  std::string arguments;
  bool classic;  // SKARNVELEXT13H=disable: the classic calls 02h and 08h
  std::string file;
  int64_t first;  // LBA of the first sector in the file
  int64_t count;
  bool backwards;
};

// An image of `disk`, sparse but for a pattern over `first` and the
// `count` sectors after it.
bool MakeImage(const std::filesystem::path& image, Geometry disk, int64_t first, int64_t count) {
  if (disk.Total() <= kDisk.Total()) {
    return bochstest::WriteFile(image, bochstest::PatternImage(disk, 0x51));
  }
  if (!bochstest::WriteFile(image, "")) return false;
  std::filesystem::resize_file(image, disk.Total() * kSectorBytes);
  return bochstest::WriteSectors(image, first,
                                 bochstest::PatternImage({1, 1, static_cast<int>(count)}, 0x53));
}

TEST(BochsEnhancedBios, DumpsWhatDdReadsUpToTheLastCylinder) {
  SKIP_WITHOUT_BOCHS();
  const std::vector<DumpCase> cases = {
      // Through the read cache, 50 blocks of 8, from cylinder 18 head 10
      // into the last cylinder at 19152.
      {"forward", kDisk, "TOLVASK 1 18 10 5 400 FWD.BIN", false, "FWD.BIN", (18 * 16 + 10) * 63 + 4,
       400, false},
      // One sector at a time, from the disk's last sector down.
      {"backward", kDisk, "TOLVASK 1 19 15 4 60 BACK.BIN BACKWARDS", false, "BACK.BIN",
       kLastCylinderStart + 948, 60, true},
      // The classic calls in 08h's geometry: on Bochs that is the whole
      // drive, last cylinder included.
      {"classic", kDisk, "TOLVASK 1 18 10 5 400 FWD.BIN", true, "FWD.BIN", (18 * 16 + 10) * 63 + 4,
       400, false},
      // Past what 08h can name, which only the enhanced calls reach:
      // cylinder 1030, and the last 60 sectors of the program's last
      // cylinder, 1059, last first.
      {"big forward", kBig, "TOLVASK 1 1030 0 1 100 FWD.BIN", false, "FWD.BIN", 1030 * kBigCylinder,
       100, false},
      {"big backward", kBig, "TOLVASK 1 1059 254 4 60 BACK.BIN BACKWARDS", false, "BACK.BIN",
       1060 * kBigCylinder - 60, 60, true},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.arguments);
    bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const auto image = bochs.Folder() / "disk.img";
    ASSERT_TRUE(MakeImage(image, c.disk, c.first, c.count));
    bochs.AttachDisk(bochstest::kPrimaryMaster, image, c.disk);
    if (c.classic) bochs.SetEnvironment("SKARNVELEXT13H", "disable");
    ASSERT_NO_FATAL_FAILURE(
        loadercases::CheckDump(bochs, image, c.arguments, c.file, c.first, c.count, c.backwards));
  }
}

TEST(BochsEnhancedBios, WithoutTheExtensionsABigDriveEndsAt1024Cylinders) {
  SKIP_WITHOUT_BOCHS();
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = bochs.Folder() / "disk.img";
  ASSERT_TRUE(MakeImage(image, kBig, 1030 * kBigCylinder, 100));
  bochs.AttachDisk(bochstest::kPrimaryMaster, image, kBig);
  bochs.SetEnvironment("SKARNVELEXT13H", "disable");
  bochstest::RunResult result;
  ASSERT_TRUE(bochs.Run("TOLVASK 1 1030 0 1 100 FWD.BIN", result));
  EXPECT_EQ(result.output, "Cylinder out of range.\nPast end of disk.\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.files.count("FWD.BIN"), 0u);
}

TEST(BochsEnhancedBios, GuardedWriteChangesTheOneSectorWhoseHashWasGiven) {
  SKIP_WITHOUT_BOCHS();
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = bochs.Folder() / "disk.img";
  const std::string before = bochstest::PatternImage(kDisk, 0x52);
  ASSERT_TRUE(bochstest::WriteFile(image, before));
  bochs.AttachDisk(bochstest::kPrimaryMaster, image, kDisk);
  std::string content(kSectorBytes, '\0');
  for (size_t i = 0; i < kSectorBytes; ++i) {
    content[i] = static_cast<char>(i * 7 + 3);
  }
  bochs.PutFile("NEW.BIN", content);

  // The disk's last sector: cylinder 19, head 15, sector 63.
  const int64_t target = kDisk.Total() - 1;
  const std::string present = before.substr(target * kSectorBytes, kSectorBytes);
  const std::string neighbour = before.substr((target - 1) * kSectorBytes, kSectorBytes);
  // The user's way: dump the sector, let GETHASH hash the dump, give
  // the writer that hash.
  std::string hash;
  {
    SCOPED_TRACE("the sector dumped and hashed");
    bochstest::RunResult dumped;
    ASSERT_TRUE(bochs.Run("TOLVASK 1 19 15 63 1 NOW.BIN NOHEADER", dumped));
    ASSERT_EQ(dumped.files.count("NOW.BIN"), 1u);
    ASSERT_TRUE(dumped.files["NOW.BIN"] == present);
    bochs.PutFile("NOW.BIN", dumped.files["NOW.BIN"]);
    bochstest::RunResult hashed;
    ASSERT_TRUE(bochs.Run("GETHASH NOW.BIN", hashed));
    EXPECT_EQ(hashed.exitCode, 0);
    ASSERT_EQ(hashed.output, bochstest::SectorHash(present) + "\n");
    hash = hashed.output.substr(0, 8);
  }
  {
    SCOPED_TRACE("the hash of the sector before it");
    bochstest::RunResult result;
    ASSERT_TRUE(bochs.Run("1 19 15 63 NEW.BIN 20 " + bochstest::SectorHash(neighbour), result));
    EXPECT_EQ(result.output, "Hash value not correct.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(bochstest::ChangedSectors(before, bochstest::ReadFile(image)).empty());
  }
  {
    SCOPED_TRACE("GETHASH's hash");
    bochstest::RunResult result;
    ASSERT_TRUE(bochs.Run("1 19 15 63 NEW.BIN 20 " + hash, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string after = bochstest::ReadFile(image);
    EXPECT_EQ(bochstest::ChangedSectors(before, after), std::vector<int64_t>{target});
    EXPECT_TRUE(bochstest::DdSectors(image, target, 1) == content);
  }
}

// ---------------------------------------------------------------------------
// The boot-sector editor, with the partition in a table sfdisk wrote: the
// run must touch no sector but the boot sector.

TEST(BochsEnhancedBios, BootSectorEditorRepairsWhatFsckFatChecks) {
  SKIP_WITHOUT_BOCHS();
  // FAT16: 4-sector clusters keep the FAT at 128 sectors, in the editor's
  // FAT16 range; FAT32: 2-sector clusters give the 65525 clusters FAT32
  // needs, and a FAT above 256 sectors.
  const std::vector<loadercases::FatCase> cases = {
      {"FAT16", 16, "06", 130, 4},
      {"FAT32", 32, "0c", 166, 2},
  };
  for (const loadercases::FatCase& c : cases) {
    SCOPED_TRACE(c.name);
    bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    ASSERT_NO_FATAL_FAILURE(loadercases::RepairBootSector(bochs, c, /*partitionTable=*/true));
  }
}

}  // namespace
