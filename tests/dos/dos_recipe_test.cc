// The README's DOSBox recipe, taken from the document and run as a user
// pastes it: its shell lines in one bash, from a top folder as `make demo`
// leaves it, with Debian's dosbox; the lines typed at DOSBox's prompt go to
// the DOSBox that the recipe's interactive line starts. A `dosbox` first on
// PATH hands them over: it runs that line as written and adds, after the
// recipe's own -c lines, a drive of the test's own with a batch of the typed
// lines, each with its output and exit code sent there, since no one reads
// the screen. A line that ends DOSBox itself (-c exit) it runs untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/files.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::ChangedSectors;
using testing_disk::Difference;
using testing_disk::kSectorBytes;
using testing_disk::SectorOf;
using testing_files::ReadFile;
using testing_files::TempDir;
using testing_files::WriteWholeFile;
using testing_shell::Sh;

constexpr int64_t kBootSector = 63;  // the FAT16 volume's first sector on the demo disk
constexpr int64_t kDiskSectors = 65 * 16 * 63;
constexpr int kHighestExitCode = 255;

// The fenced blocks of README.md's section `heading`, in order: the block's
// language and its lines.
struct Block {
  std::string language;
  std::vector<std::string> lines;
};

std::vector<Block> ReadmeBlocks(const std::string& heading) {
  std::ifstream in(fs::path(BRIMLET_SOURCE_DIR) / "README.md");
  std::vector<Block> blocks;
  bool inSection = false, inBlock = false;
  for (std::string line; std::getline(in, line);) {
    // Up to the next heading, a subsection's too: the section's own text.
    if (!inBlock && line.rfind("#", 0) == 0) inSection = line == heading;
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      if (!inBlock) blocks.push_back({line.substr(3), {}});
      inBlock = !inBlock;
    } else if (inBlock) {
      blocks.back().lines.push_back(line);
    }
  }
  return blocks;
}

// A shell line without its comment.
std::string Command(const std::string& line) {
  std::string command = line.substr(0, line.find(" #"));
  command.erase(command.find_last_not_of(' ') + 1);
  return command;
}

// The text of the line's `imgmount` command, up to its closing quote.
std::string ImgmountOf(const std::string& line) {
  const size_t at = line.find("imgmount ");
  if (at == std::string::npos) return "";
  return line.substr(at, line.find('"', at) - at);
}

// The demo volume's boot sector after the repair with 65457 sectors: the
// size in the 32-bit field (the 16-bit one 0), a serial number of its own
// and the label NO NAME; every other field already held what is written.
void RepairBootSector(std::string& disk, const std::string& got) {
  const size_t at = kBootSector * kSectorBytes;
  disk.replace(at + 0x13, 2, std::string(2, '\0'));
  disk.replace(at + 0x20, 4, std::string("\xB1\xFF\x00\x00", 4));
  const std::string serial = got.substr(at + 0x27, 4);
  EXPECT_NE(serial, disk.substr(at + 0x27, 4)) << "the volume kept its serial number";
  disk.replace(at + 0x27, 4, serial);
  disk.replace(at + 0x2B, 11, "NO NAME    ");
}

// The typed lines as a batch: each one's output into D:\OUTn.TXT and its
// exit code, found by one IF ERRORLEVEL a value, into D:\RCn.TXT. The last
// line, EXIT, as typed.
std::string TypedBatch(const std::vector<std::string>& typed) {
  std::string batch = "@ECHO OFF\r\n";
  for (size_t i = 0; i + 1 < typed.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    batch += typed[i] + " > D:\\OUT" + n + ".TXT\r\nSET RC=0\r\n";
    for (int code = 1; code <= kHighestExitCode; ++code) {
      batch += "IF ERRORLEVEL " + std::to_string(code) + " SET RC=" + std::to_string(code) + "\r\n";
    }
    batch += "ECHO %RC%> D:\\RC" + n + ".TXT\r\nSET RC=\r\n";
  }
  return batch + typed.back() + "\r\n";
}

