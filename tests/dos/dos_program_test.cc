// BRIMLET.COM under DOS (DOSBox): GETHASH on real DOS files, and the usage
// texts, which must be byte for byte what the host build prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dos/dosbox_harness.h"

namespace {

std::string Sector(uint8_t fill) { return std::string(512, static_cast<char>(fill)); }

std::string SectorWith(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::string sector = Sector(0);
  for (auto [index, value] : bytes) sector[index] = static_cast<char>(value);
  return sector;
}

struct HashCase {
  std::string fileName;  // empty: no file is put there
  std::string content;
  std::string arguments;
  std::string output;
  int exitCode;
};

TEST(DosGethash, HashesSectorFilesAndRefusesOthers) {
  const std::vector<HashCase> cases = {
      {"ZERO.BIN", Sector(0x00), "GETHASH ZERO.BIN", "00000000\n", 0},
      {"FIRST.BIN", SectorWith({{0, 0x01}}), "GETHASH FIRST.BIN", "00000001\n", 0},
      {"LAST.BIN", SectorWith({{511, 0x01}}), "GETHASH LAST.BIN", "00000200\n", 0},
      {"SIG.BIN", SectorWith({{510, 0x55}, {511, 0xAA}}), "GETHASH SIG.BIN", "0001FDAB\n", 0},
      {"F6.BIN", Sector(0xF6), "GETHASH F6.BIN", "01ECF600\n", 0},
      // Typed in lower case: DOS finds the file whatever the case.
      {"FF.BIN", Sector(0xFF), "gethash ff.bin", "01FEFF00\n", 0},
      {"", "", "GETHASH MISSING.BIN", "Input file not found.\n", 1},
      {"SHORT.BIN", std::string(511, '\0'), "GETHASH SHORT.BIN", "Input file not 512 bytes.\n", 1},
      // 64 KiB + 512: a length that lost its high word would pass for 512.
      {"BIG.BIN", std::string(65536 + 512, '\0'), "GETHASH BIG.BIN", "Input file not 512 bytes.\n",
       1},
  };
  dostest::DosBox dos(BRIMLET_COM);
  std::vector<std::string> lines;
  for (const HashCase& c : cases) {
    if (!c.fileName.empty()) dos.PutFile(c.fileName, c.content);
    lines.push_back(c.arguments);
  }
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(lines, results));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    EXPECT_EQ(results[i].output, cases[i].output);
    EXPECT_EQ(results[i].exitCode, cases[i].exitCode);
  }
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct UsageCase {
  std::string arguments;
  int exitCode;
  std::string keyLine;  // a line the usage text must hold
};

TEST(DosUsage, SameTextAsTheHostBuild) {
  const std::string writerLine =
      "Usage: Brimlet <disknumber> <cylinder> <head> <sector> <filename>";
  const std::vector<UsageCase> cases = {
      {"", 2, writerLine},
      {"tolvask", 2, "Usage: Brimlet Tolvask <disknumber> <cylinder> <head> <sector>"},
      {"kelvashe", 2, "Kelvashe <disknumber> <cylinder> <head> <sector>"},
      // More words than the word list holds.
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21", 2, writerLine},
      // The longest tail DOS hands over (a blank and 125 characters) fits
      // the command line: no "Command line too long.".
      {std::string(125, 'X'), 2, writerLine},
  };
  dostest::DosBox dos(BRIMLET_COM);
  std::vector<std::string> lines;
  for (const UsageCase& c : cases) lines.push_back(c.arguments);
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(lines, results));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("arguments \"" + cases[i].arguments + "\"");
    // The session folder holds no machine file, so the host sees no disks.
    dostest::HostResult host = dostest::RunHost(BRIMLET_BINARY, cases[i].arguments, dos.Folder());
    EXPECT_EQ(host.exitCode, cases[i].exitCode) << host.errorOutput;
    EXPECT_EQ(results[i].exitCode, cases[i].exitCode);
    EXPECT_EQ(results[i].output, host.output);
    // DOS lines end in CR LF.
    EXPECT_EQ(results[i].rawOutput, WithCrLf(host.output));
    EXPECT_NE(results[i].output.find("\n" + cases[i].keyLine + "\n"), std::string::npos)
        << results[i].output;
  }
}

// DOS's own way to ask for help, "/?" alone, adds the command lines of the
// dump and the editor to the writer's usage text; with another word it is
// a line like any other.
TEST(DosUsage, SlashQuestionMarkAloneAddsTheOtherToolsLines) {
  const std::string others =
      "\n"
      "Usage: Brimlet Tolvask <disknumber> <cylinder> <head> <sector>\n"
      "               <no of sectors> [+]<filename> [noheader] [backwards]\n"
      "               [bad00 | badf6]\n"
      "\n"
      "\n"
      "Kelvashe <disknumber> <cylinder> <head> <sector>\n"
      "         <cylinders> <heads> <sectors>   <relative> <number>\n"
      "         <reserved> <fatsize>   <cluster KB> <root>\n";
  dostest::DosBox dos(BRIMLET_COM);
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run({"/?", "/? x", "/"}, results));
  const std::string writer = dostest::RunHost(BRIMLET_BINARY, "", dos.Folder()).output;
  const std::string expected[] = {writer + others, writer, writer};
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].exitCode, 2);
    EXPECT_EQ(results[i].output, expected[i]);
  }
}

}  // namespace

namespace {

// DOSBox has no IDE controller: its ports read FFh, so every IDE position
// is missing, while the BIOS disk beside them opens.
TEST(DosIde, PositionsWithoutAControllerAreNotFound) {
  dostest::DosBox dos(BRIMLET_COM);
  dos.PutFile("DISK.IMG", std::string(10 * 16 * 63 * 512, '\0'));
  dos.AttachDisk(0x80, "DISK.IMG", 10, 16, 63);
  const std::vector<std::string> lines = {"TOLVASK PM 0 0 1 1 A.BIN", "TOLVASK PS 0 0 1 1 A.BIN",
                                          "TOLVASK SM 0 0 1 1 A.BIN", "TOLVASK SS 0 0 1 1 A.BIN",
                                          "TOLVASK 1 0 0 1 1 B.BIN"};
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(lines, results));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(results[i].output, "Disk not found.\n");
    EXPECT_EQ(results[i].exitCode, 1);
  }
  EXPECT_EQ(results[4].output, "OK\n");
  EXPECT_EQ(results[4].exitCode, 0);
}

}  // namespace
