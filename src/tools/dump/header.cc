#include "tools/dump/header.h"

#include "platform/platform.h"

namespace tools::dump {
namespace {

// 2048 sectors of 512 bytes make a MB.
constexpr int kSectorsPerMegabyteShift = 11;
constexpr int64_t kSectorsPerMegabyte = int64_t{1} << kSectorsPerMegabyteShift;

// Size in MB of `sectors` sectors, rounded to the nearest whole number with
// halves to the even one. Shifts do the division (the 16-bit build has no
// 64-bit divide).
int32_t Megabytes(int64_t sectors) {
  const int64_t whole = sectors >> kSectorsPerMegabyteShift;
  const int64_t rest = sectors & (kSectorsPerMegabyte - 1);
  const int64_t half = kSectorsPerMegabyte / 2;
  const bool up = rest > half || (rest == half && (whole & 1) != 0);
  return static_cast<int32_t>(whole + (up ? 1 : 0));
}

// `text` right-aligned in `width` characters; a longer text is kept whole.
template <uint16_t N>
void AppendRightAligned(HeaderText& header, const frame::Text<N>& text, int width) {
  for (int i = text.size(); i < width; ++i) header += ' ';
  header += text;
}

// `value` right-aligned in a field of `width` characters, or dashes when
// its digits do not fit.
void AppendNumberField(HeaderText& header, int32_t value, int width) {
  frame::Text<16> digits;
  frame::AppendDecimal(digits, value);
  if (digits.size() > width) digits = frame::Text<16>("---");
  AppendRightAligned(header, digits, width);
}

void AppendDate(HeaderText& header) {
  // Date, time, date again, until both dates agree: the pair never
  // straddles midnight.
  platform::Date date = platform::GetDate();
  platform::Time time{};
  while (true) {
    time = platform::GetTime();
    const platform::Date again = platform::GetDate();
    if (again.year == date.year && again.month == date.month && again.day == date.day) break;
    date = again;
  }
  frame::AppendZeroPadded(header, date.month, 2);
  header += '-';
  frame::AppendZeroPadded(header, date.day, 2);
  header += '-';
  frame::AppendZeroPadded(header, date.year, 4);
  header += "   ";
  frame::AppendZeroPadded(header, time.hour, 2);
  header += ':';
  frame::AppendZeroPadded(header, time.minute, 2);
  header += ':';
  frame::AppendZeroPadded(header, time.second, 2);
}

}  // namespace

void BuildHeaderStart(HeaderText& header, const HeaderStart& info) {
  header = HeaderText("OS:  ");
  header += info.dosText;
  if (!info.windowsText.empty()) {
    header += "   ";
    header += info.windowsText;
  }
  header += "   MB:";
  const int64_t size = static_cast<int64_t>(info.cylinders) * info.heads * info.sectors;
  AppendNumberField(header, Megabytes(size), kMegabytesWidth);

  // BIOS disks by their number from 1, ATA positions by their designator.
  frame::Text<16> designator;
  if (disk::IsBiosDisk(info.diskNumber)) {
    AppendSigned(designator, info.diskNumber - disk::kFirstBiosDisk + 1);
  } else {
    designator += info.designator;
  }
  header += "   Disk number:";
  AppendRightAligned(header, designator, kDiskNumberWidth);

  header.PadTo(RowStart(kGeometryRow));
  header += "Cylinders:";
  AppendNumberField(header, info.cylinders, kChsWidth);
  header += "   Heads:";
  AppendNumberField(header, info.heads, kChsWidth);
  header += "   Sectors:";
  AppendNumberField(header, info.sectors, kChsWidth);

  header.PadTo(RowStart(kFirstSectorRow));
  header += "Cylinder :";
  AppendNumberField(header, info.cylinder, kChsWidth);
  header += "   Head: ";
  AppendNumberField(header, info.head, kChsWidth);
  header += "   Sector: ";
  AppendNumberField(header, info.sector, kChsWidth);

  header.PadTo(RowStart(kLbaRow));
  header += "LBA sector: ";
  AppendNumberField(header, info.start, kLbaWidth);

  header.PadTo(RowStart(kDateRow));
  AppendDate(header);
}

void CompleteHeader(HeaderText& header, int32_t count, bool backwards, int32_t firstError,
                    int32_t lastError) {
  header.PadTo(RowStart(kCountRow));
  header += "No of sectors: ";
  AppendSigned(header, count);
  if (backwards) header += "  Read backwards";
  if (firstError != -1) {
    header.PadTo(RowStart(kErrorRow));
    header += "First error sector: ";
    AppendSigned(header, firstError);
    header += "   Last error sector: ";
    AppendSigned(header, lastError);
  }
}

}  // namespace tools::dump
