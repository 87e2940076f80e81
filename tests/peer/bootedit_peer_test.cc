// KELVASHE on FAT16 and FAT32 volumes that sfdisk and mkfs.fat made, with
// their geometry fields damaged, judged by tools nobody here wrote: the
// values the repair needs come from minfo, fsck.fat must find the repaired
// volume sound, mtools must still read the file written before, and cmp
// must show changes only in the boot sector's fields that the tool writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/run_program.h"
#include "support/shell.h"

namespace {

using testing_disk::kSectorBytes;
using testing_run::RunBrimlet;
using testing_run::TempDir;

using testing_shell::Sh;
using testing_shell::Shell;

// minfo's "name: value" and "name=value" lines.
std::map<std::string, std::string> Minfo(const std::filesystem::path& dir, const std::string& image,
                                         long offset) {
  const Shell s = Sh(dir, "minfo -i " + image + "@@" + std::to_string(offset) + " ::");
  EXPECT_EQ(s.exitCode, 0) << s.out;
  std::map<std::string, std::string> fields;
  std::istringstream in(s.out);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(": ");
    size_t skip = 2;
    if (at == std::string::npos) {
      at = line.find('=');
      skip = 1;
    }
    if (at == std::string::npos || at == 0) continue;
    fields[line.substr(0, at)] = line.substr(at + skip);
  }
  return fields;
}

// The leading number of a minfo value such as "16320 sectors".
long Number(const std::string& value) { return std::stol(value); }

void Patch(const std::filesystem::path& image, long at, const std::string& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Le(uint32_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// The byte positions (from 0) at which two files differ, as cmp -l lists them.
std::vector<long> Differences(const std::filesystem::path& dir, const std::string& a,
                              const std::string& b) {
  const Shell s = Sh(dir, "cmp -l " + a + " " + b);
  EXPECT_NE(s.exitCode, 2) << s.out;
  std::vector<long> at;
  std::istringstream in(s.out);
  for (std::string line; std::getline(in, line);) {
    long position = 0;
    if (std::sscanf(line.c_str(), "%ld", &position) == 1) at.push_back(position - 1);
  }
  return at;
}

// What fsck.fat -n complains about: its report without the version line,
// the summary, the closing words and the lines of `accepted`.
std::string FsckComplaints(const std::string& report, const std::set<std::string>& accepted) {
  std::istringstream in(report);
  std::string complaints;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("fsck.fat ") || line.find(" files, ") != line.npos ||
        line == "Leaving filesystem unchanged." || accepted.count(line) != 0) {
      continue;
    }
    complaints += line + "\n";
  }
  return complaints;
}

struct Ranges {
  std::vector<std::pair<int, int>> spans;  // inclusive
  bool Holds(long offset) const {
    for (auto [from, to] : spans) {
      if (offset >= from && offset <= to) return true;
    }
    return false;
  }
};

struct Volume {
  std::string name;
  long diskMiB;
  long start;       // first sector of the partition
  std::string chs;  // cylinder, head and sector of `start` on 16 heads, 63 sectors
  std::string partitionType;
  std::string mkfs;  // FAT size and cluster options
  Ranges written;    // byte offsets the repair may change
  int serialAt;
  std::set<std::string> fsckNotes;  // accepted from fsck.fat
};

void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

class BootEditPeer : public ::testing::TestWithParam<Volume> {};

