// KELVASHE as a user runs it, on disk images made here: the argument checks
// and their messages, the boot-sector checks, the fields it writes, the new
// serial number, the lock under Windows. Every refusal must end with exit
// code 1 and leave the image byte for byte as it was, with nothing written
// (the trace tells).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/disk_bytes.h"
#include "support/huge_disk.h"
#include "support/run_program.h"
#include "support/trace.h"

namespace {

using testing_disk::kSectorBytes;
using testing_disk::SectorOf;
using testing_run::RunBrimlet;
using testing_run::TempDir;
using testing_run::Words;
using testing_trace::Event;
using testing_trace::IsBiosRead;
using testing_trace::IsBiosTransfer;
using testing_trace::IsBiosWrite;
using testing_trace::Trace;

// The test disk: 20 cylinders, 16 heads, 63 sectors, 20160 sectors.
constexpr int kCylinders = 20;
constexpr int kTotal = kCylinders * 16 * 63;

// The FAT16 volume of the fixture: boot sector at cylinder 0, head 1,
// sector 1 (sector 63), 4 reserved sectors, 32 sectors per FAT, so the
// second FAT begins at 63 + 4 + 32 = 99.
constexpr int kFat16Boot = 63;
constexpr int kFat16SecondFat = 99;
// The FAT32 volume: boot sector at cylinder 1, head 0, sector 1 (1008),
// 32 reserved, 300 sectors per FAT: second FAT at 1340.
constexpr int kFat32Boot = 1008;
constexpr int kFat32SecondFat = 1340;

void Put(std::string& image, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) image[at++] = static_cast<char>(b);
}

void PutText(std::string& image, size_t at, const std::string& text) {
  image.replace(at, text.size(), text);
}

