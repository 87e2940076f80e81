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
#include <filesystem>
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
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  // QEMU's drive reads its size from the image; IDENTIFY reports the
  // geometry given.
  ASSERT_NO_FATAL_FAILURE(loadercases::DriveBeyondTheChsLimitIsReachedByLba(
      qemu, {16383, 16, 63}, kDrive, kReadMultiple, true,
      [&](const std::string& arguments, qemutest::RunResult& result) {
        ASSERT_TRUE(qemu.Run(arguments, result));
      },
      [](const qemutest::RunResult& result) {
        EXPECT_EQ(Count(result, qemutest::kSecondarySlave, kWriteSectors), 1);
      }));
}

TEST(QemuIdeLba, ADumpReachesTheSectorsPastTheLastWholeCylinder) {
  // 16830 cylinders of 16 x 63 and 100 sectors over, in LBA: a working
  // geometry of 1056 cylinders of 255 x 63 holds the 16830 and not the 100.
  constexpr int64_t kWorking = 1056 * 255 * 63;
  constexpr int64_t kTotal = kWorking + 100;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const auto image = qemu.Folder() / "big.img";
  ASSERT_TRUE(qemutest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kTotal * 512);
  ASSERT_TRUE(
      qemutest::WriteSectors(image, kWorking - 8, qemutest::PatternImage({1, 1, 108}, 0xE1)));
  qemu.AttachDisk(qemutest::kSecondarySlave, image, {16383, 16, 63});
  // The BIOS's disk 1, which the program asks for first.
  const auto small = qemu.Folder() / "small.img";
  ASSERT_TRUE(qemutest::WriteFile(small, qemutest::PatternImage(kDrive, 0x5D)));
  qemu.AttachDisk(qemutest::kPrimaryMaster, small, kDrive);
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    const std::string options = backwards ? " BACKWARDS" : "";
    // From the last sector of the geometry to the drive's end.
    ASSERT_NO_FATAL_FAILURE(loadercases::CheckDump(qemu, image,
                                                   "TOLVASK SS 1055 254 63 101 END.BIN" + options,
                                                   "END.BIN", kWorking - 1, 101, backwards));
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK SS 1055 254 63 102 PAST.BIN" + options, result));
    EXPECT_EQ(result.output, "Past end of disk.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.files.count("PAST.BIN"), 0u);
  }
}

TEST(QemuIdeLba48, SectorPast2To28IsReachedWith48BitCommands) {
  constexpr uint8_t kReadSectorsExt = 0x24;
  constexpr uint8_t kReadMultipleExt = 0x29;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  // QEMU's drive reports 16383 x 16 x 63 in words 1, 3 and 6 and 0FFFFFFFh
  // in words 60-61.
  ASSERT_NO_FATAL_FAILURE(loadercases::SectorPast2To28IsReachedWith48BitCommands(
      qemu, {16383, 16, 63}, kDrive, {kReadSectorsExt, kReadMultipleExt},
      {kReadSectors, kReadMultiple}));
}

struct MissingCase {
  std::string name;
  Board board;
  std::string designator;
};

TEST(QemuIdeMissing, PositionWithoutADriveIsNotFound) {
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
    if (c.board == Board::kQ35IsaIde) {
      const auto sata = qemu.Folder() / "sata.img";
      ASSERT_TRUE(qemutest::WriteFile(sata, qemutest::PatternImage(kDrive, 0x5A)));
      qemu.AttachSataDisk(sata, kDrive);
    }
    ASSERT_NO_FATAL_FAILURE(
        loadercases::PositionWithoutADriveIsNotFound(qemu, kDrive, c.designator));
  }
}

}  // namespace
