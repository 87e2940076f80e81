// Conventional memory as the emulated BIOS sees the program's buffers.
//
// The program hands the BIOS segment:offset addresses of its own static
// buffers. Here each buffer gets a place in the program's segment the first
// time it is handed over, so that the BIOS can find it again from the
// address alone, and a request that reaches outside a handed-over buffer is
// caught instead of touching unrelated memory.
//
// A dump hands over the same two buffers (a sector buffer and a request
// packet) for every request, so both lookups remember their last few
// answers: a repeated request costs a few compares, not a search of every
// buffer handed over so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace host::pc {

class ProgramMemory {
 public:
  // The segment the emulated PC loads the program into.
  static constexpr uint16_t kProgramSegment = 0x1000;

  platform::FarAddress AddressOf(const void* p, uint16_t size) {
    if (given_[0].p == p && given_[0].size == size) {
      olderGiven_ = 1;
      return given_[0].address;
    }
    if (given_[1].p == p && given_[1].size == size) {
      olderGiven_ = 0;
      return given_[1].address;
    }
    return Place(p, size);
  }
  // The host memory behind [address, address + length), or nullptr when
  // that range is not wholly inside one buffer the program handed over.
  uint8_t* Resolve(platform::FarAddress address, uint32_t length) const {
    // Places do not overlap until they wrap, so a region that holds the
    // range is the only one that does. An empty entry holds nothing.
    if (!wrapped_) {
      if (uint8_t* p = Within(found_[0], address, length)) {
        olderFound_ = 1;
        return p;
      }
      if (uint8_t* p = Within(found_[1], address, length)) {
        olderFound_ = 0;
        return p;
      }
    }
    return Search(address, length);
  }

 private:
  static constexpr uint32_t kFirstOffset = 0x0100;
  struct Region {
    const uint8_t* base;
    uint16_t size;
    platform::FarAddress address;
  };
  // The host memory of [address, address + length), when `r` holds it all.
  static uint8_t* Within(const Region& r, platform::FarAddress address, uint32_t length) {
    // An offset below the region's wraps round to far beyond its size.
    const uint32_t into = uint32_t{address.offset} - r.address.offset;
    if (r.address.segment != address.segment || uint64_t{into} + length > r.size) return nullptr;
    return const_cast<uint8_t*>(r.base) + into;
  }
  // The first place of the buffer with room for `size`, made when there is
  // none; remembered. Never inlined, here and below: the lookups above stay
  // small enough to inline into every caller.
  [[gnu::noinline]] platform::FarAddress Place(const void* p, uint16_t size);
  // Every region in order; the one found is remembered.
  [[gnu::noinline]] uint8_t* Search(platform::FarAddress address, uint32_t length) const;

  std::vector<Region> regions_;
  uint32_t next_ = kFirstOffset;
  uint16_t segment_ = kProgramSegment;
  // Set once the places have gone round the 1 MiB of segments: a place may
  // then be taken twice, and only the search in order gives the first owner.
  bool wrapped_ = false;

  // The last two answers of AddressOf (a buffer and the size asked for give
  // the same place for as long as the program runs) and the last two
  // regions Resolve found, the one used longer ago replaced first. Two,
  // because a request is a packet and the buffer it names.
  struct Given {
    const void* p = nullptr;
    uint16_t size = 0;
    platform::FarAddress address{};
  };
  Given given_[2];
  size_t olderGiven_ = 0;
  mutable Region found_[2] = {};
  mutable size_t olderFound_ = 0;
};

}  // namespace host::pc
