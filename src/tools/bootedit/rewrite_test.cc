#include "tools/bootedit/rewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace tools::bootedit {
namespace {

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
      ASSERT_LE(halves[h], 30000u) << std::hex << serial;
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
  EXPECT_GT(seen.size(), static_cast<size_t>(kDraws * 99 / 100));
}

}  // namespace
}  // namespace tools::bootedit
