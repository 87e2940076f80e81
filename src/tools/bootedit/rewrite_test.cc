#include "tools/bootedit/rewrite.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "tools/bootedit/boot_sector.h"

namespace tools::bootedit {
namespace {

// A FAT16 boot sector as a formatter leaves it, and one change at a time.
TEST(BootSectorChecks, LookOnlyAtTheBytesTheyName) {
  // Builds a new sector on each call, so one case's change never carries into the next.
  const auto fat16 = [] {
    std::array<uint8_t, disk::kSectorSize> s{};
    std::memcpy(&s[kFat16TypeText.offset], "FAT16   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  };
  const struct {
    const char* change;
    uint16_t offset;
    std::string bytes;
    bool signature, fat16Type, fat32Type;
  } cases[] = {
      {"none", 0, "", true, true, false},
      {"signature's first byte", 510, "\x54", false, true, false},
      {"signature's second byte", 511, "\xAB", false, true, false},
      {"the byte before the signature", 509, "\xFF", true, true, false},
      {"FAT12 for FAT16", kFat16TypeText.offset, "FAT12", true, false, false},
      {"blanks after the name", kFat16TypeText.offset + 5, "xyz", true, true, false},
      {"FAT32 text as well", kFat32TypeText.offset, "FAT32   ", true, true, true},
  };
  for (const auto& c : cases) {
    auto s = fat16();
    // Copies exactly the bytes listed, without a terminator; the empty string of "none" leaves the
    // sector as built. The FAT32 text at 52h falls inside the FAT16 boot code, so both type tests
    // can pass on one sector.
    std::memcpy(&s[c.offset], c.bytes.data(), c.bytes.size());
    const SectorBytes& sector = *reinterpret_cast<const SectorBytes*>(s.data());
    EXPECT_EQ(HasBootSignature(sector), c.signature) << c.change;
    EXPECT_EQ(HasTypeText(sector, false), c.fat16Type) << c.change;
    EXPECT_EQ(HasTypeText(sector, true), c.fat32Type) << c.change;
  }
}

TEST(BootSectorChecks, AFatStartsWithTheFixedDiskMediaByteAndTwoFFh) {
  const struct {
    uint8_t first[3];
    bool fat;
  } cases[] = {
      {{0xF8, 0xFF, 0xFF}, true},  {{0xF0, 0xFF, 0xFF}, false},  // a floppy's media byte
      {{0xF8, 0xFF, 0x0F}, false}, {{0xF8, 0x7F, 0xFF}, false}, {{0x00, 0x00, 0x00}, false},
  };
  for (const auto& c : cases) {
    SectorBytes sector = {};
    std::memcpy(sector, c.first, sizeof c.first);
    EXPECT_EQ(StartsLikeFat(sector), c.fat) << int{c.first[0]} << " " << int{c.first[2]};
  }
}

TEST(BootSectorChecks, AClusterSizeThatIsAPowerOfTwoMustBeTheOneGiven) {
  const struct {
    uint8_t found;
    int32_t clusterKb;
    bool keeps;
  } cases[] = {
      // A power of two: kept only when it is the size given.
      {2, 1, true},
      {128, 64, true},
      {16, 8, true},
      {4, 1, false},
      {64, 64, false},
      {128, 1, false},
      {8, 3, false},
      // 512-byte clusters: no cluster KB names them.
      {1, 1, false},
      // No power of two: damage.
      {0, 1, true},
      {3, 64, true},
      {6, 3, true},
      {0xFF, 2, true},
      {0xC0, 64, true},
  };
  for (const auto& c : cases) {
    SectorBytes sector = {};
    sector[kSectorsPerCluster.offset] = c.found;
    EXPECT_EQ(KeepsClusterSize(sector, c.clusterKb), c.keeps)
        << int{c.found} << " for cluster KB " << c.clusterKb;
  }
}

// The exact halves come from r / 2^32 = 1/32 and 3/32: 30000/32 = 937.5 and 90000/32 = 2812.5. The
// largest r gives just under 30000 and rounds up to it, so 30000 itself can occur.
TEST(SerialHalf, ScalesTheFractionAndRoundsHalvesToEven) {
  const struct {
    uint32_t r;
    uint16_t half;
  } cases[] = {
      {0, 0},
      {71582, 0},  // 0.49996...
      {71583, 1},  // 0.50003...
      {0x80000000u, 15000},
      {0x08000000u - 1, 937},
      {0x08000000u, 938},   // exactly 937.5: up to the even one
      {0x18000000u, 2812},  // exactly 2812.5: down to the even one
      {0x18000001u, 2813},
      {0xFFFFFFFFu, 30000},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialHalf(c.r), c.half) << c.r;
}

TEST(NewSerialNumber, BothHalvesAreSpreadOverZeroTo30000) {
  constexpr int kDraws = 2000;
  constexpr int kBuckets = 10;
  int buckets[2][kBuckets] = {};
  std::set<uint32_t> seen;
  for (int i = 0; i < kDraws; ++i) {
    const uint32_t serial = NewSerialNumber();
    seen.insert(serial);
    const uint32_t halves[2] = {serial & 0xFFFF, serial >> 16};
    for (int h = 0; h < 2; ++h) {
      // Fatal, because a larger half could index past the buckets below.
      ASSERT_LE(halves[h], 30000u) << std::hex << serial;
      // Dividing by 30001 keeps the top value in the last bucket: 30000 * 10 / 30001 = 9, where
      // 30000 would give 10.
      ++buckets[h][halves[h] * kBuckets / 30001];
    }
  }
  // 200 a bucket on average; 100 either way is more than five standard
  // deviations.
  for (int h = 0; h < 2; ++h) {
    for (int b = 0; b < kBuckets; ++b) {
      EXPECT_GT(buckets[h][b], 100) << "half " << h << " bucket " << b;
      EXPECT_LT(buckets[h][b], 300) << "half " << h << " bucket " << b;
    }
  }
  // Each call seeds afresh, so two calls that see the same clock readings return the same number;
  // up to 19 repeats in 2000 are tolerated.
  EXPECT_GT(seen.size(), static_cast<size_t>(kDraws * 99 / 100));
}

}  // namespace
}  // namespace tools::bootedit
