#include "disk/read.h"

#include <gtest/gtest.h>

#include <string>

#include "disk/open_disk.h"
#include "support/test_pc.h"

namespace disk {
namespace {

using testing_trace::Packet;

// Holds the disks a test has opened. Setup clears the trace as its last step, so that the requests
// made while opening are not counted.
class ReadTest : public testing_pc::PcTest {
 protected:
  // Opens BIOS disk 1 (and 2) of the given 08h geometry on pattern images.
  void Setup(uint32_t c, uint32_t h, uint32_t s, bool extensions, uint32_t imageSectors,
             std::vector<uint64_t> bad = {}, bool twoDisks = false) {
    host::pc::MachineConfig config;
    auto d = BiosDisk(MakeImage("a.img", imageSectors), c, h, s, extensions);
    d.badSectors = bad;
    config.biosDisks.push_back(d);
    if (twoDisks) config.biosDisks.push_back(BiosDisk(MakeImage("b.img", imageSectors), c, h, s));
    Install(config);
    // Disk numbers 128 and 129 are BIOS drives 80h and 81h, the values the tests look for in DL.
    ASSERT_TRUE(OpenDisk(128, "", disk)) << Output();
    if (twoDisks) {
      ASSERT_TRUE(OpenDisk(129, "", second)) << Output();
    }
    ClearTrace();
  }
  // The sector read, compared with what the image holds there.
  bool Reads(int32_t sector, const DiskInfo& from) {
    uint8_t buffer[512];
    if (!ReadSector(from, sector, buffer)) return false;
    return std::string(reinterpret_cast<char*>(buffer), 512) == SectorPattern(sector);
  }
  // The int 13h calls since the last ClearTrace().
  std::vector<testing_trace::Event> Requests() const { return ParsedTrace().Ints(0x13); }
  DiskInfo disk;
  DiskInfo second;
};

// Sectors 0 to 15 make two blocks: sector 0 misses and brings in 0 to 7, the next seven reads are
// hits, and sector 8 misses again. AX 4200h is the extended read; its packet is compared as count,
// then first sector.
TEST_F(ReadTest, ForwardRunCostsOneRequestPerEightSectors) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  for (int32_t s = 0; s < 16; ++s) EXPECT_TRUE(Reads(s, disk)) << s;
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << Trace();
  EXPECT_EQ(requests[0].in.ax, 0x4200) << requests[0];
  EXPECT_EQ(requests[0].packet, (Packet{8, 0})) << requests[0];
  EXPECT_EQ(requests[1].packet, (Packet{8, 8})) << requests[1];
}

// Sector 6 lies just before the cached block 7 to 14, so it needs a block of its own: blocks are
// not aligned to multiples of eight. Sector 100 of the second disk misses although the first
// disk's block starts at 100, because the disk number is part of the match.
TEST_F(ReadTest, ReadAheadStartsAtTheSectorAskedFor) {
  Setup(4, 16, 63, true, 4 * 16 * 63, {}, true);
  EXPECT_TRUE(Reads(7, disk));
  EXPECT_TRUE(Reads(6, disk));
  EXPECT_TRUE(Reads(100, disk));
  uint8_t buffer[512];
  ASSERT_TRUE(ReadSector(second, 100, buffer));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u) << Trace();
  EXPECT_EQ(requests[0].packet, (Packet{8, 7})) << requests[0];
  EXPECT_EQ(requests[1].packet, (Packet{8, 6})) << requests[1];
  EXPECT_EQ(requests[2].in.dx, 0x0080) << requests[2];
  EXPECT_EQ(requests[3].in.dx, 0x0081) << requests[3];
  EXPECT_EQ(requests[3].packet, (Packet{8, 100})) << requests[3];
}

