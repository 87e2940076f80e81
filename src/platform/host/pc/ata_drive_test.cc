// The emulated drive's commands, driven through the primary channel's ports
// as a PIO driver drives them. Port numbers and register values are written
// out here as the ATA documentation gives them, not taken from the drive's
// own constants, so that a wrong constant there shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/pc/ata_channels.h"
#include "platform/host/pc/machine.h"
#include "support/disk_bytes.h"
#include "support/file_size_limit.h"
#include "support/files.h"

namespace host::pc {
namespace {

constexpr uint16_t kData = 0x1F0;
constexpr uint16_t kError = 0x1F1;
constexpr uint16_t kCount = 0x1F2;
constexpr uint16_t kSector = 0x1F3;
constexpr uint16_t kCylinderLow = 0x1F4;
constexpr uint16_t kCylinderHigh = 0x1F5;
constexpr uint16_t kDriveHead = 0x1F6;
constexpr uint16_t kStatus = 0x1F7;   // read
constexpr uint16_t kCommand = 0x1F7;  // write
constexpr uint16_t kAltStatus = 0x3F6;

constexpr uint8_t kReady = 0x50;    // DRDY DSC
constexpr uint8_t kDataDue = 0x58;  // DRDY DSC DRQ
constexpr uint8_t kFailed = 0x51;   // DRDY DSC ERR
constexpr uint8_t kBusy = 0x80;     // BSY
constexpr uint8_t kUnc = 0x40;
constexpr uint8_t kIdnf = 0x10;
constexpr uint8_t kAbrt = 0x04;

constexpr uint8_t kMasterChs = 0xA0;
constexpr uint8_t kMasterLba = 0xE0;

constexpr uint8_t kReadSectors = 0x20;
constexpr uint8_t kReadSectorsNoRetry = 0x21;
constexpr uint8_t kWriteSectors = 0x30;
constexpr uint8_t kReadMultiple = 0xC4;
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kWriteSectorsNoRetry = 0x31;
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kReadMultipleExt = 0x29;
constexpr uint8_t kWriteSectorsExt = 0x34;
constexpr uint8_t kControlHob = 0x80;  // device control: read the high-order bytes

// The test kit's sectors: each differs, and says its own number in its first bytes.
using testing_disk::kSectorBytes;
using testing_disk::PatternSectors;
using testing_disk::SectorPattern;

class AtaDriveTest : public ::testing::Test {
 protected:
  // A 300-sector image behind a drive of 20 x 4 x 8 (640 sectors in CHS,
  // more than the image holds) and 300 LBA sectors.
  static constexpr uint32_t kImageSectors = 300;

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ata_drive_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/disk.img";
    std::ofstream out(image_, std::ios::binary);
    out << PatternSectors(0, kImageSectors);
    drive_.image = image_;
    drive_.imageBytes = uint64_t{kImageSectors} * kSectorBytes;
    drive_.cylinders = 20;
    drive_.heads = 4;
    drive_.sectors = 8;
    drive_.lbaSectors = kImageSectors;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The channels with drive_ as primary master; `images`, when given, opens
  // its image, else a pool does, as a machine's would.
  AtaChannels& Attach(ImageSource images = nullptr) {
    MachineConfig config;
    config.ata[kPrimaryMaster] = drive_;
    ata_.reset();
    pool_ = std::make_unique<ImagePool>(config);
    ata_ = std::make_unique<AtaChannels>(config.ata, images ? images : pool_->Source());
    return *ata_;
  }

  void Issue(uint8_t command, uint8_t driveHead, uint8_t count, uint8_t sector, uint16_t cylinder) {
    ata_->Out8(kDriveHead, driveHead);
    ata_->Out8(kCount, count);
    ata_->Out8(kSector, sector);
    ata_->Out8(kCylinderLow, static_cast<uint8_t>(cylinder & 0xFF));
    ata_->Out8(kCylinderHigh, static_cast<uint8_t>(cylinder >> 8));
    ata_->Out8(kCommand, command);
  }
  void IssueLba(uint8_t command, uint32_t lba, uint8_t count) {
    Issue(command, static_cast<uint8_t>(kMasterLba | (lba >> 24 & 0x0F)), count,
          static_cast<uint8_t>(lba), static_cast<uint16_t>(lba >> 8));
  }

  // What the drive hands over, a sector at a time while it shows DRQ.
  std::string ReadAll() {
    std::string bytes;
    while (ata_->In8(kStatus) == kDataDue) {
      for (int i = 0; i < 256; ++i) {
        const uint16_t w = ata_->In16(kData);
        bytes += static_cast<char>(w & 0xFF);
        bytes += static_cast<char>(w >> 8);
      }
    }
    return bytes;
  }

  std::string FileBytes() const { return testing_files::ReadFile(image_); }

  uint32_t ShownLba() {
    return static_cast<uint32_t>((ata_->In8(kDriveHead) & 0x0F) << 24 |
                                 ata_->In8(kCylinderHigh) << 16 | ata_->In8(kCylinderLow) << 8 |
                                 ata_->In8(kSector));
  }

