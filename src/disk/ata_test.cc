#include "disk/ata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/ata_pio.h"
#include "disk/open_disk.h"
#include "disk/read.h"
#include "disk/windows.h"
#include "frame/watchdog.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/test_pc.h"

namespace disk {
namespace {

using host::pc::AtaDriveConfig;
using host::pc::AtaStuck;

// Two cylinders of 16 heads and 63 sectors: the smallest drive that
// answers CHS addresses and passes the identify check.
constexpr int32_t kSmall = 2 * 16 * 63;

std::string Bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The text without the blanks that pad it on either side.
std::string Trimmed(const char* p, size_t n) {
  std::string text(p, n);
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

using testing_trace::Event;
using testing_trace::Kind;

// An 8-bit read of the status register at `port` that found BSY clear.
bool ReadyStatus(const Event& e, uint16_t port) {
  return e.kind == Kind::kIn && e.port == port && (e.value & 0x80) == 0;
}

class AtaTest : public testing_pc::PcTest {
 protected:
  void SetUp() override {
    PcTest::SetUp();
    frame::WatchdogArm();
  }
  void TearDown() override {
    ExpectNoWideRegisterReads();
    unsetenv("SKARNVEL");
    PcTest::TearDown();
  }

  // The task-file registers are 8 bits wide: every read but the data
  // port's is an 8-bit one, in every trace of these tests (a 16-bit status
  // read is answered with FFFFh by some controllers).
  void ExpectNoWideRegisterReads() const {
    for (const Event& e :
         ParsedTrace().Select([](const Event& x) { return x.kind == Kind::kInW; })) {
      EXPECT_TRUE(e.port == 0x1F0 || e.port == 0x170) << e;
    }
  }

  // A drive on an image of `sectors` pattern sectors, with the geometry the
  // machine file would give it.
  AtaDriveConfig Drive(uint32_t sectors) { return DriveOn(MakeImage("ata.img", sectors), sectors); }
  // The same on a sparse image: only `filled` holds its pattern.
  AtaDriveConfig SparseDrive(uint32_t sectors, uint32_t filled) {
    return DriveOn(MakeSparseImage("sparse.img", sectors, {filled}), sectors);
  }
  // A sparse image of `sectors` sectors (past 2^28 if need be) whose
  // sectors `filled` hold their pattern; words 60-61 as the machine file
  // gives them, at most 0FFFFFFFh.
  AtaDriveConfig BigDrive(uint64_t sectors, const std::vector<uint64_t>& filled) {
    AtaDriveConfig d = DriveOn(MakeSparseImage("big.img", sectors, filled), 0);
    d.imageBytes = sectors * 512;
    const auto g = host::pc::DefaultAtaGeometry(sectors);
    d.cylinders = g.cylinders;
    d.heads = g.heads;
    d.sectors = g.sectors;
    d.lbaSectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
    return d;
  }
  static AtaDriveConfig DriveOn(const std::string& image, uint32_t sectors) {
    AtaDriveConfig d;
    d.image = image;
    d.imageBytes = static_cast<uint64_t>(sectors) * 512;
    const auto g = host::pc::DefaultAtaGeometry(sectors);
    d.cylinders = g.cylinders;
    d.heads = g.heads;
    d.sectors = g.sectors;
    d.lbaSectors = sectors;
    return d;
  }
  // A machine with `drive` at `position` (1 to 4) and one BIOS disk beside
  // it.
  void InstallDrive(int16_t position, AtaDriveConfig drive, uint32_t tickMs = 1000) {
    ExpectNoWideRegisterReads();  // the trace Install is about to drop
    host::pc::MachineConfig config;
    config.biosDisks.push_back(BiosDisk(MakeImage("bios.img", 63), 1, 1, 63));
    config.ata[position - 1] = std::move(drive);
    config.dos.tickMs = tickMs;
    Install(config);
  }
  // What OpenDisk would give a 16-head, 63-sector drive of `total` sectors.
  static DiskInfo Info(int16_t position, int32_t total, bool lba = false, int16_t multiple = 0,
                       bool lba48 = false) {
    DiskInfo d;
    d.lba48 = lba48;
    d.diskNumber = position;
    d.totalSectors = total;
    d.useLba = lba;
    d.currentHeads = 16;
    d.currentSectors = 63;
    d.multipleSectors = multiple;
    return d;
  }
  bool Open(int16_t position, std::string_view windowsText = "") {
    info = DiskInfo{};
    return OpenDisk(position, windowsText, info);
  }

  // The trace's lines as written: all of them, or those of one kind (at
  // one port).
  std::vector<std::string> Lines() const { return Texts(ParsedTrace().events()); }
  std::vector<std::string> Lines(Kind kind) const {
    return Texts(ParsedTrace().Select([kind](const Event& e) { return e.kind == kind; }));
  }
  std::vector<std::string> Lines(Kind kind, uint16_t port) const {
    return Texts(ParsedTrace().PortEvents(kind, port));
  }
  // The byte and word writes to any port.
  std::vector<std::string> Writes() const {
    return Texts(ParsedTrace().Select(
        [](const Event& e) { return e.kind == Kind::kOut || e.kind == Kind::kOutW; }));
  }
  static std::vector<std::string> Texts(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    for (const Event& e : events) texts.push_back(e.text);
    return texts;
  }
  // Where the first line that reads `line` stands; -1 when none does.
  int FirstLine(const std::string& line) const {
    return ParsedTrace().First([&line](const Event& e) { return e.text == line; });
  }
  // The 8-bit writes to the six task-file registers +2 .. +7, as
  // "OUT 1F2 01" lines, each checked to follow a status read with BSY clear.
  std::vector<std::string> TaskFileWrites(uint16_t base) const {
    const auto events = ParsedTrace().events();
    std::vector<std::string> writes;
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.kind != Kind::kOut || e.port < base + 2 || e.port > base + 7) continue;
      writes.push_back(e.text);
      EXPECT_TRUE(i > 0 && ReadyStatus(events[i - 1], static_cast<uint16_t>(base + 7)))
          << e << " follows " << (i > 0 ? events[i - 1].text : "nothing");
    }
    return writes;
  }

