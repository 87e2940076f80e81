// Case bodies shared by the QEMU and Bochs suites. Each takes the emulator
// harness (qemutest::Qemu, bochstest::Bochs) as a template parameter; where
// the two PCs behave differently, the caller says so in a parameter.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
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
                                    ", type=" + c.partitionType +
                                    ", bootable' | sfdisk --quiet "
                                    "--label dos '" +
                                    image.string() + "'",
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

// ---------------------------------------------------------------------------
// The program's own ATA driver, seen through the emulator's record of the
// task-file commands.

constexpr std::array<const char*, 4> kDesignators = {"PM", "PS", "SM", "SS"};

// The commands that move sectors: READ SECTORS (20h, 21h), WRITE SECTORS
// (30h, 31h), READ/WRITE MULTIPLE (C4h, C5h), READ/WRITE DMA (C8h, CAh).
inline bool MovesSectors(uint8_t command) {
  return command == 0x20 || command == 0x21 || command == 0x30 || command == 0x31 ||
         command == 0xC4 || command == 0xC5 || command == 0xC8 || command == 0xCA;
}

inline loadertest::Position PositionOf(const loadertest::AtaCommand& c) {
  return static_cast<loadertest::Position>((c.base == 0x1F0 ? 0 : 2) + c.device);
}

// The sector-moving commands in the trace, and to which drive they went.
inline std::set<std::pair<loadertest::Position, uint8_t>> TransfersOf(
    const loadertest::RunResult& result) {
  std::set<std::pair<loadertest::Position, uint8_t>> seen;
  for (const loadertest::AtaCommand& c : result.ataCommands) {
    if (MovesSectors(c.command)) seen.emplace(PositionOf(c), c.command);
  }
  return seen;
}

// Four drives, tags 0xA0 to 0xA3 by position.
struct Drives {
  std::array<std::filesystem::path, 4> images;
  std::array<std::string, 4> bytes;
};

template <class Pc>
Drives AttachFour(Pc& pc, loadertest::Geometry drive) {
  Drives drives;
  for (int p = 0; p < 4; ++p) {
    drives.images[p] = pc.Folder() / ("ide" + std::to_string(p) + ".img");
    drives.bytes[p] = loadertest::PatternImage(drive, static_cast<uint8_t>(0xA0 + p));
    EXPECT_TRUE(loadertest::WriteFile(drives.images[p], drives.bytes[p]));
    pc.AttachDisk(static_cast<loadertest::Position>(p), drives.images[p], drive);
  }
  return drives;
}

// A dump and a guarded write through `position`, which must reach its own
// drive and no other. `run(arguments, result)` runs the program (a suite
// may skip there); every dump read must be `read`, and `checkWrite` checks
// the write's commands the way the emulator's drive takes them.
template <class Pc, class Run, class CheckWrite>
void DumpAndGuardedWriteReachThisDriveOnly(Pc& pc, const Drives& drives,
                                           loadertest::Position position, uint8_t read, Run run,
                                           CheckWrite checkWrite) {
  const std::string designator = kDesignators[position];
  // Odd positions dump backwards: one sector a command instead of blocks
  // of 8 through the read cache.
  const bool backwards = position % 2 == 1;
  {
    SCOPED_TRACE("dump");
    // Cylinder 0, head 15, sector 60 is LBA 1004; 40 sectors run into
    // cylinder 1 at 1008.
    loadertest::RunResult result;
    run("TOLVASK " + designator + " 0 15 60 40 OUT.BIN" + (backwards ? " BACKWARDS" : ""), result);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 41 * kSector);
    EXPECT_TRUE(dump.substr(kSector) == loadertest::DdSectors(drives.images[position], 1004, 40))
        << "the dump differs from dd's sectors 1004 to 1043 of " << designator << "'s image";
    EXPECT_EQ(TransfersOf(result),
              (std::set<std::pair<loadertest::Position, uint8_t>>{{position, read}}));
  }
  {
    SCOPED_TRACE("write");
    std::string content(kSector, '\0');
    for (size_t i = 0; i < kSector; ++i) {
      content[i] = static_cast<char>(0xF0 ^ i ^ position);
    }
    pc.PutFile("NEW.BIN", content);
    // Cylinder 1, head 0, sector 1: LBA 1008.
    const std::string hash =
        loadertest::SectorHash(drives.bytes[position].substr(1008 * kSector, kSector));
    loadertest::RunResult result;
    run(designator + " 1 0 1 NEW.BIN 20 " + hash, result);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    checkWrite(result);
    for (const auto& [p, command] : TransfersOf(result)) {
      EXPECT_EQ(p, position) << "command " << std::hex << int{command} << " to another drive";
    }
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(kDesignators[p]);
      const std::string after = loadertest::ReadFile(drives.images[p]);
      EXPECT_EQ(loadertest::ChangedSectors(drives.bytes[p], after),
                p == position ? std::vector<int64_t>{1008} : std::vector<int64_t>{});
      if (p == position) {
        EXPECT_TRUE(after.substr(1008 * kSector, kSector) == content);
      }
    }
  }
}

}  // namespace loadercases