  std::string dir_;
  std::string image_;
  AtaDriveConfig drive_;
  std::unique_ptr<ImagePool> pool_;
  std::unique_ptr<AtaChannels> ata_;
};

// ---- IDENTIFY DEVICE ----------------------------------------------------------

// Undoes the byte order of an ATA string.
std::string AtaString(const std::vector<uint16_t>& words, int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += static_cast<char>(words[i] >> 8);
    text += static_cast<char>(words[i] & 0xFF);
  }
  return text;
}

TEST_F(AtaDriveTest, IdentifyAnswersFromTheSettings) {
  drive_.cylinders = 300;
  drive_.heads = 16;
  drive_.sectors = 63;
  drive_.lbaSectors = 0x12345;
  drive_.multiple = 8;
  drive_.maxMultiple = 16;
  drive_.serial = "SN-42";
  drive_.model = "BRIMLET TEST MODEL";
  Attach();
  Issue(kIdentify, kMasterChs, 0, 0, 0);
  ASSERT_EQ(ata_->In8(kStatus), kDataDue);
  std::vector<uint16_t> id(256);
  for (auto& w : id) w = ata_->In16(kData);
  EXPECT_EQ(ata_->In8(kStatus), kReady);

  EXPECT_EQ(id[0], 0x0040);
  EXPECT_EQ(id[1], 300);
  EXPECT_EQ(id[3], 16);
  EXPECT_EQ(id[6], 63);
  // First character in the high byte.
  EXPECT_EQ(id[10], ('S' << 8) | 'N');
  EXPECT_EQ(AtaString(id, 10, 10), "SN-42" + std::string(15, ' '));
  EXPECT_EQ(AtaString(id, 27, 20), "BRIMLET TEST MODEL" + std::string(22, ' '));
  EXPECT_EQ(id[47], 0x8010);
  EXPECT_EQ(id[49] & 0x0200, 0x0200);
  EXPECT_EQ(id[53], 0x0001);
  EXPECT_EQ(id[54], 300);
  EXPECT_EQ(id[55], 16);
  EXPECT_EQ(id[56], 63);
  // 300 * 16 * 63 = 302400 = 0004 9D40h, low word first.
  EXPECT_EQ(id[57], 0x9D40);
  EXPECT_EQ(id[58], 0x0004);
  EXPECT_EQ(id[59], 0x0108);
  EXPECT_EQ(id[60], 0x2345);
  EXPECT_EQ(id[61], 0x0001);
}

TEST_F(AtaDriveTest, IdentifyReportsTheSizeAsTheStandardDoesForEverySize) {
  // Words 60-61 as the machine file fills them: what 28-bit addresses
  // reach, at most 0FFFFFFFh. Beyond that the drive has the 48-bit feature
  // set (word 83 bit 10, enabled in word 86) and its size in words 100-103.
  const struct {
    const char* name;
    uint64_t sectors;
    bool lba48;
  } cases[] = {
      {"small", kImageSectors, false},    {"0FFFFFFFh sectors", 0x0FFFFFFF, false},
      {"2^28 sectors", 0x10000000, true}, {"200 GiB", uint64_t{200} << 21, true},
      {"3 TiB", uint64_t{3} << 31, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ + "/sized.img";
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.sectors * kSectorBytes)), 0)
        << "a sparse image of this size";
    drive_.image = image;
    drive_.imageBytes = c.sectors * kSectorBytes;
    drive_.cylinders = static_cast<uint32_t>(std::min<uint64_t>(16383, c.sectors / 1008));
    drive_.heads = 16;
    drive_.sectors = 63;
    drive_.lbaSectors = static_cast<uint32_t>(std::min<uint64_t>(c.sectors, 0x0FFFFFFF));
    Attach();
    Issue(kIdentify, kMasterChs, 0, 0, 0);
    std::vector<uint16_t> id(256);
    for (auto& w : id) w = ata_->In16(kData);
    EXPECT_EQ(id[1], drive_.cylinders);
    EXPECT_EQ(id[3], 16);
    EXPECT_EQ(id[6], 63);
    EXPECT_EQ(uint32_t{id[61]} << 16 | id[60], drive_.lbaSectors);
    EXPECT_LE(uint32_t{id[61]} << 16 | id[60], 0x0FFFFFFFu);
    EXPECT_EQ(id[83] & 0x0400, c.lba48 ? 0x0400 : 0);
    EXPECT_EQ(id[86] & 0x0400, c.lba48 ? 0x0400 : 0);
    // Bit 14 set, bit 15 clear: the command-set words are valid.
    if (c.lba48) {
      EXPECT_EQ(id[83] & 0xC000, 0x4000);
      EXPECT_EQ(id[84] & 0xC000, 0x4000);
      EXPECT_EQ(id[87] & 0xC000, 0x4000);
    }
    const uint64_t size48 =
        uint64_t{id[103]} << 48 | uint64_t{id[102]} << 32 | uint64_t{id[101]} << 16 | id[100];
    EXPECT_EQ(size48, c.lba48 ? c.sectors : 0);
  }
}

