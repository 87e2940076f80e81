#include "tools/dump/rescue_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/host/pc/machine_config.h"
#include "support/rescue_map_kit.h"
#include "support/test_pc.h"

namespace tools::dump {
namespace {

using S = BlockStatus;

using testing_map::Blocks;
using testing_map::Storage;

TEST(RescueMap, ResetCoversTheRunWithOneUntriedBlock) {
  Storage s;
  ASSERT_TRUE(s.map.Reset(100, 50));
  EXPECT_EQ(Blocks(s.map), "?100-149");
  EXPECT_EQ(s.map.Blocks(), 1);
  // The run may end at 2^31 itself, and may be empty.
  ASSERT_TRUE(s.map.Reset(0x7FFFFFFF - 9, 10));
  EXPECT_EQ(Blocks(s.map), "?2147483638-2147483647");
  ASSERT_TRUE(s.map.Reset(5, 0));
  EXPECT_EQ(Blocks(s.map), "");
  EXPECT_EQ(s.map.Tally().missing, 0u);
  // Not linear sectors 0 to 2^31 - 1: refused, and the map left empty.
  EXPECT_FALSE(s.map.Reset(0x7FFFFFFF, 2));
  EXPECT_FALSE(s.map.Reset(-1, 10));
  EXPECT_FALSE(s.map.Reset(0, -1));
  EXPECT_EQ(s.map.Count(), 0);
  EXPECT_EQ(Blocks(s.map), "");
  // A length of 2^31 - 1 takes five bytes: four are too few.
  Storage tiny(4);
  EXPECT_FALSE(tiny.map.Reset(0, 0x7FFFFFFF));
  EXPECT_TRUE(tiny.map.Reset(0, 0x1FFFFFF));
}

TEST(RescueMap, MarkSplitsJoinsAndClips) {
  struct Case {
    const char* name;
    std::vector<Block> marks;  // on a run of sectors 10 to 29, all untried
    const char* blocks;
  };
  const Case cases[] = {
      {"inside", {{15, 3, S::kFinished}}, "?10-14 +15-17 ?18-29"},
      {"at the start", {{10, 3, S::kFinished}}, "+10-12 ?13-29"},
      {"at the end", {{27, 3, S::kFailed}}, "?10-26 -27-29"},
      {"the whole run", {{10, 20, S::kFinished}}, "+10-29"},
      {"as it is", {{12, 4, S::kUntried}}, "?10-29"},
      {"onto the left neighbour", {{10, 5, S::kFinished}, {15, 2, S::kFinished}}, "+10-16 ?17-29"},
      {"onto the right neighbour",
       {{20, 5, S::kFailed}, {17, 3, S::kFailed}},
       "?10-16 -17-24 ?25-29"},
      {"filling the gap between two",
       {{10, 5, S::kFinished}, {18, 2, S::kFinished}, {15, 3, S::kFinished}},
       "+10-19 ?20-29"},
      {"over several blocks",
       {{12, 2, S::kFinished},
        {15, 1, S::kFailed},
        {17, 3, S::kUnscraped},
        {11, 10, S::kUntrimmed}},
       "?10-10 *11-20 ?21-29"},
      {"over several blocks, joining both ends",
       {{10, 3, S::kFailed}, {14, 2, S::kFinished}, {18, 12, S::kFailed}, {13, 5, S::kFailed}},
       "-10-29"},
      {"one sector into another state",
       {{10, 20, S::kFinished}, {19, 1, S::kFailed}},
       "+10-18 -19-19 +20-29"},
      {"and back", {{10, 20, S::kFinished}, {19, 1, S::kFailed}, {19, 1, S::kFinished}}, "+10-29"},
      {"reaching out of the run",
       {{0, 12, S::kFinished}, {25, 100, S::kFailed}},
       "+10-11 ?12-24 -25-29"},
      {"wholly outside the run", {{0, 10, S::kFinished}, {30, 5, S::kFailed}}, "?10-29"},
      {"of no sectors", {{15, 0, S::kFinished}, {15, -3, S::kFinished}}, "?10-29"},
  };
  for (const Case& c : cases) {
    Storage s;
    ASSERT_TRUE(s.map.Reset(10, 20));
    for (const Block& m : c.marks) ASSERT_TRUE(s.map.Mark(m.first, m.count, m.status)) << c.name;
    EXPECT_EQ(Blocks(s.map), c.blocks) << c.name;
    int blocks = 0;
    for (const char* p = c.blocks; *p != '\0'; ++p) blocks += *p == ' ';
    EXPECT_EQ(s.map.Blocks(), blocks + 1) << c.name;
  }
}

TEST(RescueMap, LengthsAcrossEveryCodedSize) {
  // The lengths at which a block takes one byte more, and the longest run.
  const int32_t lengths[] = {1,      15,     16,        2047,      2048,
                             262143, 262144, 0x1FFFFFF, 0x2000000, 0x7FFFFFFF - 40};
  for (int32_t length : lengths) {
    Storage s;
    ASSERT_TRUE(s.map.Reset(0, 0x7FFFFFFF));
    ASSERT_TRUE(s.map.Mark(20, length, S::kFinished));
    ASSERT_TRUE(s.map.Mark(20 + length, 1, S::kFailed));
    const std::string last = std::to_string(int64_t{20} + length - 1);
    EXPECT_EQ(Blocks(s.map), "?0-19 +20-" + last + " -" + std::to_string(20 + length) + "-" +
                                 std::to_string(20 + length) + " ?" + std::to_string(21 + length) +
                                 "-2147483646")
        << length;
    EXPECT_EQ(s.map.StatusOf(20 + length - 1), S::kFinished) << length;
    EXPECT_EQ(s.map.StatusOf(20 + length), S::kFailed) << length;
  }
}

// Sector by sector, as a dump marks them, in both directions: the blocks
// come out joined, and a map that gives every sector back ends as one
// block again.
TEST(RescueMap, MarkingSectorBySector) {
  for (bool backwards : {false, true}) {
    Storage s;
    ASSERT_TRUE(s.map.Reset(1000, 3000));
    for (int32_t k = 0; k < 3000; ++k) {
      const int32_t sector = backwards ? 3999 - k : 1000 + k;
      // Every 500th sector fails, and so do 2000 to 2099.
      const bool fails = sector % 500 == 7 || (sector >= 2000 && sector < 2100);
      ASSERT_TRUE(s.map.Mark(sector, 1, fails ? S::kFailed : S::kFinished));
    }
    EXPECT_EQ(Blocks(s.map),
              "+1000-1006 -1007-1007 +1008-1506 -1507-1507 +1508-1999 -2000-2099 +2100-2506 "
              "-2507-2507 +2508-3006 -3007-3007 +3008-3506 -3507-3507 +3508-3999")
        << backwards;
    int32_t lowest = 0;
    int32_t highest = 0;
    ASSERT_TRUE(s.map.FailedBounds(lowest, highest));
    EXPECT_EQ(lowest, 1007);
    EXPECT_EQ(highest, 3507);
    const MapTally t = s.map.Tally();
    EXPECT_EQ(t.finished, 2895u);
    EXPECT_EQ(t.missing, 105u);
    EXPECT_EQ(t.failed, 105u);
    EXPECT_EQ(t.untried, 0u);
    for (int32_t sector = 1000; sector < 4000; ++sector) {
      ASSERT_TRUE(s.map.Mark(sector, 1, S::kFinished));
    }
    EXPECT_EQ(Blocks(s.map), "+1000-3999");
    EXPECT_FALSE(s.map.FailedBounds(lowest, highest));
  }
}

TEST(RescueMap, UnfinishedBlocksForwardsAndBackwards) {
  Storage s;
  ASSERT_TRUE(s.map.Reset(0, 100));
  ASSERT_TRUE(s.map.Mark(0, 100, S::kFinished));
  ASSERT_TRUE(s.map.Mark(10, 5, S::kFailed));
  ASSERT_TRUE(s.map.Mark(15, 3, S::kUntried));
  ASSERT_TRUE(s.map.Mark(50, 1, S::kUnscraped));
  ASSERT_TRUE(s.map.Mark(98, 2, S::kUntrimmed));

  const auto forwards = [&](int32_t from, int32_t end) {
    std::string out;
    Block b;
    for (int32_t at = from; s.map.NextUnfinished(at, end, b); at = b.first + b.count) {
      out += static_cast<char>(b.status) + std::to_string(b.first) + "+" + std::to_string(b.count) +
             " ";
    }
    return out;
  };
  const auto backwards = [&](int32_t from, int32_t end) {
    std::string out;
    Block b;
    for (int32_t at = end; s.map.PreviousUnfinished(from, at, b); at = b.first) {
      out += static_cast<char>(b.status) + std::to_string(b.first) + "+" + std::to_string(b.count) +
             " ";
    }
    return out;
  };
  EXPECT_EQ(forwards(0, 100), "-10+5 ?15+3 /50+1 *98+2 ");
  EXPECT_EQ(backwards(0, 100), "*98+2 /50+1 ?15+3 -10+5 ");
  // Cut to the range asked for, which may reach past the run.
  EXPECT_EQ(forwards(12, 99), "-12+3 ?15+3 /50+1 *98+1 ");
  EXPECT_EQ(backwards(12, 99), "*98+1 /50+1 ?15+3 -12+3 ");
  EXPECT_EQ(forwards(-50, 16), "-10+5 ?15+1 ");
  EXPECT_EQ(backwards(16, 500), "*98+2 /50+1 ?16+2 ");
  // Nothing to read in a finished stretch, or outside the run.
  EXPECT_EQ(forwards(18, 50), "");
  EXPECT_EQ(backwards(51, 98), "");
  EXPECT_EQ(forwards(100, 200), "");
  EXPECT_EQ(backwards(-10, 0), "");
}

// Marks at random against a plain array of states: every query agrees
// with it after each one, wherever the search for a block starts from.
TEST(RescueMap, AgreesWithASectorByStateModel) {
  constexpr int32_t kFirst = 0x7FFFFFFF - 4000;  // ending at 2^31
  constexpr int32_t kCount = 4000;
  const S states[] = {S::kFinished, S::kFailed, S::kUntried, S::kUntrimmed, S::kUnscraped};
  std::mt19937 random(2024);
  Storage s;
  ASSERT_TRUE(s.map.Reset(kFirst, kCount));
  std::vector<S> model(kCount, S::kUntried);
  for (int step = 0; step < 3000; ++step) {
    // Mostly short marks, as a dump makes them; sometimes long ones.
    const int32_t length =
        static_cast<int32_t>(random() % 8 == 0 ? 1 + random() % 1500 : 1 + random() % 6);
    // From before the run to its end; kFirst + kCount is the largest
    // sector number there is.
    const int32_t at = std::min(static_cast<int32_t>(random() % (kCount + 20)) - 10, kCount);
    const S state = step % 3 == 0 ? states[random() % 5] : states[random() % 2];
    ASSERT_TRUE(s.map.Mark(kFirst + at, length, state));
    for (int32_t k = std::max(at, 0); k < std::min(at + length, kCount); ++k) model[k] = state;

    const int32_t probe = static_cast<int32_t>(random() % kCount);
    ASSERT_EQ(s.map.StatusOf(kFirst + probe), model[probe]) << step;
    // The next and the previous unfinished block from a random place.
    Block b;
    int32_t k = probe;
    while (k < kCount && model[k] == S::kFinished) ++k;
    if (k == kCount) {
      ASSERT_FALSE(s.map.NextUnfinished(kFirst + probe, kFirst + kCount, b)) << step;
    } else {
      ASSERT_TRUE(s.map.NextUnfinished(kFirst + probe, kFirst + kCount, b)) << step;
      int32_t e = k;
      while (e < kCount && model[e] == model[k]) ++e;
      ASSERT_EQ(b.first, kFirst + k) << step;
      ASSERT_EQ(b.count, e - k) << step;
      ASSERT_EQ(b.status, model[k]) << step;
    }
    k = probe;
    while (k >= 0 && model[k] == S::kFinished) --k;
    if (k < 0) {
      ASSERT_FALSE(s.map.PreviousUnfinished(kFirst, kFirst + probe + 1, b)) << step;
    } else {
      ASSERT_TRUE(s.map.PreviousUnfinished(kFirst, kFirst + probe + 1, b)) << step;
      int32_t lo = k;
      while (lo > 0 && model[lo - 1] == model[k]) --lo;
      ASSERT_EQ(b.first, kFirst + lo) << step;
      ASSERT_EQ(b.count, k - lo + 1) << step;
    }
  }
  // The blocks, the tally and the failed bounds, against the model.
  std::string expected;
  MapTally tally{0, 0, 0, 0};
  int32_t lowest = -1;
  int32_t highest = -1;
  for (int32_t k = 0; k < kCount;) {
    int32_t e = k;
    while (e < kCount && model[e] == model[k]) ++e;
    if (!expected.empty()) expected += ' ';
    expected += static_cast<char>(model[k]) + std::to_string(kFirst + k) + "-" +
                std::to_string(kFirst + e - 1);
    const uint32_t n = static_cast<uint32_t>(e - k);
    (model[k] == S::kFinished ? tally.finished : tally.missing) += n;
    if (model[k] == S::kFailed) {
      tally.failed += n;
      if (lowest < 0) lowest = kFirst + k;
      highest = kFirst + e - 1;
    }
    if (model[k] == S::kUntried) tally.untried += n;
    k = e;
  }
  EXPECT_EQ(Blocks(s.map), expected);
  const MapTally got = s.map.Tally();
  EXPECT_EQ(got.finished, tally.finished);
  EXPECT_EQ(got.missing, tally.missing);
  EXPECT_EQ(got.failed, tally.failed);
  EXPECT_EQ(got.untried, tally.untried);
  int32_t gotLowest = 0;
  int32_t gotHighest = 0;
  ASSERT_EQ(s.map.FailedBounds(gotLowest, gotHighest), lowest >= 0);
  if (lowest >= 0) {
    EXPECT_EQ(gotLowest, lowest);
    EXPECT_EQ(gotHighest, highest);
  }
}

TEST(RescueMap, TheDocumentedCapacity) {
  // 21,845 failed sectors, each after 1,000 finished ones: 2 + 1 bytes a
  // pair, 43,690 blocks in the 65,535 bytes.
  Storage s;
  ASSERT_TRUE(s.map.Reset(0, 21845 * 1001));
  for (int32_t i = 0; i < 21845; ++i) {
    ASSERT_TRUE(s.map.Mark(i * 1001, 1000, S::kFinished)) << i;
    ASSERT_TRUE(s.map.Mark(i * 1001 + 1000, 1, S::kFailed)) << i;
  }
  EXPECT_EQ(s.map.Blocks(), 43690);
  EXPECT_EQ(s.map.BytesUsed(), kRescueMapBytes);
  // Full: a mark that needs a byte more is refused and changes nothing,
  // one that needs none still goes in.
  EXPECT_FALSE(s.map.Mark(500, 1, S::kFailed));
  EXPECT_EQ(s.map.Blocks(), 43690);
  EXPECT_EQ(s.map.StatusOf(500), S::kFinished);
  EXPECT_TRUE(s.map.Mark(1000, 1, S::kFinished));
  EXPECT_EQ(s.map.Blocks(), 43688);
  EXPECT_EQ(s.map.StatusOf(1000), S::kFinished);
}

// The map in the platform's store, as the dump keeps it: the same blocks as
// a map over the program's bytes after every mark, the store's moves up and
// down over themselves included, and full where the store is.
class RescueMapInStore : public testing_pc::PcTest {};

TEST_F(RescueMapInStore, HoldsWhatAMapOverBytesHolds) {
  std::mt19937 random(23);
  host::pc::MachineConfig config;
  config.dos.mapBytes = 64;
  Install(config);
  RescueMap inStore;
  Storage s(64);
  ASSERT_TRUE(inStore.Reset(1000, 3000));
  ASSERT_TRUE(s.map.Reset(1000, 3000));
  EXPECT_EQ(inStore.Capacity(), 64);
  bool full = false;
  for (int step = 0; step < 400; ++step) {
    const int32_t at = 1000 + static_cast<int32_t>(random() % 3000);
    const int32_t length = static_cast<int32_t>(1 + random() % (step % 5 == 0 ? 300 : 4));
    const S state = random() % 2 ? S::kFinished : S::kFailed;
    const bool marked = s.map.Mark(at, length, state);
    ASSERT_EQ(inStore.Mark(at, length, state), marked) << step;
    full = full || !marked;
    ASSERT_EQ(Blocks(inStore), Blocks(s.map)) << step;
  }
  EXPECT_TRUE(full);
  // No memory for a store: no map at all.
  config.dos.mapBytes = 0;
  Install(config);
  RescueMap none;
  EXPECT_FALSE(none.Reset(0, 1));
  EXPECT_EQ(none.Capacity(), 0);
}

}  // namespace
}  // namespace tools::dump
