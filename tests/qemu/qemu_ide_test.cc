// BRIMLET.COM's own ATA driver on QEMU's IDE controllers: a dump and a
// guarded write through each of the four positions (PM, PS, SM, SS), with
// READ MULTIPLE and without, and the positions where no drive answers.
//
// All four positions hold a drive, each image stamped with a tag of its
// own, so that a wrong channel or a wrong device bit reads another drive's
// sectors or writes into another image. QEMU's trace of the task-file
// writes tells which commands each drive was given.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qemu/loader_cases.h"
#include "qemu/qemu_harness.h"

namespace {

using qemutest::AtaCommand;
using qemutest::Board;
using qemutest::Geometry;
using qemutest::Position;

constexpr size_t kSector = 512;
constexpr Geometry kDrive{20, 16, 63};

// The commands that move sectors; SeaBIOS moves none at boot when it boots
// from the floppy, so every one of them in the trace is the program's.
constexpr uint8_t kReadSectors = 0x21;
constexpr uint8_t kReadMultiple = 0xC4;
constexpr uint8_t kWriteSectors = 0x31;

using loadercases::kDesignators;
using loadercases::MovesSectors;
using loadercases::PositionOf;
using loadercases::TransfersOf;

int Count(const qemutest::RunResult& result, Position position, uint8_t command) {
  int n = 0;
  for (const AtaCommand& c : result.ataCommands) {
    if (PositionOf(c) == position && c.command == command) ++n;
  }
  return n;
}

struct IdeCase {
  std::string name;
  Board board;
  int multiple;  // the block size the loader sets; -1: as the board leaves it
  uint8_t read;  // the read command the program must use
};

// Test names say enough; gtest would print the bytes.
void PrintTo(const IdeCase& c, std::ostream* out) { *out << c.name; }

class QemuIdePosition : public ::testing::TestWithParam<std::tuple<IdeCase, Position>> {};

loadercases::Drives AttachFour(qemutest::Qemu& qemu, Board board) {
  loadercases::Drives drives = loadercases::AttachFour(qemu, kDrive);
  // On the Q35 board the BIOS's disk 1 (which the program asks for before
  // any IDE position) is on the AHCI controller.
  if (board == Board::kQ35IsaIde) {
    const auto sata = qemu.Folder() / "sata.img";
    EXPECT_TRUE(qemutest::WriteFile(sata, qemutest::PatternImage(kDrive, 0x5A)));
    qemu.AttachSataDisk(sata, kDrive);
  }
  return drives;
}

TEST_P(QemuIdePosition, DumpAndGuardedWriteReachThisDriveOnly) {
  const auto& [c, position] = GetParam();
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, c.board);
  const loadercases::Drives drives = AttachFour(qemu, c.board);
  if (c.multiple >= 0) {
    for (int p = 0; p < 4; ++p) {
      qemu.SetMultiple(static_cast<Position>(p), c.multiple);
    }
  }
  loadercases::DumpAndGuardedWriteReachThisDriveOnly(
      qemu, drives, position, c.read,
      [&](const std::string& arguments, qemutest::RunResult& result) {
        ASSERT_TRUE(qemu.Run(arguments, result));
      },
      // QEMU's drives take WRITE SECTORS 31h, once.
      [&](const qemutest::RunResult& result) {
        EXPECT_EQ(Count(result, position, kWriteSectors), 1);
      });
}

const IdeCase kModes[] = {
    // SeaBIOS's own drives, as QEMU powers them up: 16 sectors a block,
    // more than the 8 the read cache asks for at once.
    {"PcAsBooted", Board::kPc, -1, kReadMultiple},
    // Blocks of 4: two to each read-ahead block.
    {"IsaIdeBlocksOf4", Board::kQ35IsaIde, 4, kReadMultiple},
    {"IsaIdeWithoutReadMultiple", Board::kQ35IsaIde, 0, kReadSectors},
};