TEST_F(AtaDriveTest, IdentifyWithoutMultipleSetLeavesWord59Clear) {
  drive_.multiple = 0;
  Attach();
  Issue(kIdentify, kMasterChs, 0, 0, 0);
  std::vector<uint16_t> id(256);
  for (auto& w : id) w = ata_->In16(kData);
  EXPECT_EQ(id[59], 0x0000);
}

// ---- reading ------------------------------------------------------------------

struct ReadCase {
  const char* name;
  bool lba;
  uint32_t address;  // LBA, or cylinder << 16 | head << 8 | sector
  uint8_t count;
  uint32_t firstSector;  // what the image holds there
  uint32_t sectors;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AtaDriveReadTest : public AtaDriveTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AtaDriveReadTest, DeliversTheImageSectors) {
  const ReadCase& c = GetParam();
  Attach();
  if (c.lba) {
    IssueLba(kReadSectors, c.address, c.count);
  } else {
    Issue(kReadSectors, static_cast<uint8_t>(kMasterChs | (c.address >> 8 & 0x0F)), c.count,
          static_cast<uint8_t>(c.address), static_cast<uint16_t>(c.address >> 16));
  }
  EXPECT_EQ(ReadAll(), PatternSectors(c.firstSector, c.sectors));
  EXPECT_EQ(ata_->In8(kStatus), kReady);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaDriveReadTest,
                         ::testing::Values(
                             // (1 * 4 + 2) * 8 + 2 = 50
                             ReadCase{"ChsOneSector", false, 1 << 16 | 2 << 8 | 3, 1, 50, 1},
                             // From the last two sectors of head 3 of cylinder 1 on to cylinder 2.
                             ReadCase{"ChsAcrossTrackAndCylinder", false, 1 << 16 | 3 << 8 | 7, 4,
                                      62, 4},
                             ReadCase{"LbaAllAddressBytes", true, 0x0105, 3, 0x0105, 3},
                             ReadCase{"CountZeroIs256", true, 10, 0, 10, 256}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(AtaDriveTest, LbaUsesAll28Bits) {
  // A drive much larger than its image: the high bits must reach the
  // address, or the read would land inside the image.
  drive_.lbaSectors = 0x0FFFFFFF;
  Attach();
  IssueLba(kReadSectors, 0x01000005, 1);
  EXPECT_EQ(ReadAll(), "");
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kIdnf);
}

// Reads that end in an error: what is delivered first, and the error.
struct FaultCase {
  const char* name;
  uint8_t command;
  uint8_t driveHead;  // with the address bits of LBA 24-27 or the head
  uint32_t address;   // LBA 0-23, or cylinder << 8 | sector
  uint8_t count;
  uint32_t multiple;
  uint32_t lbaSectors;
  uint32_t badSector;  // 0: none
  uint32_t firstSector;
  uint32_t delivered;
  uint8_t error;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class AtaDriveFaultTest : public AtaDriveTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AtaDriveFaultTest, DeliversWhatPrecedesTheFault) {
  const FaultCase& c = GetParam();
  drive_.multiple = c.multiple;
  drive_.lbaSectors = c.lbaSectors;
  // Out of order, as a machine file may list them.
  if (c.badSector) drive_.badSectors = {299, c.badSector};
  Attach();
  Issue(c.command, c.driveHead, c.count, static_cast<uint8_t>(c.address),
        static_cast<uint16_t>(c.address >> 8));
  EXPECT_EQ(ReadAll(), PatternSectors(c.firstSector, c.delivered));
  EXPECT_EQ(ata_->In8(kStatus), c.error ? kFailed : kReady);
  EXPECT_EQ(ata_->In8(kError), c.error);
}

constexpr uint32_t kNoBad = 0;
INSTANTIATE_TEST_SUITE_P(
    Cases, AtaDriveFaultTest,
    ::testing::Values(
        // READ MULTIPLE moves blocks of `multiple` sectors, the last shorter.
        FaultCase{"Multiple16", kReadMultiple, kMasterLba, 0, 8, 16, 300, kNoBad, 0, 8, 0},
        FaultCase{"Multiple4TwoBlocks", kReadMultiple, kMasterLba, 0, 8, 4, 300, kNoBad, 0, 8, 0},
        FaultCase{"Multiple4ShortLastBlock", kReadMultiple, kMasterLba, 20, 10, 4, 300, kNoBad, 20,
                  10, 0},
        FaultCase{"MultipleNotSet", kReadMultiple, kMasterLba, 0, 8, 0, 300, kNoBad, 0, 0, kAbrt},
        // A bad sector: the sectors before it come first.
        FaultCase{"BadSector", kReadSectors, kMasterLba, 0, 8, 4, 300, 6, 0, 6, kUnc},
        FaultCase{"BadSectorNoRetry", kReadSectorsNoRetry, kMasterLba, 0, 8, 0, 300, 6, 0, 6, kUnc},
        FaultCase{"BadFirstSector", kReadSectors, kMasterLba, 6, 1, 0, 300, 6, 6, 0, kUnc},
        // In READ MULTIPLE the error comes where its block would start.
        FaultCase{"BadSectorInSecondBlock", kReadMultiple, kMasterLba, 0, 8, 4, 300, 6, 0, 4, kUnc},
        FaultCase{"BadSectorStartsBlock", kReadMultiple, kMasterLba, 0, 8, 4, 300, 4, 0, 4, kUnc},
        FaultCase{"BadSectorInFirstBlock", kReadMultiple, kMasterLba, 0, 8, 4, 300, 3, 0, 0, kUnc},
        // Addresses the drive does not have.
        FaultCase{"LbaAtLbaSectors", kReadSectors, kMasterLba, 280, 1, 0, 280, kNoBad, 0, 0, kIdnf},
        FaultCase{"LbaRunsPastLbaSectors", kReadSectors, kMasterLba, 278, 4, 0, 280, kNoBad, 278, 2,
                  kIdnf},
        FaultCase{"LbaRunsPastImage", kReadSectors, kMasterLba, 297, 5, 0, 1000, kNoBad, 297, 3,
                  kIdnf},
        FaultCase{"ChsSectorZero", kReadSectors, kMasterChs, 0 << 8 | 0, 1, 0, 300, kNoBad, 0, 0,
                  kIdnf},
        FaultCase{"ChsSectorAboveTrack", kReadSectors, kMasterChs, 0 << 8 | 9, 1, 0, 300, kNoBad, 0,
                  0, kIdnf},
        FaultCase{"ChsHeadAboveGeometry", kReadSectors, kMasterChs | 4, 0 << 8 | 1, 1, 0, 300,
                  kNoBad, 0, 0, kIdnf},
        FaultCase{"ChsCylinderAboveGeometry", kReadSectors, kMasterChs, 20 << 8 | 1, 1, 0, 300,
                  kNoBad, 0, 0, kIdnf},
        // Cylinder 9, head 1, sector 1 is sector 296: inside the geometry,
        // but the image ends at 300.
        FaultCase{"ChsRunsPastImage", kReadSectors, kMasterChs | 1, 9 << 8 | 1, 8, 0, 300, kNoBad,
                  296, 4, kIdnf}),
    [](const auto& test) { return std::string(test.param.name); });

// While a read goes on, the task file shows the last sector of the block
// being handed over and the sectors still to come after it, in the
// command's addressing mode; a register written meanwhile keeps that value
// as its earlier one.
TEST_F(AtaDriveTest, TheTaskFileFollowsEveryBlock) {
  const struct {
    const char* name;
    uint8_t command;
    bool lba;
    uint32_t start;  // LBA
    uint8_t count;
    uint32_t multiple;
  } cases[] = {
      {"CHS single sectors over a track and a cylinder", kReadSectors, false, 62, 4, 0},
      {"CHS blocks of 2", kReadMultiple, false, 62, 5, 2},
      {"LBA blocks of 3, the last short", kReadMultiple, true, 0x105, 7, 3},
  };
  // 20 x 4 x 8: cylinder low, head, sector of an LBA, or its LBA bytes.
  const auto registers = [](bool lba, uint32_t s) {
    if (lba) {
      return std::vector<int>{static_cast<int>(s & 0xFF), static_cast<int>(s >> 8 & 0xFF),
                              static_cast<int>(s >> 16 & 0xFF), static_cast<int>(s >> 24)};
    }
    return std::vector<int>{static_cast<int>(s % 8 + 1), static_cast<int>(s / 32 & 0xFF),
                            static_cast<int>(s / 32 >> 8), static_cast<int>(s / 8 % 4)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.multiple = c.multiple;
    Attach();
    const auto issue = [&] {
      if (c.lba) {
        IssueLba(c.command, c.start, c.count);
      } else {
        Issue(c.command, static_cast<uint8_t>(kMasterChs | (c.start / 8 % 4)), c.count,
              static_cast<uint8_t>(c.start % 8 + 1), static_cast<uint16_t>(c.start / 32));
      }
    };
    issue();
    const uint32_t block = std::max<uint32_t>(1, c.multiple);
    for (uint32_t done = 0; done < c.count;) {
      const uint32_t n = std::min(block, c.count - done);
      SCOPED_TRACE(done);
      ASSERT_EQ(ata_->In8(kStatus), kDataDue);
      const uint32_t last = c.start + done + n - 1;
      EXPECT_EQ(ata_->In8(kCount), c.count - done - n);
      EXPECT_EQ((std::vector<int>{ata_->In8(kSector), ata_->In8(kCylinderLow),
                                  ata_->In8(kCylinderHigh), ata_->In8(kDriveHead) & 0x0F}),
                registers(c.lba, last));
      std::vector<uint8_t> data(n * kSectorBytes);
      ASSERT_EQ(ata_->InWords(kData, data.data(), static_cast<uint16_t>(n * 256)), n * 256);
      EXPECT_EQ(std::string(data.begin(), data.end()), PatternSectors(c.start + done, n));
      done += n;
    }
    EXPECT_EQ(ata_->In8(kStatus), kReady);

    // Written before anything was read: the earlier value is the position.
    issue();
    ata_->Out8(kSector, 0x77);
    ata_->Out8(kAltStatus, kControlHob);
    EXPECT_EQ(ata_->In8(kSector),
              registers(c.lba, c.start + std::min<uint32_t>(block, c.count) - 1)[0]);
    ata_->Out8(kAltStatus, 0x00);
    EXPECT_EQ(ata_->In8(kSector), 0x77);
  }
}

TEST_F(AtaDriveTest, FailedReadPointsAtTheFailingSector) {
  drive_.badSectors = {0x123};
  Attach();
  IssueLba(kReadSectors, 0x120, 8);
  EXPECT_EQ(ReadAll().size(), 3 * kSectorBytes);
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kUnc);
  EXPECT_EQ(ShownLba(), 0x123u);
}

TEST_F(AtaDriveTest, ErrorClearsWithTheNextCommand) {
  drive_.badSectors = {5};
  Attach();
  IssueLba(kReadSectors, 5, 1);
  ReadAll();
  ASSERT_EQ(ata_->In8(kStatus), kFailed);
  IssueLba(kReadSectors, 6, 1);
  EXPECT_EQ(ReadAll(), SectorPattern(6));
  EXPECT_EQ(ata_->In8(kStatus), kReady);
}

// ---- blocks handed over from the image's window -------------------------------

// What changes the image's window while the drive is handing over a block
// that it took from there.
enum class WindowChange {
  kReadElsewhere,             // another reader of the image (a BIOS disk) moves it
  kWriteIntoTheBlock,         // a write of sectors 3-7 updates it
  kOtherDriveReadsElsewhere,  // a second drive on the same image moves it
};

struct LendCase {
  const char* name;
  uint8_t command;
  uint32_t multiple;
  uint32_t start;     // first sector of the 8-sector read
  bool windowBefore;  // sectors 0-127 in the window before the command
  WindowChange change;
};

void PrintTo(const LendCase& c, std::ostream* os) { *os << c.name; }

class AtaDriveLendTest : public AtaDriveTest, public ::testing::WithParamInterface<LendCase> {};

TEST_P(AtaDriveLendTest, TheBlockKeepsWhatItHeldWhenItWasLoaded) {
  const LendCase& c = GetParam();
  drive_.multiple = c.multiple;
  const auto image = std::make_shared<DiskImage>(image_);
  // The same drive on the secondary channel as well, on the same image.
  MachineConfig config;
  config.ata[kPrimaryMaster] = drive_;
  config.ata[kSecondaryMaster] = drive_;
  ata_ = std::make_unique<AtaChannels>(config.ata, [&](const std::string&) { return image; });
  std::vector<uint8_t> sector(kSectorBytes);
  if (c.windowBefore) {
    ASSERT_EQ(image->Read(0, 1, sector.data()).status, DiskImage::Status::kOk);
  }

  IssueLba(c.command, c.start, 8);
  // Into the second sector: part of a block is handed over word by word.
  constexpr uint32_t kWordsBefore = 300;
  std::string bytes;
  for (uint32_t i = 0; i < kWordsBefore; ++i) {
    const uint16_t w = ata_->In16(kData);
    bytes += static_cast<char>(w & 0xFF);
    bytes += static_cast<char>(w >> 8);
  }
  // A sector the window does not hold by now.
  const uint32_t elsewhere = c.start < 100 ? 200 : 0;
  const uint64_t readsBefore = image->fileReads();
  std::string written;
  switch (c.change) {
    case WindowChange::kReadElsewhere:
      ASSERT_EQ(image->Read(elsewhere, 1, sector.data()).status, DiskImage::Status::kOk);
      EXPECT_GT(image->fileReads(), readsBefore) << "the window did not move";
      break;
    case WindowChange::kWriteIntoTheBlock:
      written = PatternSectors(1000, 5);
      ASSERT_EQ(image->Write(3, 5, reinterpret_cast<const uint8_t*>(written.data())).status,
                DiskImage::Status::kOk);
      break;
    case WindowChange::kOtherDriveReadsElsewhere: {
      ata_->Out8(0x176, kMasterLba);
      ata_->Out8(0x172, 1);
      ata_->Out8(0x173, static_cast<uint8_t>(elsewhere));
      ata_->Out8(0x174, 0);
      ata_->Out8(0x175, 0);
      ata_->Out8(0x177, kReadSectors);
      ASSERT_EQ(ata_->In8(0x177), kDataDue);
      ASSERT_EQ(ata_->InWords(0x170, sector.data(), 256), 256);
      EXPECT_EQ(std::string(sector.begin(), sector.end()), SectorPattern(elsewhere));
      EXPECT_GT(image->fileReads(), readsBefore) << "the window did not move";
      break;
    }
  }
  std::string rest(2 * (8 * 256 - kWordsBefore), '\0');
  EXPECT_EQ(ata_->InWords(kData, reinterpret_cast<uint8_t*>(rest.data()), 8 * 256 - kWordsBefore),
            8 * 256 - kWordsBefore);
  bytes += rest;
  EXPECT_EQ(ata_->In8(kStatus), kReady);

  // Sectors of the blocks loaded before the change as they were; the blocks
  // loaded after it see a write.
  const uint32_t block = std::max<uint32_t>(1, c.multiple);
  const uint32_t loadedBefore = (kWordsBefore / (256 * block) + 1) * block;
  std::string expected;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t s = c.start + i;
    const bool rewritten = !written.empty() && i >= loadedBefore && s >= 3 && s <= 7;
    expected += rewritten ? SectorPattern(1000 + s - 3) : SectorPattern(s);
  }
  EXPECT_EQ(bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaDriveLendTest,
                         ::testing::Values(LendCase{"MultipleReadElsewhere", kReadMultiple, 4, 2,
                                                    false, WindowChange::kReadElsewhere},
                                           LendCase{"MultipleWriteIntoTheBlock", kReadMultiple, 4,
                                                    2, false, WindowChange::kWriteIntoTheBlock},
                                           LendCase{"MultipleOtherDrive", kReadMultiple, 4, 2,
                                                    false, WindowChange::kOtherDriveReadsElsewhere},
                                           LendCase{"SectorsReadElsewhere", kReadSectors, 0, 2,
                                                    true, WindowChange::kReadElsewhere},
                                           LendCase{"SectorsWriteIntoTheBlock", kReadSectors, 0, 2,
                                                    true, WindowChange::kWriteIntoTheBlock},
                                           // Sectors 124-131: the window holds only half of the
                                           // block, which the drive then copies.
                                           LendCase{"BlockPastTheWindowEnd", kReadMultiple, 8, 124,
                                                    true, WindowChange::kReadElsewhere}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- writing ------------------------------------------------------------------

TEST_F(AtaDriveTest, WrittenSectorReachesTheImageAfterItsLastWord) {
  drive_.badSectors = {6};  // writes to bad sectors succeed
  Attach();
  const std::string before = FileBytes();
  const std::string data = SectorPattern(1000) + SectorPattern(1001);
  IssueLba(kWriteSectors, 5, 2);
  ASSERT_EQ(ata_->In8(kStatus), kDataDue);
  const auto word = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i]) |
                                 static_cast<uint8_t>(data[2 * i + 1]) << 8);
  };
  for (size_t i = 0; i < 255; ++i) ata_->Out16(kData, word(i));
  EXPECT_EQ(FileBytes(), before) << "stored before the sector was complete";
  EXPECT_EQ(ata_->In8(kStatus), kDataDue);
  ata_->Out16(kData, word(255));
  EXPECT_EQ(FileBytes().substr(5 * kSectorBytes, kSectorBytes), SectorPattern(1000));
  EXPECT_EQ(FileBytes().substr(6 * kSectorBytes, kSectorBytes), SectorPattern(6));
  EXPECT_EQ(ata_->In8(kStatus), kDataDue) << "the second sector is due";
  for (size_t i = 256; i < 512; ++i) ata_->Out16(kData, word(i));
  EXPECT_EQ(ata_->In8(kStatus), kReady);

  std::string expected = before;
  expected.replace(5 * kSectorBytes, data.size(), data);
  EXPECT_EQ(FileBytes(), expected);
  // And the drive reads back what it wrote.
  IssueLba(kReadSectors, 5, 1);
  EXPECT_EQ(ReadAll(), SectorPattern(1000));
}

