// The README's session and the manual's examples for disk 1, taken from the
// documents themselves and run in order as a user pastes them into bash
// (history expansion on, so an unquoted !zero fails as it would there), on
// a copy of the demo disk: each step's exit code and output, and after each
// step every byte of the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::ChangedSectors;
using testing_disk::Difference;
using testing_disk::kSectorBytes;
using testing_disk::SectorOf;
using testing_files::ReadFile;
using testing_run::TempDir;
using testing_shell::Sh;

constexpr int64_t kBootSector = 63;  // the FAT16 volume's first sector on the demo disk

// A command of a document: what is pasted, and for the README the comment
// beside it; for the manual the output it shows.
struct DocLine {
  std::string command;
  std::string note;
};

// What a step must give, and what it changes: `change` turns the disk as it
// should be before the step into the disk after it (`got` is the disk it
// left, for what no one can know beforehand, the new volume serial).
using Change = std::function<void(std::string& disk, const std::string& got)>;
struct Step {
  std::string command;
  int exitCode;
  std::string out;
  Change change;
};

std::string ReadLines(const fs::path& path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) return "cannot read " + path.string();
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return "";
}

// The lines of the ```sh block after "A session on disk 1", each split at
// its comment.
std::vector<DocLine> ReadmeSession() {
  std::vector<std::string> lines;
  EXPECT_EQ(ReadLines(fs::path(BRIMLET_SOURCE_DIR) / "README.md", lines), "");
  std::vector<DocLine> session;
  size_t i = 0;
  while (i < lines.size() && lines[i].rfind("A session on disk 1", 0) != 0) ++i;
  while (i < lines.size() && lines[i] != "```sh") ++i;
  for (++i; i < lines.size() && lines[i] != "```"; ++i) {
    const std::string& line = lines[i];
    const size_t hash = line.find(" #");
    std::string command = line.substr(0, hash);
    command.erase(command.find_last_not_of(' ') + 1);
    session.push_back({command, hash == std::string::npos ? "" : line.substr(hash + 2)});
  }
  EXPECT_FALSE(session.empty()) << "no session block in README.md";
  return session;
}

std::string Unescape(const std::string& roff) {
  std::string text;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size() && (roff[i + 1] == 'e' || roff[i + 1] == '-')) {
      text += roff[i + 1] == 'e' ? '\\' : '-';
      ++i;
    } else {
      text += roff[i];
    }
  }
  return text;
}

// Every "$ " command in the manual's EXAMPLES (a line ending in a backslash
// goes on in the next), with the output lines shown after it.
std::vector<DocLine> ManExamples() {
  std::vector<std::string> lines;
  EXPECT_EQ(ReadLines(fs::path(BRIMLET_SOURCE_DIR) / "man" / "brimlet.1", lines), "");
  std::vector<DocLine> examples;
  size_t i = 0;
  while (i < lines.size() && lines[i] != ".SH EXAMPLES") ++i;
  // Output belongs to the command above it in the same example.
  bool inExample = false, hasCommand = false, continued = false;
  for (++i; i < lines.size() && lines[i].rfind(".SH", 0) != 0; ++i) {
    const std::string line = Unescape(lines[i]);
    if (line == ".EX" || line == ".EE") {
      inExample = line == ".EX";
      hasCommand = continued = false;
    } else if (inExample && continued) {
      examples.back().command += "\n" + line;
      continued = !line.empty() && line.back() == '\\';
    } else if (inExample && line.rfind("$ ", 0) == 0) {
      examples.push_back({line.substr(2), ""});
      hasCommand = true;
      continued = line.back() == '\\';
    } else if (hasCommand) {
      examples.back().note += line + "\n";
    }
  }
  EXPECT_FALSE(examples.empty()) << "no examples in man/brimlet.1";
  return examples;
}

void NoChange(std::string&, const std::string&) {}

Change CopySector(int64_t from, int64_t to) {
  return [from, to](std::string& disk, const std::string&) {
    disk.replace(to * kSectorBytes, kSectorBytes, SectorOf(disk, from));
  };
}

