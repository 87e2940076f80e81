// The geometry an image has on the host against the one QEMU with SeaBIOS
// gives the same image when nobody names one (`qemu -hda image`): a dump of
// the same cylinder, head and sector on both must name the same linear
// sector and copy the same bytes, so that an address worked out on the host
// means the same sector inside QEMU.
//
// Where they differ by design: SeaBIOS's function 08h keeps the last
// cylinder back, so that inside QEMU its sectors are reached only through
// the enhanced services; the working geometry (the header's row 2) has it
// again, from function 48h's count.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qemu/qemu_harness.h"
#include "support/disk_bytes.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using qemutest::kGuessedGeometry;
using testing_disk::kSectorBytes;

constexpr uint64_t kMiB = 1 << 20;

// Header rows of a dump file: 2 the disk's geometry, 3 the address asked
// for, 4 the linear sector it named.
std::string Row(const std::string& file, int row) {
  return file.size() >= 512 ? file.substr(static_cast<size_t>(row) * 64, 64) : "<no header>";
}

struct ImageCase {
  const char* name;
  uint64_t bytes;
  const char* sfdisk;  // a partition table made by sfdisk, or none
};

// By name: gtest would print the bytes, pointers included, into the test
// names CTest lists, which then change from build to build.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class QemuGeometry : public ::testing::TestWithParam<ImageCase> {};

TEST_P(QemuGeometry, TheSameAddressIsTheSameSectorOnTheHostAndInQemu) {
  const ImageCase& c = GetParam();
  testing_run::TempDir dir;
  const fs::path image = dir / "disk.img";
  {
    std::string ignored;
    ASSERT_EQ(qemutest::Shell(
                  "truncate -s " + std::to_string(c.bytes) + " '" + image.string() + "'", ignored),
              0);
  }
  if (c.sfdisk != nullptr) {
    std::string out;
    if (qemutest::Shell("command -v sfdisk", out) != 0) GTEST_SKIP() << "sfdisk is missing";
    ASSERT_EQ(
        qemutest::Shell(
            "printf '" + std::string(c.sfdisk) + "' | sfdisk -q '" + image.string() + "'", out),
        0)
        << out;
  }
  // Every sector a probe can name, in any head count a BIOS might choose,
  // carries its linear number, so that a sector taken from the wrong place
  // shows.
  const std::vector<std::string> probes = {"0 1 1", "1 0 1", "3 7 5", "120 5 7"};
  for (const std::string& probe : probes) {
    std::istringstream words(probe);
    int64_t cylinder = 0, head = 0, sector = 0;
    words >> cylinder >> head >> sector;
    const std::pair<int64_t, int64_t> shapes[] = {{11, 8},  {16, 63},  {32, 63},
                                                  {64, 63}, {128, 63}, {255, 63}};
    for (const auto& [heads, perTrack] : shapes) {
      const int64_t lba = (cylinder * heads + head) * perTrack + sector - 1;
      if (lba >= static_cast<int64_t>(c.bytes / kSectorBytes)) continue;
      std::string block = "sector " + std::to_string(lba);
      block.resize(kSectorBytes, '.');
      ASSERT_TRUE(qemutest::WriteSectors(image, lba, block));
    }
  }
  // The host first: BRIMLET_DISK is the image, geometry as the host derives it.
  std::vector<std::string> hostFiles;
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string name = "H" + std::to_string(i) + ".BIN";
    std::vector<std::string> args = {"tolvask", "1"};
    std::istringstream words(probes[i]);
    for (std::string w; words >> w;) args.push_back(w);
    args.insert(args.end(), {"1", name});
    const auto r = testing_run::RunBrimlet(
        args, {.cwd = dir.path(), .env = {{"BRIMLET_DISK", image.string()}}});
    ASSERT_EQ(r.out, "OK\n") << probes[i] << r.err;
    hostFiles.push_back(qemutest::ReadFile(dir / name));
  }
  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kGuessedGeometry);
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(probes[i]);
    qemutest::RunResult result;
    ASSERT_TRUE(qemu.Run("TOLVASK 1 " + probes[i] + " 1 Q.BIN", result));
    ASSERT_EQ(result.output, "OK\n");
    const std::string& inQemu = result.files["Q.BIN"];
    EXPECT_EQ(Row(inQemu, 1), Row(hostFiles[i], 1)) << "the geometry";
    EXPECT_EQ(Row(inQemu, 3), Row(hostFiles[i], 3)) << "the linear sector";
    EXPECT_EQ(inQemu.substr(512), hostFiles[i].substr(512)) << "the sector's bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, QemuGeometry,
    ::testing::Values(ImageCase{"Small64MiB", 64 * kMiB, nullptr},
                      ImageCase{"OneGiB", 1024 * kMiB, nullptr},
                      ImageCase{"OneGiBPartitionedBySfdisk", 1024 * kMiB,
                                "label: dos\\nstart=2048, type=c, bootable\\n"},
                      // The partition ends off a cylinder boundary: QEMU
                      // takes 11 heads and 8 sectors from its end.
                      ImageCase{"SixteenMiBPartitionedBySfdisk", 16 * kMiB, "start=63, type=6\\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// `geometry = "qemu"` in the machine file: the host's disks then show what
// BRIMLET.COM finds of the same image inside QEMU, so that a cylinder count
// read from `brimlet --disks` is the one the writer takes there. Each case
// is one disk of one image: a BIOS disk with and without the enhanced
// services (without them SeaBIOS's 08h, one cylinder short, is all there
// is), an IDE drive (QEMU takes a partition table's heads and sectors as
// the drive's own).
struct MirrorCase {
  const char* name;
  uint64_t bytes;
  const char* sfdisk;  // or none
  const char* designator;
  bool extensions;
};

void PrintTo(const MirrorCase& c, std::ostream* out) { *out << c.name; }

class QemuGeometryMirror : public ::testing::TestWithParam<MirrorCase> {};

// "Cylinders:   372   Heads:    11   Sectors:     8" as "372/11/8".
std::string ChsOfRow(const std::string& row) {
  std::istringstream words(row);
  std::string label, c, h, s;
  words >> label >> c >> label >> h >> label >> s;
  return c + "/" + h + "/" + s;
}

// The geometry= field of the disk's line in `brimlet --disks`.
std::string ChsOfListing(const std::string& listing, const std::string& designator) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("disk=" + designator + " ", 0) != 0) continue;
    const size_t at = line.find(" geometry=");
    if (at == std::string::npos) return "<no geometry in: " + line + ">";
    return line.substr(at + 10, line.find(' ', at + 10) - at - 10);
  }
  return "<no disk " + designator + " in: " + listing + ">";
}