TEST_F(AtaDriveTest, WriteBeyondTheDriveAsksForNoData) {
  Attach();
  const std::string before = FileBytes();
  IssueLba(kWriteSectors, 300, 1);
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kIdnf);
  ata_->Out16(kData, 0x1234);
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(AtaDriveTest, AFailedStoreEndsTheWriteWithErrAfterTheData) {
  // The sector is taken in full and the drive then cannot store it: the
  // status after the last word says so, with ABRT and no further DRQ.
  const struct {
    const char* name;
    bool readOnlyImage;  // else the host write fails
  } cases[] = {{"image open read-only", true}, {"host write fails", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readOnlyImage) {
      Attach([](const std::string& path) {
        return std::make_shared<DiskImage>(path, DiskImage::Access::kReadOnly);
      });
    } else {
      Attach();
    }
    const std::string before = FileBytes();
    IssueLba(kWriteSectors, 200, 1);
    ASSERT_EQ(ata_->In8(kStatus), kDataDue);
    for (int i = 0; i < 255; ++i) ata_->Out16(kData, 0xA55A);
    {
      std::optional<testing_files::FileSizeLimit> limit;
      if (!c.readOnlyImage) {
        limit.emplace(100 * kSectorBytes);
        ASSERT_TRUE(limit->ok());
      }
      ata_->Out16(kData, 0xA55A);
    }
    EXPECT_EQ(ata_->In8(kStatus), kFailed);
    EXPECT_EQ(ata_->In8(kError), kAbrt);
    EXPECT_EQ(ShownLba(), 200u) << "the task file points at the sector";
    EXPECT_EQ(FileBytes(), before);
  }
}