INSTANTIATE_TEST_SUITE_P(
    Modes, QemuIdePosition,
    ::testing::Combine(::testing::ValuesIn(kModes),
                       ::testing::Values(qemutest::kPrimaryMaster, qemutest::kPrimarySlave,
                                         qemutest::kSecondaryMaster, qemutest::kSecondarySlave)),
    [](const auto& test) {
      return std::get<0>(test.param).name + "_" + kDesignators[std::get<1>(test.param)];
    });

TEST(QemuIdeLba, DriveBeyondTheChsLimitIsReachedByLba) {
  // IDENTIFY reports 16383 cylinders of 16 x 63 and sectors for 16900: the
  // program works in LBA there, and in a geometry of 1060 cylinders of
  // 255 x 63. Cylinder 1050 starts at LBA 16868250 (101639Ah), past the
  // last sector a CHS task file can name (16514063) and with bit 24 set,
  // which goes into the drive/head register.
  constexpr Geometry kIdentify{16383, 16, 63};
  constexpr int64_t kTotal = 16900 * 16 * 63;
  constexpr int64_t kFirst = 1050 * 255 * 63;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "big.img";
  // Sparse but for the sectors the cases touch.
  ASSERT_TRUE(qemutest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kTotal * kSector);
  const std::string window = qemutest::PatternImage({1, 1, 48}, 0xC3);
  ASSERT_TRUE(qemutest::WriteSectors(image, kFirst - 8, window));
  qemu.AttachDisk(qemutest::kSecondarySlave, image, kIdentify);
  // The BIOS's disk 1, which the program asks for first.
  const auto small = qemu.Folder() / "small.img";
  ASSERT_TRUE(qemutest::WriteFile(small, qemutest::PatternImage(kDrive, 0x5B)));
  qemu.AttachDisk(qemutest::kPrimaryMaster, small, kDrive);

  auto lbaOnly = [](const qemutest::RunResult& result) {
    for (const AtaCommand& c : result.ataCommands) {
      if (MovesSectors(c.command) && (c.driveHead & 0xF0) != 0xF0) return false;
    }
    return true;
  };
  {
    SCOPED_TRACE("dump");
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK SS 1050 0 1 30 OUT.BIN", result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 31 * kSector);
    EXPECT_TRUE(dump.substr(kSector) == window.substr(8 * kSector, 30 * kSector));
    EXPECT_EQ(TransfersOf(result),
              (std::set<std::pair<Position, uint8_t>>{{qemutest::kSecondarySlave, kReadMultiple}}));
    EXPECT_TRUE(lbaOnly(result)) << "a transfer without the LBA bit, or on another device";
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSector, '\x6D');
    qemu.PutFile("NEW.BIN", content);
    const std::string hash = qemutest::SectorHash(window.substr(9 * kSector, kSector));
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("SS 1050 0 2 NEW.BIN 1060 " + hash, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Count(result, qemutest::kSecondarySlave, kWriteSectors), 1);
    EXPECT_TRUE(lbaOnly(result));
    std::string expected = window;
    expected.replace(9 * kSector, kSector, content);
    EXPECT_TRUE(qemutest::DdSectors(image, kFirst - 8, 48) == expected)
        << "the write did not land in sector " << kFirst + 1 << " alone";
  }
}

