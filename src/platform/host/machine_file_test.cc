/*
 * Runs the machine file loader on real files and compares what it fills in or reports. The loading
 * tests write TOML text and sparse images into a temporary folder, call LoadMachineFile or
 * LoadMachine, then check either the MachineConfig or the file, line and problem in
 * MachineFileError. The geometry rules are also tested without files, from sector counts and boot
 * sectors built in memory. Most cases sit in tables, so a new rule usually means a new row. The
 * LoadMachine tests change the current folder and an environment variable, which belong to the
 * whole process, and put both back afterwards.
 */
#include "platform/host/machine_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/machine_file_images.h"
#include "support/disk_bytes.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_disk::kSectorBytes;

// A fresh folder per test, with helpers to put machine files and sparse
// images in it.
class MachineFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the name to end in six X characters and overwrites them in place with a unique
    // ending, hence the writable buffer. Afterwards `pattern` holds the name of the folder that
    // was made.
    std::string pattern = testing::TempDir() + "brimlet_machine_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  // Makes an image of `bytes` bytes and returns its full path. Because ftruncate only sets the
  // length, the file reads as zeros and needs almost no disk space, which is what lets a test use
  // an image of over 2 TiB. Reading as zeros also means that it has no partition table.
  std::string MakeImage(const std::string& name, uint64_t bytes) {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    // O_TRUNC drops an earlier image of the same name, so a loop can reuse one name with a new
    // size in each round.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, so they do not
    // compile in a function that returns a string.
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;
    close(fd);
    return path.string();
  }

  // Writes `text` under the test's folder, replacing a file of that name, and returns the full
  // path to hand to the loader.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which the tests on encoding rely on. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the loader opens
    // the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path folder;
};

