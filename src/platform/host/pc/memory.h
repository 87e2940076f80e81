// Conventional memory as the emulated BIOS sees the program's buffers.
//
// The program hands the BIOS segment:offset addresses of its own static
// buffers. Here each buffer gets a place in the program's segment the first
// time it is handed over, so that the BIOS can find it again from the
// address alone, and a request that reaches outside a handed-over buffer is
// caught instead of touching unrelated memory.
#pragma once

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
  std::vector<Region> regions_;
  uint32_t next_ = kFirstOffset;
  uint16_t segment_ = kProgramSegment;
};

}  // namespace host::pc
