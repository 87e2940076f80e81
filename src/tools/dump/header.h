// The 512-byte text block in front of a dump: 8 rows of 64 characters,
// no line ends, so that an editor set to 64 columns shows one row a line.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"
#include "frame/text.h"

namespace tools::dump {

inline constexpr uint16_t kRowWidth = 64;
using HeaderText = frame::Text<512>;

// `value` right-aligned in `width` characters, or dashes when it does not
// fit.
frame::Text<16> NumberField(int32_t value, int width);

// A space before a number that is zero or positive, "-" before a negative.
template <uint16_t N>
void AppendSigned(frame::Text<N>& text, int32_t value) {
  if (value >= 0) text += ' ';
  frame::AppendDecimal(text, value);
}

struct HeaderStart {
  std::string_view dosText;
  std::string_view windowsText;
  int16_t diskNumber;
  std::string_view designator;  // word 1 as given, for the ATA positions
  int32_t cylinders, heads, sectors;  // of the opened disk
  int32_t cylinder, head, sector;     // of the first sector copied
  int32_t start;                      // its linear number
};

// Rows 1 to 5: system, size and disk; geometry; first sector; its linear
// number; date and time of the copy.
void BuildHeaderStart(HeaderText& header, const HeaderStart& info);

// Rows 6 and 7: the count, the direction and the unreadable sectors.
void CompleteHeader(HeaderText& header, int32_t count, bool backwards, int32_t firstError,
                    int32_t lastError);

}  // namespace tools::dump