// Gives each key a value other than its default, many of them at the end of the allowed range,
// then checks in the same file what sparser entries get. The machine file lies in conf/ and not in
// the test's folder, so relative image paths show which folder they start from.
TEST_F(MachineFileTest, ReadsEveryKey) {
  const std::string absoluteImage = MakeImage("b.img", 4 * kSectorBytes);
  MakeImage("conf/disks/a.img", 2048 * kSectorBytes);
  MakeImage("c.img", 3024 * kSectorBytes);
  // The raw string is interrupted once to splice in the absolute image path. "disks/a.img" must be
  // found as conf/disks/a.img, and "../c.img" as c.img one folder up.
  const std::string path = WriteFile("conf/machine.toml", R"(
[dos]
version = "6.22"
windows = "4.10"
tick_ms = 1
map_bytes = 300

[[bios_disk]]
image = "disks/a.img"
cylinders = 1024
heads = 256
sectors = 0
extensions = false
total_sectors = 5000
bad_sectors = [0, 7, 4294967296]
read_only = true
geometry = "qemu"

[[bios_disk]]
image = ")" + absoluteImage + R"("

[ata.secondary_slave]
image = "../c.img"
cylinders = 0
heads = 65535
sectors = 17
lba_sectors = 4294967295
multiple = 255
max_multiple = 0
serial = "SN-12345678901234567"
model = "0123456789012345678901234567890123456789"
bad_sectors = [3]
stuck = "read"
legacy_commands = false
geometry = "qemu"

[ata.primary_master]
image = "disks/a.img"
stuck = "always"

[ata.primary_slave]
image = "../c.img"
heads = 4
)");

  MachineFileError error;
  pc::MachineConfig config;
  ASSERT_TRUE(LoadMachineFile(path, config, error)) << error.Message();
  // The name is kept just as the caller passed it.
  EXPECT_EQ(config.sourceFile, path);

  EXPECT_EQ(config.dos.major, 6);
  EXPECT_EQ(config.dos.minor, 22);
  EXPECT_TRUE(config.dos.windows);
  EXPECT_EQ(config.dos.windowsMajor, 4);
  EXPECT_EQ(config.dos.windowsMinor, 10);
  EXPECT_EQ(config.dos.tickMs, 1u);
  EXPECT_EQ(config.dos.mapBytes, 300u);

  // The entries keep the order they have in the file.
  ASSERT_EQ(config.biosDisks.size(), 2u);
  const pc::BiosDiskConfig& given = config.biosDisks[0];
  EXPECT_EQ(given.image, (folder / "conf/disks/a.img").string());
  EXPECT_EQ(given.imageBytes, 2048 * kSectorBytes);
  EXPECT_EQ(given.cylinders, 1024u);
  EXPECT_EQ(given.heads, 256u);
  EXPECT_EQ(given.sectors, 0u);
  EXPECT_FALSE(given.extensions);
  // A given count stands even where it disagrees with the image: 5000 sectors are claimed here for
  // an image of 2048.
  EXPECT_EQ(given.totalSectors, 5000u);
  // 4294967296 is 2^32, one more than 32 bits hold, so the list must stay 64 bits wide on its way
  // through the loader.
  EXPECT_EQ(given.badSectors, (std::vector<uint64_t>{0, 7, 4294967296}));
  EXPECT_TRUE(given.readOnly);
  // Asking for the "qemu" geometry sets this flag but leaves the cylinders, heads and sectors
  // written beside it as they were given.
  EXPECT_TRUE(given.qemuGeometry);

  // Everything left out: defaults, geometry derived from 4 sectors.
  const pc::BiosDiskConfig& plain = config.biosDisks[1];
  EXPECT_EQ(plain.image, absoluteImage);
  EXPECT_EQ(plain.imageBytes, 4 * kSectorBytes);
  // A cylinder has 16 * 63 = 1008 sectors, so an image of 4 sectors holds 0 whole ones. A derived
  // 0 is accepted here, while a written `cylinders = 0` is refused for a BIOS disk (see the broken
  // files below).
  EXPECT_EQ(plain.cylinders, 0u);
  EXPECT_EQ(plain.heads, 16u);
  EXPECT_EQ(plain.sectors, 63u);
  EXPECT_TRUE(plain.extensions);
  EXPECT_EQ(plain.totalSectors, 4u);
  EXPECT_TRUE(plain.badSectors.empty());
  EXPECT_FALSE(plain.readOnly);
  EXPECT_FALSE(plain.qemuGeometry);

  // Each ATA position is an optional, set only when the file has its section. ASSERT stops the
  // test before an empty one is dereferenced.
  ASSERT_TRUE(config.ata[pc::kSecondarySlave]);
  const pc::AtaDriveConfig& drive = *config.ata[pc::kSecondarySlave];
  // The expected path has no ".." in it: conf/../c.img must come out in its shortened form, since
  // the strings are compared exactly.
  EXPECT_EQ(drive.image, (folder / "c.img").string());
  EXPECT_EQ(drive.imageBytes, 3024 * kSectorBytes);
  EXPECT_EQ(drive.cylinders, 0u);
  EXPECT_EQ(drive.heads, 65535u);
  EXPECT_EQ(drive.sectors, 17u);
  EXPECT_EQ(drive.lbaSectors, 4294967295u);
  EXPECT_EQ(drive.multiple, 255u);
  EXPECT_EQ(drive.maxMultiple, 0u);
  // Exactly 20 characters, and the model below exactly 40: the longest that are accepted. One more
  // of either is among the broken files.
  EXPECT_EQ(drive.serial, "SN-12345678901234567");
  EXPECT_EQ(drive.model, "0123456789012345678901234567890123456789");
  EXPECT_EQ(drive.badSectors, std::vector<uint64_t>{3});
  EXPECT_EQ(drive.stuck, pc::AtaStuck::kRead);
  EXPECT_FALSE(drive.legacyCommands);
  EXPECT_TRUE(drive.qemuGeometry);

  ASSERT_TRUE(config.ata[pc::kPrimaryMaster]);
  const pc::AtaDriveConfig& master = *config.ata[pc::kPrimaryMaster];
  EXPECT_EQ(master.stuck, pc::AtaStuck::kAlways);
  // 2048 / 1008 = 2.03, rounded down to 2 cylinders. The 32 sectors left over still count in
  // lbaSectors.
  EXPECT_EQ(master.cylinders, 2u);
  EXPECT_EQ(master.heads, 16u);
  EXPECT_EQ(master.sectors, 63u);
  EXPECT_EQ(master.lbaSectors, 2048u);
  EXPECT_EQ(master.multiple, 0u);
  EXPECT_EQ(master.maxMultiple, 16u);
  EXPECT_EQ(master.serial, "BRIMLET0001");
  EXPECT_EQ(master.model, "BRIMLET EMULATED DISK");
  EXPECT_TRUE(master.legacyCommands);
  EXPECT_FALSE(master.qemuGeometry);

  // Geometry is filled key by key: the heads given stay, the rest default.
  ASSERT_TRUE(config.ata[pc::kPrimarySlave]);
  const pc::AtaDriveConfig& slave = *config.ata[pc::kPrimarySlave];
  EXPECT_EQ(slave.heads, 4u);
  // The cylinders come from the default geometry and are not worked out again for the 4 heads
  // given: 3024 / (16 * 63) = 3, where 3024 / (4 * 63) would be 12.
  EXPECT_EQ(slave.cylinders, 3u);
  EXPECT_EQ(slave.sectors, 63u);
  EXPECT_EQ(slave.stuck, pc::AtaStuck::kNone);

  EXPECT_FALSE(config.ata[pc::kSecondaryMaster]);
}

// Nothing said, or only empty sections and texts: plain DOS, no disks.
TEST_F(MachineFileTest, FilesSayingNothingGiveTheDefaults) {
  // In the last text `bios_disk = []` has to stand before the first header, as TOML would
  // otherwise make it a key of that table. The empty `windows` text must count as no Windows and
  // not as a malformed version.
  const char* texts[] = {
      "",
      "# nothing here\n",
      "bios_disk = []\n[dos]\nwindows = \"\"\n[ata]\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string path = WriteFile("machine.toml", text);
    MachineFileError error;
    pc::MachineConfig config;
    ASSERT_TRUE(LoadMachineFile(path, config, error)) << error.Message();
    EXPECT_EQ(config.sourceFile, path);
    EXPECT_EQ(config.dos.major, 7);
    EXPECT_EQ(config.dos.minor, 10);
    EXPECT_FALSE(config.dos.windows);
    EXPECT_EQ(config.dos.tickMs, 1000u);
    // This default is also the largest value allowed; 65536 is refused.
    EXPECT_EQ(config.dos.mapBytes, 0xFFFFu);
    EXPECT_TRUE(config.biosDisks.empty());
    for (const auto& drive : config.ata) EXPECT_FALSE(drive);
  }
}