Change FillSector(int64_t n, const std::string& bytes) {
  return [n, bytes](std::string& disk, const std::string&) {
    disk.replace(n * kSectorBytes, kSectorBytes, bytes);
  };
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

class DocSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The top folder as `make demo` leaves it: the demo disk in demo/.
    const auto made = Sh(root_, "sh '" BRIMLET_SOURCE_DIR "/scripts/make-demo-disk.sh' demo");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    pristine_ = ReadFile(root_ / "demo" / "disk.img");
    ASSERT_EQ(pristine_.size(), 65u * 16 * 63 * kSectorBytes);
    fs::copy_file(root_ / "demo" / "disk.img", root_ / "pristine.img");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    fs::create_symlink(BRIMLET_BINARY, root_ / "bin" / "brimlet");
  }

  // Runs the commands in one bash, one after another from `cwd`, and checks
  // each against its step; `disk` is the shell word that names the image
  // the steps work on. The folder the last step ended in is returned.
  fs::path Run(const std::vector<std::string>& commands, const std::vector<Step>& steps,
               const fs::path& cwd, const std::string& disk) {
    const fs::path log = root_ / "log";
    fs::create_directories(log);
    const auto at = [&](size_t n, const char* what) {
      return "'" + (log / (std::to_string(n) + what)).string() + "'";
    };
    std::ostringstream script;
    script << "set -o history -H\n"
           << "unset BRIMLET_MACHINE BRIMLET_DISK BRIMLET_TRACE BRIMLET_MAPFILE\n"
           << "export PATH='" << (root_ / "bin").string() << "':\"$PATH\" TMPDIR='"
           << (root_ / "tmp").string() << "'\n";
    for (size_t n = 0; n < commands.size(); ++n) {
      script << "exec >" << at(n, ".out") << " 2>" << at(n, ".err") << "\n"
             << commands[n] << "\n"
             << "echo $? >" << at(n, ".rc") << "; pwd >" << at(n, ".pwd") << "\n"
             << "disk_=" << disk << "; if [ -f \"$disk_\" ]; then cmp -l '"
             << (root_ / "pristine.img").string() << "' \"$disk_\" >" << at(n, ".diff")
             << "; stat -c %s \"$disk_\" >" << at(n, ".size") << "; fi\n";
    }
    script << "exit 0\n";
    const fs::path file = root_ / "session.sh";
    std::ofstream(file) << script.str();
    const auto ran = Sh(cwd, "timeout 120 bash '" + file.string() + "'");
    EXPECT_EQ(ran.exitCode, 0) << ran.out;

    std::string want = pristine_;
    fs::path last = cwd;
    for (size_t n = 0; n < steps.size() && n < commands.size(); ++n) {
      SCOPED_TRACE("step " + std::to_string(n + 1) + ": " + commands[n]);
      EXPECT_EQ(ReadFile(log / (std::to_string(n) + ".rc")),
                std::to_string(steps[n].exitCode) + "\n");
      EXPECT_EQ(ReadFile(log / (std::to_string(n) + ".out")), steps[n].out);
      EXPECT_EQ(ReadFile(log / (std::to_string(n) + ".err")), "");
      std::string pwd = ReadFile(log / (std::to_string(n) + ".pwd"));
      if (!pwd.empty()) last = pwd.substr(0, pwd.size() - 1);
      const fs::path diffFile = log / (std::to_string(n) + ".diff");
      if (!fs::exists(diffFile)) {
        ADD_FAILURE() << "no image " << disk << " after the step";
        continue;
      }
      EXPECT_EQ(ReadFile(log / (std::to_string(n) + ".size")),
                std::to_string(pristine_.size()) + "\n");
      const std::string got = Apply(ReadFile(diffFile));
      steps[n].change(want, got);
      for (const int64_t sector : ChangedSectors(got, want))
        ADD_FAILURE() << "sector " << sector << ": "
                      << Difference(SectorOf(got, sector), SectorOf(want, sector));
    }
    // Only the copy was worked on.
    EXPECT_TRUE(ReadFile(root_ / "demo" / "disk.img") == pristine_) << "demo/disk.img changed";
    return last;
  }

  // The pristine disk with the bytes `cmp -l` listed (offset from 1, old and
  // new byte in octal).
  std::string Apply(const std::string& diff) const {
    std::string disk = pristine_;
    std::istringstream in(diff);
    uint64_t offset;
    unsigned before, after;
    while (in >> std::dec >> offset >> std::oct >> before >> after) {
      if (offset >= 1 && offset <= disk.size()) disk[offset - 1] = static_cast<char>(after);
    }
    return disk;
  }

  TempDir root_{"brimlet-doc-session"};
  std::string pristine_;
};