uint32_t Get(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// Every byte of the disk its own value, so that a field written where it
// does not belong, or a sector written that should not be, shows. The two
// boot sectors end in 55h AAh and carry their type text (followed by bytes
// that are no blanks: only five characters count), the two second FATs
// begin as a FAT does.
std::string MakeImage() {
  std::string image(static_cast<size_t>(kTotal) * kSectorBytes, '\0');
  uint32_t state = 12345;
  for (char& c : image) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  const size_t fat16 = static_cast<size_t>(kFat16Boot) * kSectorBytes;
  PutText(image, fat16 + 54, "FAT16");
  Put(image, fat16 + 510, {0x55, 0xAA});
  Put(image, static_cast<size_t>(kFat16SecondFat) * kSectorBytes, {0xF8, 0xFF, 0xFF, 0xFF});
  const size_t fat32 = static_cast<size_t>(kFat32Boot) * kSectorBytes;
  PutText(image, fat32 + 82, "FAT32");
  Put(image, fat32 + 510, {0x55, 0xAA});
  Put(image, static_cast<size_t>(kFat32SecondFat) * kSectorBytes, {0xF8, 0xFF, 0xFF, 0x0F});
  return image;
}

// The FAT16 repair the fixture passes, with words 2 to 13 in one text: the
// volume runs from sector 63 to the disk's last sector.
const char kFat16Repair[] = "kelvashe 1 0 1 1 20 255 32 63 20097 4 32 64 512";
// The FAT32 repair: 1 KiB clusters, root at cluster 2008.
const char kFat32Repair[] = "kelvashe 1 1 0 1 20 16 32 1008 19152 32 300 1 2008";

class Disk {
 public:
  explicit Disk(const std::string& image, const std::string& dosSection = "",
                const std::string& diskKeys = "") {
    dir_.Write("disk.img", image);
    dir_.Write("pc.toml", dosSection + "[[bios_disk]]\nimage = \"disk.img\"\n" +
                              "cylinders = 20\nheads = 16\nsectors = 63\n" + diskKeys);
  }
  testing_run::Result Run(const std::vector<std::string>& args) const {
    return RunBrimlet(args, {.cwd = dir_.path(),
                             .env = {{"BRIMLET_MACHINE", "pc.toml"},
                                     {"BRIMLET_TRACE", (dir_ / "trace.txt").string()}}});
  }
  std::string Image() const { return dir_.Read("disk.img"); }
  // The trace of all runs so far; cleared for the next one.
  Trace TakeTrace() const {
    Trace t(dir_.Read("trace.txt"));
    dir_.Write("trace.txt", "");
    return t;
  }

 private:
  TempDir dir_;
};

TEST(BootEditArguments, UsageAndRefusalsComeBeforeTheDisk) {
  const std::string usageStart = "\nKelvashe, version 1.6   ";
  const struct {
    std::string line;
    std::string dos;  // [dos] section of the machine file
    std::string out;  // empty: the usage text
    int code;
    bool systemChecked;
    std::string err = "";  // after a refusal: the host's note
  } cases[] = {
      // The usage text ends with 2, as the other tools' do.
      {"kelvashe", "", "", 2, false},
      {"kelvashe 1 0 1 1 20 255 32 63 40000 4 32 64 512 9", "", "", 2, false},
      {"kelvashe 1 0 1 1 20 255 32 63 40000 4 32 64", "", "", 2, false},
      // Thirteen words, one of them no designator or no number.
      {"kelvashe X 0 1 1 20 255 32 63 40000 4 32 64 512", "", "", 2, true},
      {"kelvashe 9 0 1 1 20 255 32 63 40000 4 32 64 512", "", "", 2, true},
      {"kelvashe 1 0 1 1.5 20 255 32 63 40000 4 32 64 512", "", "", 2, true},
      {"kelvashe 1 0 1 1 20 +5 32 63 40000 4 32 64 512", "", "", 2, true},
      {"kelvashe 1 0 1 1 20 255 32 63 1234567890 4 32 64 512", "", "", 2, true},
      // Half a kilobyte is no cluster KB.
      {"kelvashe 1 0 1 1 20 255 32 63 40000 4 32 0.5 512", "", "", 2, true},
      // Windows NT is refused first, whatever the words hold.
      {"kelvashe X 0 1 1 20 255 32 63 40000 4 32 64 512", "[dos]\nversion = \"5.50\"\n",
       "The program cannot be run in Windows NT.\n", 1, true},
      // The disk does not open.
      {"kelvashe 2 0 1 1 20 255 32 63 40000 4 32 64 512", "", "Disk not found.\n", 1, true,
       "brimlet: there is no disk 2: this machine's disks are 1 (brimlet --disks shows them)\n"},
      {"kelvashe PM 0 1 1 20 255 32 63 40000 4 32 64 512", "[dos]\nwindows = \"4.10\"\n",
       "The option can be used in DOS mode.\n", 1, true,
       "brimlet: there is no disk PM: this machine's disks are 1 (brimlet --disks shows them)\n"},
  };
  const std::string image = MakeImage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Disk disk(image, c.dos);
    const auto r = disk.Run(Words(c.line));
    if (c.out.empty()) {
      EXPECT_EQ(r.out.rfind(usageStart, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.exitCode, c.code);
    // A usage text ends with the host's pointer to the others.
    if (c.out.empty()) {
      EXPECT_TRUE(r.err.ends_with(testing_run::UsageHint())) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    const Trace trace = disk.TakeTrace();
    EXPECT_EQ(trace.Count([](const Event& e) { return e.IsInt(0x21) && e.in.ax == 0x3306; }) > 0,
              c.systemChecked)
        << trace;
    EXPECT_EQ(trace.Count(IsBiosTransfer), 0) << trace;
    EXPECT_EQ(disk.Image(), image);
  }
}

TEST(BootEditArguments, EveryFailedCheckIsReportedInOrderAndNothingIsRead) {
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {"kelvashe 1 0 1 1 21 255 32 63 20000 4 32 64 512", "Cylinders not correct.\n"},
      {"kelvashe 1 0 1 1 19 255 32 63 20000 4 32 64 512", "Cylinders not correct.\n"},
      // Only the cylinder is held against the disk; head and sector have
      // fixed bounds.
      {"kelvashe 1 20 1 1 20 255 32 63 20000 4 32 64 512", "Cylinder out of range.\n"},
      {"kelvashe 1 0 -1 1 20 255 32 63 20000 4 32 64 512", "Head out of range.\n"},
      {"kelvashe 1 0 256 64 20 255 32 63 20000 4 32 64 512",
       "Head out of range.\nSector out of range.\n"},
      // The reserved count has 16 bits.
      {"kelvashe 1 0 1 1 20 255 32 63 20000 65536 32 64 512", "Reserved out of range.\n"},
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 32 0 512", "Cluster KB out of range.\n"},
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 32 65 512", "Cluster KB out of range.\n"},
      // FAT16 up to 256 sectors per FAT: the root is an entry count.
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 256 64 2008", "Root not valid.\n"},
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 256 64 16400", "Root out of range.\n"},
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 256 64 1", "Root out of range.\nRoot not valid.\n"},
      // FAT32 from 257: the root is a cluster number.
      {"kelvashe 1 0 1 1 20 255 32 63 20000 4 257 64 1", "Root out of range.\n"},
      // Everything wrong at once: every message, in table order.
      {"kelvashe 1 20 256 0 -1 0 64 0 99 0 0 65 1",
       "Cylinders not correct.\nCylinder out of range.\nHead out of range.\n"
       "Sector out of range.\nCylinders out of range.\nHeads out of range.\n"
       "Sectors out of range.\nRelative out of range.\nNumber out of range.\n"
       "Reserved out of range.\nFatsize out of range.\nCluster KB out of range.\n"
       "Root out of range.\nRoot not valid.\n"},
      // The volume from the boot sector at 63 may not pass the disk's last
      // sector, 20159; one sector more is a number out of range.
      {"kelvashe 1 0 1 1 20 255 32 63 20098 4 32 64 512", "Number out of range.\n"},
      {"kelvashe 1 19 15 63 20 255 32 63 100 4 32 64 512", "Number out of range.\n"},
      // Said once, and where the place of the boot sector is out of range
      // the end of the volume is not known.
      {"kelvashe 1 19 15 63 20 255 32 63 99 4 32 64 512", "Number out of range.\n"},
      {"kelvashe 1 20 1 1 20 255 32 63 20098 4 32 64 512", "Cylinder out of range.\n"},
      {"kelvashe 1 0 1 1 20 255 32 63 40000 65536 32 64 512",
       "Number out of range.\nReserved out of range.\n"},
      // Relative and number at their low bounds pass.
      {"kelvashe 1 0 1 1 20 256 0 1 100 100000 100000 1 1",
       "Heads out of range.\nSectors out of range.\nReserved out of range.\n"
       "Fatsize out of range.\nRoot out of range.\n"},
  };
  const std::string image = MakeImage();
  Disk disk(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = disk.Run(Words(c.line));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    const Trace trace = disk.TakeTrace();
    EXPECT_EQ(trace.Count(IsBiosTransfer), 0) << trace;
    EXPECT_TRUE(disk.Image() == image);
  }
}

// One field the repair must leave: offset, width, value.
struct Field {
  size_t offset;
  int width;
  uint32_t value;
};

// The sector as it must be after the repair: `before` with `fields`, the
// new serial at `serialAt` and the label at `labelAt`. The serial is taken
// from `after`, after checking that both halves lie in 0..30000.
std::string Expected(const std::string& before, const std::string& after,
                     const std::vector<Field>& fields, size_t serialAt, size_t labelAt) {
  std::string expected = before;
  for (const Field& f : fields) {
    for (int i = 0; i < f.width; ++i) {
      expected[f.offset + static_cast<size_t>(i)] = static_cast<char>(f.value >> (8 * i));
    }
  }
  const uint32_t serial = Get(after, serialAt, 4);
  EXPECT_LE(serial & 0xFFFF, 30000u);
  EXPECT_LE(serial >> 16, 30000u);
  expected.replace(serialAt, 4, after, serialAt, 4);
  expected.replace(labelAt, 11, "NO NAME    ");
  return expected;
}

TEST(BootEditRepair, WritesTheFieldsOfEachKindAndNothingElse) {
  const struct {
    std::string name;
    std::string line;
    int boot;
    std::vector<Field> fields;
    size_t serialAt, labelAt;
  } cases[] = {
      // FAT16 takes the disk's 63 sectors per track, not the 32 given, and
      // 0 in the 16-bit total though 20097 would fit there.
      {"FAT16",
       kFat16Repair,
       kFat16Boot,
       {{13, 1, 128},
        {14, 2, 4},
        {17, 2, 512},
        {19, 2, 0},
        {22, 2, 32},
        {24, 2, 63},
        {26, 2, 255},
        {28, 4, 63},
        {32, 4, 20097}},
       39,
       43},
      // FAT32 takes the sectors given; the 16-bit root count, total and FAT
      // size stay as they were. Reserved 32 + FAT 300 lead to sector 1340.
      {"FAT32",
       kFat32Repair,
       kFat32Boot,
       {{13, 1, 2},
        {14, 2, 32},
        {24, 2, 32},
        {26, 2, 16},
        {28, 4, 1008},
        {32, 4, 19152},
        {36, 4, 300},
        {44, 4, 2008},
        {50, 2, 0}},
       67,
       71},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage();
    Disk disk(image);
    const auto r = disk.Run(Words(c.line));
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string after = disk.Image();
    ASSERT_EQ(after.size(), image.size());
    const std::string sector = SectorOf(after, c.boot);
    EXPECT_EQ(sector, Expected(SectorOf(image, c.boot), sector, c.fields, c.serialAt, c.labelAt));
    // Only the boot sector changed.
    std::string rest = after;
    rest.replace(static_cast<size_t>(c.boot) * kSectorBytes, kSectorBytes, SectorOf(image, c.boot));
    EXPECT_TRUE(rest == image);
    // One write, to the sector read.
    const std::vector<Event> writes = disk.TakeTrace().Select(IsBiosWrite);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(writes[0].packet) << writes[0];
    EXPECT_EQ(writes[0].packet->count, 1u) << writes[0];
    EXPECT_EQ(writes[0].packet->sector, static_cast<uint64_t>(c.boot)) << writes[0];
  }
}

TEST(BootEditRepair, HeadsBeyondTheDiskAddressAnotherSector) {
  // Head 200 on a 16-head disk passes the checks: cylinder 0, head 200,
  // sector 1 is sector 12600, where this boot sector lies, and the volume
  // is measured from there.
  std::string image = MakeImage();
  const size_t at = 12600u * kSectorBytes;
  image.replace(at, kSectorBytes, SectorOf(image, kFat16Boot));
  Put(image, (12600u + 4 + 32) * kSectorBytes, {0xF8, 0xFF, 0xFF, 0xFF});
  Disk disk(image);
  auto r = disk.Run(Words("kelvashe 1 0 200 1 20 255 32 63 7561 4 32 64 512"));
  EXPECT_EQ(r.out, "Number out of range.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(disk.Image() == image);
  r = disk.Run(Words("kelvashe 1 0 200 1 20 255 32 63 7560 4 32 64 512"));
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  const std::string after = disk.Image();
  EXPECT_EQ(Get(after, at + 32, 4), 7560u);
  EXPECT_EQ(SectorOf(after, kFat16Boot), SectorOf(image, kFat16Boot));
}

TEST(BootEditRepair, AClusterByteThatIsNoPowerOfTwoIsDamageAndRepaired) {
  const struct {
    const char* line;
    int boot;
    uint8_t found, written;
  } cases[] = {
      {kFat16Repair, kFat16Boot, 0x00, 128},
      {kFat16Repair, kFat16Boot, 0x03, 128},
      {kFat16Repair, kFat16Boot, 0xFF, 128},
      {kFat16Repair, kFat16Boot, 0xC0, 128},
      // The size the volume has, given: kept.
      {kFat16Repair, kFat16Boot, 128, 128},
      {kFat32Repair, kFat32Boot, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + ", found " + std::to_string(c.found));
    std::string image = MakeImage();
    Put(image, static_cast<size_t>(c.boot) * kSectorBytes + 13, {c.found});
    Disk disk(image);
    const auto r = disk.Run(Words(c.line));
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Get(disk.Image(), static_cast<size_t>(c.boot) * kSectorBytes + 13, 1), c.written);
  }
}

TEST(BootEditRepair, EachRunGivesANewSerialNumber) {
  const std::string image = MakeImage();
  std::string sectors[2];
  for (std::string& sector : sectors) {
    Disk disk(image);
    ASSERT_EQ(disk.Run(Words(kFat16Repair)).out, "OK\n");
    sector = SectorOf(disk.Image(), kFat16Boot);
  }
  EXPECT_NE(sectors[0].substr(39, 4), sectors[1].substr(39, 4));
  sectors[1].replace(39, 4, sectors[0], 39, 4);
  EXPECT_EQ(sectors[0], sectors[1]);
}

TEST(BootEditChecks, AWrongSectorIsReportedAndNothingIsWritten) {
  using Damage = std::function<void(std::string&)>;
  const size_t fat16 = static_cast<size_t>(kFat16Boot) * kSectorBytes;
  const struct {
    std::string name;
    std::string line;
    Damage damage;
    std::string diskKeys;
    std::string out;
  } cases[] = {
      {"FAT of another medium", kFat16Repair,
       [](std::string& i) { Put(i, kFat16SecondFat * kSectorBytes, {0xF0}); }, "",
       "FAT 2 signature not found.\n"},
      // The reserved count at its top: the second FAT lies past the end of
      // the disk, the buffer keeps its blanks, and the boot sector is still
      // read and checked.
      {"second FAT past the end", "kelvashe 1 0 1 1 20 255 32 63 20000 65535 32 64 512",
       [&](std::string& i) { Put(i, fat16 + 511, {0x00}); }, "",
       "FAT 2 signature not found.\nNo signature.\n"},
      {"no signature", kFat16Repair,
       [&](std::string& i) {
         Put(i, fat16 + 510, {0xAA, 0x55});
       },
       "", "No signature.\n"},
      {"FAT12", kFat16Repair, [&](std::string& i) { PutText(i, fat16 + 54, "FAT12"); }, "",
       "Not FAT16 boot sector.\n"},
      // A FAT16 sector taken for FAT32 by its FAT size: reserved 4 + FAT 300
      // lead to sector 367, made to look like a FAT.
      {"FAT16 as FAT32", "kelvashe 1 0 1 1 20 255 32 63 20000 4 300 64 2",
       [&](std::string& i) {
         Put(i, 367 * kSectorBytes, {0xF8, 0xFF, 0xFF, 0x0F});
         Put(i, fat16 + 510, {0x00});
       },
       "", "No signature.\nNot FAT32 boot sector.\n"},
      {"everything wrong", kFat16Repair,
       [&](std::string& i) {
         Put(i, kFat16SecondFat * kSectorBytes, {0xF8, 0xFF, 0xFE});
         Put(i, fat16 + 511, {0xAB});
         PutText(i, fat16 + 54, "fat16");
       },
       "", "FAT 2 signature not found.\nNo signature.\nNot FAT16 boot sector.\n"},
      // The second FAT cannot be read: its blanks show as no FAT.
      {"second FAT unreadable", kFat16Repair, nullptr, "bad_sectors = [99]\n",
       "FAT 2 signature not found.\n"},
      // The boot sector cannot be read: that ends the checks.
      {"boot sector unreadable", kFat16Repair, [&](std::string& i) { Put(i, fat16 + 510, {0x00}); },
       "bad_sectors = [63]\n", "Error reading sector.\n"},
      {"both unreadable", kFat16Repair, nullptr, "bad_sectors = [99, 63]\n",
       "FAT 2 signature not found.\nError reading sector.\n"},
      // A cluster size the volume has (a power of two) is never changed:
      // 512-byte clusters, which no cluster KB names, and sizes the repair
      // would halve or double.
      {"512-byte clusters", kFat16Repair, [&](std::string& i) { Put(i, fat16 + 13, {1}); }, "",
       "Cluster KB not correct.\n"},
      {"clusters half the size given", kFat16Repair,
       [&](std::string& i) { Put(i, fat16 + 13, {64}); }, "", "Cluster KB not correct.\n"},
      {"FAT32 clusters twice the size given", kFat32Repair,
       [](std::string& i) { Put(i, kFat32Boot * kSectorBytes + 13, {4}); }, "",
       "Cluster KB not correct.\n"},
      // Said after the other checks of the sector.
      {"cluster size and everything else wrong", kFat16Repair,
       [&](std::string& i) {
         Put(i, kFat16SecondFat * kSectorBytes, {0x00});
         Put(i, fat16 + 13, {2});
         Put(i, fat16 + 510, {0x00});
         PutText(i, fat16 + 54, "FAT12");
       },
       "",
       "FAT 2 signature not found.\nNo signature.\nNot FAT16 boot sector.\n"
       "Cluster KB not correct.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = MakeImage();
    if (c.damage) c.damage(image);
    Disk disk(image, "", c.diskKeys);
    const auto r = disk.Run(Words(c.line));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(disk.TakeTrace().Count(IsBiosWrite), 0);
    EXPECT_TRUE(disk.Image() == image);
  }
}

TEST(BootEditChecks, AFailedWriteIsReportedWithExitCodeOne) {
  const std::string image = MakeImage();
  Disk disk(image, "", "read_only = true\n");
  const auto r = disk.Run(Words(kFat16Repair));
  EXPECT_EQ(r.out, "Error writing sector.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_GT(disk.TakeTrace().Count(IsBiosWrite), 0);
  EXPECT_TRUE(disk.Image() == image);
}

TEST(BootEditChecks, TheVolumeMayFillTheDiskToItsReportedEnd) {
  // 50 sectors past the last whole cylinder: the working geometry ends at
  // 20160, the BIOS reports 20210 through its enhanced services and the
  // volume may use them. Through the classic calls the disk ends with its
  // geometry.
  const int total = kTotal + 50;
  std::string image = MakeImage();
  image.append(50 * kSectorBytes, '\x5A');
  const struct {
    std::string name;
    std::string diskKeys;
    int number;
    bool fits;
  } cases[] = {
      {"enhanced, to the last sector", "", total - kFat16Boot, true},
      {"enhanced, one past", "", total - kFat16Boot + 1, false},
      {"classic, to the last whole cylinder", "extensions = false\n", kTotal - kFat16Boot, true},
      {"classic, into the partial cylinder", "extensions = false\n", kTotal - kFat16Boot + 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(image, "", c.diskKeys);
    const auto r = disk.Run(
        Words("kelvashe 1 0 1 1 20 255 32 63 " + std::to_string(c.number) + " 4 32 64 512"));
    const Trace trace = disk.TakeTrace();
    if (c.fits) {
      EXPECT_EQ(r.out, "OK\n");
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(Get(disk.Image(), kFat16Boot * kSectorBytes + 32, 4),
                static_cast<uint32_t>(c.number));
    } else {
      EXPECT_EQ(r.out, "Number out of range.\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(trace.Count(IsBiosRead), 0) << trace;
      EXPECT_TRUE(disk.Image() == image);
    }
  }
}

// The drive lock of int 21h function 440Dh, category 08h: minor code 4Bh
// locks a BIOS drive at level 1, 6Bh unlocks it.
using testing_trace::IsLockCall;

TEST(BootEditWindows, TheBiosDriveIsLockedFromTheFirstCheckReadUntilAfterTheWrite) {
  // Drive 81h.
  const auto isLock = [](const Event& e) {
    return IsLockCall(e) && e.in.bx == 0x0181 && e.in.cx == 0x084B && e.in.dx == 1;
  };
  const auto isUnlock = [](const Event& e) {
    return IsLockCall(e) && e.in.bx == 0x0081 && e.in.cx == 0x086B && e.in.dx == 0;
  };
  const std::string windows = "[dos]\nwindows = \"4.10\"\n";
  using Damage = std::function<void(std::string&)>;
  const Damage noSignature = [](std::string& i) {
    Put(i, static_cast<size_t>(kFat16Boot) * kSectorBytes + 510, {0x00});
  };
  const struct {
    std::string name;
    std::string dos;
    std::string diskKeys;  // of disk 2
    Damage damage;
    std::string out;
    bool writes;
  } cases[] = {
      {"repaired", windows, "", nullptr, "OK\n", true},
      {"refused after the reads", windows, "", noSignature, "No signature.\n", false},
      {"boot sector unreadable", windows, "bad_sectors = [63]\n", nullptr,
       "Error reading sector.\n", false},
      {"write fails", windows, "read_only = true\n", nullptr, "Error writing sector.\n", true},
      {"plain DOS", "", "", nullptr, "OK\n", true},
      {"plain DOS, refused after the reads", "", "", noSignature, "No signature.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume on disk 2 (drive 81h), so that the lock must name it.
    TempDir dir;
    std::string image = MakeImage();
    if (c.damage) c.damage(image);
    dir.Write("one.img", std::string(kSectorBytes * 1008, '\0'));
    dir.Write("two.img", image);
    dir.Write("pc.toml", c.dos +
                             "[[bios_disk]]\nimage = \"one.img\"\n"
                             "[[bios_disk]]\nimage = \"two.img\"\n"
                             "cylinders = 20\nheads = 16\nsectors = 63\n" +
                             c.diskKeys);
    const auto tracePath = dir / "trace.txt";
    std::vector<std::string> args = Words(kFat16Repair);
    args[1] = "2";
    const auto r = RunBrimlet(
        args, {.cwd = dir.path(),
               .env = {{"BRIMLET_MACHINE", "pc.toml"}, {"BRIMLET_TRACE", tracePath.string()}}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.out == "OK\n" ? 0 : 1);
    const Trace trace(dir.Read("trace.txt"));
    const int firstRead = trace.First(IsBiosRead);
    const int lastDiskCall = trace.Last(IsBiosTransfer);
    ASSERT_GE(firstRead, 0) << trace;
    EXPECT_EQ(trace.Count(IsBiosWrite) > 0, c.writes) << trace;
    if (c.dos.empty()) {
      EXPECT_EQ(trace.Count(IsLockCall), 0) << trace;
      continue;
    }
    const int lockAt = trace.First(isLock);
    const int unlockAt = trace.First(isUnlock);
    // Each case on its own: one without its lock lines says so and the
    // next case runs.
    if (lockAt < 0 || unlockAt < 0) {
      ADD_FAILURE() << "lock at line " << lockAt << ", unlock at line " << unlockAt << "\n"
                    << trace;
      continue;
    }
    // One lock, one unlock, nothing else of the kind.
    EXPECT_EQ(trace.Count(IsLockCall), 2) << trace;
    // Both check reads and the write lie between the two.
    EXPECT_LT(lockAt, firstRead) << trace;
    EXPECT_GT(unlockAt, lastDiskCall) << trace;
  }
}

TEST(BootEditWindows, AnIdePositionIsWrittenWithoutALock) {
  // Under Windows an IDE position opens only with SKARNVEL set to the
  // override word; the lock names BIOS drives, so none is asked for.
  TempDir dir;
  const std::string image = MakeImage();
  dir.Write("disk.img", image);
  dir.Write("bios.img", std::string(kSectorBytes * 1008, '\0'));
  dir.Write("pc.toml",
            "[dos]\nwindows = \"4.10\"\n"
            "[[bios_disk]]\nimage = \"bios.img\"\n"
            "[ata.primary_master]\nimage = \"disk.img\"\ncylinders = 20\nheads = 16\n"
            "sectors = 63\n");
  std::vector<std::string> args = Words(kFat16Repair);
  args[1] = "pm";
  const auto r = RunBrimlet(args, {.cwd = dir.path(),
                                   .env = {{"BRIMLET_MACHINE", "pc.toml"},
                                           {"BRIMLET_TRACE", (dir / "trace.txt").string()},
                                           {"SKARNVEL", BRIMLET_ATA_OVERRIDE_WORD}}});
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(r.exitCode, 0);
  const Trace trace(dir.Read("trace.txt"));
  EXPECT_EQ(trace.Count(IsLockCall), 0) << trace;
  const std::string after = dir.Read("disk.img");
  EXPECT_EQ(Get(after, kFat16Boot * kSectorBytes + 32, 4), 20097u);
  EXPECT_EQ(after.substr(kFat16Boot * kSectorBytes + 43, 11), "NO NAME    ");
}

TEST(BootEditChecks, ADiskPast2To31SectorsIsRefusedAtTheCylinderCount) {
  namespace huge = testing_huge;
  // A FAT16 volume at sector 7, where a boot sector at 2^32 + 7 (cylinder
  // 267349, head 89, sector 12) would land if its number were cut to 32
  // bits; its second FAT at 7 + 4 + 32.
  std::string boot = testing_disk::SectorPattern(7);
  PutText(boot, 54, "FAT16");
  Put(boot, 510, {0x55, 0xAA});
  std::string fat = testing_disk::SectorPattern(43);
  Put(fat, 0, {0xF8, 0xFF, 0xFF, 0xFF});
  TempDir dir;
  const auto image = dir / "huge.img";
  if (!huge::MakeImage(image, {{7, boot}, {43, fat}})) {
    GTEST_SKIP() << "the temp folder cannot hold a sparse 3 TiB file";
  }
  dir.Write("pc.toml", huge::Machine("huge.img"));
  const uint64_t blocks = huge::AllocatedBlocks(image);
  // The cylinder count can be at most 99999, and so no sector the editor
  // reads reaches 2^31; this disk has 401024.
  const auto r = RunBrimlet(
      Words("kelvashe 1 " + huge::ChsWords((uint64_t{1} << 32) + 7) + " " +
            std::to_string(huge::kCylinders) + " 255 63 63 1000 4 32 64 512"),
      {.cwd = dir.path(),
       .env = {{"BRIMLET_MACHINE", "pc.toml"}, {"BRIMLET_TRACE", (dir / "trace.txt").string()}}});
  EXPECT_EQ(r.out, "Cylinders out of range.\n");
  EXPECT_EQ(r.exitCode, 1);
  const Trace trace(dir.Read("trace.txt"));
  EXPECT_EQ(trace.Count(IsBiosTransfer), 0) << trace;
  EXPECT_EQ(huge::AllocatedBlocks(image), blocks);
  EXPECT_TRUE(testing_files::ReadRange(image, 7 * kSectorBytes, kSectorBytes) == boot);
}

}  // namespace
