/*
 * Opens disks on a simulated PC and checks the filled record, the printed messages and the trace
 * of BIOS calls. Each fixture test installs a machine, opens a disk number through the fixture and
 * then reads the record, output or trace. BIOS disks exercise the widening and the fallback
 * geometry, and drives on the ATA ports exercise the path that makes no interrupt. The environment
 * switches are set in the real process environment, so they have to be removed after each test.
 */
#include "disk/open_disk.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "disk/ata_identify.h"
#include "disk/windows.h"
#include "support/test_pc.h"

namespace disk {
namespace {

// Matches an interrupt of any number, so an empty selection proves more than the absence of int
// 13h.
bool IsInterrupt(const testing_trace::Event& e) { return e.kind == testing_trace::Kind::kInt; }

class OpenDiskTest : public testing_pc::PcTest {
 protected:
  // The variables belong to the process and would otherwise change how later tests open their
  // disks.
  void TearDown() override {
    unsetenv("SKARNVEL");
    unsetenv("SKARNVELEXT13H");
    PcTest::TearDown();
  }
  bool Open(int16_t diskNumber, std::string_view windowsText = "") {
    // A fresh record for each opening, so that no field left by an earlier disk can satisfy a
    // check.
    info = DiskInfo{};
    return OpenDisk(diskNumber, windowsText, info);
  }
  // One small image behind every disk: geometry is what is being tested.
  host::pc::BiosDiskConfig Disk(uint32_t c, uint32_t h, uint32_t s, uint64_t total = 0,
                                bool extensions = true) {
    // Made on first use and then shared by the disks of the test.
    if (image.empty()) image = MakeImage("disk.img", 64);
    auto d = BiosDisk(image, c, h, s, extensions);
    // Total 0 keeps the size BiosDisk has set; another value lets a disk claim far more sectors
    // than its 64-sector image holds.
    if (total) d.totalSectors = total;
    return d;
  }
  void InstallDisks(std::vector<host::pc::BiosDiskConfig> disks) {
    host::pc::MachineConfig config;
    config.biosDisks = std::move(disks);
    Install(config);
  }
  std::string image;
  DiskInfo info;
};

// The 08h geometry stops at 1024 cylinders, and the total from 48h raises that to 234441648 /
// 16065 = 14593. The BIOS fields must keep 1024 for the classic calls.
TEST_F(OpenDiskTest, EnhancedServicesWidenTheCylinders) {
  InstallDisks({Disk(1024, 255, 63, 234441648)});
  ASSERT_TRUE(Open(128)) << Output();
  EXPECT_EQ(info.cylinders, 14593);
  EXPECT_EQ(info.heads, 255);
  EXPECT_EQ(info.sectors, 63);
  EXPECT_EQ(info.cylinders, 14593);
  EXPECT_EQ(info.totalSectors, 234441648);
  EXPECT_TRUE(info.hasExtensions);
  EXPECT_EQ(info.biosCylinders, 1024);
  EXPECT_EQ(info.biosHeads, 255);
  EXPECT_EQ(info.biosSectors, 63);
  EXPECT_EQ(info.diskNumber, 128);
  EXPECT_EQ(Output(), "");
  // Disk count, extensions check, drive parameters, enhanced parameters.
  const auto calls = ParsedTrace().Ints(0x13);
  // The first call comes from CheckDiskNumber counting the disks, the other three from
  // ProbeBiosDisk in its fixed order.
  ASSERT_EQ(calls.size(), 4u) << Trace();
  EXPECT_EQ(calls[0].in.ax, 0x0800) << calls[0];
  EXPECT_EQ(calls[1].in.ax, 0x4100) << calls[1];
  EXPECT_EQ(calls[1].in.bx, 0x55AA) << calls[1];
  EXPECT_EQ(calls[2].in.ax, 0x0800) << calls[2];
  EXPECT_EQ(calls[3].in.ax, 0x4800) << calls[3];
}

// The value is in lower case on purpose, to show that case is ignored. The size falls back to 1024
// x 255 x 63 = 16450560 sectors, and function 48h must not be called at all.
TEST_F(OpenDiskTest, DisabledExtensionsLeaveTheBiosGeometry) {
  InstallDisks({Disk(1024, 255, 63, 234441648)});
  setenv("SKARNVELEXT13H", "disable", 1);
  ASSERT_TRUE(Open(128));
  EXPECT_FALSE(info.hasExtensions);
  EXPECT_EQ(info.cylinders, 1024);
  EXPECT_EQ(info.totalSectors, 1024 * 255 * 63);
  EXPECT_EQ(ParsedTrace().Count([](const testing_trace::Event& e) { return e.IsCall(0x13, 0x48); }),
            0)
      << Trace();
}

// Here the BIOS itself lacks the extensions, with no variable set; the size is 1000 x 16 x 63 =
// 1008000.
TEST_F(OpenDiskTest, ABiosWithoutExtensionsCountsItsOwnGeometry) {
  InstallDisks({Disk(1000, 16, 63, 0, false)});
  ASSERT_TRUE(Open(128));
  EXPECT_FALSE(info.hasExtensions);
  EXPECT_EQ(info.totalSectors, 1000 * 16 * 63);
}

// The first rows fail at different stages. Two disks end at number 129, so 130 is refused before
// any probing; 256 heads and 0 sectors pass the number check and are refused by CheckGeometry.
// Number 2 is an ATA position, so the Windows text alone refuses it.
TEST_F(OpenDiskTest, RefusalsPrintTheirReasons) {
  const struct {
    const char* name;
    std::vector<host::pc::BiosDiskConfig> disks;
    int16_t diskNumber;
    const char* windows;
    const char* output;
  } cases[] = {
      {"no designator", {Disk(100, 16, 63)}, 0, "", "Invalid disk number.\n"},
      {"third of two", {Disk(100, 16, 63), Disk(100, 16, 63)}, 130, "", "Disk not found.\n"},
      {"256 heads", {Disk(100, 256, 63)}, 128, "", "Max 255 heads.\n"},
      {"no sectors", {Disk(100, 16, 0)}, 128, "", "The number of cylinders cannot be detected.\n"},
      // The BIOS has no parameters for drive 80h.
      {"no disks at all", {}, 128, "", "Disk not found.\n"},
      {"ATA under Windows",
       {Disk(100, 16, 63)},
       2,
       "WINDOWS 4.10",
       "The option can be used in DOS mode.\n"},
  };
  for (const auto& c : cases) {
    InstallDisks(c.disks);
    EXPECT_FALSE(Open(c.diskNumber, c.windows)) << c.name;
    // Compares the whole output, so a second message beside the expected one fails the case too.
    EXPECT_EQ(Output(), c.output) << c.name;
  }
}

TEST_F(OpenDiskTest, AnIdePositionOpensWithoutAskingTheBios) {
  // A PC whose only drive is on the IDE ports: the BIOS has no hard disk.
  host::pc::MachineConfig config;
  // The numbers agree with each other: 2 x 16 x 63 = 2016 sectors, the same as the LBA count and
  // the image.
  host::pc::AtaDriveConfig drive;
  drive.image = MakeImage("ata.img", 2016);
  drive.cylinders = 2;
  drive.heads = 16;
  drive.sectors = 63;
  drive.lbaSectors = 2016;
  config.ata[host::pc::kPrimaryMaster] = drive;
  Install(config);
  ASSERT_TRUE(Open(kPrimaryMaster)) << Output();
  EXPECT_EQ(info.totalSectors, 2016);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(ParsedTrace().Select(IsInterrupt).empty()) << Trace();
  // And a position without a drive is named, not left unsaid.
  ClearTrace();
  // No drive is configured here. CheckDiskNumber lets ATA positions through without counting, so
  // the message comes from CheckGeometry, which prints it for cylinders at -1.
  EXPECT_FALSE(Open(kPrimarySlave));
  EXPECT_EQ(Output(), "Disk not found.\n");
  EXPECT_TRUE(ParsedTrace().Select(IsInterrupt).empty()) << Trace();
}

TEST_F(OpenDiskTest, OutlandishIdentifyWordsStillGiveAWorkingGeometry) {
  // Words a drive should never report: 65535 heads, or more than 28-bit
  // commands reach in words 60-61. Nothing may overflow, and the
  // size stays what 28-bit addressing can reach.
  struct Case {
    const char* name;
    uint16_t c, h, s;
    uint32_t lba;
    int32_t cylinders, heads, total;
  } cases[] = {
      {"65535 heads", 32767, 65535, 63, 2016, 8421119, 255, 0x7FFFFFFF},
      {"words 60-61 all ones", 16383, 16, 63, 0xFFFFFFFF, 16709, 255, 0x0FFFFFFF},
  };
  // In the first case 65535 heads are 257 x 255, so the same capacity at 255 heads takes 32767 x
  // 257 = 8421119 cylinders, and the total stops at 2^31 - 1. In the second the total is 2^28 - 1,
  // and 268435455 / 16065 gives 16709 cylinders.
  for (const Case& k : cases) {
    host::pc::MachineConfig config;
    host::pc::AtaDriveConfig drive;
    drive.image = MakeImage("ata.img", 2016);
    drive.cylinders = k.c;
    drive.heads = k.h;
    drive.sectors = k.s;
    drive.lbaSectors = k.lba;
    config.ata[host::pc::kPrimaryMaster] = drive;
    Install(config);
    ASSERT_TRUE(Open(kPrimaryMaster)) << k.name << ": " << Output();
    EXPECT_EQ(info.cylinders, k.cylinders) << k.name;
    EXPECT_EQ(info.heads, k.heads) << k.name;
    EXPECT_EQ(info.totalSectors, k.total) << k.name;
  }
}

TEST_F(OpenDiskTest, TheAtaOverrideUnderWindowsNeedsTheExactWord) {
  InstallDisks({Disk(100, 16, 63)});
  const std::string word(kAtaOverrideWord);
  // The word must contain a lower-case letter, or this copy would equal it and the refusal below
  // could not happen.
  std::string upper = word;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  setenv("SKARNVEL", upper.c_str(), 1);
  EXPECT_FALSE(Open(2, "WINDOWS 4.10"));
  EXPECT_EQ(Output(), "The option can be used in DOS mode.\n");
  ClearOutput();
  setenv("SKARNVEL", word.c_str(), 1);
  // The result is ignored because no ATA drive is installed; what counts is that the DOS mode
  // message is gone.
  Open(2, "WINDOWS 4.10");
  EXPECT_EQ(Output().find("DOS mode"), std::string::npos) << Output();
  // Under plain DOS the variable is not looked at.
  ClearOutput();
  unsetenv("SKARNVEL");
  Open(2, "");
  EXPECT_EQ(Output().find("DOS mode"), std::string::npos) << Output();
}

// Length 6 leaves the seventh letter of the first word alone, and length 5 leaves the E without a
// partner, so both stay in place.
TEST(SwapBytePairs, SwapsEveryPairAndKeepsAnOddLastCharacter) {
  char even[] = "RBMIELT";
  SwapBytePairs(even, 6);
  EXPECT_STREQ(even, "BRIMLET");
  char odd[] = "BACDE";
  SwapBytePairs(odd, 5);
  EXPECT_STREQ(odd, "ABDCE");
}

}  // namespace
}  // namespace disk
