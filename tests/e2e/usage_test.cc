// The usage texts and exit codes of the three tools, exactly as shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

using testing_run::RunBrimlet;

// Spliced into the expected text of each of the three tools, so a change of wording here changes
// all three expectations together.
const char kCopyright[] = "Copyright (C) the Brimlet developers. Free software, no warranty.";

// What the program prints on standard output when no other tool is named. The test compares it
// whole, so the blank first line, the three spaces after the version and the final newline all
// count. The std::string around the first literal is needed: two char arrays cannot be joined with
// +.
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

// Expected on standard error, while the usage text itself goes to standard output. The numbers of
// the example fit together: 1024 * 16 * 63 is 1032192 sectors, less the 63 in front of the volume
// is 1032129. At 32 sectors a cluster that is at most 32254 clusters, and 126 FAT sectors of 256
// entries hold 32256, the two reserved entries included.
std::string EditorFields() {
  return "brimlet: the fields of KELVASHE:\n"
         "  <disknumber>   the disk: 1-8 (BIOS disks 80h-87h), PM, PS, SM, SS (IDE)\n"
         "  <cylinder> <head> <sector>\n"
         "                 where the boot sector is (cylinder and head from 0, sector\n"
         "                 from 1), in the disk's geometry as brimlet --disks shows it\n"
         "  <cylinders>    the disk's cylinder count, as a confirmation: geometry=\n"
         "                 in brimlet --disks (not bios=)\n"
         "  <heads> <sectors>\n"
         "                 the heads and sectors per track to record\n"
         "  <relative>     the sectors in front of the volume (hidden sectors)\n"
         "  <number>       the volume's size in sectors\n"
         "  <reserved>     the sectors in front of the first FAT, boot sector included\n"
         "  <fatsize>      sectors per FAT; above 256 the volume is FAT32, else FAT16\n"
         "  <cluster KB>   the cluster size in KB (sectors per cluster: twice this)\n"
         "  <root>         FAT16: root directory entries, a multiple of 16;\n"
         "                 FAT32: the root directory's first cluster\n"
         "  example: the FAT16 volume at cylinder 0, head 1, sector 1 of a disk of\n"
         "  1024/16/63, 1032129 sectors, 1 reserved, 126 per FAT, 16 KB clusters and\n"
         "  512 root entries:\n"
         "    brimlet KELVASHE 1 0 1 1 1024 16 63 63 1032129 1 126 16 512\n";
}

// What a shell command prints on standard error, or on standard output.
std::string Captured(const std::string& command) {
  // Stays empty if the shell cannot be started, so the caller's comparison fails instead of the
  // test crashing. The command's exit status is dropped.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}
// The order of the redirections matters: standard error first takes over the pipe, then standard
// output alone goes to /dev/null. The other way round both would be discarded.
std::string ErrorOutput(const std::string& command) {
  return Captured(command + " 2>&1 >/dev/null");
}
std::string StandardOutput(const std::string& command) {
  return Captured(command + " 2>/dev/null");
}

// Filler arguments: Numbers(3) is "1", "2", "3".
std::vector<std::string> Numbers(int n) {
  std::vector<std::string> words;
  for (int i = 1; i <= n; ++i) words.push_back(std::to_string(i));
  return words;
}

TEST(Usage, EachToolShowsItsTextWithItsExitCode) {
  // More words than the writer's usage has places for, and the first is no tool's name.
  std::vector<std::string> twentyOne = Numbers(21);
  // The two fillers exclude each other, though each is valid alone.
  std::vector<std::string> dumpWithTwoFillers = {"tolvask", "1",     "0",     "0",    "1",
                                                 "1",       "a.bin", "badf6", "bad00"};
  // The same option before and after the positional words; the tool's name in capitals must still
  // select the dump's text.
  std::vector<std::string> dumpRepeatedOption = {"TOLVASK", "noheader", "1",     "0",       "0",
                                                 "1",       "1",        "a.bin", "noheader"};
  // The editor takes 13 fields, so twelve numbers after its name are one too few.
  std::vector<std::string> editorTwelve = Numbers(12);
  editorTwelve.insert(editorTwelve.begin(), "kelvashe");
  // The keyword ends the line, so the file name it needs is missing.
  std::vector<std::string> checkfileLast = {"1",     "0",    "0",        "1",
                                            "a.bin", "1024", "00000000", "checkfile"};
  const struct {
    std::vector<std::string> args;
    std::string usage;
    int code;
  } cases[] = {
      {{}, WriterUsage(), 2},
      // The ways other tools are asked for help give the writer's text.
      {{"-h"}, WriterUsage(), 2},
      {{"help"}, WriterUsage(), 2},
      {{"/?"}, WriterUsage(), 2},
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
    // The arguments joined, to tell in a failure message which case it was.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.out, c.usage) << line;
    EXPECT_EQ(r.exitCode, c.code) << line;
    // On standard error: what the fields of the editor are, then the line
    // that points to the other tools and the manual.
    const std::string fields = c.usage == EditorUsage() ? EditorFields() : "";
    // For the writer and the dump the fields are empty, so the hint must be all there is on
    // standard error.
    EXPECT_EQ(r.err, fields + testing_run::UsageHint()) << line;
  }
}

// The manual is `man brimlet` only where the program is installed; from a
// build or source tree, the page of that tree.
TEST(Usage, TheHintNamesTheManualWhereTheProgramRuns) {
  testing_run::TempDir dir;
  namespace fs = std::filesystem;
  // copy_file makes no folders and throws if the target exists, so the parents come first and each
  // target is used once.
  const auto copy = [&](const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(BRIMLET_BINARY, to);
  };
  const auto page = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    // The temporary stream is closed at the end of this statement, so the page is on disk before a
    // program looks for it. One line will do, as only its path is checked.
    std::ofstream(at) << ".TH BRIMLET 1\n";
  };
  copy(dir / "usr" / "bin" / "brimlet");
  page(dir / "usr" / "share" / "man" / "man1" / "brimlet.1.gz");
  // The space in the folder's name makes the hint quote both the program and the page.
  copy(dir / "a tree" / "build" / "brimlet");
  page(dir / "a tree" / "man" / "brimlet.1");
  // No page lies near this copy, so the hint falls back to the installed name.
  copy(dir / "alone" / "brimlet");
  // The last row is the built program itself, with its page in man/ beside it. Its path is
  // expected without quotes, so this row needs a build path without spaces.
  const struct {
    fs::path program;
    std::string manual;
  } cases[] = {
      {dir / "usr" / "bin" / "brimlet", "man brimlet"},
      {dir / "a tree" / "build" / "brimlet",
       "man -l '" + (dir / "a tree" / "man" / "brimlet.1").string() + "'"},
      {dir / "alone" / "brimlet", "man brimlet"},
      {BRIMLET_BINARY,
       "man -l " + (fs::path(BRIMLET_BINARY).parent_path() / "man" / "brimlet.1").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Quoted for the shell in every case; the hint is expected to quote the program only where its
    // path has a space.
    const std::string quoted = "'" + c.program.string() + "'";
    EXPECT_EQ(
        ErrorOutput(quoted + " tolvask"),
        "brimlet: " +
            (c.program.string().find(' ') == std::string::npos ? c.program.string() : quoted) +
            " --help lists the tools; the manual: " + c.manual + "\n");
    // Only the end is compared, since the list of tools comes before it.
    const std::string help = StandardOutput(quoted + " --help");
    EXPECT_TRUE(help.ends_with("The manual tells the whole story: " + c.manual + "\n")) << help;
  }
}

}  // namespace
