#include "platform/host/pc/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace host::pc {
namespace {

struct Handed {
  const uint8_t* base;
  uint16_t size;
  platform::FarAddress address;
};

// Hands over more buffers than the lookups remember, some of them twice
// with a larger size, and asks again in another order: every answer must
// be the one the first request gave.
TEST(ProgramMemoryTest, EveryBufferKeepsItsPlace) {
  ProgramMemory memory;
  static uint8_t buffers[7][4096];
  std::vector<Handed> handed;
  for (int i = 0; i < 7; ++i) {
    const uint16_t size = static_cast<uint16_t>(16 + 512 * i);
    handed.push_back({buffers[i], size, memory.AddressOf(buffers[i], size)});
  }
  // The same buffer asked for with more room gets a place of its own; with
  // less, or the same, it keeps its first place.
  handed.push_back({buffers[2], 4096, memory.AddressOf(buffers[2], 4096)});
  EXPECT_NE(handed.back().address.offset, handed[2].address.offset);
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < handed.size(); ++k) {
      const Handed& h = handed[(k * 5 + round) % handed.size()];
      const platform::FarAddress again = memory.AddressOf(h.base, h.size);
      EXPECT_EQ(again.segment, h.address.segment);
      EXPECT_EQ(again.offset, h.address.offset);
    }
    const platform::FarAddress smaller = memory.AddressOf(buffers[2], 100);
    EXPECT_EQ(smaller.offset, handed[2].address.offset);
  }
  // Places are paragraphs apart and never overlap.
  for (size_t i = 1; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i].address.offset % 16, 0);
    EXPECT_GE(handed[i].address.offset, handed[i - 1].address.offset + handed[i - 1].size);
  }
}

// Resolve answers for the whole range or not at all, whichever buffer it
// found last.
TEST(ProgramMemoryTest, ResolveFindsTheRangeOrNothing) {
  ProgramMemory memory;
  static uint8_t packet[16], sectors[4096], other[512];
  const platform::FarAddress p = memory.AddressOf(packet, sizeof packet);
  const platform::FarAddress s = memory.AddressOf(sectors, sizeof sectors);
  const platform::FarAddress o = memory.AddressOf(other, sizeof other);
  auto at = [](platform::FarAddress a, uint32_t into) {
    return platform::FarAddress{a.segment, static_cast<uint16_t>(a.offset + into)};
  };
  struct Case {
    platform::FarAddress address;
    uint32_t length;
    const uint8_t* expected;
  };
  const Case cases[] = {
      {p, 16, packet},
      {s, 4096, sectors},
      {p, 17, nullptr},  // one byte past the packet
      {at(s, 512), 512, sectors + 512},
      {at(s, 3584), 513, nullptr},  // past the end of the sector buffer
      {o, 512, other},
      {at(p, 8), 8, packet + 8},
      {{static_cast<uint16_t>(s.segment + 1), s.offset}, 1, nullptr},  // another segment
      {at(o, 512), 1, nullptr},                                        // just after the last buffer
      {s, 4096, sectors},
      {at(p, 15), 2, nullptr},
      {{p.segment, static_cast<uint16_t>(p.offset - 1)}, 2, nullptr},  // a byte before it
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(memory.Resolve(c.address, c.length), c.expected)
          << c.address.segment << ":" << c.address.offset << " length " << c.length;
    }
  }
}

// A buffer that does not fit in what is left of a segment goes to the next.
TEST(ProgramMemoryTest, FullSegmentMovesOn) {
  ProgramMemory memory;
  static uint8_t big[3][30000];
  const platform::FarAddress a = memory.AddressOf(big[0], 30000);
  const platform::FarAddress b = memory.AddressOf(big[1], 30000);
  const platform::FarAddress c = memory.AddressOf(big[2], 30000);
  EXPECT_EQ(a.segment, ProgramMemory::kProgramSegment);
  EXPECT_EQ(b.segment, ProgramMemory::kProgramSegment);
  EXPECT_EQ(c.segment, ProgramMemory::kProgramSegment + 0x1000);
  EXPECT_EQ(memory.Resolve(c, 30000), big[2]);
  EXPECT_EQ(memory.Resolve(a, 30000), big[0]);
  // The same offset in the two segments is two buffers.
  const uint16_t into = static_cast<uint16_t>(c.offset + 100);
  EXPECT_EQ(memory.Resolve({a.segment, into}, 1), big[0] + (into - a.offset));
  EXPECT_EQ(memory.Resolve({c.segment, into}, 1), big[2] + 100);
}

}  // namespace
}  // namespace host::pc