TEST(DosRecipe, ReadmeDosBoxSessionRunsAsWritten) {
  const std::vector<std::string> shellSteps = {
      R"(d=$(mktemp -d) && cp build/BRIMLET.COM demo/disk.img "$d" && cd "$d")",
      R"(dosbox -c "config -set cpu cycles=max" -c "mount c ." -c "c:" -c "imgmount 2 disk.img -size 512,63,16,65 -t hdd -fs none")",
      R"(img=disk.img h=16 s=63; echo "imgmount 2 $img -size 512,$s,$h,$(($(stat -c %s "$img") / (512 * h * s))) -t hdd -fs none")",
      R"(SDL_VIDEODRIVER=dummy dosbox -c "config -set cpu cycles=max" -c "mount c ." -c "c:" -c "imgmount 2 disk.img -size 512,63,16,65 -t hdd -fs none" -c "BRIMLET TOLVASK 1 0 0 1 65520 WHOLE.BIN > WHOLE.TXT" -c exit >/dev/null 2>&1)",
      R"(tr -d '\r' < WHOLE.TXT)",
  };
  // What each typed line prints, all with exit code 0: the session of the
  // host's, on DOS.
  const std::vector<std::pair<std::string, std::string>> typedSteps = {
      {"BRIMLET TOLVASK 1 0 0 1 1 MBR.BIN NOHEADER", "OK\n"},
      {"BRIMLET GETHASH MBR.BIN", "00090688\n"},
      {"BRIMLET 1 0 0 1 MBR.BIN 65 00090688", "OK\n"},
      {"BRIMLET 1 0 0 2 MBR.BIN 65 00000000", "OK\n"},
      {"BRIMLET 1 0 0 2 !ZERO 65 00000000 CHECKFILE MBR.BIN", "OK\n"},
      {"BRIMLET TOLVASK 1 0 1 1 100 BOOT.BIN BACKWARDS BADF6", "OK\n"},
      {"BRIMLET KELVASHE 1 0 1 1 65 16 63 63 65457 4 64 2 512", "OK\n"},
      {"EXIT", ""},
  };

  std::vector<std::string> shell, typed;
  for (const Block& block : ReadmeBlocks("## The DOS build")) {
    for (const std::string& line : block.lines) {
      if (block.language == "sh") shell.push_back(line);
      if (block.language == "bat") typed.push_back(line);
    }
  }
  std::vector<std::string> commands, expected, expectedTyped;
  for (const auto& line : shell) commands.push_back(Command(line));
  for (const auto& step : shellSteps) expected.push_back(step);
  for (const auto& step : typedSteps) expectedTyped.push_back(step.first);
  ASSERT_EQ(commands, expected) << "README.md's DOS steps are not the ones this test knows";
  ASSERT_EQ(typed, expectedTyped) << "README.md's lines for DOSBox's prompt are not these";

  const char* chosen = std::getenv("BRIMLET_DOSBOX");
  const auto found = Sh(fs::current_path(), chosen != nullptr && *chosen != '\0'
                                                ? "command -v '" + std::string(chosen) + "'"
                                                : std::string("command -v dosbox"));
  ASSERT_EQ(found.exitCode, 0) << "no dosbox (Debian: apt install dosbox; BRIMLET_DOSBOX names "
                                  "another)";
  const std::string dosbox = found.out.substr(0, found.out.find('\n'));

  // The top folder as `make demo` leaves it: the demo disk in demo/, the
  // program in build/.
  TempDir root("brimlet-dos-recipe");
  ASSERT_EQ(root.path().string().find_first_of(" '\""), std::string::npos)
      << "DOSBox mounts no folder with a blank or quote in its path; set TMPDIR";
  const auto made = Sh(root.path(), "sh '" BRIMLET_SOURCE_DIR "/scripts/make-demo-disk.sh' demo");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const std::string pristine = ReadFile(root / "demo" / "disk.img");
  ASSERT_EQ(pristine.size(), kDiskSectors * kSectorBytes);
  for (const char* dir : {"build", "bin", "tmp", "home", "harness", "log"}) {
    fs::create_directories(root / dir);
  }
  fs::copy_file(BRIMLET_COM, root / "build" / "BRIMLET.COM");
  ASSERT_TRUE(WriteWholeFile(root / "harness" / "RUN.BAT", TypedBatch(typed)));
  const fs::path wrapper = root / "bin" / "dosbox";
  ASSERT_TRUE(WriteWholeFile(wrapper,
                             "#!/bin/sh\n"
                             "for last; do :; done\n"
                             "[ \"${last:-}\" = exit ] && exec timeout -k 5 120 '" +
                                 dosbox +
                                 "' \"$@\"\n"
                                 "exec env SDL_VIDEODRIVER=dummy timeout -k 5 120 '" +
                                 dosbox + "' \"$@\" -c 'mount d " + (root / "harness").string() +
                                 "' -c 'call d:\\run.bat'\n"));
  fs::permissions(wrapper, fs::perms::owner_all);

  // One bash, the steps one after another, each one's output, exit code
  // and folder logged. DOSBox keeps its settings in the HOME given.
  const fs::path log = root / "log";
  const auto at = [&](size_t n, const char* what) {
    return "'" + (log / (std::to_string(n) + what)).string() + "'";
  };
  std::ostringstream script;
  script << "export PATH='" << (root / "bin").string() << "':\"$PATH\" TMPDIR='"
         << (root / "tmp").string() << "' HOME='" << (root / "home").string() << "'\n";
  for (size_t n = 0; n < shell.size(); ++n) {
    script << "exec >" << at(n, ".out") << " 2>" << at(n, ".err") << "\n"
           << shell[n] << "\n"
           << "echo $? >" << at(n, ".rc") << "; pwd >" << at(n, ".pwd") << "\n";
  }
  ASSERT_TRUE(WriteWholeFile(root / "session.sh", script.str() + "exit 0\n"));
  const auto ran = Sh(root.path(), "timeout 300 bash '" + (root / "session.sh").string() + "'");
  ASSERT_EQ(ran.exitCode, 0) << ran.out;

  for (size_t n = 0; n < shell.size(); ++n) {
    SCOPED_TRACE("step " + std::to_string(n + 1) + ": " + shell[n]);
    EXPECT_EQ(ReadFile(log / (std::to_string(n) + ".rc")), "0\n")
        << ReadFile(log / (std::to_string(n) + ".err"));
  }
  // DOSBox prints its own log on standard output; the rest print what the
  // README says.
  EXPECT_EQ(ReadFile(log / "0.out"), "");
  EXPECT_EQ(ReadFile(log / "2.out"), ImgmountOf(shell[1]) + "\n") << "the one-liner's imgmount";
  EXPECT_EQ(ImgmountOf(shell[3]), ImgmountOf(shell[1]));
  EXPECT_EQ(ReadFile(log / "4.out"), "OK\n");

  for (size_t i = 0; i + 1 < typedSteps.size(); ++i) {
    SCOPED_TRACE("at C:\\> " + typedSteps[i].first);
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(testing_files::CrLfToLf(ReadFile(root / "harness" / ("OUT" + n + ".TXT"))),
              typedSteps[i].second);
    EXPECT_EQ(ReadFile(root / "harness" / ("RC" + n + ".TXT")), "0\r\n");
  }

  // The user's folder, under the system temp folder: the files the program
  // made there, and the copy of the disk as the session left it.
  std::string pwd = ReadFile(log / "4.pwd");
  ASSERT_FALSE(pwd.empty());
  const fs::path folder = pwd.substr(0, pwd.size() - 1);
  EXPECT_EQ(folder.parent_path(), root / "tmp");
  EXPECT_TRUE(ReadFile(folder / "MBR.BIN") == SectorOf(pristine, 0));
  const std::string boot = ReadFile(folder / "BOOT.BIN");
  ASSERT_EQ(boot.size(), 101 * kSectorBytes);
  EXPECT_TRUE(boot.substr(kSectorBytes) ==
              pristine.substr(kBootSector * kSectorBytes, 100 * kSectorBytes));

  const std::string disk = ReadFile(folder / "disk.img");
  ASSERT_EQ(disk.size(), pristine.size());
  std::string want = pristine;
  RepairBootSector(want, disk);
  for (const int64_t sector : ChangedSectors(disk, want)) {
    ADD_FAILURE() << "sector " << sector << ": "
                  << Difference(SectorOf(disk, sector), SectorOf(want, sector));
  }
  // The headless dump: the header block, then every sector as the session
  // left it.
  const std::string whole = ReadFile(folder / "WHOLE.BIN");
  ASSERT_EQ(whole.size(), (kDiskSectors + 1) * kSectorBytes);
  EXPECT_TRUE(whole.substr(kSectorBytes) == disk) << "WHOLE.BIN is not the disk";
  EXPECT_TRUE(ReadFile(root / "demo" / "disk.img") == pristine) << "demo/disk.img changed";
}

}  // namespace