TEST(QemuIdeLba48, SectorPast2To28IsReachedWith48BitCommands) {
  // 200 GiB: QEMU's drive reports 16383 x 16 x 63 in words 1, 3 and 6,
  // 0FFFFFFFh in words 60-61 and, with the 48-bit feature set, 419430400
  // sectors in words 100-103, which the program works in a geometry of
  // 26108 cylinders of 255 x 63. Sector 268435556 (2^28 + 100, cylinder
  // 16709, head 86, sector 54) is reached only by the 48-bit commands; cut
  // to 28 bits it would be sector 100.
  constexpr Geometry kIdentify{16383, 16, 63};
  constexpr int64_t kTotal = int64_t{200} << 21;
  constexpr int64_t kPast = (int64_t{1} << 28) + 100;
  constexpr uint8_t kReadSectorsExt = 0x24;
  constexpr uint8_t kReadMultipleExt = 0x29;
  constexpr uint8_t kWriteSectorsExt = 0x34;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "huge.img";
  ASSERT_TRUE(qemutest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kTotal * kSector);
  const std::string window = qemutest::PatternImage({1, 1, 16}, 0xD4);
  ASSERT_TRUE(qemutest::WriteSectors(image, kPast - 8, window));
  const std::string low = qemutest::PatternImage({1, 1, 1}, 0xD5);
  ASSERT_TRUE(qemutest::WriteSectors(image, 100, low));
  qemu.AttachDisk(qemutest::kSecondarySlave, image, kIdentify);
  const auto small = qemu.Folder() / "small.img";
  ASSERT_TRUE(qemutest::WriteFile(small, qemutest::PatternImage(kDrive, 0x5C)));
  qemu.AttachDisk(qemutest::kPrimaryMaster, small, kDrive);

  const auto to = [](const qemutest::RunResult& result, std::initializer_list<uint8_t> commands) {
    int n = 0;
    for (uint8_t command : commands) {
      n += Count(result, qemutest::kSecondarySlave, command);
    }
    return n;
  };
  {
    SCOPED_TRACE("dump");
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK SS 16709 86 54 1 OUT.BIN", result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 2 * kSector);
    EXPECT_TRUE(dump.substr(kSector) == window.substr(8 * kSector, kSector));
    EXPECT_GE(to(result, {kReadSectorsExt, kReadMultipleExt}), 1);
    EXPECT_EQ(to(result, {kReadSectors, kReadMultiple}), 0) << "a 28-bit read of the drive";
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSector, '\x4E');
    qemu.PutFile("NEW.BIN", content);
    const std::string hash = qemutest::SectorHash(window.substr(8 * kSector, kSector));
    qemutest::RunResult result;
    // 26108 cylinders: the writer confirms the 48-bit geometry.
    ASSERT_TRUE(qemu.Run("SS 16709 86 54 NEW.BIN 26108 " + hash, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(to(result, {kWriteSectorsExt}), 1);
    EXPECT_EQ(to(result, {kWriteSectors}), 0);
    std::string expected = window;
    expected.replace(8 * kSector, kSector, content);
    EXPECT_TRUE(qemutest::DdSectors(image, kPast - 8, 16) == expected)
        << "the write did not land in sector " << kPast << " alone";
    EXPECT_TRUE(qemutest::DdSectors(image, 100, 1) == low) << "sector 100 changed";
  }
}

struct MissingCase {
  std::string name;
  Board board;
  std::string designator;
};

TEST(QemuIdeMissing, PositionWithoutADriveIsNotFound) {
  // Each machine has one drive, at the primary master.
  const std::vector<MissingCase> cases = {
      // A slave position beside a master: the channel answers, the device
      // does not.
      {"pc slave", Board::kPc, "PS"},
      // A channel with no drive at all.
      {"pc empty channel", Board::kPc, "SM"},
      // No controller: the bus floats and every port reads FFh.
      {"no controller", Board::kQ35IsaIde, "SS"},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, c.board);
    const auto image = qemu.Folder() / "ide0.img";
    ASSERT_TRUE(qemutest::WriteFile(image, qemutest::PatternImage(kDrive, 0xB0)));
    qemu.AttachDisk(qemutest::kPrimaryMaster, image, kDrive);
    if (c.board == Board::kQ35IsaIde) {
      const auto sata = qemu.Folder() / "sata.img";
      ASSERT_TRUE(qemutest::WriteFile(sata, qemutest::PatternImage(kDrive, 0x5A)));
      qemu.AttachSataDisk(sata, kDrive);
    }
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK " + c.designator + " 0 0 1 1 OUT.BIN", result));
    EXPECT_EQ(result.output, "Disk not found.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.files.count("OUT.BIN"), 0u);
  }
}

}  // namespace