// Checks the two default geometries on both sides of each step. For the BIOS the heads go 16, 32,
// 64, 128, 255, taking the first that keeps the cylinders within 1024. For ATA the heads stay at
// 16 and the cylinders stop at 16383.
TEST(DefaultGeometry, FollowsTheBiosHeadStepsAndTheAtaCap) {
  struct Case {
    uint64_t sectors;
    pc::Geometry bios;
    uint32_t ataCylinders;
  };
  // Two steps traced: 1024 * 16 * 63 sectors just fit 16 heads, and one sector more moves to 32
  // heads, where 1032193 / (32 * 63) gives 512 cylinders. One sector past 128 heads goes to 255
  // and not 256, so 16515073 / (255 * 63) gives 514. Once 255 heads are not enough, the BIOS
  // cylinders stay at 1024 and the rest of the disk lies outside the geometry.
  const Case cases[] = {
      {1, {0, 16, 63}, 0},  // smaller than one cylinder
      {2048, {2, 16, 63}, 2},
      {1024 * 16 * 63, {1024, 16, 63}, 1024},
      {1024 * 16 * 63 + 1, {512, 32, 63}, 1024},
      {1024 * 32 * 63, {1024, 32, 63}, 2048},
      {1024 * 32 * 63 + 1, {512, 64, 63}, 2048},
      {1024 * 128 * 63, {1024, 128, 63}, 8192},
      {1024 * 128 * 63 + 1, {514, 255, 63}, 8192},
      {1024 * 255 * 63, {1024, 255, 63}, 16320},
      {16383 * 1008 - 1, {1024, 255, 63}, 16382},
      {16383 * 1008, {1024, 255, 63}, 16383},
      {uint64_t{1} << 33, {1024, 255, 63}, 16383},
  };
  for (const Case& c : cases) {
    // Added to the message of a failure in this round, which would otherwise not tell which row it
    // came from.
    SCOPED_TRACE(c.sectors);
    const pc::Geometry bios = pc::DefaultBiosGeometry(c.sectors);
    EXPECT_EQ(bios.cylinders, c.bios.cylinders);
    EXPECT_EQ(bios.heads, c.bios.heads);
    EXPECT_EQ(bios.sectors, c.bios.sectors);
    const pc::Geometry ata = pc::DefaultAtaGeometry(c.sectors);
    EXPECT_EQ(ata.cylinders, c.ataCylinders);
    EXPECT_EQ(ata.heads, 16u);
    EXPECT_EQ(ata.sectors, 63u);
  }
}

