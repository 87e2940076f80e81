/*
 * Gives program buffers places in emulated segments and finds them again by address, refilling the
 * two-entry memories that AddressOf and Resolve consult first.
 */
#include "platform/host/pc/memory.h"

namespace host::pc {

platform::FarAddress ProgramMemory::Place(const void* p, uint16_t size) {
  const auto* base = static_cast<const uint8_t*>(p);
  platform::FarAddress address{};
  bool known = false;
  for (const Region& r : regions_) {
    if (r.base == base && r.size >= size) {
      address = r.address;
      known = true;
      break;
    }
  }
  if (!known) {
    // Paragraph-aligned places, like a linker would lay out the buffers.
    uint32_t offset = (next_ + 15u) & ~15u;
    // With 30000-byte buffers, the first two take offsets 256 and 30256; a third would end at
    // 90256, past 65536, so it opens the next segment.
    if (offset + size > 0x10000u) {
      segment_ = static_cast<uint16_t>(segment_ + 0x1000);
      // Sixteen steps of 0x1000 overflow 16 bits back to the start.
      if (segment_ == kProgramSegment) wrapped_ = true;
      offset = kFirstOffset;
    }
    address = {segment_, static_cast<uint16_t>(offset)};
    regions_.push_back({base, size, address});
    next_ = offset + size;
  }
  given_[olderGiven_] = {p, size, address};
  olderGiven_ ^= 1;
  return address;
}

uint8_t* ProgramMemory::Search(platform::FarAddress address, uint32_t length) const {
  for (size_t i = 0; i < regions_.size(); ++i) {
    if (uint8_t* p = Within(regions_[i], address, length)) {
      found_[olderFound_] = regions_[i];
      olderFound_ ^= 1;
      return p;
    }
  }
  return nullptr;
}

}  // namespace host::pc
