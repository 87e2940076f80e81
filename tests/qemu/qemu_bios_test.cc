// BRIMLET.COM against SeaBIOS's enhanced disk services (int 13h 41h, 42h,
// 43h, 48h): the dump both ways, the guarded writer and the boot-sector
// editor, on a drive at the PC board's primary master, which SeaBIOS serves
// as disk 1 (80h). What the program did is checked with dd and fsck.fat.
//
// SeaBIOS's function 08h keeps a drive's last cylinder back, as BIOSes
// have long done; only the enhanced calls reach it. The cases below work
// there, so they pass only when the program took the enhanced path.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qemu/loader_cases.h"
#include "qemu/qemu_harness.h"
#include "support/disk_bytes.h"

namespace {

using qemutest::Geometry;
using testing_disk::kSectorBytes;

// 20 cylinders of 16 heads and 63 sectors: cylinder 19, sectors 19152 to
// 20159, is the one function 08h does not tell.
constexpr Geometry kDisk{20, 16, 63};
constexpr int64_t kLastCylinderStart = 19 * 16 * 63;

struct DumpCase {
  std::string name;
  std::string arguments;
  std::string file;
  int64_t first;  // LBA of the first sector in the file
  int64_t count;
  bool backwards;
};

TEST(QemuEnhancedBios, DumpsWhatDdReadsUpToTheLastCylinder) {
  const std::vector<DumpCase> cases = {
      // Through the read cache, 50 blocks of 8, from cylinder 18 head 10
      // into the last cylinder at 19152.
      {"forward", "TOLVASK 1 18 10 5 400 FWD.BIN", "FWD.BIN", (18 * 16 + 10) * 63 + 4, 400, false},
      // One sector at a time, from the disk's last sector down.
      {"backward", "TOLVASK 1 19 15 4 60 BACK.BIN BACKWARDS", "BACK.BIN", kLastCylinderStart + 948,
       60, true},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.arguments);
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const auto image = qemu.Folder() / "disk.img";
    ASSERT_TRUE(qemutest::WriteFile(image, qemutest::PatternImage(kDisk, 0x51)));
    qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDisk);
    ASSERT_NO_FATAL_FAILURE(
        loadercases::CheckDump(qemu, image, c.arguments, c.file, c.first, c.count, c.backwards));
  }
}

TEST(QemuEnhancedBios, WithoutTheExtensionsTheLastCylinderIsOutOfReach) {
  // The same forward run through the classic calls: the program then works
  // in function 08h's geometry, which ends a cylinder earlier.
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "disk.img";
  ASSERT_TRUE(qemutest::WriteFile(image, qemutest::PatternImage(kDisk, 0x51)));
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDisk);
  qemu.SetEnvironment("SKARNVELEXT13H", "disable");
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run("TOLVASK 1 18 10 5 400 FWD.BIN", result));
  EXPECT_EQ(result.output, "Past end of disk.\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.files.count("FWD.BIN"), 0u);
}

TEST(QemuEnhancedBios, ADumpReachesTheSectorsPastTheLastWholeCylinder) {
  // 20 cylinders and 100 sectors over: function 48h counts all 20260, the
  // working geometry ends with cylinder 19.
  const int64_t total = kDisk.Total() + 100;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "disk.img";
  ASSERT_TRUE(
      qemutest::WriteFile(image, qemutest::PatternImage({1, 1, static_cast<int>(total)}, 0x53)));
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDisk);
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    const std::string options = backwards ? " BACKWARDS" : "";
    // From the last sector of the geometry to the disk's end.
    ASSERT_NO_FATAL_FAILURE(loadercases::CheckDump(qemu, image,
                                                   "TOLVASK 1 19 15 63 101 END.BIN" + options,
                                                   "END.BIN", kDisk.Total() - 1, 101, backwards));
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK 1 19 15 63 102 PAST.BIN" + options, result));
    EXPECT_EQ(result.output, "Past end of disk.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.files.count("PAST.BIN"), 0u);
  }
}

TEST(QemuEnhancedBios, GuardedWriteChangesTheOneSectorWhoseHashWasGiven) {
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "disk.img";
  const std::string before = qemutest::PatternImage(kDisk, 0x52);
  ASSERT_TRUE(qemutest::WriteFile(image, before));
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDisk);
  std::string content(kSectorBytes, '\0');
  for (size_t i = 0; i < kSectorBytes; ++i) {
    content[i] = static_cast<char>(i * 7 + 3);
  }
  qemu.PutFile("NEW.BIN", content);

  // The disk's last sector: cylinder 19, head 15, sector 63.
  const int64_t target = kDisk.Total() - 1;
  const std::string present = before.substr(target * kSectorBytes, kSectorBytes);
  const std::string neighbour = before.substr((target - 1) * kSectorBytes, kSectorBytes);
  {
    SCOPED_TRACE("the hash of the sector before it");
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("1 19 15 63 NEW.BIN 20 " + qemutest::SectorHash(neighbour), result));
    EXPECT_EQ(result.output, "Hash value not correct.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(qemutest::ChangedSectors(before, qemutest::ReadFile(image)).empty());
  }
  {
    SCOPED_TRACE("the sector's own hash");
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("1 19 15 63 NEW.BIN 20 " + qemutest::SectorHash(present), result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string after = qemutest::ReadFile(image);
    EXPECT_EQ(qemutest::ChangedSectors(before, after), std::vector<int64_t>{target});
    EXPECT_TRUE(qemutest::DdSectors(image, target, 1) == content);
  }
}

// ---------------------------------------------------------------------------
// The boot-sector editor, on a disk without a partition table.

TEST(QemuEnhancedBios, BootSectorEditorRepairsWhatFsckFatChecks) {
  // FAT16: 4-sector clusters keep the FAT at 128 sectors, in the editor's
  // FAT16 range; FAT32: 2-sector clusters give the 65525 clusters FAT32
  // needs, and a FAT above 256 sectors.
  const std::vector<loadercases::FatCase> cases = {
      {"FAT16", 16, "", 130, 4},
      {"FAT32", 32, "", 166, 2},
  };
  for (const loadercases::FatCase& c : cases) {
    SCOPED_TRACE(c.name);
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    ASSERT_NO_FATAL_FAILURE(loadercases::RepairBootSector(qemu, c, /*partitionTable=*/false));
  }
}

}  // namespace
