// KELVASHE in BRIMLET.COM under DOSBox, on the classic int 13h calls: a
// FAT16 volume that mkfs.fat made, with its geometry fields damaged, is
// refused on wrong values and repaired on right ones; afterwards fsck.fat
// finds it sound, mtools reads the file written before, and the host build
// writes the very same sector (serial number apart).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dos/dosbox_harness.h"
#include "support/disk_bytes.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;

// 12 cylinders of 16 heads and 63 sectors: larger than any floppy image.
constexpr int kCylinders = 12;
constexpr int kHeads = 16;
constexpr int kSectors = 63;
constexpr long kTotal = kCylinders * kHeads * kSectors;
// The partition begins at cylinder 0, head 1, sector 1.
constexpr long kStart = 63;
constexpr long kBootAt = kStart * kSectorBytes;

using testing_files::ReadFile;
using testing_shell::Sh;
using testing_shell::Shell;

uint32_t Get(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

void Set(std::string& bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
}

// The bytes of a FAT16 boot sector that the repair may change.
bool Fat16Written(long offset) {
  return (offset >= 13 && offset <= 15) || (offset >= 17 && offset <= 20) ||
         (offset >= 22 && offset <= 35) || (offset >= 39 && offset <= 53);
}

// Every byte at which `after` differs from `before` must be a written one
// of the boot sector.
void ExpectOnlyBootFieldsChanged(const std::string& before, const std::string& after) {
  ASSERT_EQ(before.size(), after.size());
  bool any = false;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    any = true;
    const long at = static_cast<long>(i);
    EXPECT_TRUE(at >= kBootAt && at < kBootAt + long{kSectorBytes} && Fat16Written(at - kBootAt))
        << "byte " << at << " changed";
  }
  EXPECT_TRUE(any);
}

