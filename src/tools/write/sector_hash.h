// The sector hash: 1 x a(1) + 2 x a(2) + ... + 512 x a(512) over the bytes
// of a sector, as 8 upper-case hexadecimal digits. The largest possible sum,
// 255 x 131328 = 1FEFF00h, fits easily in 32 bits.
#pragma once

#include <cstdint>

#include "disk/disk_info.h"
#include "frame/text.h"
#include "frame/words.h"

namespace tools::write {

inline constexpr uint16_t kHashDigits = 8;
using HashText = frame::Text<kHashDigits>;

// The hash text of one sector's bytes.
HashText SectorHash(const uint8_t (&block)[disk::kSectorSize]);

// GETHASH <file>: prints the hash of a 512-byte file and returns the exit
// code, 0; or prints why it cannot and returns 1.
int16_t GetHash(const frame::Word& fileName);

}  // namespace tools::write
