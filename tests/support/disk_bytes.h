// Disk bytes as the tests make and compare them: patterned sectors, a
// sector of an image, the sector hash worked out independently of the
// program, and where two images differ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_disk {

inline constexpr size_t kSectorBytes = 512;

// Sector n's own bytes: its number (64 bits, least significant byte first)
// and `tag` in front, then bytes mixed from n, the offset and the tag. A
// sector read from or written to the wrong place, of another image, or
// with its bytes moved, differs; no sector is all zeros.
std::string SectorPattern(uint64_t n, uint8_t tag = 0);
// SectorPattern of sectors first to first + count - 1, one after another.
std::string PatternSectors(uint64_t first, uint64_t count, uint8_t tag = 0);

// Sector n of `image` (shorter, or empty, past its end).
std::string SectorOf(std::string_view image, uint64_t n);

// The sector hash the writer checks: the sum of (i + 1) x byte i, as 8
// upper-case hex digits.
std::string SectorHash(std::string_view sector);

// The numbers of the sectors in which two images differ; a sector that
// only one of them holds differs.
std::vector<int64_t> ChangedSectors(std::string_view before, std::string_view after);

// "" when the two blocks are equal, else where and how they first differ
// (the byte, its sector and both values): a readable failure in place of
// two pages of escaped bytes.
std::string Difference(std::string_view got, std::string_view want);
// The same for `n` bytes at `got` and at `want`, as an assertion.
::testing::AssertionResult SameBytes(const uint8_t* got, const uint8_t* want, size_t n);

}  // namespace testing_disk
