// Little-endian fields in the emulated PC's memory and sector buffers: the
// BIOS's request packets and result buffers, a drive's data words.
#pragma once

#include <cstdint>

namespace host::pc {

// The `bytes` low bytes of `value` at `p`, lowest first.
inline void PutLittle(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The `bytes`-byte number at `p`, lowest byte first.
inline uint64_t GetLittle(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace host::pc
