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

  platform::FarAddress AddressOf(const void* p, uint16_t size);
  // The host memory behind [address, address + length), or nullptr when
  // that range is not wholly inside one buffer the program handed over.
  uint8_t* Resolve(platform::FarAddress address, uint32_t length) const;

 private:
  static constexpr uint32_t kFirstOffset = 0x0100;
  struct Region {
    const uint8_t* base;
    uint16_t size;
    platform::FarAddress address;
  };
  // The region of [address, address + length), when `r` holds it all.
  static uint8_t* Within(const Region& r, platform::FarAddress address, uint32_t length);
  uint8_t* Search(platform::FarAddress address, uint32_t length) const;

  std::vector<Region> regions_;
  uint32_t next_ = kFirstOffset;
  uint16_t segment_ = kProgramSegment;
  // Set once the places have gone round the 1 MiB of segments: a place may
  // then be taken twice, and only the search in order gives the first owner.
  bool wrapped_ = false;

  // The last answers of AddressOf: a buffer and the size asked for give the
  // same place for as long as the program runs.
  static constexpr size_t kRemembered = 4;
  struct Given {
    const void* p = nullptr;
    uint16_t size = 0;
    platform::FarAddress address{};
  };
  Given given_[kRemembered];
  size_t nextGiven_ = 0;
  // The regions of the last Resolve answers (indexes into regions_).
  mutable uint32_t found_[2] = {0, 0};
  mutable size_t nextFound_ = 0;
};

}  // namespace host::pc