// ---- other commands -----------------------------------------------------------

class AtaDriveUnknownCommandTest : public AtaDriveTest,
                                   public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AtaDriveUnknownCommandTest, IsAborted) {
  Attach();
  Issue(GetParam(), kMasterLba, 1, 0, 0);
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kAbrt);
  EXPECT_EQ(ata_->In16(kData), 0x0000) << "no data behind an aborted command";
}

// NOP, RECALIBRATE, INITIALIZE DEVICE PARAMETERS, SET MULTIPLE MODE, DMA
// reads and writes, and nonsense.
INSTANTIATE_TEST_SUITE_P(Codes, AtaDriveUnknownCommandTest,
                         ::testing::Values(0x00, 0x10, 0x91, 0xC6, 0xC8, 0xCA, 0xFF));

// ---- stuck drives -------------------------------------------------------------

TEST_F(AtaDriveTest, StuckAlwaysIsBusyFromTheStart) {
  drive_.stuck = AtaStuck::kAlways;
  Attach();
  EXPECT_EQ(ata_->In8(kStatus), kBusy);
  Issue(kIdentify, kMasterChs, 0, 0, 0);
  for (int poll = 0; poll < 1000; ++poll) ASSERT_EQ(ata_->In8(kStatus), kBusy);
  EXPECT_EQ(ata_->In8(kAltStatus), kBusy);
}

