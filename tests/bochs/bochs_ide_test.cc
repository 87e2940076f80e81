// BRIMLET.COM's own ATA driver on Bochs's ATA model: a dump and a guarded
// write through each of the four positions (PM, PS, SM, SS), CHS and LBA
// programming, and the positions where no drive answers.
//
// All four positions hold a drive, each image stamped with a tag of its
// own, so that a wrong channel or a wrong device bit reads another drive's
// sectors or writes into another image. The debug log of Bochs's ATA model
// tells which commands each drive was given.
//
// READ MULTIPLE is out of reach here, so every read is READ SECTORS:
// Bochs's BIOS issues only IDENTIFY DEVICE at boot, never SET MULTIPLE
// MODE, and Bochs powers its drives up with no block size. A SET MULTIPLE
// MODE of our own before the program runs is taken (Bochs logs "set
// multiple mode: sectors=N"), but Bochs 2.7's IDENTIFY goes on reporting
// word 59 as 0000h, and the program goes by word 59. The QEMU suite covers
// READ MULTIPLE.
//
// Bochs is stricter than QEMU in two ways: a 16-bit read of a task-file
// register other than data returns FFFFh (BSY, DRQ and ERR at once), and
// WRITE SECTORS 31h, the obsolete no-retry code, ends with ABRT. The
// driver reads those registers 8 bits wide and, after the ABRT, sends the
// write again as 30h; the cases check both. kSkipForDriverGaps = true
// would turn a failure for either reason into a skip that names it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bochs/bochs_harness.h"
#include "bochs/bochs_test_support.h"
#include "qemu/loader_cases.h"

