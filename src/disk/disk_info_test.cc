#include "disk/disk_info.h"

#include <gtest/gtest.h>

namespace disk {
namespace {

TEST(ParseDiskDesignator, MapsEveryDesignator) {
  const struct {
    const char* word;
    int16_t number;
    const char* description;
  } cases[] = {
      {"1", 128, "first harddisk"},
      {"2", 129, "second harddisk"},
      {"3", 130, "third harddisk"},
      {"4", 131, "fourth harddisk"},
      {"5", 132, "disk 5"},
      {"8", 135, "disk 8"},
      {"PM", 1, "primary master"},
      {"PS", 2, "primary slave"},
      {"SM", 3, "secondary master"},
      {"SS", 4, "secondary slave"},
      {" 1 ", 128, "first harddisk"},
      {"9", 0, ""},
      {"0", 0, ""},
      {"A", 0, ""},
      {"+", 0, ""},
      {"12", 0, ""},
      {"", 0, ""},
      {"pm", 0, ""},
      {"PMX", 0, ""},
  };
  for (const auto& c : cases) {
    // Starts with old text, so the refused words also prove that the description is emptied.
    DiskDescription description("stale");
    EXPECT_EQ(ParseDiskDesignator(c.word, description), c.number) << c.word;
    EXPECT_EQ(description.view(), c.description) << c.word;
  }
}

// 16065 is one cylinder, 255 x 63. The last address is that of 1024 full cylinders less one: 1024
// x 16065 - 1 = 16450559.
TEST(ChsToLba, CountsInTheWorkingGeometry) {
  DiskInfo disk;
  disk.heads = 255;
  disk.sectors = 63;
  EXPECT_EQ(ChsToLba(0, 0, 1, disk), 0);
  EXPECT_EQ(ChsToLba(1, 0, 1, disk), 16065);
  EXPECT_EQ(ChsToLba(0, 1, 1, disk), 63);
  EXPECT_EQ(ChsToLba(1023, 254, 63, disk), 16450559);
}

TEST(DumpSectors, GoesToTheReportedEndOnlyWhereTheDiskReportsItsSize) {
  const struct {
    const char* what;
    int16_t diskNumber;
    bool hasExtensions;
    bool useLba;
    int32_t cylinders, heads, sectors;
    int32_t totalSectors;
    int64_t reach;
  } cases[] = {
      // 256 MiB: 520 whole cylinders, 128 sectors over.
      {"BIOS, 48h count", kFirstBiosDisk, true, false, 520, 16, 63, 524288, 524288},
      {"BIOS, 48h without a count", kFirstBiosDisk, true, false, 520, 16, 63, 0, 524160},
      {"BIOS, classic calls only", kFirstBiosDisk, false, false, 520, 16, 63, 524288, 524160},
      // 48h's cylinders may give more than its count: never less than before.
      {"BIOS, count short of the geometry", kFirstBiosDisk, true, false, 520, 16, 63, 524000,
       524160},
      {"IDE, LBA", kPrimaryMaster, false, true, 4865, 255, 63, 78165360, 78165360},
      {"IDE, CHS", kSecondarySlave, false, false, 1000, 32, 63, 2001 * 16 * 63, 1000 * 32 * 63},
      // An IDE record never has the BIOS's flag; if it had, it would not count.
      {"IDE, CHS, flag set", kPrimarySlave, true, false, 1000, 32, 63, 2001 * 16 * 63,
       1000 * 32 * 63},
      {"BIOS, 3 TiB without a usable count", kFirstBiosDisk, true, false, 401024, 255, 63, 0,
       kSectorReach},
  };
  for (const auto& c : cases) {
    DiskInfo disk;
    disk.diskNumber = c.diskNumber;
    disk.hasExtensions = c.hasExtensions;
    disk.useLba = c.useLba;
    disk.cylinders = c.cylinders;
    disk.heads = c.heads;
    disk.sectors = c.sectors;
    disk.totalSectors = c.totalSectors;
    EXPECT_EQ(DumpSectors(disk), c.reach) << c.what;
  }
}

// 80h lands in the sign bit and reads as -32768, and 1234h loses its old high byte. HighByte(-1)
// must be 255: a sign-extending shift would give -1.
TEST(RegisterBytes, MoveBetweenLowAndHighByte) {
  EXPECT_EQ(ToHighByte(0x41), 0x4100);
  EXPECT_EQ(ToHighByte(0x80), -32768);
  EXPECT_EQ(ToHighByte(0x1234), 0x3400);
  EXPECT_EQ(HighByte(-1), 255);
  EXPECT_EQ(HighByte(static_cast<int16_t>(0xAA55)), 0xAA);
  EXPECT_EQ(HighByte(0x0100), 1);
}

}  // namespace
}  // namespace disk