class AtaDriveStuckReadTest : public AtaDriveTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AtaDriveStuckReadTest, HangsOnAReadOnly) {
  drive_.stuck = AtaStuck::kRead;
  drive_.multiple = 4;
  Attach();
  EXPECT_EQ(ata_->In8(kStatus), kReady);
  Issue(kIdentify, kMasterChs, 0, 0, 0);
  EXPECT_EQ(ReadAll().size(), kSectorBytes);
  IssueLba(kWriteSectors, 0, 1);
  for (int i = 0; i < 256; ++i) ata_->Out16(kData, 0);
  EXPECT_EQ(ata_->In8(kStatus), kReady);

  IssueLba(GetParam(), 0, 1);
  for (int poll = 0; poll < 1000; ++poll) ASSERT_EQ(ata_->In8(kStatus), kBusy);
  // And nothing brings it back.
  Issue(kIdentify, kMasterChs, 0, 0, 0);
  EXPECT_EQ(ata_->In8(kStatus), kBusy);
}

INSTANTIATE_TEST_SUITE_P(ReadCommands, AtaDriveStuckReadTest,
                         ::testing::Values(kReadSectors, kReadSectorsNoRetry, kReadMultiple));

// ---- drives without the obsolete no-retry codes -------------------------------

TEST_F(AtaDriveTest, WithoutLegacyCommandsTheNoRetryCodesAreAborted) {
  drive_.legacyCommands = false;
  Attach();
  const std::string before = FileBytes();
  for (const uint8_t code : {kReadSectorsNoRetry, kWriteSectorsNoRetry}) {
    SCOPED_TRACE(int{code});
    IssueLba(code, 5, 1);
    EXPECT_EQ(ata_->In8(kStatus), kFailed);
    EXPECT_EQ(ata_->In8(kError), kAbrt);
    for (int i = 0; i < 256; ++i) ata_->Out16(kData, 0xDEAD);
    EXPECT_EQ(ata_->In16(kData), 0x0000) << "no data behind an aborted command";
  }
  EXPECT_EQ(FileBytes(), before);
  // The standard codes work as ever.
  IssueLba(kReadSectors, 5, 1);
  EXPECT_EQ(ReadAll(), SectorPattern(5));
  IssueLba(kWriteSectors, 5, 1);
  for (int i = 0; i < 256; ++i) ata_->Out16(kData, 0x4242);
  EXPECT_EQ(ata_->In8(kStatus), kReady);
  EXPECT_EQ(FileBytes().substr(5 * kSectorBytes, kSectorBytes), std::string(kSectorBytes, 'B'));
}