// A block that would run past the end is refused before any BIOS call. From 995 it would need
// sectors up to 1002, so the trace shows just the single read, AX 0201h.
TEST_F(ReadTest, NoReadAheadPastTheEndOfTheDisk) {
  // 1000 working sectors, classic calls only.
  Setup(1000, 1, 1, false, 1000);
  EXPECT_TRUE(Reads(992, disk));  // 992 to 999 still fit
  EXPECT_EQ(ReadCacheStatus().cacheFirst, 992);
  // Without the reset, 995 would be a hit in the block 992 to 999 and cause no request.
  ResetReadCache();
  ClearTrace();
  EXPECT_TRUE(Reads(995, disk));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u) << Trace();
  EXPECT_EQ(requests[0].in.ax, 0x0201) << requests[0];
  EXPECT_EQ(ReadCacheStatus().singleReadsLeft, kSingleReadCalls - 1);
  EXPECT_TRUE(Reads(999, disk));
  ClearTrace();
  uint8_t buffer[512];
  EXPECT_FALSE(ReadSector(disk, 1000, buffer));
  EXPECT_FALSE(ReadSectorDirect(disk, 1000, buffer));
  EXPECT_TRUE(Requests().empty());
  // 995 and 999 used two of the twenty; sector 1000 was refused before the count was touched.
  EXPECT_EQ(ReadCacheStatus().singleReadsLeft, kSingleReadCalls - 2);
}

// The 21 requests are the failed block and the single reads of sectors 8 to 27. Sector 10 fails on
// its own and still uses up one of the twenty.
TEST_F(ReadTest, ABadSectorSwitchesToTwentySingleReads) {
  Setup(4, 16, 63, true, 4 * 16 * 63, {10});
  uint8_t buffer[512];
  // The block 8 to 15 fails, then sector 8 is read alone.
  EXPECT_TRUE(Reads(8, disk));
  EXPECT_TRUE(Reads(9, disk));
  EXPECT_FALSE(ReadSector(disk, 10, buffer));  // fails alone
  // Sectors 8 to 10 left a count of 17, and the 17 reads from 11 to 27 bring it to 0.
  for (int32_t s = 11; s < 28; ++s) EXPECT_TRUE(Reads(s, disk)) << s;
  EXPECT_EQ(ReadCacheStatus().singleReadsLeft, 0);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 21u) << Trace();
  EXPECT_EQ(requests[0].packet, (Packet{8, 8})) << requests[0];
  // A set carry flag is how the BIOS reports that the block failed.
  EXPECT_TRUE(requests[0].carry) << requests[0];
  for (size_t i = 1; i < requests.size(); ++i) {
    ASSERT_TRUE(requests[i].packet) << requests[i];
    EXPECT_EQ(requests[i].packet->count, 1u) << requests[i];
  }
  // The call after the twenty reads ahead again.
  ClearTrace();
  EXPECT_TRUE(Reads(28, disk));
  requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].packet, (Packet{8, 28})) << requests[0];
}

// Sector 1 lies in the block 0 to 7 of the first read, so the second request is due to the
// emptying alone.
TEST_F(ReadTest, EmptyingTheCacheSendsTheNextReadToTheDisk) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  EXPECT_TRUE(Reads(0, disk));
  EmptyReadCache();
  EXPECT_EQ(ReadCacheStatus().cacheDisk, 0);
  EXPECT_TRUE(Reads(1, disk));
  EXPECT_EQ(Requests().size(), 2u);
  // A negative sector is refused without a request, and leaves the block.
  uint8_t buffer[512];
  EXPECT_FALSE(ReadSector(disk, -1, buffer));
  EXPECT_FALSE(ReadSectorDirect(disk, -1, buffer));
  EXPECT_EQ(Requests().size(), 2u);
  // A hit in the block 1 to 8 read above, hence still two requests.
  EXPECT_TRUE(Reads(2, disk));
  EXPECT_EQ(Requests().size(), 2u);
}

