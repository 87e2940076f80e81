#include "tools/dump/dump.h"

#include "frame/os_check.h"
#include "frame/output.h"
#include "frame/text.h"
#include "tools/common/copyright.h"

namespace tools::dump {
namespace {

constexpr int16_t kPositionalWords = 6;

void PrintUsage(std::string_view version) {
  // The program this dump is part of, told by the version's first letters.
  std::string_view prefix;
  if (version.starts_with("BM")) prefix = "Brimlet ";
  if (version.starts_with("SK")) prefix = "Skarnvel ";

  frame::Text<160> line;
  frame::PrintLine("");
  line.Append("Tolvask, version ").Append(version).Append(".");
  frame::PrintLine(line);
  frame::PrintLine(kCopyright);
  frame::PrintLine("");
  line.Clear();
  line.Append("Usage: ").Append(prefix).Append(
      "Tolvask <disknumber> <cylinder> <head> <sector>");
  frame::PrintLine(line);
  frame::PrintLine("               <no of sectors> [+]<filename> [noheader] [backwards]");
  frame::PrintLine("               [bad00 | badf6]");
  frame::PrintLine("");
  frame::PrintLine("Writes the sectors to <filename>. Use +<filename> for append.");
  frame::PrintLine("");
  frame::PrintLine("Returns 0 if the sectors are read without errors.");
  frame::PrintLine("");
  frame::PrintLine("Option 'bad00' or 'badf6' writes ascii 0 or hex F6 for sectors");
  frame::PrintLine("that cannot be read.");
  frame::PrintLine("");
  frame::PrintLine("The output file can be viewed with the Windows 95/98");
  frame::PrintLine("'edit /64 <filename>' command. Disks are numbered from 1.");
}

}  // namespace

int16_t Tolvask(frame::WordList& words, int16_t count, std::string_view version) {
  const bool noHeader = frame::DropWord(words, "NOHEADER", count) == -1;
  const bool badF6 = frame::DropWord(words, "BADF6", count) == -1;
  // With both filler words given, BAD00 stays and spoils the count.
  const bool bad00 = !badF6 && frame::DropWord(words, "BAD00", count) == -1;
  const bool backwards = frame::DropWord(words, "BACKWARDS", count) == -1;
  if (count != kPositionalWords) {
    PrintUsage(version);
    return 2;
  }
  (void)noHeader;
  (void)bad00;
  (void)backwards;

  frame::SystemText dosText;
  frame::SystemText windowsText;
  if (frame::CheckOperatingSystem(dosText, windowsText) != -1) return 1;

  // Dumping needs the disk layer, which this build does not have yet.
  frame::PrintLine("Sector dumps are not available in this build.");
  return 1;
}

}  // namespace tools::dump
