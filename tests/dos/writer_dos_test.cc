// The sector writer in DOSBox, on an attached image through the classic
// int 13h calls: refusals that leave the image alone, writes that land on
// the sector named and nowhere else, and the same lines on the host's
// emulated PC (extensions off, as DOSBox has none) printing the same.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dos/dosbox_harness.h"
#include "support/disk_bytes.h"
#include "support/files.h"

namespace {

using testing_disk::ChangedSectors;
using testing_disk::kSectorBytes;
using testing_disk::SectorHash;
using testing_disk::SectorOf;
using testing_files::ReadFile;
using testing_files::WriteWholeFile;

namespace fs = std::filesystem;

// Larger than the largest floppy image, or DOSBox takes it for one.
constexpr int kCylinders = 6, kHeads = 16, kSectors = 63;
constexpr int kTotal = kCylinders * kHeads * kSectors;

int Lba(int c, int h, int s) { return (c * kHeads + h) * kSectors + s - 1; }

std::string MakeImage() {
  std::string bytes(static_cast<size_t>(kTotal) * kSectorBytes, '\0');
  uint32_t state = 0x6C078965u;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24 | 1);  // no sector is all zero
  }
  return bytes;
}

struct Line {
  std::string arguments;
  std::string output;
  int exitCode;
};

TEST(DosWriter, RefusesAndWritesOnAnAttachedImage) {
  const std::string original = MakeImage();
  const int target = Lba(2, 3, 5);
  const int last = Lba(5, 15, 63);
  std::string fresh;
  for (size_t i = 0; i < kSectorBytes; ++i) fresh += static_cast<char>(i * 7 + 3);
  std::string other = SectorOf(original, last);
  other[kSectorBytes - 1] ^= 0x01;
  const std::string present = SectorHash(SectorOf(original, target));
  const std::string lastHash = SectorHash(SectorOf(original, last));

  const std::vector<std::pair<std::string, std::string>> files = {
      {"DISK.IMG", original},
      {"NEW.BIN", fresh},
      {"OTHER.BIN", other},
      {"SHORT.BIN", std::string(kSectorBytes - 1, 'x')},
  };
  const std::vector<Line> lines = {
      {"1 2 3 5 NEW.BIN 6 " + SectorHash(fresh), "Hash value not correct.\n", 1},
      {"1 2 3 5 NEW.BIN 7 " + present, "Cylinders not correct.\n", 1},
      // DOSBox does not check the address: a write past the last cylinder
      // would grow the image.
      {"1 6 0 1 !ZERO 6 00000000 FORCE", "Cylinder out of range.\nPast end of disk.\n", 1},
      {"1 2 3 5 SUBDIR 6 " + present, "File cannot be read.\n", 1},
      {"1 5 15 63 !F6 6 00000000 CHECKFILE OTHER.BIN", "Check file does not match.\n", 1},
      {"2 2 3 5 NEW.BIN 6 " + present, "Disk not found.\n", 1},
      {"1 2 3 5 NEW.BIN 6 " + present, "OK\n", 0},
      // What was just written is what the sector now holds.
      {"1 2 3 5 NEW.BIN 6 " + present, "Hash value not correct.\n", 1},
      {"1 2 3 5 SHORT.BIN 6 00000000 CHECKFILE NEW.BIN", "File not 512 bytes long.\n", 1},
      // The last sector: the read-ahead would pass the end of the disk.
      {"1 5 15 63 !f6 6 " + lastHash + " signature", "OK\n", 0},
      {"loop 1 0 0 1 !zero 6 00000000 force signature", "OK\n", 0},
  };

  dostest::DosBox dos(BRIMLET_COM);
  for (const auto& [name, bytes] : files) dos.PutFile(name, bytes);
  fs::create_directory(dos.Folder() / "SUBDIR");
  dos.AttachDisk(0x80, "DISK.IMG", kCylinders, kHeads, kSectors);
  std::vector<std::string> arguments;
  for (const Line& l : lines) arguments.push_back(l.arguments);
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(arguments, results));

  // The host, on a copy of the same files, line after line.
  std::string problem;
  const fs::path host = testing_files::MakeTempFolder("brimlet-writer", &problem);
  ASSERT_FALSE(host.empty()) << problem;
  for (const auto& [name, bytes] : files) WriteWholeFile(host / name, bytes);
  fs::create_directory(host / "SUBDIR");
  WriteWholeFile(host / "pc.toml",
                 "[[bios_disk]]\nimage = \"DISK.IMG\"\ncylinders = 6\n"
                 "heads = 16\nsectors = 63\nextensions = false\n");

  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("BRIMLET " + lines[i].arguments);
    EXPECT_EQ(results[i].output, lines[i].output);
    EXPECT_EQ(results[i].exitCode, lines[i].exitCode);
    const dostest::HostResult onHost =
        dostest::RunHost(BRIMLET_BINARY, lines[i].arguments, host,
                         {{"BRIMLET_MACHINE", (host / "pc.toml").string()}});
    EXPECT_EQ(onHost.output, results[i].output) << onHost.errorOutput;
    EXPECT_EQ(onHost.exitCode, results[i].exitCode);
  }

  std::string f6Signed(kSectorBytes, '\xF6');
  f6Signed[510] = '\x55';
  f6Signed[511] = '\xAA';
  std::string boot(kSectorBytes, '\0');
  boot[0] = '\xEB';
  boot[1] = '\xFE';
  boot[510] = '\x55';
  boot[511] = '\xAA';
  const std::pair<std::string, std::string> after[] = {{"DOSBox", dos.ReadFile("DISK.IMG")},
                                                       {"host", ReadFile(host / "DISK.IMG")}};
  for (const auto& [who, image] : after) {
    SCOPED_TRACE(who);
    ASSERT_EQ(image.size(), original.size());
    EXPECT_EQ(ChangedSectors(original, image), (std::vector<int64_t>{0, target, last}));
    EXPECT_TRUE(SectorOf(image, 0) == boot);
    EXPECT_TRUE(SectorOf(image, target) == fresh);
    EXPECT_TRUE(SectorOf(image, last) == f6Signed);
  }
  if (!::testing::Test::HasFailure()) {
    std::error_code ignored;
    fs::remove_all(host, ignored);
  }
}

}  // namespace
