// BRIMLET.COM against drives whose reads or writes fail, on every road to a
// disk: SeaBIOS's enhanced int 13h calls (42h/43h), its classic calls
// (02h/03h), and the program's own ATA driver on QEMU's IDE controllers,
// with READ MULTIPLE (the PC board as booted) and with READ SECTORS (an
// ISA IDE drive on the Q35 board). QEMU's blkdebug driver makes the
// chosen sectors fail with EIO; the controller ends the command with ERR,
// and SeaBIOS reports the failure with the carry flag.
//
// A failure must never be reported as success: a write that did not land
// ends with "Error writing sector." and exit code 1, an unreadable sector
// in a dump gets its filler block and its number in the header, and the
// writer stops when it cannot read the sector it is asked to guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qemu/qemu_harness.h"
#include "support/disk_bytes.h"

namespace {

using loadertest::Field;

using qemutest::AtaCommand;
using qemutest::Board;
using qemutest::Geometry;
using qemutest::InjectedError;
using qemutest::Io;
using qemutest::Position;
using testing_disk::kSectorBytes;

constexpr Geometry kDisk{20, 16, 63};

enum class Route { kEnhanced, kClassic, kIdePc, kIdeIsa };

const char* RouteName(Route route) {
  switch (route) {
    case Route::kEnhanced:
      return "Enhanced";
    case Route::kClassic:
      return "Classic";
    case Route::kIdePc:
      return "IdePc";
    case Route::kIdeIsa:
      return "IdeIsa";
  }
  return "?";
}

Board BoardOf(Route route) { return route == Route::kIdeIsa ? Board::kQ35IsaIde : Board::kPc; }

// The drive under test, as the program names and sees it.
struct Drive {
  std::filesystem::path image;
  std::string bytes;       // the image as it was made
  std::string designator;  // the program's first word
  int cylinders;           // the count the program works with
  Position position;       // where it sits on the IDE channels
};

// Puts a pattern image of kDisk where `route` reaches it, with `errors`.
// The BIOS routes use the PC board's primary master as disk 1; without
// the enhanced calls SeaBIOS's function 08h keeps the last cylinder back.
// The ISA IDE drive sits at the secondary slave with READ MULTIPLE off,
// beside a clean disk 1 on the AHCI controller.
Drive Attach(qemutest::Qemu& qemu, Route route, std::vector<InjectedError> errors) {
  Drive drive;
  drive.image = qemu.Folder() / "disk.img";
  drive.bytes = qemutest::PatternImage(kDisk, 0x6E);
  EXPECT_TRUE(qemutest::WriteFile(drive.image, drive.bytes));
  drive.cylinders = kDisk.cylinders;
  drive.position = qemutest::kPrimaryMaster;
  switch (route) {
    case Route::kEnhanced:
      drive.designator = "1";
      break;
    case Route::kClassic:
      drive.designator = "1";
      drive.cylinders = kDisk.cylinders - 1;
      qemu.SetEnvironment("SKARNVELEXT13H", "disable");
      break;
    case Route::kIdePc:
      drive.designator = "PM";
      break;
    case Route::kIdeIsa: {
      drive.designator = "SS";
      drive.position = qemutest::kSecondarySlave;
      qemu.SetMultiple(drive.position, 0);
      const auto sata = qemu.Folder() / "sata.img";
      EXPECT_TRUE(qemutest::WriteFile(sata, qemutest::PatternImage(kDisk, 0x5A)));
      qemu.AttachSataDisk(sata, kDisk);
      break;
    }
  }
  qemu.AttachDisk(drive.position, drive.image, kDisk, std::move(errors));
  return drive;
}

bool WritesSectors(uint8_t command) {
  // WRITE SECTORS with and without retries, its 48-bit form, WRITE
  // MULTIPLE and WRITE DMA: whichever SeaBIOS or the program chose.
  return command == 0x30 || command == 0x31 || command == 0x34 || command == 0xC5 ||
         command == 0xCA;
}

// The write commands that reached the drive at `position`.
int WriteCommands(const qemutest::RunResult& result, Position position) {
  int n = 0;
  for (const AtaCommand& c : result.ataCommands) {
    const int at = (c.base == 0x1F0 ? 0 : 2) + c.device;
    if (at == position && WritesSectors(c.command)) ++n;
  }
  return n;
}

std::string Content(uint8_t seed) {
  std::string content(kSectorBytes, '\0');
  for (size_t i = 0; i < kSectorBytes; ++i) {
    content[i] = static_cast<char>(i * 5 + seed);
  }
  return content;
}

// Cylinder 1, head 0, sector 1 on all routes: LBA 1008.
constexpr int64_t kTarget = 1008;

// ---------------------------------------------------------------------------
// The writer

struct WriterCase {
  std::string name;
  Route route;
  std::vector<InjectedError> errors;
  bool force;  // FORCE with hash 00000000, else the present sector's hash
  std::string output;
  int exitCode;
  bool written;  // sector kTarget holds the new content afterwards
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class QemuFaultWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(QemuFaultWriter, ReportsWhatBecameOfTheSector) {
  const WriterCase& c = GetParam();
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, BoardOf(c.route));
  const Drive drive = Attach(qemu, c.route, c.errors);
  const std::string content = Content(0x21);
  qemu.PutFile("NEW.BIN", content);
  const std::string hash =
      c.force ? "00000000"
              : qemutest::SectorHash(drive.bytes.substr(kTarget * kSectorBytes, kSectorBytes));
  const std::string arguments = drive.designator + " 1 0 1 NEW.BIN " +
                                std::to_string(drive.cylinders) + " " + hash +
                                (c.force ? " FORCE" : "");
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run(arguments, result));
  EXPECT_EQ(result.output, c.output) << arguments;
  EXPECT_EQ(result.exitCode, c.exitCode);
  const std::string after = qemutest::ReadFile(drive.image);
  EXPECT_EQ(qemutest::ChangedSectors(drive.bytes, after),
            c.written ? std::vector<int64_t>{kTarget} : std::vector<int64_t>{});
  if (c.written) {
    EXPECT_TRUE(after.substr(kTarget * kSectorBytes, kSectorBytes) == content);
  }
  // A write that failed was tried, once, and failed at the drive; one that
  // could not be guarded was never tried.
  const bool tried = c.written || c.output == "Error writing sector.\n";
  EXPECT_EQ(WriteCommands(result, drive.position), tried ? 1 : 0);
}

