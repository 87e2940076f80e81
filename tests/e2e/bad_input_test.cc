// Bad input, tried as a careless user or a script would: command lines of
// every shape, broken or hostile machine files and environments, files the
// tools read that are folders, pipes, unreadable or gone. Each gets a clear
// message and one of the program's exit codes (0 to 3); nothing hangs and
// nothing is written where it should not be: every case compares the folder
// and the image before and after.
//
// Run against the sanitizer build (build-asan), the random command lines
// and broken machine files at the end are the proof that none of it reaches
// a memory error or undefined behaviour there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;

// 8 cylinders, 4 heads, 16 sectors: 512 sectors.
constexpr size_t kImageSectors = 512;

const char kMachine[] =
    "[[bios_disk]]\n"
    "image = \"disk.img\"\n"
    "cylinders = 8\n"
    "heads = 4\n"
    "sectors = 16\n"
    "bad_sectors = [ 9 ]\n"
    "\n"
    "[ata.primary_master]\n"
    "image = \"disk.img\"\n"
    "cylinders = 8\n"
    "heads = 4\n"
    "sectors = 16\n";

// The first lines of the usage texts.
const char kWriterUsage[] = "\nBrimlet, version 1.6.";
const char kDumpUsage[] = "\nTolvask, version BM 1.6.\n";
const char kEditorUsage[] = "\nKelvashe, version 1.6";

std::string ImageBytes() {
  std::string bytes(kImageSectors * kSectorBytes, '\0');
  uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16 | 1);
  }
  return bytes;
}

bool IsUsage(const std::string& expected) {
  return expected == kWriterUsage || expected == kDumpUsage || expected == kEditorUsage;
}

// True when `out` is lines of printable ASCII, each ended by a line feed.
bool PrintableLines(const std::string& out) {
  if (!out.empty() && out.back() != '\n') return false;
  return std::all_of(out.begin(), out.end(),
                     [](char c) { return c == '\n' || (c >= 0x20 && c <= 0x7E); });
}

// A folder holding the image, brimlet.toml and the files the cases name:
// sector.bin (512 bytes), short.bin (511), the folder dir, and gone.bin, a
// link to a file that is not there.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ImageBytes();
    dir_.Write("disk.img", image_);
    LayOut();
  }

  // Everything but the image, as at the start; anything else is removed.
  void LayOut() {
    const std::set<std::string> kept = {"disk.img",  "brimlet.toml", "sector.bin",
                                        "short.bin", "dir",          "gone.bin"};
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (!kept.contains(entry.path().filename().string())) fs::remove_all(entry.path());
    }
    dir_.Write("brimlet.toml", kMachine);
    dir_.Write("sector.bin", std::string(kSectorBytes, '\x5A'));
    dir_.Write("short.bin", std::string(kSectorBytes - 1, '\x5A'));
    fs::create_directory(dir_ / "dir");
    if (!fs::is_symlink(fs::symlink_status(dir_ / "gone.bin"))) {
      fs::create_symlink("nowhere.bin", dir_ / "gone.bin");
    }
  }

  Result Run(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    return RunBrimlet(args, {.cwd = dir_.path(), .env = env});
  }

  // What the folder holds: every name with its size (folders -1).
  std::map<std::string, intmax_t> Listing() const {
    std::map<std::string, intmax_t> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const auto status = entry.symlink_status();
      names[fs::relative(entry.path(), dir_.path()).string()] =
          fs::is_regular_file(status) ? static_cast<intmax_t>(entry.file_size()) : -1;
    }
    return names;
  }

  // The image as it was, and the folder as it was apart from `made`.
  void ExpectUntouched(const std::map<std::string, intmax_t>& before,
                       const std::set<std::string>& made = {}) {
    EXPECT_TRUE(dir_.Read("disk.img") == image_) << "the image changed";
    std::map<std::string, intmax_t> after = Listing();
    for (const auto& name : made) {
      EXPECT_TRUE(after.erase(name) == 1) << name << " was not made";
    }
    EXPECT_EQ(after, before);
  }

  TempDir dir_;
  std::string image_;
};