// ---- 48-bit commands ----------------------------------------------------------

class AtaDriveLba48Test : public AtaDriveTest {
 protected:
  // 2^28 + 100: cut to 28 bits it is sector 100.
  static constexpr uint64_t kPast = (uint64_t{1} << 28) + 100;

  // The image grown, sparse, to 2^28 + 1000 sectors, with kPast and the
  // sector after it holding their pattern.
  void SetUp() override {
    AtaDriveTest::SetUp();
    constexpr uint64_t kSectors = (uint64_t{1} << 28) + 1000;
    {
      std::fstream out(image_, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(kPast * kSectorBytes));
      out << SectorPattern(kPast) << SectorPattern(kPast + 1);
    }
    ASSERT_EQ(truncate(image_.c_str(), static_cast<off_t>(kSectors * kSectorBytes)), 0);
    drive_.imageBytes = kSectors * kSectorBytes;
    drive_.cylinders = 16383;
    drive_.heads = 16;
    drive_.sectors = 63;
    drive_.lbaSectors = 0x0FFFFFFF;
  }

  // Each of +2 .. +5 twice, the high-order byte first.
  void IssueExt(uint8_t command, uint64_t lba, uint16_t count, uint8_t driveHead = kMasterLba) {
    ata_->Out8(kDriveHead, driveHead);
    ata_->Out8(kCount, static_cast<uint8_t>(count >> 8));
    ata_->Out8(kSector, static_cast<uint8_t>(lba >> 24));
    ata_->Out8(kCylinderLow, static_cast<uint8_t>(lba >> 32));
    ata_->Out8(kCylinderHigh, static_cast<uint8_t>(lba >> 40));
    ata_->Out8(kCount, static_cast<uint8_t>(count));
    ata_->Out8(kSector, static_cast<uint8_t>(lba));
    ata_->Out8(kCylinderLow, static_cast<uint8_t>(lba >> 8));
    ata_->Out8(kCylinderHigh, static_cast<uint8_t>(lba >> 16));
    ata_->Out8(kCommand, command);
  }
  std::string SectorOfImage(uint64_t n) const {
    std::ifstream in(image_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(n * kSectorBytes));
    std::string bytes(kSectorBytes, '\0');
    in.read(bytes.data(), kSectorBytes);
    return bytes;
  }
};