const InjectedError kWriteFails{Io::kWrite, kTarget};
const InjectedError kReadFails{Io::kRead, kTarget};
const std::string kWriteError = "Error writing sector.\n";
const std::string kUnreadable = "Sector could not be read.\n";

const WriterCase kWriterCases[] = {
    // The write itself fails: after the guard was satisfied by the hash...
    {"EnhancedWriteFails", Route::kEnhanced, {kWriteFails}, false, kWriteError, 1, false},
    {"ClassicWriteFails", Route::kClassic, {kWriteFails}, false, kWriteError, 1, false},
    // (the drive takes all 256 words before it writes, and fails only then)
    {"IdePcWriteFails", Route::kIdePc, {kWriteFails}, false, kWriteError, 1, false},
    {"IdeIsaWriteFails", Route::kIdeIsa, {kWriteFails}, false, kWriteError, 1, false},
    // ... and with FORCE, which does not read the sector first.
    {"ClassicForcedWriteFails", Route::kClassic, {kWriteFails}, true, kWriteError, 1, false},
    {"IdePcForcedWriteFails", Route::kIdePc, {kWriteFails}, true, kWriteError, 1, false},
    // A failing write next door does not touch this one.
    {"ClassicNeighbourWriteFails",
     Route::kClassic,
     {{Io::kWrite, kTarget + 1}, {Io::kWrite, kTarget - 1}},
     false,
     "OK\n",
     0,
     true},
    // The sector cannot be read for its hash: nothing is written.
    {"EnhancedUnreadable", Route::kEnhanced, {kReadFails}, false, kUnreadable, 1, false},
    {"ClassicUnreadable", Route::kClassic, {kReadFails}, false, kUnreadable, 1, false},
    {"IdePcUnreadable", Route::kIdePc, {kReadFails}, false, kUnreadable, 1, false},
    {"IdeIsaUnreadable", Route::kIdeIsa, {kReadFails}, false, kUnreadable, 1, false},
    // FORCE with 00000000 reads nothing, so an unreadable sector is
    // overwritten.
    {"EnhancedForcedOverUnreadable", Route::kEnhanced, {kReadFails}, true, "OK\n", 0, true},
    {"IdeIsaForcedOverUnreadable", Route::kIdeIsa, {kReadFails}, true, "OK\n", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, QemuFaultWriter, ::testing::ValuesIn(kWriterCases),
                         [](const auto& test) { return test.param.name; });

TEST(QemuFaultWriter, ForceWithAHashStillReadsTheSector) {
  // Only FORCE with 00000000 skips the read; with a hash the sector must be
  // readable, on the classic calls as anywhere.
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  const Drive drive = Attach(qemu, Route::kClassic, {kReadFails});
  qemu.PutFile("NEW.BIN", Content(0x33));
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run(
      "1 1 0 1 NEW.BIN 19 " +
          qemutest::SectorHash(drive.bytes.substr(kTarget * kSectorBytes, kSectorBytes)) + " FORCE",
      result));
  EXPECT_EQ(result.output, kUnreadable);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(WriteCommands(result, drive.position), 0);
  EXPECT_TRUE(qemutest::ChangedSectors(drive.bytes, qemutest::ReadFile(drive.image)).empty());
}