TEST_P(QemuGeometryMirror, TheHostShowsWhatBrimletComSeesUnderSeaBios) {
  const MirrorCase& c = GetParam();
  testing_run::TempDir dir;
  const fs::path image = dir / "disk.img";
  std::string out;
  ASSERT_EQ(
      qemutest::Shell("truncate -s " + std::to_string(c.bytes) + " '" + image.string() + "'", out),
      0);
  if (c.sfdisk != nullptr) {
    if (qemutest::Shell("command -v sfdisk", out) != 0) GTEST_SKIP() << "sfdisk is missing";
    ASSERT_EQ(
        qemutest::Shell(
            "printf '" + std::string(c.sfdisk) + "' | sfdisk -q '" + image.string() + "'", out),
        0)
        << out;
  }
  std::map<std::string, std::string> env;
  if (!c.extensions) env["SKARNVELEXT13H"] = "DISABLE";

  qemutest::Qemu qemu(BRIMLET_COM, BRIMLET_QEMU_LOADER);
  qemu.AttachDisk(qemutest::kPrimaryMaster, image, kGuessedGeometry);
  for (const auto& [name, value] : env) qemu.SetEnvironment(name, value);
  qemutest::RunResult result;
  ASSERT_TRUE(qemu.Run("TOLVASK " + std::string(c.designator) + " 0 0 1 1 Q.BIN", result));
  ASSERT_EQ(result.output, "OK\n");
  const std::string inQemu = ChsOfRow(Row(result.files["Q.BIN"], 1));

  auto hostGeometry = [&](const std::string& setting) {
    const std::string table =
        std::string(c.designator) == "1" ? "[[bios_disk]]" : "[ata.primary_master]";
    dir.Write("machine.toml", table + "\nimage = \"disk.img\"\n" + setting);
    std::map<std::string, std::string> hostEnv = env;
    hostEnv["BRIMLET_MACHINE"] = (dir / "machine.toml").string();
    const auto r = testing_run::RunBrimlet({"--disks"}, {.cwd = dir.path(), .env = hostEnv});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ChsOfListing(r.out, c.designator);
  };
  EXPECT_EQ(hostGeometry("geometry = \"qemu\"\n"), inQemu);
  // Each case is one where the host's own geometry is not SeaBIOS's.
  EXPECT_NE(hostGeometry(""), inQemu);
}

INSTANTIATE_TEST_SUITE_P(Disks, QemuGeometryMirror,
                         ::testing::Values(MirrorCase{"BiosDiskWithoutExtensions64MiB", 64 * kMiB,
                                                      nullptr, "1", false},
                                           MirrorCase{"BiosDiskWithoutExtensionsOneGiB",
                                                      1024 * kMiB, nullptr, "1", false},
                                           MirrorCase{"BiosDiskWithoutExtensionsPartitioned",
                                                      16 * kMiB, "start=63, type=6\\n", "1", false},
                                           MirrorCase{"IdeDrivePartitionedOffCylinders", 16 * kMiB,
                                                      "start=63, type=6\\n", "PM", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
