// The sector writer as a user runs it: on a small image with a geometry of
// its own (10 cylinders, 4 heads, 17 sectors), so that an address worked out
// in any other geometry lands on another sector. Every case compares the
// whole image before and after, and reads the trace for what went to disk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/huge_disk.h"
#include "support/run_program.h"
#include "support/trace.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::ChangedSectors;
using testing_disk::Difference;
using testing_disk::kSectorBytes;
using testing_disk::SectorHash;
using testing_disk::SectorOf;
using testing_run::Result;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_trace::Event;
using testing_trace::IsBiosRead;
using testing_trace::IsBiosWrite;
using testing_trace::Predicate;
using testing_trace::Trace;

constexpr int kCylinders = 10, kHeads = 4, kSectors = 17;
// 10 * 4 * 17 = 680 sectors, numbered from 0, so 679 is the last and 680 the first address past
// the end.
constexpr int kTotal = kCylinders * kHeads * kSectors;
// The sector most cases write: cylinder 2, head 3, sector 5.
constexpr int kTarget = (2 * kHeads + 3) * kSectors + 4;
// The same sector as kTarget, which is (2 * 4 + 3) * 17 + 4 = 191: sectors on a track count from
// 1, so sector 5 adds 4. The two must be changed together.
const std::vector<std::string> kTargetChs = {"2", "3", "5"};

// The defaults stand for plain DOS with a healthy, writable disk, so a case names only what
// differs. Designated initializers must follow the order of the fields, so moving a field can
// break the cases that use it.
struct MachineSetup {
  std::string windows = "";
  std::string version = "7.10";
  bool extensions = true;
  bool readOnly = false;
  // Linear numbers from 0, like kTarget, applied to every disk of the setup.
  std::vector<int> badSectors = {};
  int disks = 1;
};

// A folder with the image (every sector its own bytes, none of them all
// zero), a machine file and the files the cases name.
class Bench {
 public:
  explicit Bench(const MachineSetup& setup = {})
      : original(testing_disk::PatternSectors(0, kTotal)) {
    std::string machine =
        "[dos]\nversion = \"" + setup.version + "\"\nwindows = \"" + setup.windows + "\"\n";
    for (int d = 1; d <= setup.disks; ++d) {
      const std::string name = "disk" + std::to_string(d) + ".img";
      dir.Write(name, original);
      std::string bad;
      for (int s : setup.badSectors) bad += (bad.empty() ? "" : ", ") + std::to_string(s);
      machine += "\n[[bios_disk]]\nimage = \"" + name +
                 "\"\ncylinders = " + std::to_string(kCylinders) +
                 "\nheads = " + std::to_string(kHeads) + "\nsectors = " + std::to_string(kSectors) +
                 "\nextensions = " + (setup.extensions ? "true" : "false") +
                 "\nread_only = " + (setup.readOnly ? "true" : "false") + "\nbad_sectors = [" +
                 bad + "]\n";
    }
    dir.Write("pc.toml", machine);
    present = SectorOf(original, kTarget);
    for (size_t i = 0; i < kSectorBytes; ++i) fresh += static_cast<char>(i * 7 + 3);
    dir.Write("new.bin", fresh);
    dir.Write("present.bin", present);
    // Differs from the sector in its last byte only.
    std::string other = present;
    other[kSectorBytes - 1] ^= 0x01;
    dir.Write("other.bin", other);
    dir.Write("short.bin", std::string(kSectorBytes - 1, 'x'));
    dir.Write("long.bin", std::string(kSectorBytes + 1, 'x'));
    fs::create_directory(dir / "folder");
  }

  Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // Some cases run the program several times on one Bench. Removing the old trace keeps earlier
    // events out of the counts.
    fs::remove(dir / "trace.log");
    // These two entries are set after the caller's map is taken in, so they win over entries of
    // the same name; other variables pass through.
    env["BRIMLET_MACHINE"] = (dir / "pc.toml").string();
    env["BRIMLET_TRACE"] = (dir / "trace.log").string();
    return RunBrimlet(args, {.cwd = dir.path(), .env = env});
  }
  // The target sector's address, then the rest of the words.
  Result Write(const std::vector<std::string>& rest, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"1"};
    args.insert(args.end(), kTargetChs.begin(), kTargetChs.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return Run(args, std::move(env));
  }
  // Reads the image file itself at each call, not through the program, so sectors marked bad can
  // still be compared.
  std::string Disk(int d = 1) const { return dir.Read("disk" + std::to_string(d) + ".img"); }
  // The type needs its namespace here because inside the class the plain name means this method.
  testing_trace::Trace Trace() const { return testing_trace::Trace(dir.Read("trace.log")); }

  TempDir dir;
  std::string original;
  std::string present;  // the target sector as the image holds it
  std::string fresh;    // new content, in new.bin
};

