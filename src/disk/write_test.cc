/*
 * Checks that a write reaches its sector and no other, and that the read cache is dropped whether
 * the write succeeds, fails or is refused. The tests look at three things: the int 13h requests,
 * the state from ReadCacheStatus, and the image file compared with a copy taken before the write.
 */
#include "disk/write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/open_disk.h"
#include "disk/read.h"
#include "support/test_pc.h"

namespace disk {
namespace {

using testing_trace::Packet;

class WriteTest : public testing_pc::PcTest {
 protected:
  void Setup(uint32_t c, uint32_t h, uint32_t s, bool extensions, uint32_t imageSectors,
             bool readOnly = false) {
    host::pc::MachineConfig config;
    auto d = BiosDisk(MakeImage("a.img", imageSectors), c, h, s, extensions);
    d.readOnly = readOnly;
    config.biosDisks.push_back(d);
    Install(config);
    ASSERT_TRUE(OpenDisk(128, "", disk)) << Output();
    // Taken after the disk is opened, so that a later difference comes from the test's own calls.
    before = ReadImage("a.img");
    ClearTrace();
  }
  // The int 13h calls since the last ClearTrace().
  std::vector<testing_trace::Event> Requests() const { return ParsedTrace().Ints(0x13); }
  DiskInfo disk;
  std::string before;
};

TEST_F(WriteTest, AWriteIsSeenByTheNextReadAndChangesNothingElse) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  uint8_t buffer[512];
  ASSERT_TRUE(ReadSector(disk, 0, buffer));  // caches 0 to 7
  uint8_t fresh[512];
  std::memset(fresh, 0xA5, sizeof fresh);
  ASSERT_TRUE(WriteSector(disk, 5, fresh));
  ASSERT_TRUE(ReadSector(disk, 5, buffer));
  EXPECT_EQ(std::memcmp(buffer, fresh, 512), 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u) << Trace();
  EXPECT_EQ(requests[1].in.ax, 0x4300) << requests[1];
  EXPECT_EQ(requests[1].packet, (Packet{1, 5})) << requests[1];
  // Sector 5 was in the cached block 0 to 7. Had the write left that block in place, this read
  // would have returned the old data without a third request; instead a new block starts at 5.
  EXPECT_EQ(requests[2].packet, (Packet{8, 5})) << requests[2];

  std::string expected = before;
  // Sector 5 covers bytes 2560 to 3071 of the image; the whole file is compared, so a stray change
  // elsewhere fails the test.
  expected.replace(5 * 512, 512, std::string(512, '\xA5'));
  EXPECT_EQ(ReadImage("a.img"), expected);
}

TEST_F(WriteTest, ClassicWriteAddressesItsSector) {
  // 1024 x 255 x 63: sector 16065 is cylinder 1, head 0, sector 1.
  const std::string image = MakeSparseImage("big.img", 16450560);
  host::pc::MachineConfig config;
  config.biosDisks.push_back(BiosDisk(image, 1024, 255, 63, false));
  Install(config);
  ASSERT_TRUE(OpenDisk(128, "", disk));
  ClearTrace();
  // Longer than a sector on purpose: a larger buffer is accepted, and the request is still for one
  // sector.
  uint8_t fresh[600];
  std::memset(fresh, 0x5A, sizeof fresh);
  ASSERT_TRUE(WriteSector(disk, 16065, fresh));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].in.ax, 0x0301) << requests[0];
  // CH is cylinder 1 and CL is sector 1, since 16065 is 255 x 63, exactly one full cylinder. DH 0
  // is the head and DL 80h the drive.
  EXPECT_EQ(requests[0].in.cx, 0x0101) << requests[0];
  EXPECT_EQ(requests[0].in.dx, 0x0080) << requests[0];
}

TEST_F(WriteTest, AFailedOrRefusedWriteStillEmptiesTheCache) {
  Setup(4, 16, 63, true, 4 * 16 * 63, true);
  uint8_t buffer[512];
  ASSERT_TRUE(ReadSector(disk, 0, buffer));
  EXPECT_FALSE(WriteSector(disk, 3, buffer));  // read-only disk
  EXPECT_EQ(ReadCacheStatus().cacheDisk, 0);
  // Fills the cache again; otherwise the check after the refused write would pass on the emptying
  // done by the first one.
  ASSERT_TRUE(ReadSector(disk, 0, buffer));
  EXPECT_FALSE(WriteSector(disk, 3, std::span(buffer, 511)));  // refused
  EXPECT_EQ(ReadCacheStatus().cacheDisk, 0);
  EXPECT_EQ(ReadImage("a.img"), before);
}

TEST_F(WriteTest, RefusesWhatWouldLandOffTheDisk) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  uint8_t buffer[512] = {};
  EXPECT_FALSE(WriteSector(disk, 0, std::span(buffer, 511)));
  EXPECT_FALSE(WriteSector(disk, -1, buffer));
  // The disk has 4 x 16 x 63 = 4032 sectors, so 4032 is the first number past the end and 4031,
  // written below, the last valid one.
  EXPECT_FALSE(WriteSector(disk, 4 * 16 * 63, buffer));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ReadImage("a.img"), before);
  EXPECT_TRUE(WriteSector(disk, 4 * 16 * 63 - 1, buffer));
}

}  // namespace
}  // namespace disk
