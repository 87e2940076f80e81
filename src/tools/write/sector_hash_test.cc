/*
 * Pins the hash to hand-computed sums, so a change of weights, digit count or letter case shows
 * up.
 */
#include "tools/write/sector_hash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tools::write {
namespace {

TEST(SectorHash, WorkedValues) {
  uint8_t block[512];
  const auto hash = [&] { return std::string(SectorHash(block).view()); };

  std::memset(block, 0, sizeof block);
  EXPECT_EQ(hash(), "00000000");
  block[0] = 1;
  EXPECT_EQ(hash(), "00000001");
  block[0] = 0;
  block[511] = 1;
  EXPECT_EQ(hash(), "00000200");
  // 511 x 85 + 512 x 170 = 130475 = 1FDABh.
  block[510] = 0x55;
  block[511] = 0xAA;
  EXPECT_EQ(hash(), "0001FDAB");
  std::memset(block, 0xF6, sizeof block);
  // The weights 1 to 512 add up to 131328, here times 246.
  EXPECT_EQ(hash(), "01ECF600");
  std::memset(block, 0xFF, sizeof block);
  EXPECT_EQ(hash(), "01FEFF00");
}

TEST(SectorHash, WeightsEachByteByItsPosition) {
  uint8_t block[512] = {};
  block[1] = 3;     // 2 x 3
  block[255] = 16;  // 256 x 16
  // 6 + 4096 = 4102 = 1006h.
  EXPECT_EQ(std::string(SectorHash(block).view()), "00001006");
}

}  // namespace
}  // namespace tools::write
