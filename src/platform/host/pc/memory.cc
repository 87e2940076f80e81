#include "platform/host/pc/memory.h"

namespace host::pc {

platform::FarAddress ProgramMemory::AddressOf(const void* p, uint16_t size) {
  for (const Given& g : given_) {
    if (g.p == p && g.size == size) return g.address;
  }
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
    if (offset + size > 0x10000u) {
      segment_ = static_cast<uint16_t>(segment_ + 0x1000);
      if (segment_ == kProgramSegment) wrapped_ = true;
      offset = kFirstOffset;
    }
    address = {segment_, static_cast<uint16_t>(offset)};
    regions_.push_back({base, size, address});
    next_ = offset + size;
  }
  given_[nextGiven_] = {p, size, address};
  nextGiven_ = (nextGiven_ + 1) % kRemembered;
  return address;
}

uint8_t* ProgramMemory::Within(const Region& r, platform::FarAddress address, uint32_t length) {
  if (r.address.segment != address.segment) return nullptr;
  if (address.offset < r.address.offset) return nullptr;
  const uint32_t into = address.offset - r.address.offset;
  if (into + length > r.size) return nullptr;
  return const_cast<uint8_t*>(r.base) + into;
}

uint8_t* ProgramMemory::Search(platform::FarAddress address, uint32_t length) const {
  for (size_t i = 0; i < regions_.size(); ++i) {
    if (uint8_t* p = Within(regions_[i], address, length)) {
      found_[nextFound_] = static_cast<uint32_t>(i);
      nextFound_ ^= 1;
      return p;
    }
  }
  return nullptr;
}

uint8_t* ProgramMemory::Resolve(platform::FarAddress address, uint32_t length) const {
  // Places do not overlap until they wrap, so a region that holds the range
  // is the only one that does.
  if (!wrapped_) {
    for (const uint32_t i : found_) {
      if (i < regions_.size()) {
        if (uint8_t* p = Within(regions_[i], address, length)) return p;
      }
    }
  }
  return Search(address, length);
}

}  // namespace host::pc