// The words as the trace of a failed case shows them.
std::string Shown(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + ("[" + w + "]");
  return line;
}

struct LineCase {
  const char* what;
  std::vector<std::string> args;
  int code;
  std::string out;  // all of it, or for a usage text its first line
  std::set<std::string> made;
};

void CheckCase(const LineCase& c, const Result& r) {
  EXPECT_EQ(r.exitCode, c.code);
  if (IsUsage(c.out)) {
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_TRUE(r.err.ends_with(testing_run::UsageHint())) << r.err;
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  // The host's notes after a message are tested apart (HostNotes).
  EXPECT_TRUE(testing_run::OnlyHostNotes(r.err)) << r.err;
}

std::vector<std::string> Words(const std::string& first, int count) {
  std::vector<std::string> words = {first};
  for (int i = 1; i <= count; ++i) words.push_back(std::to_string(i));
  return words;
}

TEST_F(BadInput, CommandLinesOfEveryShape) {
  const std::string dump = "tolvask";
  const LineCase cases[] = {
      // Each argument is one word, an empty one too.
      {"an empty word counts", {dump, "1", "0", "0", "1", "1", "a.bin", ""}, 2, kDumpUsage},
      {"an empty disk word names no disk",
       {dump, "", "0", "0", "1", "1", "a.bin"},
       1,
       "Invalid disk number.\n"},
      {"an empty number is none", {dump, "1", "0", "", "1", "1", "a.bin"}, 1, "Invalid numbers.\n"},
      {"only empty words", {"", "", ""}, 2, kWriterUsage},
      {"a blank inside a keyword spoils it",
       {"tolvask 1", "0", "0", "1", "1", "a.bin"},
       2,
       kWriterUsage},
      {"a name with blanks is one word",
       {dump, "1", "0", "0", "1", "1", " a  b.bin "},
       0,
       "OK\n",
       {" a  b.bin "}},
      {"a name with a tab, quotes and a leading dash",
       {dump, "1", "0", "0", "1", "1", "./-it's \"x\"\t.bin"},
       0,
       "OK\n",
       {"-it's \"x\"\t.bin"}},
      {"21 words after TOLVASK are none, for the dump", Words(dump, 20), 2, kDumpUsage},
      {"21 words after KELVASHE are none, for the editor", Words("kelvashe", 20), 2, kEditorUsage},
      {"a tab is part of the disk word",
       {dump, "1\t", "0", "0", "1", "1", "a.bin"},
       1,
       "Invalid disk number.\n"},
      {"a tab spoils an option",
       {"1", "0", "0", "2", "!zero", "8", "00000000", "force\t"},
       2,
       kWriterUsage},
      {"a name beyond ASCII is kept as typed",
       {dump, "1", "0", "0", "1", "1", "\xC3\xA9t\xC3\xA9.bin"},
       0,
       "OK\n",
       {"\xC3\xA9t\xC3\xA9.bin"}},
      {"a keyword beyond ASCII is none", {"t\xF6lvask", "1"}, 2, kWriterUsage},
      // Passes the length check (the host's is its path limit) and is no
      // name the file system takes.
      {"a word of 1000 characters",
       {dump, "1", "0", "0", "1", "1", std::string(1000, 'x')},
       1,
       "The output file cannot be opened.\n"},
      {"a line of 1024 characters is taken",
       {"gethash", std::string(1024 - 8, 'x')},
       1,
       "Input file not found.\n"},
      {"a line of 1025 is not",
       {"gethash", std::string(1025 - 8, 'x')},
       1,
       "Command line too long.\n"},
      {"ten digits are no number, even zeros",
       {dump, "1", "0000000000", "0", "1", "1", "a.bin"},
       1,
       "Invalid numbers.\n"},
      {"nine digits are a number",
       {dump, "1", "0", "0", "1", "999999999", "a.bin"},
       1,
       "Past end of disk.\n"},
      {"nine-digit head and sector fail the checks, not the arithmetic",
       {"1", "0", "999999999", "-999999999", "sector.bin", "8", "00000000", "force"},
       1,
       "Head out of range.\nSector out of range.\nPast end of disk.\n"},
      {"a plus sign", {dump, "1", "+0", "0", "1", "1", "a.bin"}, 1, "Invalid numbers.\n"},
      {"two minus signs", {dump, "1", "0", "--1", "1", "1", "a.bin"}, 1, "Invalid numbers.\n"},
      {"a lone minus sign", {dump, "1", "0", "0", "-", "1", "a.bin"}, 1, "Invalid numbers.\n"},
      {"minus zero is zero", {dump, "1", "-0", "0", "1", "1", "a.bin"}, 0, "OK\n", {"a.bin"}},
      {"a negative cylinder count",
       {"1", "0", "0", "2", "!zero", "-8", "00000000", "force"},
       1,
       "Cylinders not correct.\n"},
      {"the editor takes no ten-digit number",
       {"kelvashe", "1", "0", "0", "1", "8", "4", "16", "63", "400", "1", "1", "4", "1234567890"},
       2,
       kEditorUsage},
      {"nor a plus sign",
       {"kelvashe", "1", "0", "0", "1", "8", "4", "16", "+63", "400", "1", "1", "4", "512"},
       2,
       kEditorUsage},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Listing();
    CheckCase(c, Run(c.args));
    ExpectUntouched(before, c.made);
    for (const auto& name : c.made) fs::remove(dir_ / name);
  }
}

// A file the root user cannot read either: a sysctl without read
// permission; for anyone else a file of theirs with none. Empty when this
// system has neither.
std::string UnreadableFile(const TempDir& dir) {
  if (geteuid() != 0) {
    dir.Write("locked.bin", std::string(kSectorBytes, 'x'));
    fs::permissions(dir / "locked.bin", fs::perms::none);
    return "locked.bin";
  }
  const char kWriteOnly[] = "/proc/sys/vm/drop_caches";
  const int fd = ::open(kWriteOnly, O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == EACCES ? kWriteOnly : "";
}

// After a refusal the host says on standard error what to do, each note
// after the message it explains; standard output stays as it was.
TEST_F(BadInput, RefusalsAreFollowedByWhatToDo) {
  const std::string end =
      "the disk's geometry 8/4/16 holds 512 sectors, 0 to 511, the last at cylinder 7, head 3, "
      "sector 16\n";
  const std::string geometry =
      "brimlet: the disk's geometry is 8/4/16: cylinders 0 to 7, heads 0 to 3, sectors 1 to 16; "
      "its last sector is cylinder 7, head 3, sector 16\n";
  const std::string noNumber =
      ", which is no number: 1 to 9 decimal digits, a - in front if "
      "negative\n";
  const std::string disks = "this machine's disks are 1, PM (brimlet --disks shows them)\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {{"tolvask", "1", "0", "0", "1", "513", "a.bin"},
       "Past end of disk.\n",
       "brimlet: sector 512 is past the end: " + end},
      {{"1", "8", "0", "1", "!zero", "8", "00000000", "force"},
       "Cylinder out of range.\nPast end of disk.\n",
       geometry + "brimlet: sector 512 is past the end: " + end},
      {{"kelvashe", "1", "8", "0", "1", "8", "4", "16", "16", "400", "1", "1", "4", "512"},
       "Cylinder out of range.\n",
       geometry},
      {{"kelvashe", "1", "0", "0", "1", "8", "4", "16", "16", "600", "1", "1", "4", "512"},
       "Number out of range.\n",
       "brimlet: sector 599 is past the end: " + end},
      // The count itself is not shown: it is the confirmation.
      {{"1", "0", "0", "2", "!zero", "9", "00000000", "force"},
       "Cylinders not correct.\n",
       "brimlet: <cylinders> is the count brimlet --disks shows in geometry=C/H/S (not in "
       "bios=)\n"},
      {{"1", "0", "x", "1", "!zero", "8", "00000000", "force"},
       "Invalid numbers.\n",
       "brimlet: <head> is x" + noNumber},
      {{"1", "0", "0", "1", "!zero", "8x", "00000000", "force"},
       "Invalid numbers.\n",
       "brimlet: <cylinders> is 8x" + noNumber},
      {{"tolvask", "1", "0", "0", "1", "", "a.bin"},
       "Invalid numbers.\n",
       "brimlet: <no of sectors> is ''" + noNumber},
      {{"1", "0", "0", "1", "!zero", "8", "0000000G"},
       "Hash value not correct.\n",
       "brimlet: the hash is 8 hexadecimal digits, not 0000000G; brimlet gethash FILE prints the "
       "hash of a 512-byte file\n"},
      {{"1", "0", "0", "1", "!zero", "8", "00000000"},
       "Hash value not correct.\n",
       "brimlet: 00000000 is not the hash of the sector's present content, and stands for any "
       "content only with FORCE or CHECKFILE\n"},
      {{"1", "0", "0", "1", "!zero", "8", "0000abcd"},
       "Hash value not correct.\n",
       "brimlet: 0000ABCD is not the hash of the sector's present content: dump the sector with "
       "TOLVASK ... 1 FILE NOHEADER and take its hash with GETHASH FILE\n"},
      {{"tolvask", "1", "0", "0", "1", "1", "sector.bin"},
       "File already exists.\n",
       "brimlet: +sector.bin appends to it; another name makes a new file\n"},
      {{"tolvask", "1", "0", "0", "1", "1", "dir/it's here"},
       "File already exists.\n",
       "brimlet: '+dir/it'\\''s here' appends to it; another name makes a new file\n"},
      {{"kelvashe", "1", "0", "0", "1", "8", "4", "16", "16", "496", "1", "1", "4", "512"},
       "FAT 2 signature not found.\nNo signature.\nNot FAT16 boot sector.\n",
       "brimlet: the second FAT was looked for in sector 2: the boot sector's, plus <reserved>, "
       "plus <fatsize>\n"},
      // A file of one sector that is not: its size, and a dump's header
      // where that is the likely cause.
      {{"gethash", "dump.bin"},
       "Input file not 512 bytes.\n",
       "brimlet: dump.bin is 1024 bytes, not 512: a dump holds a 512-byte header before the "
       "sector unless made with NOHEADER; tail -c 512 dump.bin > SECTOR.BIN keeps the sector\n"},
      {{"1", "0", "0", "2", "short.bin", "8", "00000000", "force"},
       "File not 512 bytes long.\n",
       "brimlet: short.bin is 511 bytes, not 512: the file must hold exactly one sector\n"},
      {{"1", "0", "0", "2", "!zero", "8", "00000000", "checkfile", "dir/it's here"},
       "Check file not 512 bytes.\n",
       "brimlet: 'dir/it'\\''s here' is 1 byte, not 512: the file must hold exactly one "
       "sector\n"},
      // An output that cannot be made: why.
      {{"tolvask", "1", "0", "0", "1", "1", "no/a.bin"},
       "The output file cannot be opened.\n",
       "brimlet: no/a.bin: its folder does not exist; make it first (mkdir -p)\n"},
      {{"tolvask", "1", "0", "0", "1", "1", "no/a.bin"},
       "The output file cannot be opened.\n",
       "brimlet: no/a.bin: its folder does not exist; make it first (mkdir -p)\n",
       {{"BRIMLET_MAPFILE", "a.map"}}},
      {{"tolvask", "1", "0", "0", "1", "1", "gone.bin"},
       "The output file cannot be opened.\n",
       "brimlet: gone.bin: a symbolic link to nothing, which the dump does not follow\n"},
      {{"tolvask", "1", "0", "0", "1", "1", "+dir"},
       "The output file cannot be opened.\n",
       "brimlet: dir: not a regular file\n"},
      // A disk word the machine has no disk for: what it has.
      {{"tolvask", "2", "0", "0", "1", "1", "a.bin"},
       "Disk not found.\n",
       "brimlet: there is no disk 2: " + disks},
      {{"ss", "0", "0", "1", "!zero", "8", "00000000", "force"},
       "Disk not found.\n",
       "brimlet: there is no disk SS: " + disks},
      {{"tolvask", "9", "0", "0", "1", "1", "a.bin"},
       "Invalid disk number.\n",
       "brimlet: <disknumber> is 9: 1 to 8 for the BIOS disks 80h-87h, PM, PS, SM or SS for the "
       "IDE positions; " +
           disks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    dir_.Write("dir/it's here", "x");
    dir_.Write("dump.bin", std::string(2 * kSectorBytes, '\x5A'));
    const Result r = Run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    LayOut();
  }
}

TEST_F(BadInput, FilesThatAreNoFilesOrAreGone) {
  const std::string dump = "tolvask";
  const LineCase cases[] = {
      {"hash of a folder", {"gethash", "dir"}, 1, "Input file cannot be read.\n"},
      {"hash of a file that is gone", {"gethash", "gone.bin"}, 1, "Input file not found.\n"},
      {"writing a folder",
       {"1", "0", "0", "2", "dir", "8", "00000000", "force"},
       1,
       "File cannot be read.\n"},
      {"writing a file that is gone",
       {"1", "0", "0", "2", "gone.bin", "8", "00000000", "force"},
       1,
       "File not found.\n"},
      {"a folder as check file",
       {"1", "0", "0", "2", "sector.bin", "8", "00000000", "checkfile", "dir"},
       1,
       "Check file cannot be read.\n"},
      {"a check file that is gone",
       {"1", "0", "0", "2", "sector.bin", "8", "00000000", "checkfile", "gone.bin"},
       1,
       "Check file not found.\n"},
      {"a short data file is not cut or padded",
       {"1", "0", "0", "2", "short.bin", "8", "00000000", "force"},
       1,
       "File not 512 bytes long.\n"},
      {"dumping onto a folder",
       {dump, "1", "0", "0", "1", "1", "dir"},
       1,
       "File already exists.\n"},
      {"appending to a folder",
       {dump, "1", "0", "0", "1", "1", "+dir"},
       1,
       "The output file cannot be opened.\n"},
      {"dumping into a folder that is not there",
       {dump, "1", "0", "0", "1", "1", "no/a.bin"},
       1,
       "The output file cannot be opened.\n"},
      // The link points nowhere; following it would make a file there.
      {"dumping onto a link to nowhere",
       {dump, "1", "0", "0", "1", "1", "gone.bin"},
       1,
       "The output file cannot be opened.\n"},
      {"appending to a link to nowhere",
       {dump, "1", "0", "0", "1", "1", "+gone.bin"},
       1,
       "The output file cannot be opened.\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Listing();
    CheckCase(c, Run(c.args));
    ExpectUntouched(before, c.made);
  }
}

TEST_F(BadInput, UnreadableFilesAreRefused) {
  const std::string unreadable = UnreadableFile(dir_);
  if (unreadable.empty()) GTEST_SKIP() << "no unreadable file on this system";
  const LineCase cases[] = {
      {"hash of an unreadable file", {"gethash", unreadable}, 1, "Input file cannot be read.\n"},
      {"writing an unreadable file",
       {"1", "0", "0", "2", unreadable, "8", "00000000", "force"},
       1,
       "File cannot be read.\n"},
      {"an unreadable check file",
       {"1", "0", "0", "2", "sector.bin", "8", "00000000", "checkfile", unreadable},
       1,
       "Check file cannot be read.\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Listing();
    CheckCase(c, Run(c.args));
    ExpectUntouched(before, c.made);
  }
}

// A named pipe with nobody writing to it: opening it for reading waits for
// a writer that never comes.
TEST_F(BadInput, APipeIsNoFileAndNobodyWaitsForIt) {
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"gethash", "pipe"}, "Input file cannot be read.\n"},
      {{"1", "0", "0", "2", "pipe", "8", "00000000", "force"}, "File cannot be read.\n"},
      {{"1", "0", "0", "2", "sector.bin", "8", "00000000", "checkfile", "pipe"},
       "Check file cannot be read.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    // A run that waits for ever is a fault too, and must not stop the suite.
    const Result r = RunBrimlet(c.args, {.cwd = dir_.path(), .timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(r.timedOut) << "still waiting after 10 seconds";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(dir_.Read("disk.img") == image_);
  }
}

struct EnvironmentCase {
  const char* what;
  std::string machine;  // written to m.toml when not empty
  std::map<std::string, std::string> env;
  std::string errStart;  // what standard error begins with
};

TEST_F(BadInput, BrokenMachineFilesAndEnvironmentsStopBeforeAnyDisk) {
  dir_.Write("odd.img", std::string(1000, 'x'));
  const std::map<std::string, std::string> named = {{"BRIMLET_MACHINE", "m.toml"}};
  const std::string trace = (dir_ / "trace.txt").string();
  const EnvironmentCase cases[] = {
      {"an empty machine file: a PC without disks", "\n", named,
       "brimlet: this PC has no hard disks."},
      {"/dev/null, as empty",
       "",
       {{"BRIMLET_MACHINE", "/dev/null"}},
       "brimlet: this PC has no hard disks."},
      {"binary junk",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0\xFF\xFE\n",
                   13),
       named, "brimlet: m.toml:1: "},
      {"no UTF-8 in a string", "[[bios_disk]]\nimage = \"\xFF\xFE.img\"\n", named,
       "brimlet: m.toml:2: "},
      // toml++ 3.3.0 asks whether these are blanks and reaches
      // __builtin_unreachable on the way (its issues 190 and 295).
      {"a letter beyond ASCII where a key belongs", "[dos]\n\xC3\xA9 = 1\n", named,
       "brimlet: m.toml:2: "},
      {"a combining mark where a key belongs", "\xCC\xAA\n", named, "brimlet: m.toml:1: "},
      {"a letter beyond ASCII after a line-ending backslash",
       "[dos]\nversion = \"\"\"\\\n\xC2\xA7\"\"\"\n", named, "brimlet: m.toml:"},
      {"a parse error that quotes a line end",
       "[[bios_disk]]\nimage = \"disk.img\"\nread_only = t\n", named, "brimlet: m.toml:3: "},
      {"a refusal that quotes a line end", "[dos]\nversion = \"7\\n10\"\n", named,
       "brimlet: m.toml:2: "},
      {"a machine file of more than 1 MiB", "#" + std::string(1100000, 'x') + "\n", named,
       "brimlet: m.toml: is larger than 1 MiB"},
      {"BRIMLET_MACHINE naming a folder",
       "",
       {{"BRIMLET_MACHINE", "dir"}},
       "brimlet: dir: is a folder"},
      {"BRIMLET_DISK naming a folder", "", {{"BRIMLET_DISK", "dir"}}, "brimlet: BRIMLET_DISK: "},
      {"BRIMLET_DISK naming a file that is gone",
       "",
       {{"BRIMLET_DISK", "gone.bin"}},
       "brimlet: BRIMLET_DISK: "},
      {"BRIMLET_DISK naming 1000 bytes",
       "",
       {{"BRIMLET_DISK", "odd.img"}},
       "brimlet: BRIMLET_DISK: "},
      {"BRIMLET_DISK and BRIMLET_MACHINE both",
       "",
       {{"BRIMLET_DISK", "disk.img"}, {"BRIMLET_MACHINE", "brimlet.toml"}},
       "brimlet: BRIMLET_DISK: set either"},
      {"BRIMLET_TRACE naming a folder",
       "",
       {{"BRIMLET_TRACE", (dir_ / "dir").string()}},
       "brimlet: " + (dir_ / "dir").string() + ": is a folder, not a trace file"},
      {"BRIMLET_TRACE in a folder that is not there",
       "",
       {{"BRIMLET_TRACE", (dir_ / "no" / "trace.txt").string()}},
       "brimlet: "},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.machine.empty()) dir_.Write("m.toml", c.machine);
    const auto before = Listing();
    const Result r = Run({"tolvask", "1", "0", "0", "1", "1", "a.bin"}, c.env);
    EXPECT_EQ(r.exitCode, 1);
    // A PC without disks gets as far as asking for one, which is not there.
    const bool noDisks = c.errStart.starts_with("brimlet: this PC has no hard disks.");
    EXPECT_EQ(r.out, noDisks ? "Disk not found.\n" : "");
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    // One line, and nothing in it that would garble a terminal.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(std::none_of(r.err.begin(), r.err.end() - 1, [](char ch) {
      return ch >= 0 && ch < 0x20;
    })) << r.err;
    ExpectUntouched(before);
    fs::remove(dir_ / "m.toml");
  }
}