TEST(DosBootEdit, RepairsAFat16VolumeAsFsckAndTheHostBuildSeeIt) {
  dostest::DosBox dos(BRIMLET_COM);
  const fs::path folder = dos.Folder();

  // A FAT16 volume in a partition, with a file on it.
  Shell s = testing_shell::MakeFatPartition(folder, "DISK1.IMG", kTotal, kStart, "6", "-F 16 -s 2",
                                            "made in a partition\n");
  ASSERT_EQ(s.exitCode, 0) << s.out;

  // What mkfs.fat chose, read from its boot sector; then the geometry and
  // size fields damaged.
  std::string image = ReadFile(folder / "DISK1.IMG");
  const uint32_t clusterKb = Get(image, kBootAt + 13, 1) / 2;
  const uint32_t reserved = Get(image, kBootAt + 14, 2);
  const uint32_t root = Get(image, kBootAt + 17, 2);
  const uint32_t small = Get(image, kBootAt + 19, 2);
  const uint32_t number = small != 0 ? small : Get(image, kBootAt + 32, 4);
  const uint32_t fatsize = Get(image, kBootAt + 22, 2);
  ASSERT_EQ(image.substr(kBootAt + 54, 5), "FAT16");
  ASSERT_GT(clusterKb, 0u);
  Set(image, kBootAt + 24, 9, 2);       // sectors per track
  Set(image, kBootAt + 26, 254, 2);     // heads
  Set(image, kBootAt + 28, 0, 4);       // hidden sectors
  Set(image, kBootAt + 32, 777777, 4);  // 32-bit total
  image.replace(kBootAt + 43, 11, "DAMAGED    ");
  const std::string damaged = image;
  dos.PutFile("DISK1.IMG", damaged);
  dos.PutFile("DISK2.IMG", damaged);
  dos.AttachDisk(0x80, "DISK1.IMG", kCylinders, kHeads, kSectors);
  dos.AttachDisk(0x81, "DISK2.IMG", kCylinders, kHeads, kSectors);

  const std::string tail = " " + std::to_string(number) + " " + std::to_string(reserved) + " ";
  const std::string repair = " 0 1 1 12 16 63 63" + tail + std::to_string(fatsize) + " " +
                             std::to_string(clusterKb) + " " + std::to_string(root);
  const std::vector<std::string> lines = {
      // A cylinder count one off: refused before anything is read.
      "KELVASHE 1 0 1 1 11 16 63 63" + tail + std::to_string(fatsize) + " " +
          std::to_string(clusterKb) + " " + std::to_string(root),
      // A FAT size that makes it FAT32: no FAT where that size says, and
      // the sector is FAT16.
      "KELVASHE 1 0 1 1 12 16 63 63" + tail + "300 " + std::to_string(clusterKb) + " 2",
      // Clusters twice the size the volume has: refused after the reads.
      "KELVASHE 1 0 1 1 12 16 63 63" + tail + std::to_string(fatsize) + " " +
          std::to_string(2 * clusterKb) + " " + std::to_string(root),
      // A cluster KB that is no number: the usage text, exit code 2.
      "KELVASHE 1 0 1 1 12 16 63 63" + tail + std::to_string(fatsize) + " 0.5 " +
          std::to_string(root),
      "KELVASHE 1" + repair,
      // The same repair on the second disk, moments later.
      "kelvashe 2" + repair,
  };
  const std::vector<std::string> expected = {
      "Cylinders not correct.\n",
      "FAT 2 signature not found.\nNot FAT32 boot sector.\n",
      "Cluster KB not correct.\n",
      "\nKelvashe, version 1.6   Copyright (C) the Brimlet developers. Free software, no "
      "warranty.\n\n"
      "Kelvashe <disknumber> <cylinder> <head> <sector>\n"
      "         <cylinders> <heads> <sectors>   <relative> <number>\n"
      "         <reserved> <fatsize>   <cluster KB> <root>\n",
      "OK\n",
      "OK\n",
  };
  // Refusals end with 1, the usage text with 2, repairs with 0.
  const std::vector<int> expectedCodes = {1, 1, 1, 2, 0, 0};
  std::vector<dostest::ProgramResult> results;
  ASSERT_TRUE(dos.Run(lines, results));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(results[i].output, expected[i]);
    EXPECT_EQ(results[i].exitCode, expectedCodes[i]);
  }

  const std::string first = dos.ReadFile("DISK1.IMG");
  const std::string second = dos.ReadFile("DISK2.IMG");
  ExpectOnlyBootFieldsChanged(damaged, first);
  ExpectOnlyBootFieldsChanged(damaged, second);
  EXPECT_EQ(Get(first, kBootAt + 24, 2), 63u);
  EXPECT_EQ(Get(first, kBootAt + 26, 2), 16u);
  EXPECT_EQ(Get(first, kBootAt + 28, 4), static_cast<uint32_t>(kStart));
  EXPECT_EQ(Get(first, kBootAt + 32, 4), number);
  EXPECT_EQ(Get(first, kBootAt + 19, 2), 0u);
  EXPECT_EQ(first.substr(kBootAt + 43, 11), "NO NAME    ");
  // Two runs, two serial numbers; the sectors are otherwise the same.
  std::string boot1 = first.substr(kBootAt, kSectorBytes);
  std::string boot2 = second.substr(kBootAt, kSectorBytes);
  EXPECT_NE(boot1.substr(39, 4), boot2.substr(39, 4));
  for (const std::string* boot : {&boot1, &boot2}) {
    EXPECT_LE(Get(*boot, 39, 2), 30000u);
    EXPECT_LE(Get(*boot, 41, 2), 30000u);
  }
  boot2.replace(39, 4, boot1, 39, 4);
  EXPECT_EQ(boot1, boot2);

  s = Sh(folder, "mtype -i DISK1.IMG@@" + std::to_string(kBootAt) + " ::NOTE.TXT");
  EXPECT_EQ(s.out, "made in a partition\n");
  s = Sh(folder, "dd if=DISK1.IMG of=PART.IMG bs=512 skip=63 status=none && fsck.fat -n PART.IMG");
  EXPECT_EQ(s.exitCode, 0) << s.out;
  EXPECT_EQ(s.out.find("\n", s.out.find("\n") + 1), s.out.size() - 1)
      << "fsck.fat said more than its version and summary:\n"
      << s.out;

  // The host build on its emulated PC, from the same damaged image.
  const fs::path host = folder / "host";
  fs::create_directory(host);
  {
    std::ofstream out(host / "disk.img", std::ios::binary);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  const dostest::HostResult onHost =
      dostest::RunHost(BRIMLET_BINARY, "kelvashe 1" + repair, host, {{"BRIMLET_DISK", "disk.img"}});
  EXPECT_EQ(onHost.output, "OK\n") << onHost.errorOutput;
  EXPECT_EQ(onHost.exitCode, 0);
  std::string hostImage = ReadFile(host / "disk.img");
  hostImage.replace(kBootAt + 39, 4, first, kBootAt + 39, 4);
  EXPECT_TRUE(hostImage == first);
}

}  // namespace
