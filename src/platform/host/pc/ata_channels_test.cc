// The drives at their ports: which port reaches which drive, what the
// empty places read, and the bulk data read. Port numbers and register
// values are written out as the PC and ATA documentation give them.
#include "platform/host/pc/ata_channels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/pc/machine.h"
#include "support/disk_bytes.h"

namespace host::pc {
namespace {

constexpr uint16_t kPrimary = 0x1F0;
constexpr uint16_t kSecondary = 0x170;
constexpr uint16_t kPrimaryControl = 0x3F6;
constexpr uint16_t kSecondaryControl = 0x376;
// Offsets in a command block.
constexpr uint16_t kData = 0;
constexpr uint16_t kError = 1;
constexpr uint16_t kCount = 2;
constexpr uint16_t kSector = 3;
constexpr uint16_t kDriveHead = 6;
constexpr uint16_t kStatus = 7;   // read
constexpr uint16_t kCommand = 7;  // write

constexpr uint8_t kMaster = 0xE0;  // LBA
constexpr uint8_t kSlave = 0xF0;
// 50h is DRDY with DSC. DRQ (08h) makes it 58h when data is waiting, and ERR (01h) makes it 51h
// after a failed read.
constexpr uint8_t kReady = 0x50;
constexpr uint8_t kDataDue = 0x58;
constexpr uint8_t kReset = 0x04;  // device control SRST

constexpr uint8_t kReadSectors = 0x20;
constexpr uint8_t kReadMultiple = 0xC4;
constexpr uint8_t kIdentify = 0xEC;

using Drives = std::array<std::optional<AtaDriveConfig>, kAtaPositions>;
using testing_disk::kSectorBytes;

class AtaChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ata_channels_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/disk.img";
    std::ofstream(image_, std::ios::binary) << testing_disk::PatternSectors(0, kSectors);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  AtaDriveConfig Drive(const std::string& serial = "BRIMLET0001") const {
    AtaDriveConfig drive;
    drive.image = image_;
    drive.imageBytes = kSectors * kSectorBytes;
    drive.cylinders = 1;
    drive.heads = 1;
    drive.sectors = kSectors;
    drive.lbaSectors = kSectors;
    drive.serial = serial;
    return drive;
  }

