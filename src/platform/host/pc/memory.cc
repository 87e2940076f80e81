#include "platform/host/pc/memory.h"

namespace host::pc {

platform::FarAddress ProgramMemory::AddressOf(const void* p, uint16_t size) {
  const auto* base = static_cast<const uint8_t*>(p);
  for (const Region& r : regions_) {
    if (r.base == base && r.size >= size) return r.address;
  }
  // Paragraph-aligned places, like a linker would lay out the buffers.
  uint32_t offset = (next_ + 15u) & ~15u;
  if (offset + size > 0x10000u) {
    segment_ = static_cast<uint16_t>(segment_ + 0x1000);
    offset = kFirstOffset;
  }
  const platform::FarAddress address{segment_, static_cast<uint16_t>(offset)};
  regions_.push_back({base, size, address});
  next_ = offset + size;
  return address;
}

uint8_t* ProgramMemory::Resolve(platform::FarAddress address, uint32_t length) const {
  for (const Region& r : regions_) {
    if (r.address.segment != address.segment) continue;
    if (address.offset < r.address.offset) continue;
    const uint32_t into = address.offset - r.address.offset;
    if (into + length > r.size) continue;
    return const_cast<uint8_t*>(r.base) + into;
  }
  return nullptr;
}

}  // namespace host::pc
