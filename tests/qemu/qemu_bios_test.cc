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

#include "qemu/qemu_harness.h"

namespace {

using loadertest::CheckPartition;
using loadertest::Field;
using loadertest::Findings;
using loadertest::ZeroField;

using qemutest::Geometry;

constexpr size_t kSector = 512;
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
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run(c.arguments, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(result.files.count(c.file), 1u);
    const std::string& dump = result.files[c.file];
    ASSERT_EQ(dump.size(), (c.count + 1) * kSector);
    // Sector order in the file is the disk's, whichever way it was read.
    EXPECT_TRUE(dump.substr(kSector) == qemutest::DdSectors(image, c.first, c.count))
        << "the dump differs from dd's sectors " << c.first << " to " << c.first + c.count - 1;
    EXPECT_EQ(dump.substr(0, kSector).find("Read backwards") != std::string::npos, c.backwards);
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

TEST(QemuEnhancedBios, GuardedWriteChangesTheOneSectorWhoseHashWasGiven) {
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "disk.img";
  const std::string before = qemutest::PatternImage(kDisk, 0x52);
  ASSERT_TRUE(qemutest::WriteFile(image, before));
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDisk);
  std::string content(kSector, '\0');
  for (size_t i = 0; i < kSector; ++i) {
    content[i] = static_cast<char>(i * 7 + 3);
  }
  qemu.PutFile("NEW.BIN", content);

  // The disk's last sector: cylinder 19, head 15, sector 63.
  const int64_t target = kDisk.Total() - 1;
  const std::string present = before.substr(target * kSector, kSector);
  const std::string neighbour = before.substr((target - 1) * kSector, kSector);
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
// The boot-sector editor, on file systems mkfs.fat made in a partition at
// cylinder 0, head 1, sector 1 (LBA 63).

struct FatCase {
  std::string name;
  int fatBits;
  int cylinders;
  int sectorsPerCluster;
};

TEST(QemuEnhancedBios, BootSectorEditorRepairsWhatFsckFatChecks) {
  // FAT16: 4-sector clusters keep the FAT at 128 sectors, in the editor's
  // FAT16 range; FAT32: 2-sector clusters give the 65525 clusters FAT32
  // needs, and a FAT above 256 sectors.
  const std::vector<FatCase> cases = {
      {"FAT16", 16, 130, 4},
      {"FAT32", 32, 166, 2},
  };
  constexpr int64_t kPartitionStart = 63;
  for (const FatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Geometry disk{c.cylinders, 16, 63};
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const auto image = qemu.Folder() / "disk.img";
    std::string output;
    ASSERT_EQ(qemutest::Shell("truncate -s " + std::to_string(disk.Total() * kSector) + " '" +
                                  image.string() + "'",
                              output),
              0)
        << output;
    ASSERT_EQ(
        qemutest::Shell("mkfs.fat -F " + std::to_string(c.fatBits) + " -s " +
                            std::to_string(c.sectorsPerCluster) +
                            " -g 16/63 -h 63 -i 1234ABCD --offset=63 '" + image.string() + "'",
                        output),
        0)
        << output;
    const std::string original = qemutest::DdSectors(image, kPartitionStart, 1);
    ASSERT_EQ(original.size(), kSector);

    // The values the editor is given, from the boot sector mkfs.fat wrote
    // over the rest of the disk.
    const bool fat32 = c.fatBits == 32;
    const uint32_t reserved = Field(original, 0x0E, 2);
    const uint32_t fatSize = fat32 ? Field(original, 0x24, 4) : Field(original, 0x16, 2);
    const uint32_t root = fat32 ? Field(original, 0x2C, 4) : Field(original, 0x11, 2);
    const int64_t number = Field(original, 0x20, 4);
    ASSERT_EQ(number, disk.Total() - kPartitionStart);
    ASSERT_EQ(Field(original, 0x13, 2), 0u);
    std::string report;
    ASSERT_EQ(CheckPartition(image, kPartitionStart, number, report), 0) << report;

    // Every field the editor writes, wiped, and the serial number with them.
    std::string damaged = original;
    for (const auto& [at, bytes] : std::vector<std::pair<size_t, int>>{{0x0D, 1},
                                                                       {0x0E, 2},
                                                                       {0x11, 2},
                                                                       {0x16, 2},
                                                                       {0x18, 2},
                                                                       {0x1A, 2},
                                                                       {0x1C, 4},
                                                                       {0x20, 4}}) {
      if (!fat32 || (at != 0x11 && at != 0x16)) ZeroField(damaged, at, bytes);
    }
    if (fat32) {
      ZeroField(damaged, 0x24, 4);
      ZeroField(damaged, 0x2C, 4);
    }
    const size_t serialAt = fat32 ? 0x43 : 0x27;
    ZeroField(damaged, serialAt, 4);
    ASSERT_TRUE(qemutest::WriteSectors(image, kPartitionStart, damaged));
    ASSERT_NE(CheckPartition(image, kPartitionStart, number, report), 0)
        << "the damage is not one fsck.fat sees";

    qemu.AttachDisk(qemutest::kPrimaryMaster, image, disk);
    const std::string arguments =
        "KELVASHE 1 0 1 1 " + std::to_string(c.cylinders) + " 16 63 63 " + std::to_string(number) +
        " " + std::to_string(reserved) + " " + std::to_string(fatSize) + " " +
        std::to_string(c.sectorsPerCluster / 2) + " " + std::to_string(root);
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run(arguments, result));
    EXPECT_EQ(result.output, "OK\n") << arguments;
    EXPECT_EQ(result.exitCode, 0);

    // The editor names no FAT32 backup boot sector; fsck.fat notes that,
    // and nothing else.
    const std::vector<std::string> expectedFindings =
        fat32 ? std::vector<std::string>{"There is no backup boot sector.",
                                         "Auto-creating backup boot block.",
                                         "Created backup of boot sector in sector 6"}
              : std::vector<std::string>{};
    const int status = CheckPartition(image, kPartitionStart, number, report);
    EXPECT_EQ(Findings(report), expectedFindings) << report;
    EXPECT_EQ(status, expectedFindings.empty() ? 0 : 1) << report;
    const std::string repaired = qemutest::DdSectors(image, kPartitionStart, 1);
    ASSERT_EQ(repaired.size(), kSector);
    // mkfs.fat's sector again, but for a new serial number and, on FAT32,
    // no backup boot sector named.
    std::string expected = original;
    expected.replace(serialAt, 4, repaired.substr(serialAt, 4));
    if (fat32) ZeroField(expected, 0x32, 2);
    EXPECT_TRUE(repaired == expected) << "the repaired boot sector differs from mkfs.fat's";
    EXPECT_NE(Field(repaired, serialAt, 4), 0u);
    EXPECT_NE(Field(repaired, serialAt, 4), 0x1234ABCDu);
    EXPECT_EQ(repaired.substr(fat32 ? 0x47 : 0x2B, 11), "NO NAME    ");
  }
}

}  // namespace
