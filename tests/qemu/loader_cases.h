// Case bodies shared by the QEMU and Bochs suites. Each takes the emulator
// harness (qemutest::Qemu, bochstest::Bochs) as a template parameter; where
// the two PCs behave differently, the caller says so in a parameter.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qemu/loader_session.h"
#include "support/disk_bytes.h"

namespace loadercases {

using testing_disk::kSectorBytes;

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
  ASSERT_EQ(dump.size(), (count + 1) * kSectorBytes);
  // Sector order in the file is the disk's, whichever way it was read.
  EXPECT_TRUE(dump.substr(kSectorBytes) == loadertest::DdSectors(image, first, count))
      << "the dump differs from dd's sectors " << first << " to " << first + count - 1;
  EXPECT_EQ(dump.substr(0, kSectorBytes).find("Read backwards") != std::string::npos, backwards);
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
  ASSERT_EQ(loadertest::Shell("truncate -s " + std::to_string(disk.Total() * kSectorBytes) + " '" +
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
  ASSERT_EQ(original.size(), kSectorBytes);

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
  ASSERT_EQ(repaired.size(), kSectorBytes);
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
    ASSERT_EQ(dump.size(), 41 * kSectorBytes);
    EXPECT_TRUE(dump.substr(kSectorBytes) ==
                loadertest::DdSectors(drives.images[position], 1004, 40))
        << "the dump differs from dd's sectors 1004 to 1043 of " << designator << "'s image";
    EXPECT_EQ(TransfersOf(result),
              (std::set<std::pair<loadertest::Position, uint8_t>>{{position, read}}));
  }
  {
    SCOPED_TRACE("write");
    std::string content(kSectorBytes, '\0');
    for (size_t i = 0; i < kSectorBytes; ++i) {
      content[i] = static_cast<char>(0xF0 ^ i ^ position);
    }
    pc.PutFile("NEW.BIN", content);
    // Cylinder 1, head 0, sector 1: LBA 1008.
    const std::string hash =
        loadertest::SectorHash(drives.bytes[position].substr(1008 * kSectorBytes, kSectorBytes));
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
        EXPECT_TRUE(after.substr(1008 * kSectorBytes, kSectorBytes) == content);
      }
    }
  }
}

// A drive past the CHS limit: IDENTIFY reports at most 16383 cylinders of
// 16 x 63 and sectors for 16900 in words 60-61 (`identify` is what the
// emulator is given for that), so the program works in LBA there, and in
// a geometry of 1060 cylinders of 255 x 63. Cylinder 1050 starts at LBA
// 16868250 (101639Ah), past the last sector a CHS task file can name
// (16514063) and with bit 24 set, which goes into the drive/head
// register. Every dump read must be `read`; with `everyDrive`, every
// transfer, not only the big drive's, must carry the LBA bit; `run` and
// `checkWrite` as for DumpAndGuardedWriteReachThisDriveOnly.
template <class Pc, class Run, class CheckWrite>
void DriveBeyondTheChsLimitIsReachedByLba(Pc& pc, loadertest::Geometry identify,
                                          loadertest::Geometry small, uint8_t read, bool everyDrive,
                                          Run run, CheckWrite checkWrite) {
  constexpr int64_t kTotal = 16900 * 16 * 63;
  constexpr int64_t kFirst = 1050 * 255 * 63;
  const auto image = pc.Folder() / "big.img";
  // Sparse but for the sectors the cases touch.
  ASSERT_TRUE(loadertest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kTotal * kSectorBytes);
  const std::string window = loadertest::PatternImage({1, 1, 48}, 0xC3);
  ASSERT_TRUE(loadertest::WriteSectors(image, kFirst - 8, window));
  pc.AttachDisk(loadertest::kSecondarySlave, image, identify);
  // The BIOS's disk 1, which the program asks for first.
  const auto smallImage = pc.Folder() / "small.img";
  ASSERT_TRUE(loadertest::WriteFile(smallImage, loadertest::PatternImage(small, 0x5B)));
  pc.AttachDisk(loadertest::kPrimaryMaster, smallImage, small);

  auto lbaOnly = [everyDrive](const loadertest::RunResult& result) {
    for (const loadertest::AtaCommand& c : result.ataCommands) {
      if (MovesSectors(c.command) && (everyDrive || PositionOf(c) == loadertest::kSecondarySlave) &&
          (c.driveHead & 0xF0) != 0xF0) {
        return false;
      }
    }
    return true;
  };
  {
    SCOPED_TRACE("dump");
    loadertest::RunResult result;
    run("TOLVASK SS 1050 0 1 30 OUT.BIN", result);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 31 * kSectorBytes);
    EXPECT_TRUE(dump.substr(kSectorBytes) == window.substr(8 * kSectorBytes, 30 * kSectorBytes));
    EXPECT_EQ(
        TransfersOf(result),
        (std::set<std::pair<loadertest::Position, uint8_t>>{{loadertest::kSecondarySlave, read}}));
    EXPECT_TRUE(lbaOnly(result)) << "a transfer without the LBA bit"
                                 << (everyDrive ? ", or on another device" : "");
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSectorBytes, '\x6D');
    pc.PutFile("NEW.BIN", content);
    const std::string hash = loadertest::SectorHash(window.substr(9 * kSectorBytes, kSectorBytes));
    loadertest::RunResult result;
    run("SS 1050 0 2 NEW.BIN 1060 " + hash, result);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    checkWrite(result);
    EXPECT_TRUE(lbaOnly(result));
    std::string expected = window;
    expected.replace(9 * kSectorBytes, kSectorBytes, content);
    EXPECT_TRUE(loadertest::DdSectors(image, kFirst - 8, 48) == expected)
        << "the write did not land in sector " << kFirst + 1 << " alone";
  }
}