// The block 16 to 23 stays cached while sector 3 is fetched alone. Through ReadSector the same
// read would have moved cacheFirst to 3.
TEST_F(ReadTest, DirectReadsNeverTouchTheCache) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  EXPECT_TRUE(Reads(16, disk));
  uint8_t buffer[512];
  ASSERT_TRUE(ReadSectorDirect(disk, 3, buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 512), SectorPattern(3));
  EXPECT_EQ(ReadCacheStatus().cacheFirst, 16);
  // Stops the test here if there is no request, since back() needs a non-empty vector.
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests().back().packet, (Packet{1, 3})) << Trace();
}

TEST_F(ReadTest, BlockBufferMustHoldExactlyTheSectors) {
  Setup(4, 16, 63, true, 4 * 16 * 63);
  // One byte more than a sector, so that the spans of 511, 512 and 513 bytes all stay inside the
  // array.
  uint8_t buffer[513];
  EXPECT_FALSE(ReadSectorBlock(disk, 0, 1, std::span(buffer, 511)));
  EXPECT_FALSE(ReadSectorBlock(disk, 0, 1, std::span(buffer, 513)));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(ReadSectorBlock(disk, 0, 1, std::span(buffer, 512)));
}

TEST_F(ReadTest, ADumpsReachGoesPastTheGeometryByTheExtendedRead) {
  // Two cylinders of 16 x 63 (2016 sectors) and 100 over, which 48h counts.
  Setup(2, 16, 63, true, 2116);
  const int64_t end = DumpSectors(disk);
  ASSERT_EQ(end, 2116);
  uint8_t buffer[512];
  EXPECT_FALSE(ReadSector(disk, 2016, buffer));
  EXPECT_FALSE(ReadSectorDirect(disk, 2016, buffer));
  EXPECT_TRUE(Requests().empty());
  const auto reads = [&](int32_t sector, bool direct) {
    const bool read = direct ? ReadSectorDirect(disk, end, sector, buffer)
                             : ReadSector(disk, end, sector, buffer);
    return read && std::string(reinterpret_cast<char*>(buffer), 512) == SectorPattern(sector);
  };
  EXPECT_TRUE(reads(2016, false));
  // 2110 to 2117 would pass the end: that sector alone.
  ResetReadCache();
  EXPECT_TRUE(reads(2110, false));
  EXPECT_TRUE(reads(2115, true));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u) << Trace();
  EXPECT_EQ(requests[0].packet, (Packet{8, 2016})) << requests[0];
  EXPECT_EQ(requests[1].packet, (Packet{1, 2110})) << requests[1];
  EXPECT_EQ(requests[2].packet, (Packet{1, 2115})) << requests[2];
  ClearTrace();
  EXPECT_FALSE(ReadSector(disk, end, 2116, buffer));
  EXPECT_FALSE(ReadSectorDirect(disk, end, 2116, buffer));
  EXPECT_TRUE(Requests().empty());
}

// The last sector is cylinder 1023, head 254, sector 63. No block of eight fits from there, so a
// single classic read is the one request.
TEST_F(ReadTest, ClassicCallsAddressTheLastSectorOfALargeDisk) {
  // 1024 x 255 x 63 sectors; the image only needs to reach the last one,
  // so it is sparse.
  const std::string image = MakeSparseImage("big.img", 16450560, {16450559});
  host::pc::MachineConfig config;
  config.biosDisks.push_back(BiosDisk(image, 1024, 255, 63, false));
  Install(config);
  ASSERT_TRUE(OpenDisk(128, "", disk));
  ClearTrace();
  EXPECT_TRUE(Reads(16450559, disk));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].in.ax, 0x0201) << requests[0];
  // CH is the low byte of cylinder 1023, FFh. CL joins the cylinder's top two bits, C0h, with
  // sector 63, 3Fh, which gives FFh. DH is head 254, FEh.
  EXPECT_EQ(requests[0].in.cx, 0xFFFF) << requests[0];
  EXPECT_EQ(requests[0].in.dx, 0xFE80) << requests[0];
}

}  // namespace
}  // namespace disk
