// Case bodies shared by the QEMU and Bochs suites. Each takes the emulator
// harness (qemutest::Qemu, bochstest::Bochs) as a template parameter; where
// the two PCs behave differently, the caller says so in a parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qemu/loader_session.h"

namespace loadercases {

constexpr size_t kSector = 512;

// One dump run: `arguments` should leave `file` holding a header sector and
// the `count` sectors from LBA `first`, in the disk's order.
template <class Pc>
void CheckDump(Pc& pc, const std::filesystem::path& image, const std::string& arguments,
               const std::string& file, int64_t first, int64_t count, bool backwards) {
  loadertest::RunResult result;
  ASSERT_TRUE(pc.Run(arguments, result));
  EXPECT_EQ(result.output, "OK\n");
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_EQ(result.files.count(file), 1u);
  const std::string& dump = result.files[file];
  ASSERT_EQ(dump.size(), (count + 1) * kSector);
  // Sector order in the file is the disk's, whichever way it was read.
  EXPECT_TRUE(dump.substr(kSector) == loadertest::DdSectors(image, first, count))
      << "the dump differs from dd's sectors " << first << " to " << first + count - 1;
  EXPECT_EQ(dump.substr(0, kSector).find("Read backwards") != std::string::npos, backwards);
}

// ---------------------------------------------------------------------------
// The boot-sector editor, on a file system mkfs.fat made in a partition at
// cylinder 0, head 1, sector 1 (LBA 63).

struct FatCase {
  std::string name;
  int fatBits;
  std::string partitionType;  // sfdisk's: 06 FAT16, 0c FAT32 (LBA)
  int cylinders;
  int sectorsPerCluster;
};

// With `partitionTable`, sfdisk writes a table naming the partition first,
// and the run must leave every sector but the boot sector as it was.
template <class Pc>
void RepairBootSector(Pc& pc, const FatCase& c, bool partitionTable) {
  using loadertest::CheckPartition;
  using loadertest::Field;
  using loadertest::Findings;
  using loadertest::ZeroField;
  constexpr int64_t kPartitionStart = 63;
  const loadertest::Geometry disk{c.cylinders, 16, 63};
  const int64_t number = disk.Total() - kPartitionStart;
  const auto image = pc.Folder() / "disk.img";
  std::string output;
  ASSERT_EQ(loadertest::Shell("truncate -s " + std::to_string(disk.Total() * kSector) + " '" +
                                  image.string() + "'",
                              output),
            0)
      << output;
  if (partitionTable) {
    ASSERT_EQ(loadertest::Shell("echo 'start=63, size=" + std::to_string(number) +
                                    ", type=" + c.partitionType + ", bootable' | sfdisk --quiet "
                                    "--label dos '" + image.string() + "'",
                                output),
              0)
        << output;
  }
  ASSERT_EQ(
      loadertest::Shell("mkfs.fat -F " + std::to_string(c.fatBits) + " -s " +
                            std::to_string(c.sectorsPerCluster) +
                            " -g 16/63 -h 63 -i 1234ABCD --offset=63 '" + image.string() + "'",
                        output),
      0)
      << output;
  const std::string original = loadertest::DdSectors(image, kPartitionStart, 1);
  ASSERT_EQ(original.size(), kSector);

  // The values the editor is given, from the boot sector mkfs.fat wrote
  // over the rest of the disk.
  const bool fat32 = c.fatBits == 32;
  const uint32_t reserved = Field(original, 0x0E, 2);
  const uint32_t fatSize = fat32 ? Field(original, 0x24, 4) : Field(original, 0x16, 2);
  const uint32_t root = fat32 ? Field(original, 0x2C, 4) : Field(original, 0x11, 2);
  ASSERT_EQ(Field(original, 0x20, 4), number);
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
  ASSERT_TRUE(loadertest::WriteSectors(image, kPartitionStart, damaged));
  ASSERT_NE(CheckPartition(image, kPartitionStart, number, report), 0)
      << "the damage is not one fsck.fat sees";
  const std::string before = loadertest::ReadFile(image);

  pc.AttachDisk(loadertest::kPrimaryMaster, image, disk);
  const std::string arguments =
      "KELVASHE 1 0 1 1 " + std::to_string(c.cylinders) + " 16 63 63 " + std::to_string(number) +
      " " + std::to_string(reserved) + " " + std::to_string(fatSize) + " " +
      std::to_string(c.sectorsPerCluster / 2) + " " + std::to_string(root);
  loadertest::RunResult result;
  ASSERT_TRUE(pc.Run(arguments, result));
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
  const std::string repaired = loadertest::DdSectors(image, kPartitionStart, 1);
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
  if (partitionTable) {
    // No other sector touched, sfdisk's table included.
    EXPECT_EQ(loadertest::ChangedSectors(before, loadertest::ReadFile(image)),
              std::vector<int64_t>{kPartitionStart});
  }
}

}  // namespace loadercases
