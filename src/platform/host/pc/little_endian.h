// Little-endian fields in the emulated PC's memory and sector buffers: the
// BIOS's request packets and result buffers, a drive's data words.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace host::pc {

// The `bytes` low bytes of `value` at `p`, lowest first. On a little-endian
// host that is a plain store, which is what the compiler makes of it.
inline void PutLittle(uint8_t* p, uint64_t value, int bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, static_cast<size_t>(bytes));
  } else {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The `bytes`-byte number at `p`, lowest byte first.
inline uint64_t GetLittle(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, static_cast<size_t>(bytes));
  } else {
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  }
  return value;
}

}  // namespace host::pc
