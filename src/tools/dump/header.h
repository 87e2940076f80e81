// The 512-byte text block in front of a dump: 8 rows of 64 characters,
// no line ends, so that an editor set to 64 columns shows one row a line.
// Every position no text fills holds a blank.
#pragma once

#include <cstdint>
#include <string_view>

#include "disk/disk_info.h"
#include "frame/text.h"

namespace tools::dump {

inline constexpr uint16_t kRowWidth = 64;
inline constexpr uint16_t kRows = 8;
inline constexpr uint16_t kHeaderSize = kRows * kRowWidth;
static_assert(kHeaderSize == disk::kSectorSize, "the header is one sector of the file");
using HeaderText = frame::Text<kHeaderSize>;

// The rows, counted from 0; the last one stays blank.
enum HeaderRow : uint16_t {
  kSystemRow,       // system, size in MB, disk number
  kGeometryRow,     // the disk's cylinders, heads, sectors
  kFirstSectorRow,  // cylinder, head, sector of the first sector copied
  kLbaRow,          // its linear number
  kDateRow,         // date and time of the copy
  kCountRow,        // how many sectors, and whether backwards
  kErrorRow,        // first and last unreadable sector, when there was one
};
// The offset in the block where `row` begins.
constexpr uint16_t RowStart(HeaderRow row) { return static_cast<uint16_t>(row * kRowWidth); }

// Widths of the fields. A number that does not fit its field shows as
// "---" at the field's right end, which needs a width of 4 at least.
inline constexpr int kMegabytesWidth = 7;
inline constexpr int kDiskNumberWidth = 5;
inline constexpr int kChsWidth = 6;  // every cylinder, head and sector field
inline constexpr int kLbaWidth = 9;
static_assert(kMegabytesWidth >= 4 && kChsWidth >= 4 && kLbaWidth >= 4);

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
  std::string_view designator;        // word 1 as given, for the ATA positions
  int32_t cylinders, heads, sectors;  // of the opened disk
  int32_t cylinder, head, sector;     // of the first sector copied
  int32_t start;                      // its linear number
};

// Makes `header` rows 1 to 5, from the system to the date and time.
void BuildHeaderStart(HeaderText& header, const HeaderStart& info);

// Adds the count row and, when a sector could not be read (firstError not
// -1), the error row. The rest of the block is left for the writer to pad.
void CompleteHeader(HeaderText& header, int32_t count, bool backwards, int32_t firstError,
                    int32_t lastError);

}  // namespace tools::dump
