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
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  bochs.TraceAta();
  bochs.AllowError(kNoRetryRefused);
  // Bochs reports 16383 cylinders of a drive it is given as 16900.
  ASSERT_NO_FATAL_FAILURE(loadercases::DriveBeyondTheChsLimitIsReachedByLba(
      bochs, {16900, 16, 63}, kDrive, kReadSectors, false,
      [&](const std::string& arguments, bochstest::RunResult& result) {
        RUN_OR_SKIP(bochs, arguments, result);
      },
      [](const bochstest::RunResult&) {}));
}

TEST(BochsIdeLba48, SectorPast2To28IsReachedWith48BitCommands) {
  SKIP_WITHOUT_BOCHS();
  constexpr uint8_t kReadSectorsExt = 0x24;
  bochstest::Bochs bochs(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  bochs.TraceAta();
  // Beyond Bochs's largest geometry option: Bochs sizes the drive by its
  // image.
  ASSERT_NO_FATAL_FAILURE(loadercases::SectorPast2To28IsReachedWith48BitCommands(
      bochs, {0, 0, 0}, kDrive, {kReadSectorsExt}, {kReadSectors}));
}

struct MissingCase {
  std::string name;
  std::string designator;
  bool secondaryController;
};

TEST(BochsIdeMissing, PositionWithoutADriveIsNotFound) {
  SKIP_WITHOUT_BOCHS();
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
    if (!c.secondaryController) bochs.RemoveChannel(1);
    ASSERT_NO_FATAL_FAILURE(
        loadercases::PositionWithoutADriveIsNotFound(bochs, kDrive, c.designator));
  }
}

}  // namespace