// The right value for the <cylinders> word; the cases that pass another number there expect a
// refusal.
const std::string kCyl = std::to_string(kCylinders);

TEST(Writer, RoundTripThroughTheDumpAndGethash) {
  for (const bool extensions : {true, false}) {
    SCOPED_TRACE(extensions ? "extended calls" : "classic calls");
    Bench bench({.extensions = extensions});
    // With noheader the file must hold the bare sector, since gethash and the write at the end
    // both take it as a 512-byte file.
    Result r = bench.Run({"tolvask", "1", "2", "3", "5", "1", "sector.bin", "noheader"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = bench.Run({"gethash", "sector.bin"});
    // Stops the test on a mismatch, because the hash for the next writes is cut from this output:
    // eight digits, then a line end.
    ASSERT_EQ(r.out, SectorHash(bench.present) + "\n");
    const std::string hash = r.out.substr(0, 8);

    r = bench.Write({"new.bin", kCyl, hash});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    std::string disk = bench.Disk();
    // Looking at the whole image also catches a second sector written by mistake, which a look at
    // the target alone would miss.
    EXPECT_EQ(ChangedSectors(bench.original, disk), std::vector<int64_t>{kTarget});
    EXPECT_EQ(Difference(SectorOf(disk, kTarget), bench.fresh), "");

    // The hash described the old content: the same line now refuses.
    r = bench.Write({"new.bin", kCyl, hash});
    EXPECT_EQ(r.out, "Hash value not correct.\n");
    EXPECT_EQ(r.exitCode, 1);

    // And back, confirmed by what was just written.
    r = bench.Write({"sector.bin", kCyl, "00000000", "checkfile", "new.bin"});
    EXPECT_EQ(r.out, "OK\n");
    // sector.bin still holds the bytes dumped at the start, so putting them back must give the
    // very first image.
    EXPECT_EQ(Difference(bench.Disk(), bench.original), "");
  }
}

// One row of the guard's truth table. Whether the sector must have changed is not a field of its
// own but follows from the output.
struct GuardCase {
  const char* what;
  std::vector<std::string> words;  // after the target's address and new.bin
  int reads;                       // int 13h reads the run makes
  std::string output;              // "OK\n": written
};

TEST(Writer, GuardAcceptsExactlyWhatItsTableSays) {
  Bench probe;
  const std::string right = SectorHash(probe.present);
  // The hash of the new content stands in as the wrong one: the guard must judge what is on the
  // disk, not what is about to be written.
  const std::string wrong = SectorHash(probe.fresh);
  ASSERT_NE(right, wrong);
  std::string lower = right;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  const std::string refused = "Hash value not correct.\n";
  const std::string noMatch = "Check file does not match.\n";
  // The placeholder is accepted only together with force or a check file, and force does not
  // excuse a wrong hash or a differing check file. Only force with the placeholder and no check
  // file skips the read. When both comparisons fail, both messages appear, the check file's first.
  const std::vector<GuardCase> cases = {
      {"hash", {right}, 1, "OK\n"},
      {"hash typed in lower case", {lower}, 1, "OK\n"},
      {"wrong hash", {wrong}, 1, refused},
      {"placeholder alone", {"00000000"}, 1, refused},
      {"force, placeholder", {"00000000", "force"}, 0, "OK\n"},
      {"force, hash", {right, "FORCE"}, 1, "OK\n"},
      {"force, wrong hash", {wrong, "force"}, 1, refused},
      {"check file, placeholder", {"00000000", "checkfile", "present.bin"}, 1, "OK\n"},
      {"check file, force, placeholder",
       {"00000000", "force", "checkfile", "present.bin"},
       1,
       "OK\n"},
      {"check file, hash", {right, "checkfile", "present.bin"}, 1, "OK\n"},
      {"check file, wrong hash", {wrong, "checkfile", "present.bin"}, 1, refused},
      {"check file differs, placeholder", {"00000000", "checkfile", "other.bin"}, 1, noMatch},
      {"check file differs, force", {"00000000", "force", "checkfile", "other.bin"}, 1, noMatch},
      {"check file differs, hash", {right, "checkfile", "other.bin"}, 1, noMatch},
      {"check file differs, wrong hash", {wrong, "checkfile", "other.bin"}, 1, noMatch + refused},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Bench for each row, as a successful write changes the sector and with it the hash that
    // the next row relies on.
    Bench bench;
    std::vector<std::string> words = {"new.bin", kCyl};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Result r = bench.Write(words);
    EXPECT_EQ(r.out, c.output);
    const bool written = c.output == "OK\n";
    EXPECT_EQ(r.exitCode, written ? 0 : 1);
    const Trace trace = bench.Trace();
    // The count is exact, so a needless read under force fails the row even if the output is
    // right.
    EXPECT_EQ(trace.Count(IsBiosRead), c.reads) << trace;
    EXPECT_EQ(trace.Count(IsBiosWrite), written ? 1 : 0) << trace;
    const std::string disk = bench.Disk();
    if (written) {
      EXPECT_EQ(ChangedSectors(bench.original, disk), std::vector<int64_t>{kTarget});
      EXPECT_EQ(Difference(SectorOf(disk, kTarget), bench.fresh), "");
    } else {
      EXPECT_EQ(Difference(disk, bench.original), "");
    }
  }
}

// The meaning of args depends on the test: a whole command line where it goes to Run, only the
// words after the target's address where it goes to Write.
struct RefusalCase {
  const char* what;
  std::vector<std::string> args;
  std::string output;
  int exitCode;
};

TEST(Writer, RefusalsPrintEveryFailedCheckInOrderAndWriteNothing) {
  Bench probe;
  const std::string h = SectorHash(probe.present);
  std::string noZeros = h;
  while (noZeros.size() > 1 && noZeros[0] == '0') noZeros.erase(0, 1);
  ASSERT_NE(noZeros, h) << "the fixture's hash needs a leading zero";
  const std::vector<RefusalCase> cases = {
      {"every check before the sector is looked at",
       {"1", "10", "4", "0", "missing.bin", "9", h, "checkfile", "nocheck.bin"},
       "Cylinder out of range.\nHead out of range.\nSector out of range.\n"
       "Cylinders not correct.\nPast end of disk.\nFile not found.\n"
       "Check file not found.\n",
       1},
      // Were the content checks reached, the short file and the bad hash
      // would speak too.
      {"the first stage stops before the content checks",
       {"1", "2", "3", "5", "short.bin", "9", "12345678"},
       "Cylinders not correct.\n",
       1},
      {"every content check",
       {"1", "2", "3", "5", "long.bin", kCyl, "12345678", "checkfile", "other.bin"},
       "File not 512 bytes long.\nCheck file does not match.\nHash value not correct.\n",
       1},
      {"short data file",
       {"1", "2", "3", "5", "short.bin", kCyl, h},
       "File not 512 bytes long.\n",
       1},
      {"negative cylinder",
       {"1", "-1", "3", "5", "new.bin", kCyl, h},
       "Cylinder out of range.\n",
       1},
      {"cylinder one past the last",
       {"1", "10", "0", "1", "new.bin", kCyl, h},
       "Cylinder out of range.\nPast end of disk.\n",
       1},
      {"sector one past the last",
       {"1", "2", "3", "18", "new.bin", kCyl, h},
       "Sector out of range.\n",
       1},
      // Nine digits overflow 32 bits in the start sector.
      {"nine-digit head",
       {"1", "2", "999999999", "5", "new.bin", kCyl, h},
       "Head out of range.\nPast end of disk.\n",
       1},
      {"cylinder count of the disk wrong",
       {"1", "2", "3", "5", "new.bin", "11", h},
       "Cylinders not correct.\n",
       1},
      {"a head that is no number",
       {"1", "2", "x", "5", "new.bin", kCyl, h},
       "Invalid numbers.\n",
       1},
      {"a cylinder count that is no number",
       {"1", "2", "3", "5", "new.bin", "+10", h},
       "Invalid numbers.\n",
       1},
      {"the disk is checked before the numbers",
       {"9", "x", "3", "5", "new.bin", kCyl, h},
       "Invalid disk number.\n",
       1},
      {"a second disk that is not there",
       {"2", "2", "3", "5", "new.bin", kCyl, h},
       "Disk not found.\n",
       1},
      {"hash without its leading zeros",
       {"1", "2", "3", "5", "new.bin", kCyl, noZeros},
       "Hash value not correct.\n",
       1},
      {"check file too short",
       {"1", "2", "3", "5", "new.bin", kCyl, "00000000", "checkfile", "short.bin"},
       "Check file not 512 bytes.\n",
       1},
      {"check file too long",
       {"1", "2", "3", "5", "new.bin", kCyl, "00000000", "checkfile", "long.bin"},
       "Check file not 512 bytes.\n",
       1},
      {"check file is a folder",
       {"1", "2", "3", "5", "new.bin", kCyl, "00000000", "checkfile", "folder"},
       "Check file cannot be read.\n",
       1},
      {"data file is a folder",
       {"1", "2", "3", "5", "folder", kCyl, h},
       "File cannot be read.\n",
       1},
      // The word after CHECKFILE is its name, whatever it says: FORCE is
      // no option here, and there is no file of that name.
      {"check file named force",
       {"1", "2", "3", "5", "new.bin", kCyl, "00000000", "checkfile", "force"},
       "Check file not found.\n",
       1},
      {"a name beginning with ! is a file",
       {"1", "2", "3", "5", "!one", kCyl, h},
       "File not found.\n",
       1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const Result r = bench.Run(c.args);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // What the host adds to the messages has a test of its own.
    EXPECT_TRUE(testing_run::OnlyHostNotes(r.err)) << r.err;
    EXPECT_EQ(bench.Trace().Count(IsBiosWrite), 0);
    EXPECT_EQ(Difference(bench.Disk(), bench.original), "");
  }
}

TEST(Writer, CheckfileAsTheLastWordShowsTheUsageAndWritesNothing) {
  Bench bench;
  // Without the last word this line would be a complete forced write. The unfinished option must
  // stop it, not be dropped.
  const Result r = bench.Write({"!zero", kCyl, "00000000", "force", "checkfile"});
  EXPECT_EQ(r.exitCode, 2);
  // rfind with position 0 can match only at the very start, so this checks how the text begins;
  // its full wording is compared in the usage tests.
  EXPECT_EQ(r.out.rfind("\nBrimlet, version 1.6.", 0), 0u) << r.out;
  EXPECT_EQ(Difference(bench.Disk(), bench.original), "");
}

TEST(Writer, MachineRefusals) {
  {
    SCOPED_TRACE("Windows NT");
    // Only the reported DOS version differs from the default. The forced line would write on the
    // default machine, so the refusal comes from the version.
    Bench bench({.version = "5.50"});
    const Result r = bench.Write({"!zero", kCyl, "00000000", "force"});
    EXPECT_EQ(r.out, "The program cannot be run in Windows NT.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Difference(bench.Disk(), bench.original), "");
  }
  {
    SCOPED_TRACE("read-only disk");
    Bench bench({.readOnly = true});
    const Result r = bench.Write({"new.bin", kCyl, SectorHash(bench.present)});
    EXPECT_EQ(r.out, "Error writing sector.\n");
    EXPECT_EQ(r.exitCode, 1);
    // The guard passes and one write is tried. The failure comes from the disk and is not followed
    // by a second attempt.
    EXPECT_EQ(bench.Trace().Count(IsBiosWrite), 1);
    EXPECT_EQ(Difference(bench.Disk(), bench.original), "");
  }
}

// Force with the placeholder needs nothing from the old content, so a sector that cannot be read
// can still be replaced. In the other rows the guard has to read it first, and a failed read ends
// the run with exit code 1.
TEST(Writer, UnreadableSectorIsWrittenOnlyWithForceAndThePlaceholder) {
  Bench probe;
  const std::string h = SectorHash(probe.present);
  const std::string unreadable = "Sector could not be read.\n";
  const std::vector<RefusalCase> cases = {
      {"force, placeholder", {"new.bin", kCyl, "00000000", "force"}, "OK\n", 0},
      {"hash", {"new.bin", kCyl, h}, unreadable, 1},
      {"force, hash", {"new.bin", kCyl, h, "force"}, unreadable, 1},
      {"check file, placeholder",
       {"new.bin", kCyl, "00000000", "checkfile", "present.bin"},
       unreadable,
       1},
      // The file's message comes first; nothing is said after the read.
      {"short data file",
       {"short.bin", kCyl, "12345678", "checkfile", "other.bin"},
       "File not 512 bytes long.\n" + unreadable,
       1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark is on the target itself, sector 191; the rows differ only in the words that follow
    // the address.
    Bench bench({.badSectors = {kTarget}});
    const Result r = bench.Write(c.args);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    const std::string disk = bench.Disk();
    if (c.exitCode == 0) {
      EXPECT_EQ(ChangedSectors(bench.original, disk), std::vector<int64_t>{kTarget});
      EXPECT_EQ(Difference(SectorOf(disk, kTarget), bench.fresh), "");
    } else {
      EXPECT_EQ(Difference(disk, bench.original), "");
    }
  }

  // A bad sector among the ones read ahead does not stand in the way.
  Bench nearBad({.badSectors = {kTarget + 2}});
  const Result r = nearBad.Write({"new.bin", kCyl, h});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(Difference(SectorOf(nearBad.Disk(), kTarget), nearBad.fresh), "");
}

struct SourceCase {
  std::vector<std::string> args;
  std::string content;  // what the target then holds
};

TEST(Writer, SourcesAndTheTwoByteMarks) {
  Bench probe;
  const std::string zero(kSectorBytes, '\0');
  const std::string f6(kSectorBytes, '\xF6');
  auto marked = [](std::string s, bool loop, bool signature) {
    if (loop) s[0] = '\xEB', s[1] = '\xFE';
    if (signature) s[510] = '\x55', s[511] = '\xAA';
    return s;
  };
  std::string bang(kSectorBytes, 'B');
  const std::vector<SourceCase> cases = {
      {{"1", "2", "3", "5", "!ZERO", kCyl, "00000000", "FORCE"}, zero},
      {{"1", "2", "3", "5", "!F6", kCyl, "00000000", "FORCE"}, f6},
      // Options in any case and anywhere in the line.
      {{"loop", "1", "2", "3", "signature", "5", "!zero", kCyl, "00000000", "force"},
       marked(zero, true, true)},
      {{"1", "2", "Signature", "3", "5", "!f6", kCyl, "force", "00000000"},
       marked(f6, false, true)},
      {{"1", "2", "3", "5", "new.bin", kCyl, "00000000", "force", "LOOP"},
       marked(probe.fresh, true, false)},
      // Neither special name: an ordinary file.
      {{"1", "2", "3", "5", "!one", kCyl, "00000000", "force"}, bang},
  };
  for (const SourceCase& c : cases) {
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    SCOPED_TRACE(line);
    Bench bench;
    bench.dir.Write("!one", bang);
    const Result r = bench.Run(c.args);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string disk = bench.Disk();
    EXPECT_EQ(ChangedSectors(bench.original, disk), std::vector<int64_t>{kTarget});
    EXPECT_EQ(Difference(SectorOf(disk, kTarget), c.content), "");
  }
}

// The drive lock of int 21h function 440Dh, category 08h: minor code 4Bh
// locks BIOS drive `drive` at level 1, 6Bh unlocks it.
using testing_trace::IsLockCall;
// For drive 80h the expected BX is 0180h: the level in the high byte, the drive in the low byte.
// The lambda copies `drive`, since the predicate is used after this function has returned.
Predicate IsLock(int drive) {
  return [=](const Event& e) {
    return IsLockCall(e) && e.in.bx == (0x0100 | drive) && e.in.cx == 0x084B && e.in.dx == 1;
  };
}
// Here the high byte of BX is zero, so unlocking drive 80h shows 0080h, and DX is 0 where the lock
// has 1.
Predicate IsUnlock(int drive) {
  return [=](const Event& e) {
    return IsLockCall(e) && e.in.bx == drive && e.in.cx == 0x086B && e.in.dx == 0;
  };
}

struct LockCase {
  const char* what;
  MachineSetup setup;
  std::vector<std::string> args;
  std::string output;
  // BIOS numbers hard disks from 80h, so disk 1 is 80h and disk 2 is 81h.
  int drive;    // 0: no lock and no unlock at all
  bool reads;   // the guard reads the sector
  bool writes;  // a write is tried
};

TEST(Writer, UnderWindowsTheDriveIsLockedFromTheCheckReadUntilAfterTheWrite) {
  Bench probe;
  // Also right for the row that writes disk 2, as each disk is filled with the same pattern.
  const std::string h = SectorHash(probe.present);
  const std::vector<LockCase> cases = {
      {"Windows 98, disk 1",
       {.windows = "4.10"},
       {"1", "2", "3", "5", "new.bin", kCyl, h},
       "OK\n",
       0x80,
       true,
       true},
      {"Windows 95, disk 2, classic calls",
       {.windows = "4.00", .extensions = false, .disks = 2},
       {"2", "2", "3", "5", "new.bin", kCyl, h},
       "OK\n",
       0x81,
       true,
       true},
      // No read: the lock still comes before the write.
      {"force with the placeholder",
       {.windows = "4.10"},
       {"1", "2", "3", "5", "new.bin", kCyl, "00000000", "force"},
       "OK\n",
       0x80,
       false,
       true},
      // Refused after the read: unlocked all the same.
      {"hash refused after the read",
       {.windows = "4.10"},
       {"1", "2", "3", "5", "new.bin", kCyl, "12345678"},
       "Hash value not correct.\n",
       0x80,
       true,
       false},
      {"sector unreadable",
       {.windows = "4.10", .badSectors = {kTarget}},
       {"1", "2", "3", "5", "new.bin", kCyl, h},
       "Sector could not be read.\n",
       0x80,
       true,
       false},
      {"write fails",
       {.windows = "4.10", .readOnly = true},
       {"1", "2", "3", "5", "new.bin", kCyl, h},
       "Error writing sector.\n",
       0x80,
       true,
       true},
      // Refused before any sector is looked at: nothing to lock.
      {"refused before the read",
       {.windows = "4.10"},
       {"1", "2", "3", "5", "new.bin", "9", h},
       "Cylinders not correct.\n",
       0,
       false,
       false},
      {"plain DOS", {}, {"1", "2", "3", "5", "new.bin", kCyl, h}, "OK\n", 0, true, true},
      {"plain DOS, refused after the read",
       {},
       {"1", "2", "3", "5", "new.bin", kCyl, "12345678"},
       "Hash value not correct.\n",
       0,
       true,
       false},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench(c.setup);
    const Result r = bench.Run(c.args);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.exitCode, c.output == "OK\n" ? 0 : 1);
    const Trace trace = bench.Trace();
    const int firstRead = trace.First(IsBiosRead);
    const int lastWrite = trace.Last(IsBiosWrite);
    // A negative position means that no such event was found.
    EXPECT_EQ(firstRead >= 0, c.reads) << trace;
    EXPECT_EQ(trace.Count(IsBiosWrite), c.writes ? 1 : 0) << trace;
    // With no lock expected there is no order to check. The read and write checks above have
    // already been made for this row.
    if (c.drive == 0) {
      EXPECT_EQ(trace.Count(IsLockCall), 0) << trace;
      continue;
    }
    // Lock and unlock calls are counted together. Two in all, with one of each kind found below,
    // leaves no room for a repeated or left-over lock.
    EXPECT_EQ(trace.Count(IsLockCall), 2) << trace;
    const int lockAt = trace.First(IsLock(c.drive));
    const int unlockAt = trace.First(IsUnlock(c.drive));
    // Each case on its own: one without its lock lines says so and the
    // next case runs.
    if (lockAt < 0 || unlockAt < 0) {
      ADD_FAILURE() << "lock at line " << lockAt << ", unlock at line " << unlockAt << "\n"
                    << trace;
      continue;
    }
    // Every disk call of the check and the write lies between the two.
    EXPECT_LT(lockAt, unlockAt) << trace;
    // The guard's read comes before the write, so it is the first disk call if there is one. Under
    // force with the placeholder the single write takes its place.
    const int firstDiskCall = c.reads ? firstRead : lastWrite;
    EXPECT_LT(lockAt, firstDiskCall) << trace;
    // The unlock is compared with the last read, not the first, so a read made after the drive is
    // released would fail the row.
    EXPECT_GT(unlockAt, trace.Last(IsBiosRead)) << trace;
    EXPECT_GT(unlockAt, lastWrite) << trace;
  }
}

TEST(Writer, NoLockForAnIdePositionUnderWindows) {
  // The lock names BIOS drives; 1 to 4 would be floppy drives.
  // The BIOS must see a hard disk of its own before any disk opens.
  Bench bench({.windows = "4.10", .disks = 2});
  // Replaces the machine file the constructor wrote; Run does not write it again. disk1.img moves
  // to the IDE primary master with the usual geometry, 10 * 4 * 17 = 680 sectors, and disk2.img
  // becomes the only BIOS disk.
  bench.dir.Write("pc.toml",
                  "[dos]\nwindows = \"4.10\"\n\n[[bios_disk]]\nimage = \"disk2.img\"\n\n"
                  "[ata.primary_master]\nimage = \"disk1.img\"\n"
                  "cylinders = 10\nheads = 4\nsectors = 17\nlba_sectors = 680\n");
  // pm takes the place of the disk number, so Write, which always puts 1 there, cannot be used.
  // The variable is added to the two that Run sets.
  const Result r = bench.Run({"pm", "2", "3", "5", "new.bin", kCyl, SectorHash(bench.present)},
                             {{"SKARNVEL", BRIMLET_ATA_OVERRIDE_WORD}});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  const Trace trace = bench.Trace();
  EXPECT_EQ(trace.Count(IsLockCall), 0) << trace;
  // Through the ports (WRITE SECTORS, 31h), not through the BIOS.
  EXPECT_EQ(trace.CountAtaCommand(0x1F7, 0x31), 1) << trace;
  // Together with the one port command above, this shows that the sector was written once and by
  // one route only.
  EXPECT_EQ(trace.Count(IsBiosWrite), 0) << trace;
  const std::string disk = bench.Disk();
  // disk1.img is now the IDE disk. Its geometry is unchanged, so the same cylinder, head and
  // sector must again land on sector 191.
  EXPECT_EQ(ChangedSectors(bench.original, disk), std::vector<int64_t>{kTarget});
  EXPECT_EQ(Difference(SectorOf(disk, kTarget), bench.fresh), "");
}

TEST(Writer, OnADiskPast2To31SectorsASectorNumberThatWouldBeCutIsRefused) {
  namespace huge = testing_huge;
  TempDir dir;
  const fs::path image = dir / "huge.img";
  if (!huge::MakeImage(image)) GTEST_SKIP() << "the temp folder cannot hold a sparse 3 TiB file";
  dir.Write("pc.toml", huge::Machine("huge.img"));
  const auto run = [&dir](const std::string& line) {
    return RunBrimlet(testing_run::Words(line),
                      {.cwd = dir.path(), .env = {{"BRIMLET_MACHINE", "pc.toml"}}});
  };
  const std::string cyl = std::to_string(huge::kCylinders);
  const struct {
    const char* what;
    uint64_t sector;
    const char* options;
  } refused[] = {
      // Cut to 32 bits this is sector 7 (cylinder 267349, head 89, sector 12).
      {"past 2^32", (uint64_t{1} << 32) + 7, " force"},
      {"past 2^32, read first", (uint64_t{1} << 32) + 7, ""},
      // Cut to a signed 32-bit number this is negative.
      {"between 2^31 and 2^32", uint64_t{3} << 30, " force"},
      {"between 2^31 and 2^32, read first", uint64_t{3} << 30, ""},
      {"the first past reach", huge::kReach, " force"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(huge::AllocatedBlocks(image), 0u);
    const Result r = run("1 " + huge::ChsWords(c.sector) + " !f6 " + cyl + " 00000000" + c.options);
    EXPECT_EQ(r.out, "Past end of disk.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, huge::ReachNote(c.sector));
    // Nothing written anywhere: the image still holds no data at all.
    EXPECT_EQ(huge::AllocatedBlocks(image), 0u);
    EXPECT_EQ(testing_files::ReadRange(image, 7 * kSectorBytes, kSectorBytes),
              std::string(kSectorBytes, '\0'));
  }

  // The last sector within reach is written where it is, and read back.
  const uint64_t last = huge::kReach - 1;
  Result r = run("1 " + huge::ChsWords(last) + " !f6 " + cyl + " 00000000 force");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_files::ReadRange(image, last * kSectorBytes, kSectorBytes),
            std::string(kSectorBytes, '\xF6'));
  r = run("tolvask 1 " + huge::ChsWords(last) + " 1 back.bin noheader");
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(dir.Read("back.bin"), std::string(kSectorBytes, '\xF6'));
  r = run("1 " + huge::ChsWords(last) + " !zero " + cyl + " " +
          SectorHash(std::string(kSectorBytes, '\xF6')));
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(testing_files::ReadRange(image, last * kSectorBytes, kSectorBytes),
            std::string(kSectorBytes, '\0'));
}

}  // namespace