TEST_F(DocSession, ReadmeSessionDoesWhatItsCommentsSay) {
  const std::vector<Step> steps = {
      {R"(d=$(mktemp -d) && cp demo/disk.img "$d" && cd "$d")", 0, "", NoChange},
      {"export BRIMLET_DISK=disk.img", 0, "", NoChange},
      {"brimlet tolvask 1 0 0 1 1 mbr.bin noheader", 0, "OK\n", NoChange},
      {"brimlet gethash mbr.bin", 0, "00090688\n", NoChange},
      {"brimlet 1 0 0 1 mbr.bin 65 00090688", 0, "OK\n", NoChange},
      {"brimlet 1 0 0 2 mbr.bin 65 00000000", 0, "OK\n", CopySector(0, 1)},
      {"brimlet 1 0 0 2 '!zero' 65 00000000 checkfile mbr.bin", 0, "OK\n",
       FillSector(1, std::string(kSectorBytes, '\0'))},
      {"brimlet tolvask 1 0 1 1 100 boot.bin backwards badf6", 0, "OK\n", NoChange},
      {"brimlet kelvashe 1 0 1 1 65 16 63 63 65457 4 64 2 512", 0, "OK\n", RepairBootSector},
  };
  const auto session = ReadmeSession();
  std::vector<std::string> commands;
  for (const auto& line : session) {
    commands.push_back(line.command);
    EXPECT_NE(line.note, "") << "no comment on what it changes: " << line.command;
  }
  std::vector<std::string> expected;
  for (const auto& step : steps) expected.push_back(step.command);
  ASSERT_EQ(commands, expected) << "README.md's session is not the one this test knows";

  const fs::path folder = Run(commands, steps, root_.path(), "${BRIMLET_DISK:-disk.img}");
  EXPECT_EQ(folder.parent_path(), root_ / "tmp");
  EXPECT_TRUE(ReadFile(folder / "mbr.bin") == SectorOf(pristine_, 0));
  const std::string boot = ReadFile(folder / "boot.bin");
  ASSERT_EQ(boot.size(), 101 * kSectorBytes);
  EXPECT_TRUE(boot.substr(kSectorBytes) ==
              pristine_.substr(kBootSector * kSectorBytes, 100 * kSectorBytes));
}

TEST_F(DocSession, ManualExamplesForDiskOneDoWhatTheySay) {
  std::string zeroSignature(kSectorBytes, '\0');
  zeroSignature[510] = '\x55';
  zeroSignature[511] = '\xAA';
  const std::vector<Step> steps = {
      {"BRIMLET_DISK=disk.img brimlet tolvask 1 0 0 1 1 mbr.bin noheader", 0, "OK\n", NoChange},
      {"brimlet gethash mbr.bin", 0, "00090688\n", NoChange},
      {"BRIMLET_DISK=disk.img brimlet 1 0 0 1 mbr.bin 65 00090688", 0, "OK\n", NoChange},
      {"BRIMLET_DISK=disk.img brimlet 1 0 0 5 '!zero' 65 00000000 \\\n  force signature", 0, "OK\n",
       FillSector(4, zeroSignature)},
      {"BRIMLET_DISK=disk.img brimlet kelvashe \\\n  1 0 1 1 65 16 63 63 65457 4 64 2 512", 0,
       "OK\n", RepairBootSector},
  };
  // The one example on another disk: the machine file's own image.
  const std::vector<std::string> otherDisks = {
      "cat pc.toml", "BRIMLET_MACHINE=pc.toml brimlet tolvask 1 0 0 9 5 part.bin"};
  std::vector<std::string> commands, shown;
  for (const auto& example : ManExamples()) {
    if (std::find(otherDisks.begin(), otherDisks.end(), example.command) != otherDisks.end())
      continue;
    commands.push_back(example.command);
    shown.push_back(example.note);
  }
  std::vector<std::string> expected, outputs;
  for (const auto& step : steps) {
    expected.push_back(step.command);
    outputs.push_back(step.out);
  }
  ASSERT_EQ(commands, expected) << "the manual's examples are not the ones this test knows";
  EXPECT_EQ(shown, outputs) << "the manual shows other output";

  // As its first paragraph has it: a copy of the demo disk as disk.img.
  fs::create_directories(root_ / "work");
  fs::copy_file(root_ / "demo" / "disk.img", root_ / "work" / "disk.img");
  const fs::path folder = Run(commands, steps, root_ / "work", "disk.img");
  EXPECT_TRUE(ReadFile(folder / "mbr.bin") == SectorOf(pristine_, 0));
}

}  // namespace