TEST_F(BadInput, AnImageShorterThanItsGeometryNeverGrows) {
  dir_.Write("brimlet.toml",
             "[[bios_disk]]\nimage = \"disk.img\"\ncylinders = 1024\nheads = 16\nsectors = 63\n");
  const LineCase cases[] = {
      {"writing past the end of the image",
       {"1", "1000", "0", "1", "!zero", "1024", "00000000", "force"},
       1,
       "Error writing sector.\n"},
      {"reading past the end of the image",
       {"1", "1000", "0", "1", "!zero", "1024", "00000000"},
       1,
       "Sector could not be read.\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Listing();
    CheckCase(c, Run(c.args));
    ExpectUntouched(before, c.made);
  }
  // Head 8, sector 1 is sector 504: the last 8 of the image and 2 beyond.
  const Result r = Run({"tolvask", "1", "0", "8", "1", "10", "a.bin", "noheader", "bad00"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Some sectors could not be read.\n");
  const std::string dumped = dir_.Read("a.bin");
  ASSERT_EQ(dumped.size(), 10 * kSectorBytes);
  EXPECT_TRUE(dumped.substr(0, 8 * kSectorBytes) == image_.substr(504 * kSectorBytes));
  EXPECT_TRUE(dumped.substr(8 * kSectorBytes) == std::string(2 * kSectorBytes, '\0'));
  EXPECT_TRUE(dir_.Read("disk.img") == image_);
}

// ---- random input ------------------------------------------------------------

// Words a script might pass, right or wrong, and noise. No "/": whatever a
// run makes stays in the test's folder.
std::string RandomWord(std::mt19937& random) {
  static const std::vector<std::string> kWords = {
      "tolvask",   "KELVASHE",  "gethash", "noheader",     "BADF6",      "bad00",
      "backwards", "checkfile", "force",   "signature",    "LOOP",       "!zero",
      "!F6",       "pm",        "PS",      "sm",           "SS",         "1",
      "2",         "9",         "0",       "00000000",     "sector.bin", "short.bin",
      "dir",       "gone.bin",  "+a.bin",  "a.bin",        "+dir",       "8",
      "4",         "16",        "63",      "400",          "512",        "-1",
      "-0",        "+5",        "--2",     "999999999",    "1234567890", "",
      "\t",        "\xC3\xA9",  "\xFF",    "ABCDEFGHIJKLM"};
  std::uniform_int_distribution<int> kind(0, 9);
  switch (kind(random)) {
    case 0:  // any number
      return std::to_string(std::uniform_int_distribution<int64_t>(-99999, 99999)(random));
    case 1: {  // any bytes but NUL and "/"
      std::string word(std::uniform_int_distribution<size_t>(1, 16)(random), ' ');
      for (char& c : word) {
        do c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
        while (c == '/');
      }
      return word;
    }
    default:
      return kWords[std::uniform_int_distribution<size_t>(0, kWords.size() - 1)(random)];
  }
}

std::vector<std::string> RandomLine(std::mt19937& random) {
  std::vector<std::string> words;
  const int count = std::uniform_int_distribution<int>(0, 22)(random);
  for (int i = 0; i < count; ++i) words.push_back(RandomWord(random));
  // Mostly the shape of a real command, with words swapped in.
  if (!words.empty() && random() % 2 == 0) {
    static const char* kHeads[] = {"tolvask", "kelvashe", "gethash", "1", "PM"};
    words[0] = kHeads[random() % 5];
  }
  return words;
}

class RandomCommandLines : public BadInput, public ::testing::WithParamInterface<int> {};

// A few hundred lines per seed, each run on its own: only the program's exit
// codes, only lines of printable text, on standard error only the host's
// notes, and the image changed only by a run that said OK.
TEST_P(RandomCommandLines, GiveOnlyTheProgramsOwnCodesAndMessages) {
  std::mt19937 random(static_cast<uint32_t>(GetParam()));
  for (int n = 0; n < 300; ++n) {
    const std::vector<std::string> line = RandomLine(random);
    SCOPED_TRACE(Shown(line));
    const Result r = Run(line);
    EXPECT_GE(r.exitCode, 0);
    EXPECT_LE(r.exitCode, 3);
    EXPECT_TRUE(PrintableLines(r.out)) << r.out;
    EXPECT_TRUE(testing_run::OnlyHostNotes(r.err)) << r.err;
    if (dir_.Read("disk.img") != image_) {
      EXPECT_TRUE(r.out == "OK\n" || r.out.ends_with("\nOK\n")) << r.out;
      dir_.Write("disk.img", image_);
    }
    LayOut();
    if (HasFailure()) break;
  }
}
INSTANTIATE_TEST_SUITE_P(Seeds, RandomCommandLines, ::testing::Range(1, 9));

// A machine file with one to three random faults; whatever comes of it,
// the dump ends with one of the program's codes, and a refusal is one line
// on standard error naming the file.
std::string BreakMachineFile(std::mt19937& random) {
  std::string text = kMachine;
  static const std::vector<std::string> kValues = {"-1",
                                                   "0",
                                                   "1",
                                                   "256",
                                                   "1025",
                                                   "65536",
                                                   "4294967296",
                                                   "99999999999999999999",
                                                   "1.5",
                                                   "true",
                                                   "\"\"",
                                                   "\"x\"",
                                                   "[1, -2]",
                                                   "[ ]",
                                                   "{ }",
                                                   "\"dir\"",
                                                   "\"odd.img\"",
                                                   "\"gone.bin\"",
                                                   "\"\xC3\xA9.img\"",
                                                   "nan",
                                                   "\"7.1\"",
                                                   "\"always\""};
  const int faults = std::uniform_int_distribution<int>(1, 3)(random);
  for (int f = 0; f < faults; ++f) {
    const size_t at = std::uniform_int_distribution<size_t>(0, text.size())(random);
    switch (random() % 5) {
      case 0:  // a value swapped
        if (const size_t eq = text.find("= ", at); eq != std::string::npos) {
          const size_t end = text.find('\n', eq);
          text.replace(eq + 2, end - eq - 2, kValues[random() % kValues.size()]);
        }
        break;
      case 1:  // a piece cut out
        text.erase(at, std::uniform_int_distribution<size_t>(1, 20)(random));
        break;
      case 2: {  // a line repeated
        const size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t begin = start == std::string::npos ? 0 : start + 1;
        const size_t end = text.find('\n', begin);
        if (end != std::string::npos) text.insert(begin, text.substr(begin, end - begin + 1));
        break;
      }
      case 3:  // stray bytes
        for (int i = 0; i < 3; ++i) {
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())),
                      static_cast<char>(random() % 256));
        }
        break;
      default:  // a key no machine has
        text.insert(
            text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1,
            "colour = \"blue\"\n");
        break;
    }
  }
  return text;
}

TEST_F(BadInput, RandomlyBrokenMachineFilesGiveOnlyTheProgramsOwnCodesAndMessages) {
  dir_.Write("odd.img", std::string(1000, 'x'));
  std::mt19937 random(2024);
  for (int n = 0; n < 48; ++n) {
    const std::string machine = BreakMachineFile(random);
    SCOPED_TRACE(machine);
    dir_.Write("m.toml", machine);
    const Result r =
        Run({"tolvask", "1", "0", "0", "1", "2", "a.bin"}, {{"BRIMLET_MACHINE", "m.toml"}});
    EXPECT_GE(r.exitCode, 0);
    EXPECT_LE(r.exitCode, 3);
    EXPECT_TRUE(PrintableLines(r.out)) << r.out;
    if (!r.err.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err.rfind("brimlet: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(dir_.Read("disk.img") == image_) << "a dump changed the image";
    fs::remove(dir_ / "a.bin");
    if (HasFailure()) break;
  }
}

}  // namespace
