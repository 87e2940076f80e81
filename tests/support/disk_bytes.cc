/*
 * Builds repeatable sector contents from a number and a tag, and compares disk images by byte, by
 * sector or by weighted sum. PatternSectors joins the results of SectorPattern, and SameBytes
 * treats an empty string from Difference as equality. No state is kept, so equal arguments give
 * equal results.
 */
#include "support/disk_bytes.h"

#include <algorithm>
#include <cstdio>

namespace testing_disk {

std::string SectorPattern(uint64_t n, uint8_t tag) {
  std::string bytes(kSectorBytes, '\0');
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(n >> (8 * i) & 0xFF);
  bytes[8] = static_cast<char>(tag);
  for (size_t i = 9; i < kSectorBytes; ++i) {
    // splitmix64's finaliser: every byte depends on all of n, i and tag.
    uint64_t x = n * 0x9E3779B97F4A7C15u ^ (i << 8 | tag) * 0xBF58476D1CE4E5B9u;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBu;
    x ^= x >> 29;
    // The top byte is taken and its low bit set, so no filler byte is zero: 0x42 becomes 0x43.
    bytes[i] = static_cast<char>(x >> 56 | 1);
  }
  return bytes;
}

std::string PatternSectors(uint64_t first, uint64_t count, uint8_t tag) {
  std::string bytes;
  bytes.reserve(count * kSectorBytes);
  for (uint64_t s = first; s < first + count; ++s) bytes += SectorPattern(s, tag);
  return bytes;
}

std::string SectorOf(std::string_view image, uint64_t n) {
  // substr throws when its start lies past the end, hence the clamp. With a 1000-byte image,
  // sector 1 gives 488 bytes and sector 2 gives none.
  const size_t at = std::min(static_cast<size_t>(n * kSectorBytes), image.size());
  return std::string(image.substr(at, kSectorBytes));
}

std::string SectorHash(std::string_view sector) {
  uint32_t sum = 0;
  for (size_t i = 0; i < sector.size(); ++i) {
    // The weight makes order count: bytes 01 02 sum to 5, but 02 01 to 4. The cast keeps bytes
    // from 0x80 up from turning negative.
    sum += static_cast<uint32_t>(i + 1) * static_cast<uint8_t>(sector[i]);
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08X", sum);
  return text;
}

std::vector<int64_t> ChangedSectors(std::string_view before, std::string_view after) {
  std::vector<int64_t> changed;
  // Runs to the end of the longer image; past its own end the shorter one yields an empty piece,
  // which compares unequal.
  for (size_t at = 0; at < before.size() || at < after.size(); at += kSectorBytes) {
    if (before.substr(std::min(at, before.size()), kSectorBytes) !=
        after.substr(std::min(at, after.size()), kSectorBytes)) {
      changed.push_back(static_cast<int64_t>(at / kSectorBytes));
    }
  }
  return changed;
}

std::string Difference(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + ", not " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[80];
      std::snprintf(text, sizeof text, "byte %zu (sector %zu) is %02X, not %02X", i,
                    i / kSectorBytes, static_cast<uint8_t>(got[i]), static_cast<uint8_t>(want[i]));
      return text;
    }
  }
  return "";
}

::testing::AssertionResult SameBytes(const uint8_t* got, const uint8_t* want, size_t n) {
  const std::string difference =
      Difference(std::string_view(reinterpret_cast<const char*>(got), n),
                 std::string_view(reinterpret_cast<const char*>(want), n));
  if (difference.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << difference;
}

}  // namespace testing_disk