  static void Identify(AtaChannels& ata, uint16_t base, uint8_t select) {
    // The selection has to come first, because a command reaches only the drive selected at that
    // moment.
    ata.Out8(base + kDriveHead, select);
    ata.Out8(base + kCommand, kIdentify);
  }
  // Addresses the primary master only. `lba` fills the lowest address byte and the rest is written
  // as zero, so values left by an earlier command cannot shift the start. The command goes last
  // because it acts on the registers already written.
  static void Read(AtaChannels& ata, uint8_t command, uint8_t lba, uint8_t count) {
    ata.Out8(kPrimary + kDriveHead, kMaster);
    ata.Out8(kPrimary + kCount, count);
    ata.Out8(kPrimary + kSector, lba);
    ata.Out8(kPrimary + 4, 0);
    ata.Out8(kPrimary + 5, 0);
    ata.Out8(kPrimary + kCommand, command);
  }
  // Serial number of an IDENTIFY block, trailing blanks dropped.
  static std::string Serial(const std::vector<uint16_t>& id) {
    std::string text;
    // Words 10-19 hold the 20 characters, the first of each pair in the high byte: "PM" arrives as
    // 504Dh. For an all-blank field find_last_not_of gives npos, npos + 1 wraps to 0 and the
    // result is empty.
    for (int i = 10; i < 20; ++i) {
      text += static_cast<char>(id[i] >> 8);
      text += static_cast<char>(id[i] & 0xFF);
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  // A pool for `drives`, as a machine makes one; it lives as long as the test.
  ImageSource Images(const Drives& drives) {
    MachineConfig config;
    config.ata = drives;
    pools_.push_back(std::make_unique<ImagePool>(config));
    return pools_.back()->Source();
  }

  static constexpr uint32_t kSectors = 32;
  // Held by pointer so that a pool keeps its address when the vector grows.
  std::vector<std::unique_ptr<ImagePool>> pools_;
  std::string dir_;
  std::string image_;
};

TEST_F(AtaChannelsTest, EveryPositionAnswersOnItsOwnPorts) {
  Drives drives;
  drives[kPrimaryMaster] = Drive("PM");
  drives[kPrimarySlave] = Drive("PS");
  drives[kSecondaryMaster] = Drive("SM");
  drives[kSecondarySlave] = Drive("SS");
  AtaChannels ata(drives, Images(drives));
  struct {
    uint16_t base;
    uint8_t select;
    const char* serial;
  } const places[] = {{kPrimary, kMaster, "PM"},
                      {kPrimary, kSlave, "PS"},
                      {kSecondary, kMaster, "SM"},
                      {kSecondary, kSlave, "SS"}};
  for (const auto& place : places) {
    Identify(ata, place.base, place.select);
    ASSERT_EQ(ata.In8(place.base + kStatus), kDataDue) << place.serial;
    std::vector<uint16_t> id(256);
    // All 256 words are taken, one port read each, which covers the single-word path through In16.
    for (auto& w : id) w = ata.In16(place.base + kData);
    EXPECT_EQ(Serial(id), place.serial);
  }
}

TEST_F(AtaChannelsTest, ChannelWithoutDrivesReadsFFEverywhere) {
  Drives drives;
  drives[kPrimaryMaster] = Drive();
  AtaChannels ata(drives, Images(drives));
  // Commands to the empty channel go nowhere.
  Identify(ata, kSecondary, kMaster);
  Identify(ata, kSecondary, kSlave);
  ata.Out8(kSecondaryControl, kReset);
  // The range includes the data register, so the byte read of an empty data port is checked as
  // well.
  for (uint16_t port = kSecondary; port < kSecondary + 8; ++port) {
    EXPECT_EQ(ata.In8(port), 0xFF) << std::hex << port;
  }
  EXPECT_EQ(ata.In8(kSecondaryControl), 0xFF);
  EXPECT_EQ(ata.In16(kSecondary + kData), 0xFFFF);
  uint8_t words[8];
  // The count is 0 even though all eight bytes are filled with FFh: filler is not counted as data.
  EXPECT_EQ(ata.InWords(kSecondary + kData, words, 4), 0);
  for (uint8_t b : words) EXPECT_EQ(b, 0xFF);
  // The other channel is not disturbed.
  EXPECT_EQ(ata.In8(kPrimary + kStatus), kReady);
}

TEST_F(AtaChannelsTest, NoDrivesAtAllFloatBothChannels) {
  AtaChannels ata(Drives{}, Images(Drives{}));
  for (uint16_t base : {kPrimary, kSecondary}) {
    Identify(ata, base, kMaster);
    for (uint16_t port = base; port < base + 8; ++port) EXPECT_EQ(ata.In8(port), 0xFF);
  }
  EXPECT_EQ(ata.In8(kPrimaryControl), 0xFF);
}

// One position of a channel holds a drive, the other none. On the primary
// the status is the poll answered ahead of the other ports, on the
// secondary it is read as any register is.
struct MissingCase {
  const char* name;
  AtaPosition present;
  uint8_t presentSelect;
  uint8_t missingSelect;
  uint16_t base;
  uint16_t control;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class AtaChannelsMissingTest : public AtaChannelsTest,
                               public ::testing::WithParamInterface<MissingCase> {};

TEST_P(AtaChannelsMissingTest, MissingPositionReadsZeroAndNeverRaisesDrq) {
  const MissingCase& c = GetParam();
  Drives drives;
  drives[c.present] = Drive();
  AtaChannels ata(drives, Images(drives));
  Identify(ata, c.base, c.missingSelect);
  EXPECT_EQ(ata.In8(c.base + kStatus), 0x00);
  EXPECT_EQ(ata.In8(c.control), 0x00);
  EXPECT_EQ(ata.In8(c.base + kCount), 0x00);
  EXPECT_EQ(ata.In8(c.base + kDriveHead), c.missingSelect) << "latched by the drive that is there";
  uint8_t words[512];
  EXPECT_EQ(ata.InWords(c.base + kData, words, 256), 0) << "data came from nowhere";
  // The drive that is there did not take the command meant for the other.
  ata.Out8(c.base + kDriveHead, c.presentSelect);
  EXPECT_EQ(ata.In8(c.base + kStatus), kReady);
  Identify(ata, c.base, c.presentSelect);
  EXPECT_EQ(ata.In8(c.base + kStatus), kDataDue);
  EXPECT_EQ(ata.In8(c.control), kDataDue);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaChannelsMissingTest,
                         ::testing::Values(MissingCase{"NoSlave", kPrimaryMaster, kMaster, kSlave,
                                                       kPrimary, kPrimaryControl},
                                           MissingCase{"NoMaster", kPrimarySlave, kSlave, kMaster,
                                                       kPrimary, kPrimaryControl},
                                           MissingCase{"SecondaryNoSlave", kSecondaryMaster,
                                                       kMaster, kSlave, kSecondary,
                                                       kSecondaryControl}),
                         [](const auto& test) { return std::string(test.param.name); });

// The bulk read must leave the drive exactly where word-by-word reading
// leaves it: same data, same status after every piece, across sectors,
// blocks, an error and the end of the data.
class AtaChannelsBulkTest : public AtaChannelsTest,
                            public ::testing::WithParamInterface<uint8_t> {};

// Two sets of channels run the same command over one image, one read in bulk and the other word by
// word. Each has its own drive state, so a difference after a piece points to the bulk path.
TEST_P(AtaChannelsBulkTest, EqualsWordByWordReading) {
  AtaDriveConfig drive = Drive();
  // Blocks from sector 2 are 2-4, 5-7, 8-10 and 11-13. Bad sector 13 ends the fourth, so READ
  // MULTIPLE delivers nothing of that block, while READ SECTORS still delivers 11 and 12.
  drive.multiple = 3;
  drive.badSectors = {13};
  Drives drives;
  drives[kPrimaryMaster] = drive;
  // One image behind both, as a machine opens each file once.
  const auto image = std::make_shared<DiskImage>(drive.image);
  const ImageSource shared = [image](const std::string&) { return image; };
  AtaChannels bulk(drives, shared);
  AtaChannels single(drives, shared);
  Read(bulk, GetParam(), 2, 16);
  Read(single, GetParam(), 2, 16);

  // 1 + 255 ends exactly on a sector boundary, 256 is one whole sector and 300 crosses a boundary.
  // The 2000 starts at word 1819 and runs past the last good data (word 2304 or 2816), so 5000
  // starts with nothing due.
  const uint16_t pieces[] = {1, 255, 256, 300, 7, 1000, 2000, 5000};
  uint32_t total = 0;
  for (uint16_t words : pieces) {
    // The different fills, AAh and 00h, expose bytes that the bulk read left unwritten.
    std::vector<uint8_t> a(2 * size_t{words}, 0xAA), b(2 * size_t{words});
    const uint16_t got = bulk.InWords(kPrimary + kData, a.data(), words);
    uint16_t expected = 0;
    for (uint16_t i = 0; i < words; ++i) {
      // Sampled before the read, since taking the last word of a block can drop DRQ. Words read
      // without DRQ are still compared, but not counted.
      const bool due = single.In8(kPrimary + kStatus) == kDataDue;
      const uint16_t w = single.In16(kPrimary + kData);
      expected = static_cast<uint16_t>(expected + (due ? 1 : 0));
      b[2 * i] = static_cast<uint8_t>(w & 0xFF);
      b[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    ASSERT_EQ(a, b) << "piece of " << words << " after " << total << " words";
    ASSERT_EQ(got, expected);
    ASSERT_EQ(bulk.In8(kPrimary + kStatus), single.In8(kPrimary + kStatus));
    ASSERT_EQ(bulk.In8(kPrimary + kError), single.In8(kPrimary + kError));
    total += got;
  }
  // Sectors 2-10 (READ MULTIPLE: 2-10, blocks of 3) or 2-12 before bad 13.
  EXPECT_EQ(total, (GetParam() == kReadMultiple ? 9u : 11u) * 256);
  EXPECT_EQ(bulk.In8(kPrimary + kStatus), 0x51);
}

INSTANTIATE_TEST_SUITE_P(Commands, AtaChannelsBulkTest,
                         ::testing::Values(kReadSectors, kReadMultiple));

TEST_F(AtaChannelsTest, SoftResetEndsATransfer) {
  Drives drives;
  drives[kPrimaryMaster] = Drive();
  drives[kPrimarySlave] = Drive();
  AtaChannels ata(drives, Images(drives));
  Read(ata, kReadSectors, 0, 4);
  // One word taken leaves the first sector half read, so the reset has a live transfer to end.
  ata.In16(kPrimary + kData);
  // With the slave selected, the check below can show that the reset itself brings the master
  // back.
  ata.Out8(kPrimary + kDriveHead, kSlave);
  ata.Out8(kPrimaryControl, kReset);
  ata.Out8(kPrimaryControl, 0x00);
  // The master is selected again, idle, with the signature of a reset.
  EXPECT_EQ(ata.In8(kPrimary + kDriveHead) & 0x10, 0);
  EXPECT_EQ(ata.In8(kPrimary + kStatus), kReady);
  EXPECT_EQ(ata.In8(kPrimary + kCount), 0x01);
  EXPECT_EQ(ata.In8(kPrimary + kSector), 0x01);
  EXPECT_EQ(ata.In8(kPrimary + kError), 0x01);
  // A surviving transfer would give the second word of sector 0 here: bytes 0Eh and 15h, read as
  // 150Eh.
  EXPECT_EQ(ata.In16(kPrimary + kData), 0x0000);
}

// Goes through Machine's own port calls, with just the secondary slave fitted, so a mix-up of
// channel or position would lose the serial. The primary channel has no drive and must still float
// at FFh.
TEST_F(AtaChannelsTest, MachineRoutesItsPortsToTheChannels) {
  MachineConfig config;
  config.ata[kSecondarySlave] = Drive("WIRED");
  Machine machine(std::move(config));
  machine.PortOut8(kSecondary + kDriveHead, kSlave);
  machine.PortOut8(kSecondary + kCommand, kIdentify);
  EXPECT_EQ(machine.PortIn8(kSecondary + kStatus), kDataDue);
  std::vector<uint16_t> id(256);
  machine.PortIn16Repeated(kSecondary + kData, id.data(), 256);
  EXPECT_EQ(Serial(id), "WIRED");
  // Ready without DRQ shows that the repeated read drained the whole IDENTIFY block.
  EXPECT_EQ(machine.PortIn8(kSecondary + kStatus), kReady);
  EXPECT_EQ(machine.PortIn8(kPrimary + kStatus), 0xFF);
}

}  // namespace
}  // namespace host::pc