namespace {

using bochstest::AtaCommand;
using bochstest::Geometry;
using bochstest::Position;

// The one switch for the skips below.
constexpr bool kSkipForDriverGaps = false;

// How Bochs's ATA model logs its refusal of WRITE SECTORS 31h: a driver
// that falls back to 30h then meets it on every write.
constexpr const char* kNoRetryRefused = "write cmd 0x31 (WRITE SECTORS NO RETRY) not supported";

constexpr size_t kSector = 512;
constexpr Geometry kDrive{20, 16, 63};

constexpr uint8_t kReadSectors = 0x21;
constexpr uint8_t kReadMultiple = 0xC4;
constexpr uint8_t kWriteSectors = 0x30;
constexpr uint8_t kWriteSectorsNoRetry = 0x31;

using loadercases::kDesignators;
using loadercases::MovesSectors;
using loadercases::PositionOf;
using loadercases::TransfersOf;

// Why a run through the ports went wrong, when a gap of today's driver
// explains it rather than a fault in what the driver does: empty when the
// run went right (exit code 0, "OK"), when it shows no such gap, and with
// kSkipForDriverGaps off.
std::string DriverGap(const bochstest::Bochs& bochs, bool ran, const bochstest::RunResult& result) {
  if (!kSkipForDriverGaps) return {};
  if (ran && result.exitCode == 0 && result.output == "OK\n") return {};
  // Bochs's own words for a word read of the status register.
  for (const std::string& line : bochs.Errors()) {
    if ((line.find("read from port 0x01f7 with len 2") != std::string::npos ||
         line.find("read from port 0x0177 with len 2") != std::string::npos)) {
      return "needs the 8-bit status reads in the ATA driver (Bochs: " + line + ")";
    }
  }
  bool aborted = false;
  bool retried = false;
  for (const AtaCommand& c : result.ataCommands) {
    aborted = aborted || c.command == kWriteSectorsNoRetry;
    retried = retried || (aborted && c.command == kWriteSectors);
  }
  if (aborted && !retried) {
    return "needs the fallback from WRITE SECTORS 31h to 30h in the ATA "
           "driver";
  }
  return {};
}

// A run through the ports; a failure that a driver gap explains skips.
#define RUN_OR_SKIP(bochs, arguments, result)                                 \
  do {                                                                        \
    const ::testing::AssertionResult ran = (bochs).Run(arguments, result);    \
    const std::string gap = DriverGap(bochs, static_cast<bool>(ran), result); \
    if (!gap.empty()) GTEST_SKIP() << gap;                                    \
    ASSERT_TRUE(ran);                                                         \
  } while (false)

class BochsIdePosition : public ::testing::TestWithParam<Position> {};

TEST_P(BochsIdePosition, DumpAndGuardedWriteReachThisDriveOnly) {
  SKIP_WITHOUT_BOCHS();
  const Position position = GetParam();
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  bochs.TraceAta();
  bochs.AllowError(kNoRetryRefused);
  const loadercases::Drives drives = loadercases::AttachFour(bochs, kDrive);
  // Bochs's drives have no READ MULTIPLE block size: every read is READ
  // SECTORS.
  loadercases::DumpAndGuardedWriteReachThisDriveOnly(
      bochs, drives, position, kReadSectors,
      [&](const std::string& arguments, bochstest::RunResult& result) {
        RUN_OR_SKIP(bochs, arguments, result);
      },
      // Bochs aborts 31h; the driver asks again with 30h.
      [&](const bochstest::RunResult& result) {
        EXPECT_EQ(TransfersOf(result).count({position, kWriteSectors}), 1u);
      });
}

INSTANTIATE_TEST_SUITE_P(Positions, BochsIdePosition,
                         ::testing::Values(bochstest::kPrimaryMaster, bochstest::kPrimarySlave,
                                           bochstest::kSecondaryMaster, bochstest::kSecondarySlave),
                         [](const auto& test) { return std::string(kDesignators[test.param]); });

TEST(BochsIdeLba, DriveBeyondTheChsLimitIsReachedByLba) {
  SKIP_WITHOUT_BOCHS();
  // 16900 cylinders of 16 x 63: IDENTIFY reports 16383 of them and the
  // whole size in words 60-61, so the program works in LBA there, and in a
  // geometry of 1060 cylinders of 255 x 63. Cylinder 1050 starts at LBA
  // 16868250 (101639Ah), past the last sector a CHS task file can name
  // (16514063) and with bit 24 set, which goes into the drive/head
  // register.
  constexpr Geometry kBig{16900, 16, 63};
  constexpr int64_t kFirst = 1050 * 255 * 63;
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  bochs.TraceAta();
  bochs.AllowError(kNoRetryRefused);
  const auto image = bochs.Folder() / "big.img";
  // Sparse but for the sectors the cases touch.
  ASSERT_TRUE(bochstest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kBig.Total() * kSector);
  const std::string window = bochstest::PatternImage({1, 1, 48}, 0xC3);
  ASSERT_TRUE(bochstest::WriteSectors(image, kFirst - 8, window));
  bochs.AttachDisk(bochstest::kSecondarySlave, image, kBig);
  // The BIOS's disk 1, which the program asks for first.
  const auto small = bochs.Folder() / "small.img";
  ASSERT_TRUE(bochstest::WriteFile(small, bochstest::PatternImage(kDrive, 0x5B)));
  bochs.AttachDisk(bochstest::kPrimaryMaster, small, kDrive);

  auto lbaOnly = [](const bochstest::RunResult& result) {
    for (const AtaCommand& c : result.ataCommands) {
      if (MovesSectors(c.command) && PositionOf(c) == bochstest::kSecondarySlave &&
          (c.driveHead & 0xF0) != 0xF0) {
        return false;
      }
    }
    return true;
  };
  {
    SCOPED_TRACE("dump");
    bochstest::RunResult result;
    RUN_OR_SKIP(bochs, "TOLVASK SS 1050 0 1 30 OUT.BIN", result);
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 31 * kSector);
    EXPECT_TRUE(dump.substr(kSector) == window.substr(8 * kSector, 30 * kSector));
    EXPECT_EQ(TransfersOf(result),
              (std::set<std::pair<Position, uint8_t>>{{bochstest::kSecondarySlave, kReadSectors}}));
    EXPECT_TRUE(lbaOnly(result)) << "a transfer without the LBA bit";
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSector, '\x6D');
    bochs.PutFile("NEW.BIN", content);
    const std::string hash = bochstest::SectorHash(window.substr(9 * kSector, kSector));
    bochstest::RunResult result;
    RUN_OR_SKIP(bochs, "SS 1050 0 2 NEW.BIN 1060 " + hash, result);
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(lbaOnly(result));
    std::string expected = window;
    expected.replace(9 * kSector, kSector, content);
    EXPECT_TRUE(bochstest::DdSectors(image, kFirst - 8, 48) == expected)
        << "the write did not land in sector " << kFirst + 1 << " alone";
  }
}

