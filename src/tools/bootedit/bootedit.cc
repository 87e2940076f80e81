#include "tools/bootedit/bootedit.h"

#include "frame/os_check.h"
#include "frame/output.h"
#include "frame/text.h"
#include "tools/common/copyright.h"

namespace tools::bootedit {
namespace {

constexpr int16_t kWords = 13;

void PrintUsage(std::string_view version) {
  std::string_view prefix;
  if (version.starts_with("SK")) prefix = "Skarnvel ";
  if (version.starts_with("TL")) prefix = "Tolvask ";

  frame::Text<160> line;
  frame::OutLine(frame::kLineEnd);
  line.Append("Kelvashe, version ").Append(version).Append("   ").Append(kCopyright).Append(
      frame::kLineEnd);
  frame::OutLine(line);
  frame::OutLine(frame::kLineEnd);
  line.Clear();
  line.Append(prefix).Append("Kelvashe <disknumber> <cylinder> <head> <sector>").Append(
      frame::kLineEnd);
  frame::OutLine(line);
  frame::OutLine("         <cylinders> <heads> <sectors>   <relative> <number>\r\n");
  frame::OutLine("         <reserved> <fatsize>   <cluster KB> <root>\r\n");
}

}  // namespace

int16_t Kelvashe(frame::WordList& words, int16_t count, std::string_view version) {
  if (count != kWords) {
    PrintUsage(version);
    return 0;
  }
  (void)words;

  frame::SystemText dosText;
  frame::SystemText windowsText;
  if (frame::CheckOperatingSystem(dosText, windowsText) != -1) return 1;

  // Repairs need the disk layer, which this build does not have yet.
  frame::PrintLine("Boot-sector repairs are not available in this build.");
  return 1;
}

}  // namespace tools::bootedit