// The loader measures the image and fills what the file leaves out; the
// last case is bigger than 28-bit addresses reach, which words 60-61 count.
TEST_F(MachineFileTest, LeftOutGeometryComesFromTheImageSize) {
  struct Case {
    uint64_t sectors;
    pc::Geometry bios;
    pc::Geometry ata;
    uint32_t lbaSectors;
  };
  // These BIOS values differ from DefaultBiosGeometry: for 1024 * 16 * 63 + 1 sectors that
  // function gives {512, 32, 63}, the loader {1024, 16, 63}. For 1 GiB, 2097152 / 63 = 33288
  // tracks, and 33288 / 1024 = 32 heads. That makes 1040 cylinders, cut to 1024.
  const Case cases[] = {
      {2048, {2, 16, 63}, {2, 16, 63}, 2048},
      {1024 * 16 * 63, {1024, 16, 63}, {1024, 16, 63}, 1024 * 16 * 63},
      // Past 1024 cylinders of 16 heads SeaBIOS translates, to the head
      // count at or above tracks / 1024 (rounded down), as the host does.
      {1024 * 16 * 63 + 1, {1024, 16, 63}, {1024, 16, 63}, 1024 * 16 * 63 + 1},
      {2097152, {1024, 32, 63}, {2080, 16, 63}, 2097152},  // 1 GiB
      {(uint64_t{1} << 32) + 5, {1024, 255, 63}, {16383, 16, 63}, 0x0FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    MakeImage("disk.img", c.sectors * kSectorBytes);
    const std::string path = WriteFile("machine.toml",
                                       "[[bios_disk]]\nimage = \"disk.img\"\n"
                                       "[ata.primary_master]\n"
                                       "image = \"disk.img\"\n");
    MachineFileError error;
    pc::MachineConfig config;
    ASSERT_TRUE(LoadMachineFile(path, config, error)) << error.Message();
    // at() here and value() below throw when the entry is absent, so a loader that drops a disk
    // fails the test instead of having it read memory that is not there.
    const pc::BiosDiskConfig& disk = config.biosDisks.at(0);
    EXPECT_EQ(disk.imageBytes, c.sectors * kSectorBytes);
    EXPECT_EQ(disk.cylinders, c.bios.cylinders);
    EXPECT_EQ(disk.heads, c.bios.heads);
    EXPECT_EQ(disk.sectors, c.bios.sectors);
    // The BIOS disk counts all sectors in 64 bits, while the drive's lbaSectors stops at
    // 0x0FFFFFFF, the most that 28 bits hold.
    EXPECT_EQ(disk.totalSectors, c.sectors);
    const pc::AtaDriveConfig& drive = config.ata[pc::kPrimaryMaster].value();
    EXPECT_EQ(drive.cylinders, c.ata.cylinders);
    EXPECT_EQ(drive.heads, c.ata.heads);
    EXPECT_EQ(drive.sectors, c.ata.sectors);
    EXPECT_EQ(drive.lbaSectors, c.lbaSectors);
  }
}

// The geometry QEMU with SeaBIOS gives an image, by its size and the end
// of its first partition.
TEST(EmulatorGeometry, FollowsThePartitionTableAndSeaBiosTranslation) {
  struct Case {
    const char* what;
    uint64_t sectors;
    int endHead;  // of the first partition; -1: no partition table
    int endSector;
    pc::Geometry bios;
  };
  // Heads are the end head plus one, as heads count from 0: an end of head 10, sector 8 means 11
  // heads of 8 sectors, and 32768 / 88 = 372 cylinders. "large" halves the cylinders and doubles
  // the heads until 1024 are enough: 1 GiB goes from 2080 by 16 over 1040 by 32 to 520 by 64. At 4
  // GiB there are 8322 cylinders to start with, so the lba way is used, with 8388608 / (255 * 63)
  // = 522.
  const Case cases[] = {
      {"16 MiB, no table", 32768, -1, 0, {32, 16, 63}},
      {"16 MiB, a partition ending off a cylinder", 32768, 10, 8, {372, 11, 8}},
      {"16 MiB, a table of 16 heads", 32768, 15, 63, {32, 16, 63}},
      {"1 GiB, no table: lba", 2097152, -1, 0, {1024, 32, 63}},
      {"1 GiB, a table of 255 heads: large", 2097152, 254, 63, {520, 64, 63}},
      {"1 GiB, a table of 16 heads: none, cut at 1024", 2097152, 15, 63, {1024, 16, 63}},
      {"an end without its head is no guess", 2097152, 0, 63, {1024, 32, 63}},
      {"100 GiB, a table of 255 heads: lba", 209715200, 254, 63, {1024, 255, 63}},
      {"3 GiB, a table of 255 heads: large, to 128 heads", 6291456, 254, 63, {780, 128, 63}},
      {"4 GiB, a table of 255 heads: too many cylinders for large",
       8388608,
       254,
       63,
       {522, 255, 63}},
      {"smaller than two cylinders: what it holds", 1500, -1, 0, {1, 16, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared in each round, so a row without a partition table cannot see the signature or entry
    // of the row before it.
    uint8_t mbr[512] = {};
    if (c.endHead >= 0) {
      // 55 AA in the last two bytes marks a boot sector. Without it the table must not be read at
      // all.
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      // The partition table starts at byte 446. In an entry byte 5 is the end head, the low six
      // bits of byte 6 are the end sector, and bytes 12 to 15 are the size, lowest byte first.
      // Here the size comes to 0x1000 sectors. An end sector of up to 63 leaves the two cylinder
      // bits of byte 6 at 0.
      uint8_t* entry = mbr + 446;
      entry[5] = static_cast<uint8_t>(c.endHead);
      entry[6] = static_cast<uint8_t>(c.endSector);
      entry[12] = 0x00;  // its size: anything but 0
      entry[13] = 0x10;
    }
    const pc::Geometry g = EmulatorBiosGeometry(c.sectors, mbr);
    EXPECT_EQ(g.cylinders, c.bios.cylinders);
    EXPECT_EQ(g.heads, c.bios.heads);
    EXPECT_EQ(g.sectors, c.bios.sectors);
  }
}

// The drive QEMU makes of an image (its IDE drives' IDENTIFY geometry):
// a partition table's heads and sectors up to 16 heads, else 16 heads and
// 63 sectors, 2 to 16383 cylinders.
TEST(EmulatorGeometry, TheDriveIsQemusGuess) {
  struct Case {
    const char* what;
    uint64_t sectors;
    int endHead;  // of the first partition; -1: no partition table
    int endSector;
    pc::Geometry drive;
  };
  // Unlike the BIOS geometry above, nothing is translated to stay within 1024 cylinders. A table
  // of 255 heads is more than a drive's 16, so it is passed over and 2097152 / 1008 gives 2080
  // cylinders. 1500 sectors hold only one whole cylinder but are raised to the minimum of 2, where
  // the BIOS side reports 1.
  const Case cases[] = {
      {"16 MiB, no table", 32768, -1, 0, {32, 16, 63}},
      {"16 MiB, a partition ending off a cylinder", 32768, 10, 8, {372, 11, 8}},
      {"1 GiB, a table of 255 heads", 2097152, 254, 63, {2080, 16, 63}},
      {"100 GiB: at most 16383 cylinders", 209715200, -1, 0, {16383, 16, 63}},
      {"smaller than two cylinders: two", 1500, -1, 0, {2, 16, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t mbr[512] = {};
    if (c.endHead >= 0) {
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      mbr[446 + 5] = static_cast<uint8_t>(c.endHead);
      mbr[446 + 6] = static_cast<uint8_t>(c.endSector);
      mbr[446 + 13] = 0x10;  // its size: anything but 0
    }
    const pc::Geometry g = EmulatorDriveGeometry(c.sectors, mbr);
    EXPECT_EQ(g.cylinders, c.drive.cylinders);
    EXPECT_EQ(g.heads, c.drive.heads);
    EXPECT_EQ(g.sectors, c.drive.sectors);
  }
}

TEST(MachineFileError, MessageNamesFileAndLine) {
  EXPECT_EQ((MachineFileError{"m.toml", 3, "bad"}.Message()), "m.toml:3: bad");
  EXPECT_EQ((MachineFileError{"m.toml", 0, "bad"}.Message()), "m.toml: bad");
}

// A broken machine file. The line marked "# <-" is the one the error must
// name; without a mark no line applies.
struct BrokenCase {
  const char* what;
  std::string text;
  // Left empty, only the line is checked and that some problem is given, without tying the test to
  // its wording.
  std::vector<std::string> mentions;  // each must stand in the problem
  const char* file = "machine.toml";  // not written when `text` is empty
};

int64_t MarkedLine(const std::string& text) {
  int64_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "# <-") == 0) return line;
    if (text[i] == '\n') ++line;
  }
  return 0;
}

// A valid entry with `body` as its continuation, so the body starts on the entry's third line. The
// relative image needs a disk.img beside the machine file.
std::string Disk(const std::string& body) { return "[[bios_disk]]\nimage = \"disk.img\"\n" + body; }
std::string Drive(const std::string& body) {
  return "[ata.primary_master]\nimage = \"disk.img\"\n" + body;
}
std::string Disks(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += Disk("");
  return text;
}

// Each row breaks one rule, except the one with two faults, which checks that the earlier is
// reported. Many numbers lie just past a limit whose last good value is accepted in ReadsEveryKey,
// such as 257 heads against 256, so moving a limit means changing both tests.
TEST_F(MachineFileTest, BrokenFilesNameTheLineAndTheKey) {
  MakeImage("disk.img", 2048 * kSectorBytes);
  MakeImage("odd.img", 1000);
  MakeImage("empty.img", 0);
  fs::create_directory(folder / "dir.img");

  const BrokenCase cases[] = {
      {"missing machine file", "", {"No such file"}, "missing.toml"},
      {"machine file is a folder", "", {"is a folder"}, "dir.img"},
      {"not TOML", "version 7.10 # <-\n", {}},
      {"unclosed table header", "[dos # <-\n", {}},
      {"duplicate key", "[dos]\ntick_ms = 1\ntick_ms = 2 # <-\n", {}},

      {"unknown top-level key", "\ncolour = 1 # <-\n", {"\"colour\""}},
      {"unknown key in [dos]", "[dos]\nversoin = \"7.10\" # <-\n", {"\"versoin\"", "[dos]"}},
      {"unknown key in a BIOS disk", Disk("head = 16 # <-\n"), {"\"head\"", "[[bios_disk]]"}},
      {"unknown key in an ATA drive", Drive("lba = 5 # <-\n"), {"\"lba\"", "[ata.primary_master]"}},
      {"unknown ATA position",
       "[ata.tertiary_master] # <-\nimage = \"disk.img\"\n",
       {"\"tertiary_master\""}},
      {"first problem in the file wins",
       "[dos]\nversion = \"x\" # <-\ntick_ms = 0\n",
       {"dos.version"}},

      {"dos is no table", "dos = 5 # <-\n", {"dos"}},
      {"bios_disk written as a plain table",
       "[bios_disk] # <-\nimage = \"disk.img\"\n",
       {"[[bios_disk]]"}},
      {"bios_disk array holding a number", "bios_disk = [1, # <-\n]\n", {"[[bios_disk]]"}},
      {"ata is no table", "ata = [1] # <-\n", {"ata"}},
      {"ATA position is no table", "[ata]\nprimary_slave = 1 # <-\n", {"ata.primary_slave"}},

      {"version is a number", "[dos]\nversion = 7.10 # <-\n", {"dos.version"}},
      {"windows is a bool", "[dos]\nwindows = true # <-\n", {"dos.windows"}},
      {"tick_ms is text", "[dos]\ntick_ms = \"fast\" # <-\n", {"dos.tick_ms", "integer"}},
      {"heads is a float", Disk("heads = 16.0 # <-\n"), {"bios_disk.heads", "integer"}},
      {"extensions is a number", Disk("extensions = 1 # <-\n"), {"bios_disk.extensions"}},
      {"read_only is text", Disk("read_only = \"yes\" # <-\n"), {"bios_disk.read_only"}},
      {"image is a number", "[[bios_disk]]\nimage = 5 # <-\n", {"bios_disk.image"}},
      // A bare word, which the parser takes for a broken boolean or number.
      {"a string without quotes",
       "[[bios_disk]]\nimage = fat.img # <-\n",
       {"fat.img is no TOML value: a string is written in quotes (image = \"fat.img\")"}},
      {"a truth value as a word",
       Disk("extensions = yes # <-\n"),
       {"extensions = \"yes\"", "true or false"}},
      {"bad_sectors is a number", Disk("bad_sectors = 5 # <-\n"), {"bios_disk.bad_sectors"}},
      {"bad_sectors holds text",
       Disk("bad_sectors = [\n  1,\n  \"x\", # <-\n]\n"),
       {"bios_disk.bad_sectors"}},
      {"bad_sectors holds a negative",
       Drive("bad_sectors = [-1] # <-\n"),
       {"ata.primary_master.bad_sectors"}},
      {"serial is a number", Drive("serial = 12 # <-\n"), {"ata.primary_master.serial"}},
      {"stuck is a bool", Drive("stuck = false # <-\n"), {"ata.primary_master.stuck"}},

      {"tick_ms 0", "[dos]\ntick_ms = 0 # <-\n", {"dos.tick_ms", "not 0"}},
      {"tick_ms above 32 bits", "[dos]\ntick_ms = 4294967296 # <-\n", {"dos.tick_ms"}},
      {"map_bytes above a segment", "[dos]\nmap_bytes = 65536 # <-\n", {"dos.map_bytes"}},
      {"version one minor digit", "[dos]\nversion = \"7.1\" # <-\n", {"dos.version", "\"7.1\""}},
      {"version three minor digits", "[dos]\nversion = \"7.100\" # <-\n", {"dos.version"}},
      {"version major 256", "[dos]\nversion = \"256.00\" # <-\n", {"dos.version"}},
      {"version not a number", "[dos]\nversion = \"x.10\" # <-\n", {"dos.version"}},
      {"version without major", "[dos]\nversion = \".10\" # <-\n", {"dos.version"}},
      {"windows without minor", "[dos]\nwindows = \"4\" # <-\n", {"dos.windows"}},
      {"BIOS cylinders 0", Disk("cylinders = 0 # <-\n"), {"bios_disk.cylinders", "not 0"}},
      {"BIOS cylinders 1025", Disk("cylinders = 1025 # <-\n"), {"bios_disk.cylinders", "1025"}},
      {"BIOS heads 0", Disk("heads = 0 # <-\n"), {"bios_disk.heads"}},
      {"BIOS heads 257", Disk("heads = 257 # <-\n"), {"bios_disk.heads"}},
      {"BIOS sectors 64", Disk("sectors = 64 # <-\n"), {"bios_disk.sectors"}},
      {"BIOS sectors -1", Disk("sectors = -1 # <-\n"), {"bios_disk.sectors"}},
      {"total_sectors negative", Disk("total_sectors = -1 # <-\n"), {"bios_disk.total_sectors"}},
      {"ATA heads 65536", Drive("heads = 65536 # <-\n"), {"ata.primary_master.heads"}},
      {"ATA cylinders -1", Drive("cylinders = -1 # <-\n"), {"ata.primary_master.cylinders"}},
      {"lba_sectors above 32 bits",
       Drive("lba_sectors = 4294967296 # <-\n"),
       {"ata.primary_master.lba_sectors"}},
      {"multiple 256", Drive("multiple = 256 # <-\n"), {"ata.primary_master.multiple"}},
      {"max_multiple -1", Drive("max_multiple = -1 # <-\n"), {"ata.primary_master.max_multiple"}},
      {"serial of 21 characters",
       Drive("serial = \"123456789012345678901\" # <-\n"),
       {"ata.primary_master.serial", "20"}},
      {"model of 41 characters",
       Drive("model = \"12345678901234567890123456789012345678901\" # <-\n"),
       {"ata.primary_master.model", "40"}},
      {"model with a tab",
       Drive("model = \"A\\tB\" # <-\n"),
       {"ata.primary_master.model", "printable"}},
      {"model not ASCII",
       Drive("model = \"caf\\u00e9\" # <-\n"),
       {"ata.primary_master.model", "printable"}},
      {"stuck unknown",
       Drive("stuck = \"never\" # <-\n"),
       {"ata.primary_master.stuck", "\"never\""}},
      {"geometry of an unknown PC",
       Disk("geometry = \"bochs\" # <-\n"),
       {"bios_disk.geometry", "\"qemu\"", "\"bochs\""}},
      {"geometry as a bool", Drive("geometry = true # <-\n"), {"ata.primary_master.geometry"}},

      {"nine BIOS disks",
       Disks(8) + "[[bios_disk]] # <-\nimage = \"disk.img\"\n",
       {"[[bios_disk]]", "8"}},
      {"BIOS disk without image", "[[bios_disk]] # <-\nheads = 16\n", {"[[bios_disk]]", "image"}},
      {"ATA drive without image",
       "[ata.secondary_master] # <-\nheads = 16\n",
       {"[ata.secondary_master]", "image"}},
      {"image empty text", "[[bios_disk]]\nimage = \"\" # <-\n", {"bios_disk.image"}},
      {"image is a folder",
       "[[bios_disk]]\nimage = \"dir.img\" # <-\n",
       {"bios_disk.image", "is a folder"}},
      {"image missing",
       "[ata.secondary_slave]\nimage = \"gone.img\" # <-\n",
       {"ata.secondary_slave.image", "gone.img", "No such file"}},
      {"image size no multiple of 512",
       Disks(1) + "[[bios_disk]]\nimage = \"odd.img\" # <-\n",
       {"bios_disk.image", "odd.img", "1000 bytes"}},
      {"image of 0 bytes",
       "[[bios_disk]]\nimage = \"empty.img\" # <-\n",
       {"bios_disk.image", "0 bytes"}},
      // The system would take the path up to the NUL: disk.img.
      {"image path holding a NUL",
       "[[bios_disk]]\nimage = \"disk.img\\u0000.old\" # <-\n",
       {"bios_disk.image", "NUL"}},
      {"machine file is a device", "", {"is a character device"}, "/dev/zero"},
  };

  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Joining an absolute path replaces the folder, so "/dev/zero" stays the device itself.
    const std::string path = (folder / c.file).string();
    // Rows with empty text must not be written: the missing file has to stay missing, "dir.img" is
    // a folder, and "/dev/zero" is not a file to write to.
    if (!c.text.empty()) WriteFile(c.file, c.text);
    MachineFileError error;
    pc::MachineConfig config;
    EXPECT_FALSE(LoadMachineFile(path, config, error));
    EXPECT_EQ(error.file, path);
    EXPECT_EQ(error.line, MarkedLine(c.text)) << error.Message();
    EXPECT_FALSE(error.problem.empty());
    for (const std::string& mention : c.mentions) {
      // Searches the problem alone and not Message(), which also holds the path and could contain
      // the wanted word by chance.
      EXPECT_NE(error.problem.find(mention), std::string::npos)
          << "\"" << mention << "\" not in: " << error.Message();
    }
  }
}

// Text that reaches one of toml++'s own checks: refused on its line in
// every build type, where under NDEBUG the library would assume the check
// holds.
TEST_F(MachineFileTest, TextFailingTheParsersOwnChecksIsRefusedOnItsLine) {
  // The fifth row has valid lines before and after the bad one, to show that the line is counted
  // and not just the first or last. The sixth ends without a line break, right after the offending
  // text.
  const struct {
    const char* text;
    int64_t line;
  } cases[] = {
      {"[#ta.primary_master]\n", 1},
      {"[[[bios_disk]]\n", 1},
      {"[\n", 1},
      {"bad_sectors = [ 1, } ]\n", 1},
      {"[dos]\ntick_ms = 5\n\n[[bios_disk]]\nbad_sectors = [ 1, } ]\nheads = 1\n", 5},
      {"[dos]\n# a comment\n[#x]", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = WriteFile("machine.toml", c.text);
    MachineFileError error;
    pc::MachineConfig config;
    EXPECT_FALSE(LoadMachineFile(path, config, error));
    EXPECT_EQ(error.line, c.line) << error.Message();
    EXPECT_NE(error.problem.find("toml++ failed its own check"), std::string::npos)
        << error.Message();
  }
}

// The parser asks of characters outside strings and comments whether they
// are blanks, and toml++ 3.3.0 answers that for many beyond ASCII only by
// reaching TOML_UNREACHABLE; so they are refused before it sees them. A
// bare value (a number, a date) is read ahead to its end, quotes and all.
TEST_F(MachineFileTest, TextBeyondAsciiOnlyInStringsAndComments) {
  // The rows on UTF-8 cover an overlong form (C0 AF), a surrogate (ED A0 80), a code point above
  // U+10FFFF (F4 90 80 80), a sequence cut short by the closing quote (E2 82) and a byte that
  // cannot occur (FF). The row with `"""\` has its character inside a string, yet it is refused,
  // because it follows a backslash that ends a line. When adding rows, mind that a \x escape
  // swallows any hex digits after it.
  const struct {
    const char* text;
    int64_t line;
    const char* mention;
  } refused[] = {
      {"a = 4='\xC5\x92\n", 1, "beyond ASCII"},
      {"[dos]\ntick_ms = 4['\xC5\x92'\n", 2, "beyond ASCII"},
      {"a = 1979-05-27 '\xC5\x92'\n", 1, "beyond ASCII"},
      {"a = t'\xC5\x92'\n", 1, "beyond ASCII"},
      {"[dos]\n\xC3\xA9 = 1\n", 2, "beyond ASCII"},
      {"a = \"x\"\xC2\xA0\n", 1, "beyond ASCII"},
      {"a = \"\"\"\\\n \xC2\xA7\"\"\"\n", 2, "beyond ASCII"},
      // In a quoted key it is a key like any other.
      {"\n\"Schl\xC3\xBCssel\" = 1\n", 2, "unknown key"},
      // Not UTF-8, in a comment or a string alike.
      {"# \xC0\xAF overlong\n", 1, "UTF-8"},
      {"a = 1\nb = \"\xED\xA0\x80\"\n", 2, "UTF-8"},
      {"a = 1\n# \xF4\x90\x80\x80\n", 2, "UTF-8"},
      {"a = \"\xE2\x82\"\n", 1, "UTF-8"},
      {"# \xFF\n", 1, "UTF-8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const std::string path = WriteFile("machine.toml", c.text);
    MachineFileError error;
    pc::MachineConfig config;
    EXPECT_FALSE(LoadMachineFile(path, config, error));
    EXPECT_EQ(error.line, c.line) << error.Message();
    EXPECT_NE(error.problem.find(c.mention), std::string::npos) << error.Message();
  }

  MakeImage("Datentr\xC3\xA4ger.img", 2048 * kSectorBytes);
  // The counterpart that must load: a byte order mark in front, then characters beyond ASCII in
  // comments, after a header, inside an array, and in both a basic and a ''' string. The no-break
  // space refused above is harmless in a comment.
  const std::string path = WriteFile("machine.toml",
                                     "\xEF\xBB\xBF# Platte f\xC3\xBCr DOS \xE2\x80\x94 \xC5\x92\n"
                                     "[[bios_disk]]  # erste \xC2\xA0Platte\n"
                                     "image = \"Datentr\xC3\xA4ger.img\"  # \xC3\xA9\n"
                                     "bad_sectors = [ 1, # Sektor f\xC3\xBCr\n"
                                     "  2 ]\n"
                                     "[ata.primary_master]\n"
                                     "image = '''Datentr\xC3\xA4ger.img'''\n");
  MachineFileError error;
  pc::MachineConfig config;
  ASSERT_TRUE(LoadMachineFile(path, config, error)) << error.Message();
  ASSERT_EQ(config.biosDisks.size(), 1u);
  EXPECT_EQ(config.biosDisks[0].image, (folder / "Datentr\xC3\xA4ger.img").string());
  EXPECT_EQ(config.biosDisks[0].badSectors, (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(config.ata[pc::kPrimaryMaster]);
  // Both ways of quoting must give the same bytes, and so the same path.
  EXPECT_EQ(config.ata[pc::kPrimaryMaster]->image, config.biosDisks[0].image);
}

// Which file applies: BRIMLET_MACHINE, else brimlet.toml here, else none.
class LoadMachineTest : public MachineFileTest {
 protected:
  void SetUp() override {
    MachineFileTest::SetUp();
    // Remembered before the folder changes below. The variable's value is copied into a string
    // because the pointer from getenv need not outlive unsetenv.
    oldFolder = fs::current_path();
    if (const char* value = getenv("BRIMLET_MACHINE")) oldVariable = value;
    unsetenv("BRIMLET_MACHINE");
    fs::current_path(folder);
    MakeImage("disk.img", 2048 * kSectorBytes);
  }
  void TearDown() override {
    // Has to come before the base class deletes the test's folder. Otherwise the process would be
    // left in a folder that no longer exists, and the next current_path() would fail.
    fs::current_path(oldFolder);
    if (oldVariable) {
      setenv("BRIMLET_MACHINE", oldVariable->c_str(), 1);
    } else {
      unsetenv("BRIMLET_MACHINE");
    }
    MachineFileTest::TearDown();
  }

  fs::path oldFolder;
  // Empty when the variable was not set at all, which TearDown restores differently from a
  // variable set to empty text.
  std::optional<std::string> oldVariable;
};

TEST_F(LoadMachineTest, NoFileMeansNoDisks) {
  MachineFileError error;
  pc::MachineConfig config;
  ASSERT_TRUE(LoadMachine(config, error)) << error.Message();
  EXPECT_TRUE(config.biosDisks.empty());
  EXPECT_TRUE(config.sourceFile.empty());

  // An empty variable names nothing.
  setenv("BRIMLET_MACHINE", "", 1);
  ASSERT_TRUE(LoadMachine(config, error)) << error.Message();
  EXPECT_TRUE(config.sourceFile.empty());
}

TEST_F(LoadMachineTest, BrimletTomlHereIsReadWithImagesFromHere) {
  WriteFile("brimlet.toml", Disk(""));
  MachineFileError error;
  pc::MachineConfig config;
  ASSERT_TRUE(LoadMachine(config, error)) << error.Message();
  // The source keeps its short relative name, while the image path is completed with the current
  // folder.
  EXPECT_EQ(config.sourceFile, "brimlet.toml");
  ASSERT_EQ(config.biosDisks.size(), 1u);
  EXPECT_EQ(config.biosDisks[0].image, (folder / "disk.img").string());

  WriteFile("brimlet.toml", "[dos]\nwindows = \"4\" # <-\n");
  EXPECT_FALSE(LoadMachine(config, error));
  // rfind with position 0 looks only at the start, so this tests that the message begins with the
  // file and line.
  EXPECT_EQ(error.Message().rfind("brimlet.toml:2: ", 0), 0u) << error.Message();
}

// The two files differ in their number of disks, and the two images named disk.img in size. Two
// disks of 4096 sectors show that the named file was read and that its images come from its own
// folder, not from the current one.
TEST_F(LoadMachineTest, VariableWinsOverBrimletToml) {
  WriteFile("brimlet.toml", Disk(""));
  const std::string named = WriteFile("other/named.toml", Disk("") + Disk(""));
  MakeImage("other/disk.img", 4096 * kSectorBytes);
  setenv("BRIMLET_MACHINE", named.c_str(), 1);
  MachineFileError error;
  pc::MachineConfig config;
  ASSERT_TRUE(LoadMachine(config, error)) << error.Message();
  EXPECT_EQ(config.sourceFile, named);
  ASSERT_EQ(config.biosDisks.size(), 2u);
  EXPECT_EQ(config.biosDisks[0].imageBytes, 4096 * kSectorBytes);
}

// A valid brimlet.toml lies ready, so loading would succeed if the loader fell back to it. It must
// fail instead and mention the variable, which tells the user where the wrong name came from.
TEST_F(LoadMachineTest, VariableNamingAMissingFileIsAnError) {
  WriteFile("brimlet.toml", Disk(""));
  const std::string named = (folder / "nowhere.toml").string();
  setenv("BRIMLET_MACHINE", named.c_str(), 1);
  MachineFileError error;
  pc::MachineConfig config;
  EXPECT_FALSE(LoadMachine(config, error));
  EXPECT_EQ(error.file, named);
  EXPECT_EQ(error.line, 0);
  EXPECT_NE(error.problem.find("BRIMLET_MACHINE"), std::string::npos) << error.Message();
}

}  // namespace
}  // namespace host