TEST(BochsIdeLba48, SectorPast2To28IsReachedWith48BitCommands) {
  SKIP_WITHOUT_BOCHS();
  // 200 GiB, beyond Bochs's largest geometry option: Bochs sizes the drive
  // by its image, reports the 48-bit feature set and 419430400 sectors in
  // words 100-103, which the program works in a geometry of 26108
  // cylinders of 255 x 63. Sector 268435556 (2^28 + 100,
  // cylinder 16709, head 86, sector 54) can only be reached with the
  // 48-bit commands; cut to 28 bits it would be sector 100.
  constexpr int64_t kSectors = int64_t{200} << 21;
  constexpr int64_t kPast = (int64_t{1} << 28) + 100;
  constexpr uint8_t kReadSectorsExt = 0x24;
  constexpr uint8_t kWriteSectorsExt = 0x34;
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  bochs.TraceAta();
  const auto image = bochs.Folder() / "huge.img";
  ASSERT_TRUE(bochstest::WriteFile(image, ""));
  std::filesystem::resize_file(image, kSectors * kSector);
  const std::string window = bochstest::PatternImage({1, 1, 16}, 0xD4);
  ASSERT_TRUE(bochstest::WriteSectors(image, kPast - 8, window));
  const std::string low = bochstest::PatternImage({1, 1, 1}, 0xD5);
  ASSERT_TRUE(bochstest::WriteSectors(image, 100, low));
  bochs.AttachDisk(bochstest::kSecondarySlave, image, {0, 0, 0});
  const auto small = bochs.Folder() / "small.img";
  ASSERT_TRUE(bochstest::WriteFile(small, bochstest::PatternImage(kDrive, 0x5C)));
  bochs.AttachDisk(bochstest::kPrimaryMaster, small, kDrive);

  const auto count = [](const bochstest::RunResult& result, uint8_t command) {
    int n = 0;
    for (const AtaCommand& c : result.ataCommands) {
      if (PositionOf(c) == bochstest::kSecondarySlave && c.command == command) {
        ++n;
      }
    }
    return n;
  };
  {
    SCOPED_TRACE("dump");
    bochstest::RunResult result;
    ASSERT_TRUE(bochs.Run("TOLVASK SS 16709 86 54 1 OUT.BIN", result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    const std::string& dump = result.files["OUT.BIN"];
    ASSERT_EQ(dump.size(), 2 * kSector);
    EXPECT_TRUE(dump.substr(kSector) == window.substr(8 * kSector, kSector));
    EXPECT_GE(count(result, kReadSectorsExt), 1);
    EXPECT_EQ(count(result, kReadSectors), 0);
  }
  {
    SCOPED_TRACE("write");
    const std::string content(kSector, '\x4E');
    bochs.PutFile("NEW.BIN", content);
    const std::string hash = bochstest::SectorHash(window.substr(8 * kSector, kSector));
    bochstest::RunResult result;
    // 26108 cylinders: the writer confirms the 48-bit geometry.
    ASSERT_TRUE(bochs.Run("SS 16709 86 54 NEW.BIN 26108 " + hash, result));
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(count(result, kWriteSectorsExt), 1);
    EXPECT_EQ(count(result, kWriteSectorsNoRetry), 0);
    std::string expected = window;
    expected.replace(8 * kSector, kSector, content);
    EXPECT_TRUE(bochstest::DdSectors(image, kPast - 8, 16) == expected)
        << "the write did not land in sector " << kPast << " alone";
    EXPECT_TRUE(bochstest::DdSectors(image, 100, 1) == low) << "sector 100 changed";
  }
}

struct MissingCase {
  std::string name;
  std::string designator;
  bool secondaryController;
};

TEST(BochsIdeMissing, PositionWithoutADriveIsNotFound) {
  SKIP_WITHOUT_BOCHS();
  // Each machine has one drive, at the primary master.
  const std::vector<MissingCase> cases = {
      // A slave position beside a master: the channel answers, the device
      // does not.
      {"slave", "PS", true},
      // A channel with a controller and no drive at all.
      {"empty channel", "SM", true},
      // No controller: the bus floats and every port reads FFh.
      {"no controller", "SS", false},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.name);
    bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
    const auto image = bochs.Folder() / "ide0.img";
    ASSERT_TRUE(bochstest::WriteFile(image, bochstest::PatternImage(kDrive, 0xB0)));
    bochs.AttachDisk(bochstest::kPrimaryMaster, image, kDrive);
    if (!c.secondaryController) bochs.RemoveChannel(1);
    bochstest::RunResult result;
    ASSERT_TRUE(bochs.Run("TOLVASK " + c.designator + " 0 0 1 1 OUT.BIN", result));
    EXPECT_EQ(result.output, "Disk not found.\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.files.count("OUT.BIN"), 0u);
  }
}

}  // namespace