TEST_F(AtaDriveLba48Test, ReadsTakeTheAddressAndCountFromTheRegisterPairs) {
  drive_.multiple = 8;
  Attach();
  // 0101h sectors: a count cut to its low byte would be 1.
  for (const uint8_t command : {kReadSectorsExt, kReadMultipleExt}) {
    SCOPED_TRACE(int{command});
    IssueExt(command, kPast, 0x0101);
    const std::string bytes = ReadAll();
    ASSERT_EQ(bytes.size(), 0x101 * kSectorBytes);
    EXPECT_EQ(bytes.substr(0, 2 * kSectorBytes), SectorPattern(kPast) + SectorPattern(kPast + 1));
    EXPECT_EQ(ata_->In8(kStatus), kReady);
  }
}

TEST_F(AtaDriveLba48Test, TheHobBitReadsBackTheHighOrderBytes) {
  Attach();
  IssueExt(kReadSectorsExt, kPast, 2);
  ReadAll();
  // The last sector moved, 2^28 + 101 = 10000065h, split over the pairs.
  EXPECT_EQ(ata_->In8(kSector), 0x65);
  EXPECT_EQ(ata_->In8(kCylinderLow), 0x00);
  ata_->Out8(kAltStatus, kControlHob);
  EXPECT_EQ(ata_->In8(kSector), 0x10);
  EXPECT_EQ(ata_->In8(kCylinderLow), 0x00);
  EXPECT_EQ(ata_->In8(kCylinderHigh), 0x00);
  // Any write to the task file clears HOB; each register keeps the value
  // written before.
  ata_->Out8(kSector, 0xAB);
  EXPECT_EQ(ata_->In8(kSector), 0xAB);
  ata_->Out8(kAltStatus, kControlHob);
  EXPECT_EQ(ata_->In8(kSector), 0x65);
}

TEST_F(AtaDriveLba48Test, AWriteLandsPast2To28AndNowhereElse) {
  Attach();
  const std::string sector100 = SectorOfImage(100);
  IssueExt(kWriteSectorsExt, kPast, 1);
  ASSERT_EQ(ata_->In8(kStatus), kDataDue);
  for (int i = 0; i < 256; ++i) ata_->Out16(kData, 0x5A5A);
  EXPECT_EQ(ata_->In8(kStatus), kReady);
  EXPECT_EQ(SectorOfImage(kPast), std::string(kSectorBytes, 'Z'));
  EXPECT_EQ(SectorOfImage(100), sector100);
}

TEST_F(AtaDriveLba48Test, AddressesThe48BitCommandsCannotTakeAreRefused) {
  Attach();
  // The whole drive, not words 60-61, bounds them; 28-bit commands stop at
  // words 60-61.
  IssueExt(kReadSectorsExt, (uint64_t{1} << 28) + 1000, 1);
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kIdnf);
  IssueLba(kReadSectors, 0x0FFFFFFF, 1);
  EXPECT_EQ(ata_->In8(kError), kIdnf);
  // A 48-bit address is an LBA: without the LBA bit the command is aborted.
  IssueExt(kReadSectorsExt, kPast, 1, kMasterChs);
  EXPECT_EQ(ata_->In8(kStatus), kFailed);
  EXPECT_EQ(ata_->In8(kError), kAbrt);
}

TEST_F(AtaDriveTest, ADriveWithin28BitsHasNo48BitCommands) {
  Attach();
  for (const uint8_t code : {kReadSectorsExt, kReadMultipleExt, kWriteSectorsExt}) {
    SCOPED_TRACE(int{code});
    IssueLba(code, 5, 1);
    EXPECT_EQ(ata_->In8(kStatus), kFailed);
    EXPECT_EQ(ata_->In8(kError), kAbrt);
  }
}

}  // namespace
}  // namespace host::pc