// ---------------------------------------------------------------------------
// The dump

struct DumpCase {
  std::string name;
  Route route;
  bool backwards;
  std::string filler;  // option word: "", "BAD00" or "BADF6"
};

void PrintTo(const DumpCase& c, std::ostream* out) { *out << c.name; }

class QemuFaultDump : public ::testing::TestWithParam<DumpCase> {};

// The filler the dump writes for `sector`.
std::string Filler(const std::string& option, int64_t sector) {
  if (option == "BAD00") return std::string(kSectorBytes, '\0');
  if (option == "BADF6") return std::string(kSectorBytes, '\xF6');
  std::string text = "Tolvask message: Error sector " + std::to_string(sector);
  text.resize(kSectorBytes, ' ');
  return text;
}

TEST_P(QemuFaultDump, UnreadableSectorsGetFillersAndTheHeaderNamesThem) {
  const DumpCase& c = GetParam();
  // Cylinder 0, head 15, sector 60 is LBA 1004; 24 sectors to 1027. A
  // forward dump's first read-ahead (1004 to 1011) fails as a whole, and
  // the single reads after it meet the two bad sectors alone.
  constexpr int64_t kFirst = 1004;
  constexpr int64_t kCount = 24;
  constexpr int64_t kBad[] = {1010, 1012};
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, BoardOf(c.route));
  const Drive drive = Attach(qemu, c.route, {{Io::kRead, kBad[0]}, {Io::kRead, kBad[1]}});
  const std::string arguments = "TOLVASK " + drive.designator + " 0 15 60 24 OUT.BIN" +
                                (c.backwards ? " BACKWARDS" : "") +
                                (c.filler.empty() ? "" : " " + c.filler);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run(arguments, result));
  EXPECT_EQ(result.output, "Some sectors could not be read.\n") << arguments;
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_EQ(result.files.count("OUT.BIN"), 1u);
  const std::string& dump = result.files["OUT.BIN"];
  ASSERT_EQ(dump.size(), (kCount + 1) * kSectorBytes);

  std::string expected = qemutest::DdSectors(drive.image, kFirst, kCount);
  ASSERT_EQ(expected.size(), kCount * kSectorBytes);
  for (int64_t bad : kBad) {
    expected.replace((bad - kFirst) * kSectorBytes, kSectorBytes, Filler(c.filler, bad));
  }
  for (int64_t k = 0; k < kCount; ++k) {
    EXPECT_TRUE(dump.substr((k + 1) * kSectorBytes, kSectorBytes) ==
                expected.substr(k * kSectorBytes, kSectorBytes))
        << "sector " << kFirst + k << " of the dump";
  }

  // Rows 6 and 7 of the header: the count, the direction, and the bad
  // sectors in the order they were met.
  const std::string header = dump.substr(0, kSectorBytes);
  std::string row6 = "No of sectors:  24";
  if (c.backwards) row6 += "  Read backwards";
  row6.resize(64, ' ');
  EXPECT_EQ(header.substr(320, 64), row6);
  const int64_t met = c.backwards ? kBad[1] : kBad[0];
  const int64_t last = c.backwards ? kBad[0] : kBad[1];
  std::string row7 = "First error sector:  " + std::to_string(met) +
                     "   Last error sector:  " + std::to_string(last);
  row7.resize(64, ' ');
  EXPECT_EQ(header.substr(384, 64), row7);
  EXPECT_EQ(header.substr(448), std::string(64, ' '));
}

