// TOLVASK in BRIMLET.COM under DOS (DOSBox, classic int 13h calls only):
// dumps of an attached image, forwards and backwards, checked against dd,
// and the header compared with the host build's on the same image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dosbox_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCylinders = 6;
constexpr int kHeads = 16;
constexpr int kSectors = 63;
constexpr int kTotal = kCylinders * kHeads * kSectors;

std::string Image() {
  std::string bytes(static_cast<size_t>(kTotal) * 512, '\0');
  uint32_t state = 0x9E3779B9u;
  for (int s = 0; s < kTotal; ++s) {
    char* p = &bytes[static_cast<size_t>(s) * 512];
    p[0] = static_cast<char>(s & 0xFF);
    p[1] = static_cast<char>(s >> 8);
    for (int i = 2; i < 512; ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<char>(state >> 24);
    }
  }
  return bytes;
}

// Exit status of `command` run by sh in `folder`.
int Sh(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command;
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `file` from byte `skip` on is what dd reads from the image: `count`
// sectors from `first`, and nothing more.
::testing::AssertionResult SameAsDd(const fs::path& folder, const std::string& file, int skip,
                                    int first, int count) {
  const std::string command = "dd if=DISK.IMG bs=512 skip=" + std::to_string(first) +
                              " count=" + std::to_string(count) + " status=none | cmp -i " +
                              std::to_string(skip) + ":0 " + file + " - && test $(stat -c %s " +
                              file + ") -eq " + std::to_string(skip + 512 * count);
  if (Sh(folder, command) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << file << " differs from dd's sectors " << first << " to " << first + count - 1;
}

std::string HeaderWithoutTime(const std::string& file) {
  if (file.size() < 512) return "<no header>";
  std::string header = file.substr(0, 512);
  header.replace(256, 64, 64, ' ');
  return header;
}

TEST(DosDump, DumpsTheAttachedDiskForwardsAndBackwards) {
  dostest::DosBox dos(BRIMLET_COM);
  dos.PutFile("DISK.IMG", Image());
  dos.PutFile("OLD.BIN", std::string(1000, 'o'));
  dos.AttachDisk(0x80, "DISK.IMG", kCylinders, kHeads, kSectors);
  // Typed in lower case: DOS makes the names upper case.
  const std::vector<std::string> lines = {
      "tolvask 1 0 0 1 6048 fwd.bin noheader",
      "tolvask 1 0 0 1 6048 bwd.bin noheader backwards",
      "tolvask 1 1 2 3 100 hdr.bin",
      "tolvask 1 1 2 3 100 hdrback.bin backwards",
      "tolvask 1 5 15 60 4 end.bin",
      "tolvask 1 0 1 1 2 +old.bin",
      "tolvask 1 0 0 1 1 fwd.bin",
      "tolvask 1 6 16 0 1 abcdefghi.bin",
  };
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(lines, results));
  const struct {
    const char* output;
    int exitCode;
  } expected[] = {
      {"OK\n", 0},
      {"OK\n", 0},
      {"OK\n", 0},
      {"OK\n", 0},
      {"OK\n", 0},
      {"OK\n", 0},
      {"File already exists.\n", 1},
      {"Cylinder out of range.\nHead out of range.\nSector out of range.\n"
       "Past end of disk.\nMax. 12 characters in file name.\n",
       1},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(results[i].output, expected[i].output);
    EXPECT_EQ(results[i].exitCode, expected[i].exitCode);
  }
  const fs::path& folder = dos.Folder();
  EXPECT_TRUE(SameAsDd(folder, "FWD.BIN", 0, 0, kTotal));
  EXPECT_TRUE(SameAsDd(folder, "BWD.BIN", 0, 0, kTotal));
  EXPECT_TRUE(SameAsDd(folder, "HDR.BIN", 512, 1136, 100));
  EXPECT_TRUE(SameAsDd(folder, "HDRBACK.BIN", 512, 1136, 100));
  EXPECT_TRUE(SameAsDd(folder, "END.BIN", 512, 6044, 4));
  EXPECT_TRUE(SameAsDd(folder, "OLD.BIN", 1512, 63, 2));
  EXPECT_EQ(dos.ReadFile("OLD.BIN").substr(0, 1000), std::string(1000, 'o'));
  EXPECT_FALSE(fs::exists(folder / "ABCDEFGH.BIN"));

  // The header as the host build writes it for the same disk under the
  // same DOS, without the enhanced services DOSBox lacks.
  const std::string hostFolder = (folder / "host").string();
  fs::create_directory(hostFolder);
  {
    std::ofstream machine(folder / "host" / "brimlet.toml");
    machine << "[dos]\nversion = \"5.00\"\n[[bios_disk]]\nimage = \"../DISK.IMG\"\n"
               "cylinders = 6\nheads = 16\nsectors = 63\nextensions = false\n";
  }
  const dostest::HostResult host =
      dostest::RunHost(BRIMLET_BINARY, "tolvask 1 1 2 3 100 hdr.bin", hostFolder);
  ASSERT_EQ(host.output, "OK\n") << host.errorOutput;
  std::ifstream in(folder / "host" / "hdr.bin", std::ios::binary);
  const std::string hostFile((std::istreambuf_iterator<char>(in)), {});
  const std::string dosFile = dos.ReadFile("HDR.BIN");
  EXPECT_EQ(HeaderWithoutTime(dosFile), HeaderWithoutTime(hostFile));
  EXPECT_EQ(dosFile.substr(0, 64),
            "OS:  DOS 5.00   MB:      3   Disk number:    1                  ");
  const std::string back = dos.ReadFile("HDRBACK.BIN");
  EXPECT_EQ(back.substr(320, 64),
            "No of sectors:  100  Read backwards                             ");
}

}  // namespace

namespace {

// A dump long enough for the progress line (more than 4096 sectors): with
// standard output redirected to a file, as the harness runs every line,
// the file holds the result line and nothing of the percentage, which goes
// only to the console itself.
TEST(DosDump, ALongDumpRedirectedToAFileWritesNoProgress) {
  dostest::DosBox dos(BRIMLET_COM);
  dos.PutFile("DISK.IMG", Image());
  dos.AttachDisk(0x80, "DISK.IMG", kCylinders, kHeads, kSectors);
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(
      {"tolvask 1 0 0 1 6000 a.bin noheader", "tolvask 1 0 0 1 6000 b.bin noheader backwards"},
      results));
  for (const auto& r : results) {
    EXPECT_EQ(r.rawOutput, "OK\r\n");
    EXPECT_EQ(r.exitCode, 0);
  }
}

}  // namespace
