// GETHASH as a user runs it: the hash of a 512-byte file, or why not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_program.h"

namespace {

using testing_run::RunBrimlet;
using testing_run::TempDir;

// The count-and-fill constructor keeps NUL bytes, so Block('\0') really is 512 bytes long and not
// an empty string.
std::string Block(char fill) { return std::string(512, fill); }

// The expected values fit a sum of each byte times its offset plus one, printed as eight
// upper-case hex digits. A 1 at offset 511 gives 512, or 00000200.
TEST(GetHash, PrintsTheWorkedValues) {
  TempDir dir;
  std::string first = Block('\0');
  first[0] = 1;
  std::string last = Block('\0');
  last[511] = 1;
  // Two bytes count here: 0x55 * 511 + 0xAA * 512 = 43435 + 87040 = 130475, or 0001FDAB. 0xAA also
  // shows that bytes are added as unsigned values.
  std::string signature = Block('\0');
  signature[510] = '\x55';
  signature[511] = '\xAA';
  const struct {
    const char* name;
    std::string bytes;
    const char* hash;
  } cases[] = {
      {"zero.bin", Block('\0'), "00000000"}, {"first.bin", first, "00000001"},
      {"last.bin", last, "00000200"},        {"sig.bin", signature, "0001FDAB"},
      {"f6.bin", Block('\xF6'), "01ECF600"}, {"ff.bin", Block('\xFF'), "01FEFF00"},
  };
  for (const auto& c : cases) {
    dir.Write(c.name, c.bytes);
    const auto r = RunBrimlet({"gethash", c.name}, {.cwd = dir.path()});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, std::string(c.hash) + "\n") << c.name;
    EXPECT_EQ(r.err, "");
  }
}

// The sub-command is typed in upper case here and in lower case elsewhere; both must work, while
// the file name must reach the file system unchanged.
TEST(GetHash, FileNamesKeepTheirTypedCase) {
  TempDir dir;
  dir.Write("Boot.Bin", Block('\xFF'));
  EXPECT_EQ(RunBrimlet({"GETHASH", "Boot.Bin"}, {.cwd = dir.path()}).out, "01FEFF00\n");
  // Linux names are case-sensitive: the upper-case spelling is another file.
  EXPECT_EQ(RunBrimlet({"GETHASH", "BOOT.BIN"}, {.cwd = dir.path()}).out,
            "Input file not found.\n");
}

// 511 and 513 sit on either side of the only accepted size. Refusals are expected on standard
// output with exit code 1.
TEST(GetHash, RefusesWhatIsNotA512ByteFile) {
  TempDir dir;
  dir.Write("short.bin", std::string(511, 'x'));
  dir.Write("long.bin", std::string(513, 'x'));
  dir.Write("header.bin", std::string(1024, ' '));
  // A directory exists but has no bytes to read, so it must get a message of its own, neither "not
  // found" nor "not 512 bytes".
  std::filesystem::create_directory(dir / "folder");
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"missing.bin", "Input file not found.\n"},  {"short.bin", "Input file not 512 bytes.\n"},
      {"long.bin", "Input file not 512 bytes.\n"}, {"header.bin", "Input file not 512 bytes.\n"},
      {"folder", "Input file cannot be read.\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunBrimlet({"gethash", c.name}, {.cwd = dir.path()});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, c.message) << c.name;
  }
}

TEST(GetHash, WorksWhereTheWriterWouldRefuseToRun) {
  // No system check for the sub-command: it runs even under Windows NT.
  TempDir dir;
  dir.Write("zero.bin", Block('\0'));
  // 5.50 is the DOS version that Windows NT reports to DOS programs.
  dir.Write("nt.toml", "[dos]\nversion = \"5.50\"\n");
  const auto r = RunBrimlet({"gethash", "zero.bin"},
                            {.cwd = dir.path(), .env = {{"BRIMLET_MACHINE", "nt.toml"}}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "00000000\n");
}

}  // namespace
