// What the tests of the BIOS disks and of the disk images share: a pattern
// that tells every sector from every other, and byte comparisons that say
// where two runs of sectors part.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace host::pc::testing_images {

// Byte `i` of sector `sector`: every sector differs from every other, so a
// sector served from the wrong place shows.
inline uint8_t PatternByte(uint64_t sector, size_t i) {
  return static_cast<uint8_t>((sector * 131 + i * 7 + (sector >> 8)) ^ (i >> 3));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first byte, and its sector, where `a` and `b` differ.
inline ::testing::AssertionResult SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr size_t kSectorBytes = 512;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return ::testing::AssertionFailure()
             << "first difference at byte " << i << " (sector " << i / kSectorBytes << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace host::pc::testing_images
