// The usage texts and exit codes of the three tools, exactly as shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

using testing_run::RunBrimlet;

const char kCopyright[] = "Copyright (C) the Brimlet developers. Free software, no warranty.";

std::string WriterUsage() {
  return std::string("\nBrimlet, version 1.6.   ") + kCopyright +
         "\n"
         "\n"
         "Usage: Brimlet <disknumber> <cylinder> <head> <sector> <filename>\n"
         "               <cylinders> <hash> [checkfile <checkfilename>] [force]\n"
         "\n"
         "Writes the content of the file <filename> to the sector.\n"
         "Returns 0 if the sector is written.\n"
         "\n"
         "The file must be 512 bytes long. <cylinders> is the number of\n"
         "cylinders on the disk.\n"
         "\n"
         "If the ascii value of byte no. n is called a(n), the hash value used\n"
         "is 1 * a(1)+ 2 * a(2) + ... + 512 * a(512). The result is written\n"
         "as an 8 digit hexadecimal number. The hash value of a 512 bytes file\n"
         "can be printed with the command: Brimlet gethash <filename>\n"
         "\n"
         "If checkfile is used, hash can be entered as 00000000\n"
         "and the current sector content must match <checkfilename>.\n"
         "If force is used, hash can be entered as 00000000.\n"
         "\n"
         "Special <filename> values: !zero for ascii 0 characters, !f6 for\n"
         "ascii 246 characters. Other keywords: 'loop' puts infinite loop code\n"
         "in the first 2 bytes. 'signature' puts hex 55, AA in the last 2 bytes.\n";
}

std::string DumpUsage() {
  return std::string("\nTolvask, version BM 1.6.\n") + kCopyright +
         "\n"
         "\n"
         "Usage: Brimlet Tolvask <disknumber> <cylinder> <head> <sector>\n"
         "               <no of sectors> [+]<filename> [noheader] [backwards]\n"
         "               [bad00 | badf6]\n"
         "\n"
         "Writes the sectors to <filename>. Use +<filename> for append.\n"
         "\n"
         "Returns 0 if the sectors are read without errors.\n"
         "\n"
         "Option 'bad00' or 'badf6' writes ascii 0 or hex F6 for sectors\n"
         "that cannot be read.\n"
         "\n"
         "The output file can be viewed with the Windows 95/98\n"
         "'edit /64 <filename>' command. Disks are numbered from 1.\n";
}

std::string EditorUsage() {
  return std::string("\nKelvashe, version 1.6   ") + kCopyright +
         "\n"
         "\n"
         "Kelvashe <disknumber> <cylinder> <head> <sector>\n"
         "         <cylinders> <heads> <sectors>   <relative> <number>\n"
         "         <reserved> <fatsize>   <cluster KB> <root>\n";
}

std::vector<std::string> Numbers(int n) {
  std::vector<std::string> words;
  for (int i = 1; i <= n; ++i) words.push_back(std::to_string(i));
  return words;
}

TEST(Usage, EachToolShowsItsTextWithItsExitCode) {
  std::vector<std::string> twentyOne = Numbers(21);
  std::vector<std::string> dumpWithTwoFillers = {"tolvask", "1",     "0",     "0",    "1",
                                                 "1",       "a.bin", "badf6", "bad00"};
  std::vector<std::string> dumpRepeatedOption = {"TOLVASK", "noheader", "1",     "0",       "0",
                                                 "1",       "1",        "a.bin", "noheader"};
  std::vector<std::string> editorTwelve = Numbers(12);
  editorTwelve.insert(editorTwelve.begin(), "kelvashe");
  std::vector<std::string> checkfileLast = {"1",     "0",    "0",        "1",
                                            "a.bin", "1024", "00000000", "checkfile"};
  const struct {
    std::vector<std::string> args;
    std::string usage;
    int code;
  } cases[] = {
      {{}, WriterUsage(), 2},
      {{"gethash", "a.bin", "b.bin"}, WriterUsage(), 2},
      {twentyOne, WriterUsage(), 2},
      {checkfileLast, WriterUsage(), 2},
      {{"tolvask"}, DumpUsage(), 2},
      {dumpWithTwoFillers, DumpUsage(), 2},
      {dumpRepeatedOption, DumpUsage(), 2},
      {{"kelvashe"}, EditorUsage(), 2},
      {editorTwelve, EditorUsage(), 2},
  };
  for (const auto& c : cases) {
    const auto r = RunBrimlet(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.out, c.usage) << line;
    EXPECT_EQ(r.exitCode, c.code) << line;
    EXPECT_EQ(r.err, "") << line;
  }
}

}  // namespace
