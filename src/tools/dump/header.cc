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

frame::Text<16> NumberField(int32_t value, int width) {
  frame::Text<16> field;
  if (width <= 0) return field;
  frame::Text<16> digits;
  frame::AppendDecimal(digits, value);
  if (digits.size() <= width) {
    for (int i = digits.size(); i < width; ++i) field += ' ';
    field += digits;
    return field;
  }
  if (width >= 4) {
    for (int i = 0; i < width - 3; ++i) field += ' ';
    field += "---";
  } else if (width == 3) {
    field += " --";
  } else if (width == 2) {
    field += " -";
  } else {
    field += '-';
  }
  return field;
}

void BuildHeaderStart(HeaderText& header, const HeaderStart& info) {
  header = HeaderText("OS:  ");
  header += info.dosText;
  if (!info.windowsText.empty()) {
    header += "   ";
    header += info.windowsText;
  }
  header += "   MB:";
  const int64_t size = static_cast<int64_t>(info.cylinders) * info.heads * info.sectors;
  header += NumberField(Megabytes(size), kMegabytesWidth);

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
  header += NumberField(info.cylinders, kChsWidth);
  header += "   Heads:";
  header += NumberField(info.heads, kChsWidth);
  header += "   Sectors:";
  header += NumberField(info.sectors, kChsWidth);

  header.PadTo(RowStart(kFirstSectorRow));
  header += "Cylinder :";
  header += NumberField(info.cylinder, kChsWidth);
  header += "   Head: ";
  header += NumberField(info.head, kChsWidth);
  header += "   Sector: ";
  header += NumberField(info.sector, kChsWidth);

  header.PadTo(RowStart(kLbaRow));
  header += "LBA sector: ";
  header += NumberField(info.start, kLbaWidth);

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
