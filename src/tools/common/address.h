// The steps the dump and the writer share when they take a cylinder, head
// and sector from the command line.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "frame/output.h"
#include "frame/words.h"

namespace tools {

// True when every word named is a number; otherwise prints
// "Invalid numbers." once.
inline bool WordsAreNumbers(const frame::WordList& words, std::initializer_list<int16_t> which) {
  for (const int16_t i : which) {
    if (frame::IsNumber(words[i]) != -1) {
      frame::PrintLine("Invalid numbers.");
      return false;
    }
  }
  return true;
}

// Checks the address against the opened disk's working geometry (clearing
// ok and printing the range messages) and returns its linear sector
// number, in 64 bits so that nine-digit arguments simply fail the
// end-of-disk check instead of wrapping into range.
inline int64_t CheckAddress(int32_t cylinder, int32_t head, int32_t sector, int32_t cylinders,
                            int32_t heads, int32_t sectors, int16_t& ok) {
  frame::CheckRange("Cylinder", cylinder, 0, cylinders - 1, ok);
  frame::CheckRange("Head", head, 0, heads - 1, ok);
  frame::CheckRange("Sector", sector, 1, sectors, ok);
  return (static_cast<int64_t>(cylinder) * heads + head) * sectors + sector - 1;
}

}  // namespace tools