const DumpCase kDumpCases[] = {
    {"EnhancedForward", Route::kEnhanced, false, ""},
    {"ClassicBackward", Route::kClassic, true, "BADF6"},
    // READ MULTIPLE, blocks of 16: the 8-sector read is one request.
    {"IdePcForward", Route::kIdePc, false, "BAD00"},
    {"IdePcBackward", Route::kIdePc, true, ""},
    // READ SECTORS: the drive delivers 1008 and 1009, then fails the
    // command at 1010, in the middle of the read-ahead block.
    {"IdeIsaForward", Route::kIdeIsa, false, "BADF6"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QemuFaultDump, ::testing::ValuesIn(kDumpCases),
                         [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------
// The boot-sector editor, on a FAT16 file system mkfs.fat made in a
// partition at cylinder 0, head 1, sector 1 (LBA 63): every check passes,
// and then the write of the boot sector fails.

void PrintTo(Route route, std::ostream* out) { *out << RouteName(route); }

class QemuFaultBootEditor : public ::testing::TestWithParam<Route> {};

TEST_P(QemuFaultBootEditor, FailedWriteIsReportedAsAFailure) {
  const Route route = GetParam();
  constexpr Geometry kFatDisk{130, 16, 63};
  constexpr int64_t kBoot = 63;
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, BoardOf(route));
  const auto image = qemu.Folder() / "fat.img";
  std::string output;
  // The volume ends with the cylinder before the last, so that it lies
  // on the disk also in the geometry of the classic calls.
  const int64_t volumeEnd = (kFatDisk.cylinders - 1) * 16 * 63;
  const std::string quoted = "'" + image.string() + "'";
  ASSERT_EQ(qemutest::Shell("truncate -s " + std::to_string(volumeEnd * kSectorBytes) + " " +
                                quoted + " && mkfs.fat -F 16 -s 4 -g 16/63 -h 63 " +
                                "--offset=63 " + quoted + " && truncate -s " +
                                std::to_string(kFatDisk.Total() * kSectorBytes) + " " + quoted,
                            output),
            0)
      << output;
  const std::string boot = qemutest::DdSectors(image, kBoot, 1);
  ASSERT_EQ(boot.size(), kSectorBytes);
  ASSERT_EQ(Field(boot, 0x20, 4), volumeEnd - kBoot);
  const bool classic = route == Route::kClassic;
  const bool ide = route == Route::kIdePc;
  if (classic) qemu.SetEnvironment("SKARNVELEXT13H", "disable");
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kFatDisk, {{Io::kWrite, kBoot}});
  const std::string arguments =
      "KELVASHE " + std::string(ide ? "PM" : "1") + " 0 1 1 " +
      std::to_string(kFatDisk.cylinders - (classic ? 1 : 0)) + " 16 63 63 " +
      std::to_string(Field(boot, 0x20, 4)) + " " + std::to_string(Field(boot, 0x0E, 2)) + " " +
      std::to_string(Field(boot, 0x16, 2)) + " 2 " + std::to_string(Field(boot, 0x11, 2));
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run(arguments, result));
  EXPECT_EQ(result.output, "Error writing sector.\n") << arguments;
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(WriteCommands(result, qemutest::kPrimaryMaster), 1);
  EXPECT_TRUE(qemutest::DdSectors(image, kBoot, 1) == boot);
}

INSTANTIATE_TEST_SUITE_P(Routes, QemuFaultBootEditor,
                         ::testing::Values(Route::kEnhanced, Route::kClassic, Route::kIdePc),
                         [](const auto& test) { return std::string(RouteName(test.param)); });

}  // namespace