TEST_P(BootEditPeer, RepairsWhatMkfsMadeSoThatFsckAndMtoolsAgree) {
  const Volume& v = GetParam();
  TempDir dir;
  const auto disk = dir / "disk.img";
  const long total = v.diskMiB * 2048;
  const long bootAt = v.start * kSectorBytes;
  const std::string image = "disk.img@@" + std::to_string(bootAt);

  Shell s = testing_shell::MakeFatPartition(dir.path(), "disk.img", total, v.start, v.partitionType,
                                            v.mkfs, "written before the repair\n");
  ASSERT_EQ(s.exitCode, 0) << s.out;

  // The volume's own layout, as mtools reads it.
  auto info = Minfo(dir.path(), "disk.img", bootAt);
  const bool fat32 = info.count("Big fatlen") != 0;
  const long reserved = Number(info["reserved (boot) sectors"]);
  const long fatsize = fat32 ? Number(info["Big fatlen"]) : Number(info["sectors per fat"]);
  const long clusterKb = Number(info["cluster size"]) / 2;
  const long root =
      fat32 ? Number(info["rootCluster"]) : Number(info["max available root directory slots"]);
  const long number = fat32 ? Number(info["big size"]) : Number(info["small size"]);
  const std::string serialBefore = info["serial number"];

  // Damage the geometry and size fields, the label and the FAT32 backup
  // boot sector number.
  Patch(disk, bootAt + 24, Le(17, 2) + Le(255, 2) + Le(7, 4) + Le(1234567, 4));
  Patch(disk, bootAt + v.serialAt + 4, "DAMAGED    ");
  std::filesystem::copy_file(disk, dir / "damaged.img");

  // The repair is given 16 heads and 63 sectors: the machine file names
  // them, as the image alone would get the geometry QEMU makes of its
  // partition table (for FAT16 here, which ends off a cylinder, 11 heads
  // and 8 sectors).
  const long cylinders = total / (16 * 63);
  dir.Write("brimlet.toml", "[[bios_disk]]\nimage = \"disk.img\"\ncylinders = " +
                                std::to_string(cylinders) + "\nheads = 16\nsectors = 63\n");
  const std::string line = "kelvashe 1 " + v.chs + " " + std::to_string(cylinders) + " 16 63 " +
                           std::to_string(v.start) + " " + std::to_string(number) + " " +
                           std::to_string(reserved) + " " + std::to_string(fatsize) + " " +
                           std::to_string(clusterKb) + " " + std::to_string(root);
  std::vector<std::string> args;
  std::istringstream words(line);
  for (std::string w; words >> w;) args.push_back(w);
  auto r = RunBrimlet(args, {.cwd = dir.path()});
  ASSERT_EQ(r.out, "OK\n") << line << "\n" << r.err;
  EXPECT_EQ(r.exitCode, 0);

  // Only the written fields of the boot sector changed.
  const std::vector<long> changed = Differences(dir.path(), "damaged.img", "disk.img");
  EXPECT_FALSE(changed.empty());
  for (long at : changed) {
    EXPECT_TRUE(at >= bootAt && at < bootAt + long{kSectorBytes} && v.written.Holds(at - bootAt))
        << "byte " << at << " changed";
  }

  info = Minfo(dir.path(), "disk.img", bootAt);
  EXPECT_EQ(info["heads"], "16");
  EXPECT_EQ(info["sectors per track"], "63");
  EXPECT_EQ(info["hidden sectors"], std::to_string(v.start));
  EXPECT_EQ(Number(info["big size"]), number);
  EXPECT_EQ(info["disk label"], "\"NO NAME    \"");
  EXPECT_NE(info["serial number"], serialBefore);
  if (fat32) {
    EXPECT_EQ(info["backup boot sector"], "0");
  } else {
    EXPECT_EQ(Number(info["small size"]), 0);
  }

  s = Sh(dir.path(), "mtype -i " + image + " ::NOTE.TXT");
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_EQ(s.out, "written before the repair\n");

  s = Sh(dir.path(), "dd if=disk.img of=part.img bs=512 skip=" + std::to_string(v.start) +
                         " status=none && fsck.fat -n part.img");
  EXPECT_EQ(FsckComplaints(s.out, v.fsckNotes), "") << s.out;
  EXPECT_EQ(s.exitCode, v.fsckNotes.empty() ? 0 : 1) << s.out;

  // A second run: another serial number, nothing else different.
  std::filesystem::copy_file(disk, dir / "first.img");
  r = RunBrimlet(args, {.cwd = dir.path()});
  ASSERT_EQ(r.out, "OK\n");
  const std::vector<long> again = Differences(dir.path(), "first.img", "disk.img");
  EXPECT_FALSE(again.empty());
  for (long at : again) {
    EXPECT_TRUE(at >= bootAt + v.serialAt && at < bootAt + v.serialAt + 4)
        << "byte " << at << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BootEditPeer,
                         ::testing::Values(
                             // Cylinder 0, head 1, sector 1; 2 KiB clusters; mkfs keeps the total
                             // in the 16-bit field, which the repair moves to the 32-bit one.
                             Volume{"Fat16",
                                    16,
                                    63,
                                    "0 1 1",
                                    "6",
                                    "-F 16 -s 4",
                                    {{{13, 15}, {17, 20}, {22, 35}, {39, 53}}},
                                    39,
                                    {}},
                             // 2048 is cylinder 2, head 0, sector 33. fsck.fat notes the backup
                             // boot sector that the repair no longer names.
                             Volume{"Fat32",
                                    80,
                                    2048,
                                    "2 0 33",
                                    "c",
                                    "-F 32 -s 2",
                                    {{{13, 15}, {24, 39}, {44, 47}, {50, 51}, {67, 81}}},
                                    67,
                                    {"There is no backup boot sector.",
                                     "  Auto-creating backup boot block.",
                                     "Created backup of boot sector in sector 6"}}),
                         [](const auto& test) { return test.param.name; });

// mkfs.fat gives a small FAT32 volume 512-byte clusters, which no cluster KB
// can name: given the nearest, 1, the editor would make them 1 KiB and the
// volume unreadable. It refuses, and the disk stays byte for byte as it was.
TEST(BootEditPeerClusters, AVolumeOfHalfKilobyteClustersIsRefusedUntouched) {
  TempDir dir;
  const long start = 2048;
  const long total = 80 * 2048;
  Shell s = testing_shell::MakeFatPartition(dir.path(), "disk.img", total, start, "c", "-F 32 -s 1",
                                            "512-byte clusters\n");
  ASSERT_EQ(s.exitCode, 0) << s.out;
  auto info = Minfo(dir.path(), "disk.img", start * kSectorBytes);
  ASSERT_EQ(Number(info["cluster size"]), 1);
  // Geometry fields damaged, as a repair would find them.
  Patch(dir / "disk.img", start * kSectorBytes + 24, Le(17, 2) + Le(255, 2));
  std::filesystem::copy_file(dir / "disk.img", dir / "damaged.img");

  const long cylinders = total / (16 * 63);
  dir.Write("brimlet.toml", "[[bios_disk]]\nimage = \"disk.img\"\ncylinders = " +
                                std::to_string(cylinders) + "\nheads = 16\nsectors = 63\n");
  const auto r = RunBrimlet({"kelvashe", "1", "2", "0", "33", std::to_string(cylinders), "16", "63",
                             std::to_string(start), std::to_string(Number(info["big size"])),
                             std::to_string(Number(info["reserved (boot) sectors"])),
                             std::to_string(Number(info["Big fatlen"])), "1", info["rootCluster"]},
                            {.cwd = dir.path()});
  EXPECT_EQ(r.out, "Cluster KB not correct.\n") << r.err;
  EXPECT_EQ(r.exitCode, 1);
  s = Sh(dir.path(), "cmp damaged.img disk.img");
  EXPECT_EQ(s.exitCode, 0) << s.out;
}

}  // namespace
