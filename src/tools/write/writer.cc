#include "tools/write/writer.h"

#include "frame/os_check.h"
#include "frame/output.h"
#include "frame/text.h"
#include "tools/common/copyright.h"
#include "tools/write/sector_hash.h"

namespace tools::write {
namespace {

constexpr int16_t kPositionalWords = 7;

void PrintUsage(std::string_view version) {
  // The program-name prefix of the usage lines.
  std::string_view prefix;
  if (version.starts_with("SK")) prefix = "Skarnvel ";
  if (version.starts_with("TL")) prefix = "Tolvask ";

  frame::Text<160> line;
  frame::PrintLine("");
  line.Append("Brimlet, version ").Append(version).Append(".   ").Append(kCopyright);
  frame::PrintLine(line);
  frame::PrintLine("");
  line.Clear();
  line.Append("Usage: ").Append(prefix).Append(
      "Brimlet <disknumber> <cylinder> <head> <sector> <filename>");
  frame::PrintLine(line);
  frame::PrintLine("               <cylinders> <hash> [checkfile <checkfilename>] [force]");
  frame::PrintLine("");
  frame::PrintLine("Writes the content of the file <filename> to the sector.");
  frame::PrintLine("Returns 0 if the sector is written.");
  frame::PrintLine("");
  frame::PrintLine("The file must be 512 bytes long. <cylinders> is the number of");
  frame::PrintLine("cylinders on the disk.");
  frame::PrintLine("");
  frame::PrintLine("If the ascii value of byte no. n is called a(n), the hash value used");
  frame::PrintLine("is 1 * a(1)+ 2 * a(2) + ... + 512 * a(512). The result is written");
  frame::PrintLine("as an 8 digit hexadecimal number. The hash value of a 512 bytes file");
  line.Clear();
  line.Append("can be printed with the command: ").Append(prefix).Append(
      "Brimlet gethash <filename>");
  frame::PrintLine(line);
  frame::PrintLine("");
  frame::PrintLine("If checkfile is used, hash can be entered as 00000000");
  frame::PrintLine("and the current sector content must match <checkfilename>.");
  frame::PrintLine("If force is used, hash can be entered as 00000000.");
  frame::PrintLine("");
  frame::PrintLine("Special <filename> values: !zero for ascii 0 characters, !f6 for");
  frame::PrintLine("ascii 246 characters. Other keywords: 'loop' puts infinite loop code");
  frame::PrintLine("in the first 2 bytes. 'signature' puts hex 55, AA in the last 2 bytes.");
}

}  // namespace

int16_t Brimlet(frame::WordList& words, int16_t count, std::string_view version) {
  // GETHASH <file> is the whole command line or it is no sub-command.
  frame::Word fileName;
  if (count == 2 && frame::DropWordPair(words, "GETHASH", count, fileName) == -1) {
    return GetHash(fileName);
  }

  frame::Word checkName;
  const bool hasCheckFile = frame::DropWordPair(words, "CHECKFILE", count, checkName) == -1;
  const bool force = frame::DropWord(words, "FORCE", count) == -1;
  const bool signature = frame::DropWord(words, "SIGNATURE", count) == -1;
  const bool loop = frame::DropWord(words, "LOOP", count) == -1;
  if (count != kPositionalWords) {
    PrintUsage(version);
    return 2;
  }
  (void)hasCheckFile;
  (void)force;
  (void)signature;
  (void)loop;

  frame::SystemText dosText;
  frame::SystemText windowsText;
  if (frame::CheckOperatingSystem(dosText, windowsText) != -1) return 1;

  // Writing needs the disk layer, which this build does not have yet.
  frame::PrintLine("Sector writing is not available in this build.");
  return 1;
}

}  // namespace tools::write
