#include "tools/dump/header.h"

#include "platform/platform.h"

namespace tools::dump {
namespace {

// Size in MB of `sectors` 512-byte sectors, rounded to the nearest whole
// number with halves to the even one. 2048 sectors make a MB, so shifts
// do the division (the 16-bit build has no 64-bit divide).
int32_t Megabytes(int64_t sectors) {
  const int64_t whole = sectors >> 11;
  const int64_t rest = sectors & 2047;
  const bool up = rest > 1024 || (rest == 1024 && (whole & 1) != 0);
  return static_cast<int32_t>(whole + (up ? 1 : 0));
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
  frame::Text<16> digits;
  frame::AppendDecimal(digits, value);
  frame::Text<16> field;
  if (width <= 0) return field;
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
  header.Clear();
  header += "OS:  ";
  header += info.dosText;
  if (!info.windowsText.empty()) {
    header += "   ";
    header += info.windowsText;
  }
  header += "   MB:";
  const int64_t size = static_cast<int64_t>(info.cylinders) * info.heads * info.sectors;
  header += NumberField(Megabytes(size), 7);

  frame::Text<16> designator;
  if (disk::IsBiosDisk(info.diskNumber)) {
    if (info.diskNumber - 127 >= 0) designator += ' ';
    frame::AppendDecimal(designator, info.diskNumber - 127);
  } else {
    designator += info.designator;
  }
  header += "   Disk number:";
  for (int i = designator.size(); i < 5; ++i) header += ' ';
  header += designator;
  header.PadTo(kRowWidth);

  header += "Cylinders:";
  header += NumberField(info.cylinders, 6);
  header += "   Heads:";
  header += NumberField(info.heads, 6);
  header += "   Sectors:";
  header += NumberField(info.sectors, 6);
  header += "  ";
  header += "              Cylinder :";
  header += NumberField(info.cylinder, 6);
  header += "   Head: ";
  header += NumberField(info.head, 6);
  header += "   Sector: ";
  header += NumberField(info.sector, 6);
  header += "                LBA sector: ";
  header += NumberField(info.start, 9);
  header.PadTo(4 * kRowWidth);
  AppendDate(header);
}

void CompleteHeader(HeaderText& header, int32_t count, bool backwards, int32_t firstError,
                    int32_t lastError) {
  for (int i = 0; i < 43; ++i) header += ' ';
  header += "No of sectors: ";
  AppendSigned(header, count);
  if (backwards) header += "  Read backwards";
  if (firstError != -1) {
    header.PadTo(6 * kRowWidth);
    header += "First error sector: ";
    AppendSigned(header, firstError);
    header += "   Last error sector: ";
    AppendSigned(header, lastError);
  }
}

}  // namespace tools::dump