// A 200 GiB drive: with the 48-bit feature set it reports 419430400
// sectors in words 100-103, which the program works in a geometry of
// 26108 cylinders of 255 x 63 (`identify` is what the emulator is given).
// Sector 268435556 (2^28 + 100, cylinder 16709, head 86, sector 54) is
// reached only by the 48-bit commands; cut to 28 bits it would be sector
// 100. The dump must use one of `reads48` and none of `reads28`.
template <class Pc>
void SectorPast2To28IsReachedWith48BitCommands(Pc& pc, loadertest::Geometry identify,
                                               loadertest::Geometry small,
                                               const std::vector<uint8_t>& reads48,
                                               const std::vector<uint8_t>& reads28) {
  constexpr int64_t kTotal = int64_t{200} << 21;
  constexpr int64_t kPast = (int64_t{1} << 28) + 100;
  constexpr uint8_t kWriteSectorsExt = 0x34;
  constexpr uint8_t kWriteSectorsNoRetry = 0x31;
  const auto image = pc.Folder() / "huge.img";
  ASSERT_TRUE(loadertest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kTotal * kSectorBytes);
  const std::string window = loadertest::PatternImage({1, 1, 16}, 0xD4);
  ASSERT_TRUE(loadertest::WriteSectors(image, kPast - 8, window));
  const std::string low = loadertest::PatternImage({1, 1, 1}, 0xD5);
  ASSERT_TRUE(loadertest::WriteSectors(image, 100, low));
  pc.AttachDisk(loadertest::kSecondarySlave, image, identify);
  const auto smallImage = pc.Folder() / "small.img";
  ASSERT_TRUE(loadertest::WriteFile(smallImage, loadertest::PatternImage(small, 0x5C)));
  pc.AttachDisk(loadertest::kPrimaryMaster, smallImage, small);

  const auto to = [](const loadertest::RunResult& result, const std::vector<uint8_t>& commands) {
    int n = 0;
    for (const loadertest::AtaCommand& c : result.ataCommands) {
      for (uint8_t command : commands) {
        if (PositionOf(c) == loadertest::kSecondarySlave && c.command == command) ++n;
      }
    }
    return n;
  };
  {
    SCOPED_TRACE("dump");
    loadertest::RunResult result;
    ASSERT_TRUE(pc.Run("TOLVASK SS 16709 86 54 1 OUT.BIN", result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 2 * kSectorBytes);
    EXPECT_TRUE(dump.substr(kSectorBytes) == window.substr(8 * kSectorBytes, kSectorBytes));
    EXPECT_GE(to(result, reads48), 1);
    EXPECT_EQ(to(result, reads28), 0) << "a 28-bit read of the drive";
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSectorBytes, '\x4E');
    pc.PutFile("NEW.BIN", content);
    const std::string hash = loadertest::SectorHash(window.substr(8 * kSectorBytes, kSectorBytes));
    loadertest::RunResult result;
    // 26108 cylinders: the writer confirms the 48-bit geometry.
    ASSERT_TRUE(pc.Run("SS 16709 86 54 NEW.BIN 26108 " + hash, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(to(result, {kWriteSectorsExt}), 1);
    EXPECT_EQ(to(result, {kWriteSectorsNoRetry}), 0);
    std::string expected = window;
    expected.replace(8 * kSectorBytes, kSectorBytes, content);
    EXPECT_TRUE(loadertest::DdSectors(image, kPast - 8, 16) == expected)
        << "the write did not land in sector " << kPast << " alone";
    EXPECT_TRUE(loadertest::DdSectors(image, 100, 1) == low) << "sector 100 changed";
  }
}

// A machine whose one drive is at the primary master (the caller has set
// up the rest): a dump through `designator` finds no disk.
template <class Pc>
void PositionWithoutADriveIsNotFound(Pc& pc, loadertest::Geometry drive,
                                     const std::string& designator) {
  const auto image = pc.Folder() / "ide0.img";
  ASSERT_TRUE(loadertest::WriteFile(image, loadertest::PatternImage(drive, 0xB0)));
  pc.AttachDisk(loadertest::kPrimaryMaster, image, drive);
  loadertest::RunResult result;
  ASSERT_TRUE(pc.Run("TOLVASK " + designator + " 0 0 1 1 OUT.BIN", result));
  EXPECT_EQ(result.output, "Disk not found.\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.files.count("OUT.BIN"), 0u);
}

}  // namespace loadercases
