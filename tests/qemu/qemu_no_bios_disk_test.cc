// A PC whose BIOS has no hard disk at all: the Q35 board with nothing on
// its AHCI ports and one drive on an ISA IDE controller that SeaBIOS does
// not scan. The IDE position is opened through its own ports alone, and a
// BIOS disk number names no disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qemu/qemu_harness.h"
#include "support/disk_bytes.h"

namespace {

using qemutest::AtaCommand;
using qemutest::Board;
using qemutest::Geometry;
using testing_disk::kSectorBytes;

constexpr Geometry kDrive{20, 16, 63};

// The secondary master, on a Q35 board with no BIOS hard disk.
struct LoneDrive {
  std::filesystem::path image;
  std::string bytes;
};

LoneDrive AttachLoneDrive(qemutest::Qemu& qemu) {
  LoneDrive drive{qemu.Folder() / "ide2.img", qemutest::PatternImage(kDrive, 0xD2)};
  EXPECT_TRUE(qemutest::WriteFile(drive.image, drive.bytes));
  qemu.AttachDisk(qemutest::kSecondaryMaster, drive.image, kDrive);
  return drive;
}

TEST(QemuNoBiosDisk, IdePositionOpensAndDumps) {
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, Board::kQ35IsaIde);
  const LoneDrive drive = AttachLoneDrive(qemu);
  qemutest::RunResult result;
  // Cylinder 0, head 15, sector 60 (LBA 1004), 40 sectors into cylinder 1.
  ASSERT_TRUE(qemu.Run("TOLVASK SM 0 15 60 40 OUT.BIN", result));
  EXPECT_EQ(result.output, "OK\n");
  EXPECT_EQ(result.exitCode, 0);
  const std::string& dump = result.files["OUT.BIN"];
  ASSERT_EQ(dump.size(), 41 * kSectorBytes);
  EXPECT_TRUE(dump.substr(kSectorBytes) ==
              drive.bytes.substr(1004 * kSectorBytes, 40 * kSectorBytes))
      << "the dump differs from sectors 1004 to 1043 of the image";
  // Row 1 names the position, row 2 the drive's own geometry.
  const std::string row1 = dump.substr(0, 64);
  const size_t label = row1.find("   Disk number:");
  ASSERT_NE(label, std::string::npos) << row1;
  EXPECT_EQ(row1.substr(label + 15, 5), "   SM");
  EXPECT_EQ(dump.substr(64, 10), "Cylinders:");
  EXPECT_EQ(dump.substr(74, 6), "    20");
}

struct MissingCase {
  std::string name;
  std::string arguments;
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class QemuNoBiosDisk : public ::testing::TestWithParam<MissingCase> {};

TEST_P(QemuNoBiosDisk, BiosDiskIsNotFound) {
  const MissingCase& c = GetParam();
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER, Board::kQ35IsaIde);
  const LoneDrive drive = AttachLoneDrive(qemu);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run(c.arguments, result));
  EXPECT_EQ(result.output, "Disk not found.\n") << c.arguments;
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.files.count("OUT.BIN"), 0u);
  // Nor is the drive on the IDE channel taken for it.
  for (const AtaCommand& command : result.ataCommands) {
    EXPECT_NE(command.command, 0x31) << "a write went to the IDE drive";
  }
  EXPECT_TRUE(qemutest::ChangedSectors(drive.bytes, qemutest::ReadFile(drive.image)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, QemuNoBiosDisk,
    ::testing::Values(MissingCase{"Dump", "TOLVASK 1 0 0 1 1 OUT.BIN"},
                      MissingCase{"Writer", "1 0 0 1 !ZERO 20 00000000 FORCE"},
                      MissingCase{"BootEditor", "KELVASHE 1 0 1 1 20 16 63 63 20097 4 32 2 512"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