  DiskInfo info;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(AtaTest, ReadProgramsTheTaskFileInLbaAndChsMode) {
  const struct {
    const char* name;
    int16_t position;
    bool lba;
    int32_t sector;
    std::vector<std::string> writes;
  } cases[] = {
      {"PS, LBA 01234567h",
       kPrimarySlave,
       true,
       0x01234567,
       {"OUT 1F2 01", "OUT 1F3 67", "OUT 1F4 45", "OUT 1F5 23", "OUT 1F6 F1", "OUT 1F7 21"}},
      // 1008 = 16 x 63: cylinder 1, head 0, sector 1.
      {"SM, CHS 1/0/1",
       kSecondaryMaster,
       false,
       1008,
       {"OUT 172 01", "OUT 173 01", "OUT 174 01", "OUT 175 00", "OUT 176 A0", "OUT 177 21"}},
      // 1100 = (1 x 16 + 1) x 63 + 29: cylinder 1, head 1, sector 30.
      {"SS, CHS 1/1/30",
       kSecondarySlave,
       false,
       1100,
       {"OUT 172 01", "OUT 173 1E", "OUT 174 01", "OUT 175 00", "OUT 176 B1", "OUT 177 21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t size = c.lba ? 0x01300000 : kSmall;
    InstallDrive(c.position, c.lba ? SparseDrive(size, c.sector) : Drive(size));
    uint8_t buffer[512] = {};
    EXPECT_TRUE(AtaReadSectors(Info(c.position, size, c.lba), c.sector, 1, buffer)) << Trace();
    EXPECT_EQ(TaskFileWrites(c.lba ? 0x1F0 : 0x170), c.writes);
    EXPECT_EQ(Bytes(buffer, 512), SectorPattern(c.sector));
    // The sector in one run.
    const auto insw = Lines(Kind::kInsW);
    ASSERT_EQ(insw.size(), 1u) << Trace();
    EXPECT_EQ(insw[0], c.lba ? "INSW 1F0 256" : "INSW 170 256");
  }
}

TEST_F(AtaTest, SectorsAndBlocksMoveInOneRunEach) {
  const struct {
    int16_t multiple;
    const char* command;
    std::vector<std::string> runs;
  } cases[] = {
      {0, "OUT 1F7 21", std::vector<std::string>(8, "INSW 1F0 256")},
      {16, "OUT 1F7 C4", {"INSW 1F0 2048"}},
      {4, "OUT 1F7 C4", {"INSW 1F0 1024", "INSW 1F0 1024"}},
      {3, "OUT 1F7 C4", {"INSW 1F0 768", "INSW 1F0 768", "INSW 1F0 512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multiple);
    auto drive = Drive(kSmall);
    drive.multiple = static_cast<uint32_t>(c.multiple);
    InstallDrive(kPrimaryMaster, drive);
    static uint8_t buffer[8 * 512];
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_TRUE(AtaReadSectors(Info(kPrimaryMaster, kSmall, true, c.multiple), 8, 8, buffer));
    EXPECT_EQ(TaskFileWrites(0x1F0).back(), c.command);
    EXPECT_EQ(Lines(Kind::kInsW), c.runs);
    // Every run right after a status check that found BSY clear.
    const auto events = ParsedTrace().events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != Kind::kInsW) continue;
      EXPECT_TRUE(i > 0 && ReadyStatus(events[i - 1], 0x1F7))
          << events[i] << " follows " << (i > 0 ? events[i - 1].text : "nothing");
    }
    for (int s = 0; s < 8; ++s) EXPECT_EQ(Bytes(buffer + 512 * s, 512), SectorPattern(8 + s)) << s;
  }
}

TEST_F(AtaTest, ASectorWithoutDataStopsTheReadAndKeepsWhatArrived) {
  // The drive stops at the bad third sector: ERR, and no DRQ for it.
  auto drive = Drive(kSmall);
  drive.badSectors = {10};
  InstallDrive(kPrimaryMaster, drive);
  static uint8_t buffer[8 * 512];
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_FALSE(AtaReadSectors(Info(kPrimaryMaster, kSmall), 8, 8, buffer));
  EXPECT_EQ(Lines(Kind::kInsW).size(), 2u) << Trace();
  EXPECT_EQ(Bytes(buffer, 512), SectorPattern(8));
  EXPECT_EQ(Bytes(buffer + 512, 512), SectorPattern(9));
  EXPECT_EQ(Bytes(buffer + 1024, 6 * 512), std::string(6 * 512, '\xEE'));
}

TEST_F(AtaTest, AnErrorAfterTheCommandFailsTheReadButTheBlockIsStillTaken) {
  // READ MULTIPLE on a drive whose multiple mode is off is aborted (ABRT).
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  static uint8_t buffer[8 * 512];
  EXPECT_FALSE(AtaReadSectors(Info(kPrimaryMaster, kSmall, true, 16), 0, 8, buffer));
  EXPECT_EQ(Lines(Kind::kIn, 0x1F1), std::vector<std::string>{"IN 1F1 04"}) << Trace();
  EXPECT_EQ(Lines(Kind::kInsW), std::vector<std::string>{"INSW 1F0 2048"});
}

TEST_F(AtaTest, OnlyTheFirstSectorIsCheckedAgainstTheSize) {
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  static uint8_t buffer[8 * 512];
  // Passes the end: the drive is asked and reports it.
  EXPECT_FALSE(AtaReadSectors(Info(kPrimaryMaster, kSmall), kSmall - 1, 8, buffer));
  EXPECT_EQ(TaskFileWrites(0x1F0).back(), "OUT 1F7 21");
  ClearTrace();
  EXPECT_FALSE(AtaReadSectors(Info(kPrimaryMaster, kSmall), kSmall, 8, buffer));
  EXPECT_EQ(Trace(), "");
}

TEST_F(AtaTest, RefusedRequestsTouchNoPort) {
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  static uint8_t buffer[64 * 512];
  const DiskInfo good = Info(kPrimaryMaster, kSmall);
  DiskInfo bios = good;
  bios.diskNumber = 128;
  DiskInfo noPosition = good;
  noPosition.diskNumber = 5;
  DiskInfo noSectors = good;
  noSectors.currentSectors = 0;
  DiskInfo tooManyHeads = good;
  tooManyHeads.currentHeads = 17;  // sector 1008 would be head 16
  // Sizes the address registers cannot hold; the size check lets them by.
  DiskInfo hugeLba = Info(kPrimaryMaster, 0x7FFFFFFF, true);
  DiskInfo hugeChs = Info(kPrimaryMaster, 0x7FFFFFFF);
  DiskInfo wideTrack = hugeChs;
  wideTrack.currentSectors = 300;  // sector 255 would be sector number 256
  constexpr int32_t kCylinder65536 = 65536 * 16 * 63;
  const struct {
    const char* name;
    DiskInfo disk;
    int32_t sector;
    int16_t count;
    size_t bytes;
  } reads[] = {
      {"buffer too short", good, 0, 1, 511},
      {"buffer too long", good, 0, 1, 1024},
      {"no sectors", good, 0, 0, 0},
      {"64 sectors", good, 0, 64, 64 * 512},
      {"negative sector", good, -1, 1, 512},
      {"BIOS disk", bios, 0, 1, 512},
      {"position 5", noPosition, 0, 1, 512},
      {"CHS without sectors per track", noSectors, 0, 1, 512},
      {"head beyond 15", tooManyHeads, 1008, 1, 512},
      // 28 bits would wrap these to the start of the disk.
      {"LBA 2^28", hugeLba, 0x10000000, 1, 512},
      {"LBA run reaching 2^28", hugeLba, 0x0FFFFFF9, 8, 8 * 512},
      {"LBA far beyond 2^28", hugeLba, 0x10000064, 1, 512},
      {"cylinder 65536", hugeChs, kCylinder65536, 1, 512},
      {"sector number 256", wideTrack, 255, 1, 512},
  };
  for (const auto& r : reads) {
    EXPECT_FALSE(AtaReadSectors(r.disk, r.sector, r.count, std::span<uint8_t>(buffer, r.bytes)))
        << r.name;
    EXPECT_EQ(Trace(), "") << r.name;
  }
  const struct {
    const char* name;
    DiskInfo disk;
    int32_t sector;
    size_t bytes;
  } writes[] = {
      {"buffer too short", good, 0, 511},
      {"negative sector", good, -1, 512},
      {"beyond the end", good, kSmall, 512},
      {"BIOS disk", bios, 0, 512},
      {"position 5", noPosition, 0, 512},
      {"CHS without sectors per track", noSectors, 0, 512},
      {"head beyond 15", tooManyHeads, 1008, 512},
      {"LBA 2^28", hugeLba, 0x10000000, 512},
      {"LBA far beyond 2^28", hugeLba, 0x10000064, 512},
      {"cylinder 65536", hugeChs, kCylinder65536, 512},
      {"sector number 256", wideTrack, 255, 512},
  };
  for (const auto& w : writes) {
    EXPECT_FALSE(AtaWriteSector(w.disk, w.sector, std::span<const uint8_t>(buffer, w.bytes)))
        << w.name;
    EXPECT_EQ(Trace(), "") << w.name;
  }
  EXPECT_EQ(ReadImage("ata.img"), [&] {
    std::string all;
    for (uint32_t s = 0; s < kSmall; ++s) all += SectorPattern(s);
    return all;
  }());
}

TEST_F(AtaTest, TheLastAddressesEachModeHoldsAreProgrammed) {
  // The drive is far smaller and answers IDNF; what counts is the task file.
  DiskInfo wideTrack = Info(kPrimaryMaster, 0x7FFFFFFF);
  wideTrack.currentSectors = 300;
  const struct {
    const char* name;
    DiskInfo disk;
    int32_t sector;
    int16_t count;
    std::vector<std::string> writes;
  } cases[] = {
      {"LBA 0FFFFFFFh",
       Info(kPrimaryMaster, 0x7FFFFFFF, true),
       0x0FFFFFFF,
       1,
       {"OUT 1F2 01", "OUT 1F3 FF", "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 EF", "OUT 1F7 21"}},
      {"LBA run ending at 0FFFFFFFh",
       Info(kPrimaryMaster, 0x7FFFFFFF, true),
       0x0FFFFFF8,
       8,
       {"OUT 1F2 08", "OUT 1F3 F8", "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 EF", "OUT 1F7 21"}},
      // Cylinder 65535, head 15, sector 63.
      {"CHS 65535/15/63",
       Info(kPrimaryMaster, 0x7FFFFFFF),
       65535 * 1008 + 15 * 63 + 62,
       1,
       {"OUT 1F2 01", "OUT 1F3 3F", "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 AF", "OUT 1F7 21"}},
      {"CHS sector number 255",
       wideTrack,
       254,
       1,
       {"OUT 1F2 01", "OUT 1F3 FF", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F6 A0", "OUT 1F7 21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDrive(kPrimaryMaster, Drive(kSmall));
    static uint8_t buffer[8 * 512];
    AtaReadSectors(c.disk, c.sector, c.count, std::span<uint8_t>(buffer, c.count * 512u));
    EXPECT_EQ(TaskFileWrites(0x1F0), c.writes);
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(AtaTest, AWriteSendsEveryWordAfterAStatusCheck) {
  const struct {
    const char* name;
    bool lba;
    std::vector<std::string> writes;
  } cases[] = {
      {"LBA",
       true,
       {"OUT 172 01", "OUT 173 4C", "OUT 174 04", "OUT 175 00", "OUT 176 F0", "OUT 177 31"}},
      {"CHS",
       false,
       {"OUT 172 01", "OUT 173 1E", "OUT 174 01", "OUT 175 00", "OUT 176 B1", "OUT 177 31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDrive(kSecondarySlave, Drive(kSmall));
    uint8_t fresh[600];
    for (int i = 0; i < 600; ++i) fresh[i] = static_cast<uint8_t>(i * 5 + 1);
    EXPECT_TRUE(AtaWriteSector(Info(kSecondarySlave, kSmall, c.lba), 1100, fresh)) << Trace();
    EXPECT_EQ(TaskFileWrites(0x170), c.writes);
    const auto events = ParsedTrace().events();
    std::vector<std::string> words;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != Kind::kOutW) continue;
      words.push_back(events[i].text);
      EXPECT_TRUE(i > 0 && ReadyStatus(events[i - 1], 0x177))
          << events[i] << " follows " << (i > 0 ? events[i - 1].text : "nothing");
    }
    ASSERT_EQ(words.size(), 256u);
    EXPECT_EQ(words[0], "OUTW 170 0601");  // low byte first
    std::string expected;
    for (uint32_t s = 0; s < kSmall; ++s) expected += SectorPattern(s);
    expected.replace(1100 * 512, 512, Bytes(fresh, 512));
    EXPECT_EQ(ReadImage("ata.img"), expected);
  }
}

TEST_F(AtaTest, AWriteToADriveThatStaysBusyGivesUp) {
  // No watchdog covers the write: its own time limit ends it, without a
  // word sent and without ending the program.
  auto drive = Drive(kSmall);
  drive.stuck = AtaStuck::kAlways;
  InstallDrive(kPrimaryMaster, drive, 5);
  uint8_t fresh[512] = {};
  std::optional<int> code;
  bool result = true;
  code = testing_pc::ExitCodeOf(
      [&] { result = AtaWriteSector(Info(kPrimaryMaster, kSmall), 3, fresh); });
  EXPECT_EQ(code, std::nullopt);
  EXPECT_FALSE(result);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(AtaTest, AWriteTheDriveRefusesAtTheCommandSendsNoWordsAndFails) {
  // Words sent to a command that ended at once would be a protocol error,
  // and the sector was not written in any case.
  const struct {
    const char* name;
    int16_t position;
    bool readOnly;
    int32_t sector;
    std::vector<std::string> errorReads;
    const char* lastCommand;
  } cases[] = {
      // ERR and IDNF (10h): no failure bit of the read's mask, still no
      // write, and no second command: the drive took 31h.
      {"past the drive's end", kPrimaryMaster, false, kSmall + 100, {"IN 1F1 10"}, "OUT 1F7 31"},
      // ERR and ABRT (04h) for 31h, and for the 30h after it.
      {"write-protected", kPrimaryMaster, true, 7, {"IN 1F1 04", "IN 1F1 04"}, "OUT 1F7 30"},
      // Status 00h: no error, but no request for data either.
      {"no drive at the position", kPrimarySlave, false, 7, {}, "OUT 1F7 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtaDriveConfig drive = Drive(kSmall);
    drive.readOnly = c.readOnly;
    InstallDrive(kPrimaryMaster, drive);
    const std::string before = ReadImage("ata.img");
    uint8_t fresh[512];
    std::memset(fresh, 0x5A, sizeof fresh);
    EXPECT_FALSE(AtaWriteSector(Info(c.position, 2 * kSmall, true), c.sector, fresh));
    EXPECT_EQ(TaskFileWrites(0x1F0).back(), c.lastCommand);
    EXPECT_EQ(Lines(Kind::kIn, 0x1F1), c.errorReads) << Trace();
    EXPECT_TRUE(Lines(Kind::kOutW).empty()) << Trace();
    EXPECT_EQ(ReadImage("ata.img"), before);
  }
}

TEST_F(AtaTest, AWriteTheDriveCannotStoreFailsOnTheStatusAfterItsWords) {
  // The drive takes all 256 words and then reports ERR and ABRT: the host
  // write under it failed.
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  const std::string before = ReadImage("ata.img");
  uint8_t fresh[512];
  std::memset(fresh, 0x5A, sizeof fresh);
  bool result = true;
  {
    testing_files::FileSizeLimit limit(kSmall / 2 * 512);
    ASSERT_TRUE(limit.ok());
    result = AtaWriteSector(Info(kPrimaryMaster, kSmall, true), kSmall - 1, fresh);
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(Lines(Kind::kOutW, 0x1F0).size(), 256u);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "IN 1F7 51") << Trace();
  EXPECT_EQ(lines.back(), "IN 1F1 04");
  EXPECT_EQ(ReadImage("ata.img"), before);
}

TEST_F(AtaTest, TheTransferLoopsGiveUpOnADriveThatStaysBusy) {
  // The watchdog takes no tick inside them; their own limit ends the wait.
  auto drive = Drive(kSmall);
  drive.stuck = AtaStuck::kAlways;
  InstallDrive(kPrimaryMaster, drive, 5);
  static uint8_t buffer[8 * 512];
  const ata::PioSectorsResult sectors = ata::PioReadSectors(0x1F0, 0x1F7, buffer, 8 * 256);
  EXPECT_TRUE(sectors.noData);
  EXPECT_FALSE(sectors.error);
  const ata::PioMultipleResult multiple = ata::PioReadMultiple(0x1F0, 0x1F7, buffer, 8, 4);
  EXPECT_TRUE(multiple.error);
  EXPECT_EQ(multiple.wordsRead, 0);
  EXPECT_TRUE(Lines(Kind::kInsW).empty());
}

// ---------------------------------------------------------------------------
// The no-retry codes: a drive that aborts them is asked again

TEST_F(AtaTest, ADriveThatAbortsTheNoRetryCodesIsAskedWithTheStandardOnes) {
  const struct {
    const char* name;
    bool legacy;
    bool write;
    std::vector<std::string> commands;
  } cases[] = {
      {"read, drive without 21h", false, false, {"OUT 1F7 21", "OUT 1F7 20"}},
      {"write, drive without 31h", false, true, {"OUT 1F7 31", "OUT 1F7 30"}},
      // A drive that takes them is asked once.
      {"read, drive with 21h", true, false, {"OUT 1F7 21"}},
      {"write, drive with 31h", true, true, {"OUT 1F7 31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = Drive(kSmall);
    drive.legacyCommands = c.legacy;
    InstallDrive(kPrimaryMaster, drive);
    uint8_t buffer[512];
    std::memset(buffer, 0x3C, sizeof buffer);
    const DiskInfo disk = Info(kPrimaryMaster, kSmall, true);
    EXPECT_TRUE(c.write ? AtaWriteSector(disk, 1100, buffer)
                        : AtaReadSectors(disk, 1100, 1, buffer))
        << Trace();
    EXPECT_EQ(Lines(Kind::kOut, 0x1F7), c.commands);
    // The same count and address both times.
    const auto writes = TaskFileWrites(0x1F0);
    ASSERT_EQ(writes.size(), 6 * c.commands.size());
    for (size_t i = 6; i < writes.size(); ++i) {
      if (i % 6 != 5) {
        EXPECT_EQ(writes[i], writes[i - 6]) << i;
      }
    }
    EXPECT_EQ(Lines(Kind::kIn, 0x1F1),
              c.legacy ? std::vector<std::string>{} : std::vector<std::string>{"IN 1F1 04"});
    // No data for the aborted command: every word after the last command.
    const int lastCommand = FirstLine(c.commands.back());
    const int firstData = ParsedTrace().First([&c](const Event& e) {
      return e.kind == (c.write ? Kind::kOutW : Kind::kInsW) && e.port == 0x1F0;
    });
    EXPECT_GT(firstData, lastCommand) << Trace();
    std::string expected;
    for (uint32_t s = 0; s < kSmall; ++s) expected += SectorPattern(s);
    if (c.write) {
      EXPECT_EQ(Lines(Kind::kOutW, 0x1F0).size(), 256u);
      expected.replace(1100 * 512, 512, std::string(512, '\x3C'));
    } else {
      EXPECT_EQ(Lines(Kind::kInsW, 0x1F0), std::vector<std::string>{"INSW 1F0 256"});
      EXPECT_EQ(Bytes(buffer, 512), SectorPattern(1100));
    }
    EXPECT_EQ(ReadImage("ata.img"), expected);
  }
}

TEST_F(AtaTest, OnlyAnAbortRightAfterTheCommandIsAskedAgain) {
  // A bad sector (UNC) and an address past the end (IDNF) are the sector's
  // fault, not the command's: no second command, and none after the
  // standard code either. READ MULTIPLE has no other code to fall back to.
  const struct {
    const char* name;
    bool legacy;
    int32_t sector;
    int16_t multiple;
    std::vector<std::string> commands;
  } cases[] = {
      {"bad sector", true, 7, 0, {"OUT 1F7 21"}},
      {"past the end", true, kSmall + 100, 0, {"OUT 1F7 21"}},
      {"bad sector, drive without 21h", false, 7, 0, {"OUT 1F7 21", "OUT 1F7 20"}},
      {"READ MULTIPLE, multiple mode off", false, 0, 16, {"OUT 1F7 C4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = Drive(kSmall);
    drive.badSectors = {7};
    drive.legacyCommands = c.legacy;
    InstallDrive(kPrimaryMaster, drive);
    static uint8_t buffer[8 * 512];
    EXPECT_FALSE(AtaReadSectors(Info(kPrimaryMaster, 2 * kSmall, true, c.multiple), c.sector, 1,
                                std::span<uint8_t>(buffer, 512)));
    EXPECT_EQ(Lines(Kind::kOut, 0x1F7), c.commands) << Trace();
  }
}

// ---------------------------------------------------------------------------
// 48-bit commands past 2^28

// 200 GiB; 268435556 = 2^28 + 100, which 28 bits would cut to sector 100.
constexpr uint64_t k200GiB = uint64_t{200} << 21;
constexpr uint32_t kPastLba28 = 0x10000064;

TEST_F(AtaTest, ARunThatReaches2To28GoesOutAsA48BitCommand) {
  const struct {
    const char* name;
    int16_t position;
    int32_t sector;
    int16_t count;
    int16_t multiple;
    bool write;
    std::vector<std::string> writes;
  } cases[] = {
      // Count high, LBA bits 24-31, 32-39, 40-47, then count low, LBA bits
      // 0-7, 8-15, 16-23, the device with the LBA bit alone, the command.
      {"READ SECTORS EXT",
       kPrimaryMaster,
       kPastLba28,
       1,
       0,
       false,
       {"OUT 1F2 00", "OUT 1F3 10", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F2 01", "OUT 1F3 64",
        "OUT 1F4 00", "OUT 1F5 00", "OUT 1F6 E0", "OUT 1F7 24"}},
      {"READ MULTIPLE EXT",
       kPrimaryMaster,
       kPastLba28,
       8,
       16,
       false,
       {"OUT 1F2 00", "OUT 1F3 10", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F2 08", "OUT 1F3 64",
        "OUT 1F4 00", "OUT 1F5 00", "OUT 1F6 E0", "OUT 1F7 29"}},
      {"WRITE SECTORS EXT",
       kPrimaryMaster,
       kPastLba28,
       1,
       0,
       true,
       {"OUT 1F2 00", "OUT 1F3 10", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F2 01", "OUT 1F3 64",
        "OUT 1F4 00", "OUT 1F5 00", "OUT 1F6 E0", "OUT 1F7 34"}},
      // Its last sector is 2^28 + 3: 28 bits cannot hold the run.
      {"a run across 2^28, slave",
       kPrimarySlave,
       0x0FFFFFFC,
       8,
       0,
       false,
       {"OUT 1F2 00", "OUT 1F3 0F", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F2 08", "OUT 1F3 FC",
        "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 F0", "OUT 1F7 24"}},
      // Words 60-61 count 0FFFFFFFh sectors: 28-bit commands reach
      // 0FFFFFFEh on this drive, and a run that ends there stays one.
      {"a run ending at 0FFFFFFEh",
       kPrimaryMaster,
       0x0FFFFFF7,
       8,
       0,
       false,
       {"OUT 1F2 08", "OUT 1F3 F7", "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 EF", "OUT 1F7 21"}},
      {"sector 0FFFFFFFh",
       kPrimaryMaster,
       0x0FFFFFFF,
       1,
       0,
       false,
       {"OUT 1F2 00", "OUT 1F3 0F", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F2 01", "OUT 1F3 FF",
        "OUT 1F4 FF", "OUT 1F5 FF", "OUT 1F6 E0", "OUT 1F7 24"}},
      {"a write below 2^28",
       kPrimaryMaster,
       100,
       1,
       0,
       true,
       {"OUT 1F2 01", "OUT 1F3 64", "OUT 1F4 00", "OUT 1F5 00", "OUT 1F6 E0", "OUT 1F7 31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> filled = {100};
    for (int16_t i = 0; i < c.count; ++i) filled.push_back(static_cast<uint64_t>(c.sector + i));
    auto drive = BigDrive(k200GiB, filled);
    drive.multiple = static_cast<uint32_t>(c.multiple);
    host::pc::MachineConfig config;
    config.ata[c.position - 1] = drive;
    Install(config);
    const DiskInfo disk = Info(c.position, static_cast<int32_t>(k200GiB), true, c.multiple, true);
    static uint8_t buffer[8 * 512];
    const std::span<uint8_t> run(buffer, c.count * 512u);
    std::memset(buffer, 0x77, sizeof buffer);
    if (c.write) {
      EXPECT_TRUE(AtaWriteSector(disk, c.sector, run)) << Trace();
    } else {
      EXPECT_TRUE(AtaReadSectors(disk, c.sector, c.count, run)) << Trace();
    }
    EXPECT_EQ(TaskFileWrites(0x1F0), c.writes);
    const std::string image = (Folder() / "big.img").string();
    for (int16_t i = 0; i < c.count; ++i) {
      const uint32_t s = static_cast<uint32_t>(c.sector + i);
      const std::string expected = c.write ? std::string(512, '\x77') : SectorPattern(s);
      EXPECT_EQ(testing_files::ReadRange(image, uint64_t{s} * 512, 512), expected) << s;
      if (!c.write) {
        EXPECT_EQ(Bytes(buffer + 512 * i, 512), expected) << s;
      }
    }
    // Sector 100, where 28 bits would have put 2^28 + 100, is as it was
    // unless it was the one written.
    if (c.sector != 100) {
      EXPECT_EQ(testing_files::ReadRange(image, 100 * 512, 512), SectorPattern(100));
    }
  }
}

TEST_F(AtaTest, OpeningADrivePast2To28TakesItsSizeFromThe48BitWords) {
  const struct {
    const char* name;
    uint64_t sectors;
    uint32_t lbaWords;  // words 60-61; 0: as the machine file gives them
    int32_t total;
    int32_t cylinders;
    bool lba48;
  } cases[] = {
      // 419430400 / 1008 = 416101 cylinders of 16 heads: 26108 of 255.
      {"200 GiB", k200GiB, 0, 419430400, 26108, true},
      // Words 60-61 that claim more than 28 bits reach change nothing.
      {"200 GiB, words 60-61 overstated", k200GiB, 419430400, 419430400, 26108, true},
      // Cut to what a sector number holds: 2^31 - 1, 133674 x 255 x 63.
      {"3 TiB", uint64_t{3} << 31, 0, 0x7FFFFFFF, 133674, true},
      // 2^28 - 1 sectors: no 48-bit feature set, and no change from before.
      {"2^28 - 1 sectors", 0x0FFFFFFF, 0, 0x0FFFFFFF, 16709, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = BigDrive(c.sectors, {});
    if (c.lbaWords != 0) drive.lbaSectors = c.lbaWords;
    InstallDrive(kPrimaryMaster, drive);
    ASSERT_TRUE(Open(kPrimaryMaster)) << Output();
    EXPECT_EQ(info.totalSectors, c.total);
    EXPECT_EQ(info.cylinders, c.cylinders);
    EXPECT_EQ(info.heads, 255);
    EXPECT_EQ(info.sectors, 63);
    EXPECT_TRUE(info.useLba);
    EXPECT_EQ(info.lba48, c.lba48);
  }
}

// ---------------------------------------------------------------------------
// IDENTIFY

TEST_F(AtaTest, IdentifySelectsTheDeviceAndReadsItsAnswerWordByWord) {
  const struct {
    int16_t position;
    std::vector<std::string> writes;
  } cases[] = {
      {kPrimaryMaster, {"OUT 1F6 00", "OUT 1F7 EC"}},
      {kPrimarySlave, {"OUT 1F6 10", "OUT 1F7 EC"}},
      {kSecondaryMaster, {"OUT 176 00", "OUT 177 EC"}},
      {kSecondarySlave, {"OUT 176 10", "OUT 177 EC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto drive = Drive(kSmall);
    drive.model = "BRIMLET TEST MODEL";
    InstallDrive(c.position, drive);
    uint8_t data[512] = {};
    EXPECT_TRUE(AtaIdentify(c.position, data)) << Trace();
    EXPECT_EQ(Writes(), c.writes);
    const uint16_t dataPort = c.position <= kPrimarySlave ? 0x1F0 : 0x170;
    EXPECT_EQ(Lines(Kind::kInW, dataPort).size(), 256u);
    EXPECT_EQ(data[2] | data[3] << 8, 2);
    EXPECT_EQ(data[6] | data[7] << 8, 16);
    EXPECT_EQ(data[12] | data[13] << 8, 63);
    // Words as they came: the model's characters pairwise swapped.
    EXPECT_EQ(Bytes(data + 54, 18), "RBMIEL TETTSM DOLE");
  }
}

TEST_F(AtaTest, IdentifyFailsWithoutAController) {
  // Nothing on the secondary channel: every port there reads FFh.
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  uint8_t data[512];
  std::memset(data, 0x5A, sizeof data);
  for (int16_t position : {kSecondaryMaster, kSecondarySlave}) {
    ClearTrace();
    EXPECT_FALSE(AtaIdentify(position, data));
    EXPECT_EQ(Lines(), std::vector<std::string>{"IN 177 FF"});
  }
  EXPECT_EQ(Bytes(data, 512), std::string(512, '\x5A'));
}

TEST_F(AtaTest, IdentifyOfAMissingDeviceLeavesTheDataAlone) {
  // A live channel, but no slave: the command raises no DRQ.
  InstallDrive(kPrimaryMaster, Drive(kSmall));
  uint8_t data[512];
  std::memset(data, 0x5A, sizeof data);
  EXPECT_FALSE(AtaIdentify(kPrimarySlave, data));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"OUT 1F6 10", "OUT 1F7 EC"}));
  EXPECT_TRUE(Lines(Kind::kInW, 0x1F0).empty());
  EXPECT_EQ(Bytes(data, 512), std::string(512, '\x5A'));
}

TEST_F(AtaTest, ImplausibleAnswersFailWithTheDataFilled) {
  const struct {
    uint32_t cylinders;
    uint32_t sectors;
    bool result;
  } cases[] = {
      {1, 63, false}, {63, 63, false}, {17, 17, false}, {2, 63, true}, {16383, 63, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cylinders);
    auto drive = Drive(kSmall);
    drive.cylinders = c.cylinders;
    drive.sectors = c.sectors;
    InstallDrive(kPrimaryMaster, drive);
    uint8_t data[512] = {};
    EXPECT_EQ(AtaIdentify(kPrimaryMaster, data), c.result);
    EXPECT_EQ(static_cast<uint32_t>(data[2] | data[3] << 8), c.cylinders);
    EXPECT_EQ(static_cast<uint32_t>(data[12] | data[13] << 8), c.sectors);
  }
}

// ---------------------------------------------------------------------------
// The watchdog

uint32_t fakeTicks = 0;
uint32_t FakeTicks() { return fakeTicks; }

TEST_F(AtaTest, TheWatchdogIsOffAfterEveryOperation) {
  auto drive = Drive(kSmall);
  drive.badSectors = {2};
  InstallDrive(kPrimaryMaster, drive);
  host::SetTickSource(&FakeTicks);
  static uint8_t buffer[8 * 512];
  uint8_t data[512];
  const struct {
    const char* name;
    std::function<void()> run;
  } paths[] = {
      {"identify", [&] { AtaIdentify(kPrimaryMaster, data); }},
      {"identify, no device", [&] { AtaIdentify(kPrimarySlave, data); }},
      {"identify, no controller", [&] { AtaIdentify(kSecondaryMaster, data); }},
      {"read", [&] { AtaReadSectors(Info(kPrimaryMaster, kSmall), 8, 8, buffer); }},
      {"read, bad sector", [&] { AtaReadSectors(Info(kPrimaryMaster, kSmall), 0, 8, buffer); }},
  };
  for (const auto& p : paths) {
    p.run();
    fakeTicks += 100;
    EXPECT_EQ(testing_pc::ExitCodeOf([] { frame::WatchdogPoll(); }), std::nullopt) << p.name;
  }
  EXPECT_EQ(Output(), "");
}

TEST_F(AtaTest, AStuckDriveEndsTheProgramWithDiskTimeout) {
  auto stuck = Drive(kSmall);
  stuck.stuck = AtaStuck::kAlways;
  InstallDrive(kPrimaryMaster, stuck, 5);
  EXPECT_EQ(testing_pc::ExitCodeOf([&] { Open(kPrimaryMaster); }), 3);
  EXPECT_EQ(Output(), "\nDisk timeout.\n");

  frame::WatchdogArm();
  auto stuckOnRead = Drive(kSmall);
  stuckOnRead.stuck = AtaStuck::kRead;
  InstallDrive(kPrimaryMaster, stuckOnRead, 5);
  ASSERT_TRUE(Open(kPrimaryMaster)) << Output();
  uint8_t buffer[512];
  EXPECT_EQ(testing_pc::ExitCodeOf([&] { ReadSector(info, 0, buffer); }), 3);
  EXPECT_EQ(Output(), "\nDisk timeout.\n");
}

// ---------------------------------------------------------------------------
// Opening an ATA position

TEST_F(AtaTest, OpeningTranslatesTheDrivesGeometry) {
  const struct {
    uint32_t c, h, s, lba;
    int32_t cylinders, heads;
    bool useLba;
    int32_t total;
  } cases[] = {
      {16383, 16, 63, 78165360, 4865, 255, true, 78165360},
      {4092, 16, 63, 4124736, 1023, 64, false, 4124736},
      {1000, 16, 63, 1008000, 1000, 16, false, 1008000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    auto drive = Drive(kSmall);
    drive.cylinders = c.c;
    drive.heads = c.h;
    drive.sectors = c.s;
    drive.lbaSectors = c.lba;
    drive.serial = "SN42";
    drive.multiple = 8;
    InstallDrive(kPrimaryMaster, drive);
    ASSERT_TRUE(Open(kPrimaryMaster)) << Output();
    EXPECT_EQ(info.cylinders, c.cylinders);
    EXPECT_EQ(info.heads, c.heads);
    EXPECT_EQ(info.sectors, 63);
    EXPECT_EQ(info.useLba, c.useLba);
    EXPECT_EQ(info.totalSectors, c.total);
    EXPECT_EQ(info.ataCylinders, static_cast<int16_t>(c.c));
    EXPECT_EQ(info.currentHeads, 16);
    EXPECT_EQ(info.currentSectors, 63);
    EXPECT_EQ(info.maxMultipleSectors, 16);
    EXPECT_EQ(info.multipleSectors, 8);
    EXPECT_EQ(Trimmed(info.serialNumber, 20), "SN42");
    EXPECT_EQ(Trimmed(info.modelName, 40), "BRIMLET EMULATED DISK");
    EXPECT_EQ(Output(), "");
  }
}

TEST_F(AtaTest, OpeningUnderWindowsNeedsTheOverrideWord) {
  const std::string word(kAtaOverrideWord);
  std::string upper = word;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    bool result;
    const char* output;
  } cases[] = {
      {"unset", std::nullopt, false, "The option can be used in DOS mode.\n"},
      {"upper case", upper, upper == word,
       upper == word ? "" : "The option can be used in DOS mode.\n"},
      {"the word", word, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDrive(kPrimarySlave, Drive(kSmall));
    if (c.value) {
      setenv("SKARNVEL", c.value->c_str(), 1);
    } else {
      unsetenv("SKARNVEL");
    }
    EXPECT_EQ(Open(kPrimarySlave, "WINDOWS 4.10"), c.result);
    EXPECT_EQ(Output(), c.output);
    // Refused before the drive is asked.
    EXPECT_EQ(Writes().empty(), !c.result);
  }
}

}  // namespace
}  // namespace disk
