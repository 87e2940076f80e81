#include "platform/host/pc/ata_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/host/pc/geometry.h"
#include "platform/host/pc/little_endian.h"

namespace host::pc {
namespace {

using namespace ata;

// IDENTIFY DEVICE words; every word not named here reads 0.
constexpr int kIdConfig = 0;     // general configuration: kConfigFixed
constexpr int kIdCylinders = 1;  // default geometry: cylinders
constexpr int kIdHeads = 3;      // default geometry: heads
constexpr int kIdSectors = 6;    // default geometry: sectors per track
constexpr int kIdSerial = 10;    // 10-19: serial number, 20 characters
constexpr int kIdSerialWords = 10;
constexpr int kIdFirmware = 23;  // 23-26: firmware revision, 8 characters
constexpr int kIdFirmwareWords = 4;
constexpr int kIdModel = 27;  // 27-46: model number, 40 characters
constexpr int kIdModelWords = 20;
constexpr int kIdMaxMultiple = 47;         // 8000h | largest READ MULTIPLE block
constexpr int kIdCapabilities = 49;        // capabilities: kCapabilityLba
constexpr int kIdValidFields = 53;         // which later words hold: kValidCurrentGeometry
constexpr int kIdCurrentCylinders = 54;    // current geometry: cylinders
constexpr int kIdCurrentHeads = 55;        // current geometry: heads
constexpr int kIdCurrentSectors = 56;      // current geometry: sectors per track
constexpr int kIdCurrentCapacity = 57;     // 57-58: sectors in the current geometry, low first
constexpr int kIdMultiple = 59;            // kMultipleValid | current READ MULTIPLE block
constexpr int kIdLbaSectors = 60;          // 60-61: sectors 28-bit LBA reaches, low first
constexpr int kIdCommandSets = 83;         // command sets supported: kWordsValid | kLba48
constexpr int kIdCommandSetsMore = 84;     // command sets supported, more: kWordsValid
constexpr int kIdCommandSetsEnabled = 86;  // command sets enabled: kLba48
constexpr int kIdCommandSetsDefault = 87;  // command set defaults: kWordsValid
constexpr int kIdLba48Sectors = 100;       // 100-103: sectors 48-bit LBA reaches, low first

constexpr uint16_t kConfigFixed = 0x0040;           // word 0: not removable
constexpr uint16_t kMaxMultipleTag = 0x8000;        // word 47, high byte
constexpr uint16_t kCapabilityLba = 0x0200;         // word 49 bit 9
constexpr uint16_t kValidCurrentGeometry = 0x0001;  // word 53: 54-58 hold
constexpr uint16_t kMultipleValid = 0x0100;         // word 59 bit 8
constexpr uint16_t kWordsValid = 0x4000;            // words 83, 84, 87: bit 14 one, bit 15 zero
constexpr uint16_t kLba48 = 0x0400;                 // words 83 and 86 bit 10: 48-bit addresses
constexpr std::string_view kFirmwareRevision = "1.0";

constexpr uint32_t kMaxSectorsPerCommand = 256;       // a count of 0
constexpr uint32_t kMaxSectorsPerCommandExt = 65536;  // a count of 0 in an EXT command

// Status of a drive that has nothing to do.
constexpr uint8_t kStatusIdle = kStatusDrdy | kStatusDsc;
// Error register after power-on or reset: diagnostics passed.
constexpr uint8_t kDiagnosticsPassed = 0x01;

void PutWord(uint8_t* block, int word, uint16_t value) { PutLittle(block + 2 * word, value, 2); }

// An ATA string: space padded, the first character of each pair in the
// high byte of its word.
void PutText(uint8_t* block, int firstWord, int words, std::string_view text) {
  for (int i = 0; i < 2 * words; ++i) {
    const char c = static_cast<size_t>(i) < text.size() ? text[i] : ' ';
    block[2 * (firstWord + i / 2) + (i % 2 == 0 ? 1 : 0)] = static_cast<uint8_t>(c);
  }
}

}  // namespace

// What the dispatch does for a command before its handler runs.
enum CommandFlags : uint8_t {
  kReadsMedia = 1 << 0,   // a drive stuck on reads hangs on it, BSY for good
  kWritesMedia = 1 << 1,  // a write-protected drive ends it at once with ABRT
  kObsolete = 1 << 2,     // a drive without the legacy codes aborts it
  kExt = 1 << 3,          // 48-bit: a drive without the feature set aborts it
};

struct AtaDrive::CommandEntry {
  uint8_t code;
  uint8_t flags;  // CommandFlags
  void (AtaDrive::*run)();
};

const AtaDrive::CommandEntry AtaDrive::kCommands[] = {
    {kCommandIdentify, 0, &AtaDrive::Identify},
    {kCommandReadSectors, kReadsMedia, &AtaDrive::ReadSectors},
    {kCommandReadSectorsNoRetry, kReadsMedia | kObsolete, &AtaDrive::ReadSectors},
    {kCommandReadSectorsExt, kReadsMedia | kExt, &AtaDrive::ReadSectors},
    {kCommandReadMultiple, kReadsMedia, &AtaDrive::ReadMultiple},
    {kCommandReadMultipleExt, kReadsMedia | kExt, &AtaDrive::ReadMultiple},
    {kCommandWriteSectors, kWritesMedia, &AtaDrive::WriteSectors},
    {kCommandWriteSectorsNoRetry, kWritesMedia | kObsolete, &AtaDrive::WriteSectors},
    {kCommandWriteSectorsExt, kWritesMedia | kExt, &AtaDrive::WriteSectors},
};

AtaDrive::AtaDrive(const AtaDriveConfig& config, std::shared_ptr<DiskImage> image)
    : settings_(config),
      badSectors_(config.badSectors),
      image_(std::move(image)),
      buffer_(std::make_unique<uint8_t[]>(size_t{std::max<uint32_t>(1, config.multiple)} *
                                          kSectorBytes)),
      data_(buffer_.get()) {
  // A drive always has its image, and nothing after this asks. A position
  // without a drive is no AtaDrive at all (its channel answers for it), and
  // the channels make each drive with the image the machine's pool opens
  // for its file; a check on every command or sector would guard nothing.
  if (!image_) {
    std::fputs("brimlet: an IDE drive was made without its image\n", stderr);
    std::abort();
  }
  busy_ = settings_.stuck == AtaStuck::kAlways;
  image_->AddBorrower(*this);
  Reset();
}

AtaDrive::~AtaDrive() { image_->RemoveBorrower(*this); }

void AtaDrive::Reset() {
  phase_ = Phase::kIdle;
  positionDue_ = false;
  bufferPos_ = bufferEnd_ = 0;
  remaining_ = 0;
  // The signature a drive leaves in its task file after a reset.
  error_ = kDiagnosticsPassed;
  sectorCount_ = 1;
  sectorNumber_ = 1;
  cylinderLow_ = 0;
  cylinderHigh_ = 0;
  for (uint8_t& value : previous_) value = 0;
  driveHead_ = 0;
  status_ = kStatusIdle;
}

uint8_t AtaDrive::ReadRegister(uint8_t reg, bool hob) {
  // The status does not depend on the position, and is what a poll reads.
  if (reg == kRegStatus || busy_) return Status();
  SettlePosition();
  if (hob && reg >= kRegSectorCount && reg <= kRegCylinderHigh) return previous_[reg];
  switch (reg) {
    case kRegError:
      return error_;
    case kRegSectorCount:
      return sectorCount_;
    case kRegSectorNumber:
      return sectorNumber_;
    case kRegCylinderLow:
      return cylinderLow_;
    case kRegCylinderHigh:
      return cylinderHigh_;
    case kRegDriveHead:
      return driveHead_;
    default:
      return Status();
  }
}

void AtaDrive::WriteRegister(uint8_t reg, uint8_t value) {
  if (busy_) return;
  SettlePosition();
  switch (reg) {
    case kRegFeatures:
      previous_[reg] = features_;
      features_ = value;
      break;
    case kRegSectorCount:
      previous_[reg] = sectorCount_;
      sectorCount_ = value;
      break;
    case kRegSectorNumber:
      previous_[reg] = sectorNumber_;
      sectorNumber_ = value;
      break;
    case kRegCylinderLow:
      previous_[reg] = cylinderLow_;
      cylinderLow_ = value;
      break;
    case kRegCylinderHigh:
      previous_[reg] = cylinderHigh_;
      cylinderHigh_ = value;
      break;
    case kRegDriveHead:
      driveHead_ = value;
      break;
    default:
      break;
  }
}

void AtaDrive::Command(uint8_t code) {
  if (busy_) return;
  SettlePosition();
  // A new command ends whatever transfer was going on.
  phase_ = Phase::kIdle;
  bufferPos_ = bufferEnd_ = 0;
  error_ = 0;
  const CommandEntry* entry =
      std::find_if(std::begin(kCommands), std::end(kCommands),
                   [code](const CommandEntry& e) { return e.code == code; });
  if (entry == std::end(kCommands)) {
    Fail(kErrorAbrt);
    return;
  }
  // A drive that does not know the command refuses it before anything else.
  if (((entry->flags & kObsolete) && !settings_.legacyCommands) ||
      ((entry->flags & kExt) && !HasLba48())) {
    Fail(kErrorAbrt);
    return;
  }
  ext_ = (entry->flags & kExt) != 0;
  if ((entry->flags & kReadsMedia) && settings_.stuck == AtaStuck::kRead) {
    busy_ = true;
    return;
  }
  // A write-protected drive refuses the command before any data.
  if ((entry->flags & kWritesMedia) && settings_.readOnly) {
    Fail(kErrorAbrt);
    return;
  }
  (this->*entry->run)();
}

// ---- commands ---------------------------------------------------------------

void AtaDrive::Identify() {
  uint8_t* block = buffer_.get();
  std::memset(block, 0, kSectorBytes);
  const auto word = [](uint64_t v) { return static_cast<uint16_t>(v); };
  const uint64_t capacity = std::min<uint64_t>(
      uint64_t{settings_.cylinders} * settings_.heads * settings_.sectors, 0xFFFFFFFFu);
  PutWord(block, kIdConfig, kConfigFixed);
  PutWord(block, kIdCylinders, word(settings_.cylinders));
  PutWord(block, kIdHeads, word(settings_.heads));
  PutWord(block, kIdSectors, word(settings_.sectors));
  PutText(block, kIdSerial, kIdSerialWords, settings_.serial);
  PutText(block, kIdFirmware, kIdFirmwareWords, kFirmwareRevision);
  PutText(block, kIdModel, kIdModelWords, settings_.model);
  PutWord(block, kIdMaxMultiple, word(kMaxMultipleTag | (settings_.maxMultiple & 0xFF)));
  PutWord(block, kIdCapabilities, kCapabilityLba);
  PutWord(block, kIdValidFields, kValidCurrentGeometry);
  PutWord(block, kIdCurrentCylinders, word(settings_.cylinders));
  PutWord(block, kIdCurrentHeads, word(settings_.heads));
  PutWord(block, kIdCurrentSectors, word(settings_.sectors));
  PutWord(block, kIdCurrentCapacity, word(capacity & 0xFFFF));
  PutWord(block, kIdCurrentCapacity + 1, word(capacity >> 16));
  PutWord(block, kIdMultiple,
          settings_.multiple ? word(kMultipleValid | (settings_.multiple & 0xFF)) : 0);
  PutWord(block, kIdLbaSectors, word(settings_.lbaSectors & 0xFFFF));
  PutWord(block, kIdLbaSectors + 1, word(settings_.lbaSectors >> 16));
  // A drive beyond the reach of 28-bit addresses has the 48-bit feature
  // set, supported and enabled; a smaller one leaves these words clear.
  if (HasLba48()) {
    const uint64_t size = image_->SectorCount();
    PutWord(block, kIdCommandSets, kWordsValid | kLba48);
    PutWord(block, kIdCommandSetsMore, kWordsValid);
    PutWord(block, kIdCommandSetsEnabled, kLba48);
    PutWord(block, kIdCommandSetsDefault, kWordsValid);
    for (int i = 0; i < 4; ++i) PutWord(block, kIdLba48Sectors + i, word(size >> (16 * i)));
  }
  remaining_ = 0;
  StartDataPhase(Phase::kDataIn, kSectorBytes, block);
}

bool AtaDrive::HasLba48() const { return image_->SectorCount() > kMaxLba28Sectors; }

void AtaDrive::ReadSectors() {
  if (TakeAddress()) LoadReadBlock();
}

void AtaDrive::ReadMultiple() {
  if (settings_.multiple == 0) {
    Fail(kErrorAbrt);
    return;
  }
  if (!TakeAddress()) return;
  readBlock_ = settings_.multiple;
  LoadReadBlock();
}

void AtaDrive::WriteSectors() {
  if (TakeAddress()) RequestWriteSector();
}

// ---- data phases ------------------------------------------------------------

void AtaDrive::LoadReadBlock() {
  const uint32_t n = std::min(readBlock_, remaining_);
  const uint8_t* data = CheckAndLoadBlock(n);
  if (data == nullptr) return;
  nextLba_ += n;
  remaining_ -= n;
  ShowPosition(nextLba_ - 1);
  StartDataPhase(Phase::kDataIn, n * kSectorBytes, data);
}

const uint8_t* AtaDrive::CheckAndLoadBlock(uint32_t n) {
  // A block with a sector that cannot be read is not handed over at all:
  // the error shows where the block would have started. Addresses are good
  // up to a limit, so a good last sector and no bad one make a good block;
  // only then is each sector not looked at on its own.
  const bool good =
      n > 0 && AddressError(nextLba_ + n - 1) == 0 && badSectors_.GoodRun(nextLba_, n) == n;
  for (uint32_t i = 0; !good && i < n; ++i) {
    uint8_t error = AddressError(nextLba_ + i);
    if (error == 0 && badSectors_.Contains(nextLba_ + i)) error = kErrorUnc;
    if (error != 0) {
      Fail(error, nextLba_ + i);
      return nullptr;
    }
  }
  // Straight from the window where it holds the block; else the image reads
  // it, and tells where it failed, into the drive's own buffer.
  if (const uint8_t* lent = image_->Lend(*this, nextLba_, n)) return lent;
  const DiskImage::Result result = image_->Read(nextLba_, n, buffer_.get());
  if (result.status != DiskImage::Status::kOk) {
    Fail(result.status == DiskImage::Status::kIoError ? kErrorUnc : kErrorIdnf,
         nextLba_ + result.sectors);
    return nullptr;
  }
  return buffer_.get();
}

void AtaDrive::WindowChanging() {
  // Only a block lent from the window needs its rest kept. Once a block is
  // handed over in full, or the command ends, nothing of it is left to copy.
  if (data_ == buffer_.get()) return;
  // What the program has not taken yet stays what the block held.
  std::memcpy(buffer_.get() + bufferPos_, data_ + bufferPos_, bufferEnd_ - bufferPos_);
  data_ = buffer_.get();
}

void AtaDrive::RequestWriteSector() {
  const uint8_t error = AddressError(nextLba_);
  if (error != 0) {
    Fail(error, nextLba_);
    return;
  }
  StartDataPhase(Phase::kDataOut, kSectorBytes, buffer_.get());
}

void AtaDrive::StoreWrittenSector() {
  const DiskImage::Result result = image_->Write(nextLba_, 1, buffer_.get());
  if (result.status != DiskImage::Status::kOk) {
    Fail(result.status == DiskImage::Status::kPastEnd ? kErrorIdnf : kErrorAbrt, nextLba_);
    return;
  }
  ++nextLba_;
  --remaining_;
  ShowPosition(nextLba_ - 1);
  if (remaining_ == 0) {
    Finish();
  } else {
    RequestWriteSector();
  }
}

void AtaDrive::EndOfBlock() {
  if (phase_ == Phase::kDataOut) {
    StoreWrittenSector();
  } else if (remaining_ == 0) {
    Finish();
  } else {
    LoadReadBlock();
  }
}

void AtaDrive::StartDataPhase(Phase phase, uint32_t bytes, const uint8_t* data) {
  phase_ = phase;
  data_ = data;
  bufferPos_ = 0;
  bufferEnd_ = bytes;
  status_ = kStatusIdle | kStatusDrq;
}

uint16_t AtaDrive::ReadData() {
  uint8_t bytes[2];
  ReadData(bytes, 1);
  return static_cast<uint16_t>(GetLittle(bytes, 2));
}

uint16_t AtaDrive::ReadDataAcross(uint8_t* out, uint16_t words) {
  uint16_t done = 0;
  while (done < words && phase_ == Phase::kDataIn) {
    const uint32_t n = std::min<uint32_t>(words - done, (bufferEnd_ - bufferPos_) / 2);
    std::memcpy(out + 2 * size_t{done}, data_ + bufferPos_, 2 * size_t{n});
    bufferPos_ += 2 * n;
    done = static_cast<uint16_t>(done + n);
    if (bufferPos_ == bufferEnd_) EndOfBlock();
  }
  for (uint16_t i = done; i < words; ++i) PutWord(out, i, kNoData);
  return done;
}

void AtaDrive::WriteData(uint16_t word) {
  if (phase_ != Phase::kDataOut) return;
  PutWord(buffer_.get() + bufferPos_, 0, word);
  bufferPos_ += 2;
  if (bufferPos_ == bufferEnd_) EndOfBlock();
}

// ---- addresses --------------------------------------------------------------

bool AtaDrive::TakeAddress() {
  lbaMode_ = (driveHead_ & kDriveHeadLba) != 0;
  readBlock_ = 1;
  if (ext_) {
    // The pairs: the value written first is the high-order byte. 48-bit
    // addresses are LBAs; the device register holds no address bits.
    if (!lbaMode_) {
      Fail(kErrorAbrt);
      return false;
    }
    const uint32_t count = uint32_t{previous_[kRegSectorCount]} << 8 | sectorCount_;
    remaining_ = count == 0 ? kMaxSectorsPerCommandExt : count;
    nextLba_ = uint64_t{previous_[kRegCylinderHigh]} << 40 |
               uint64_t{previous_[kRegCylinderLow]} << 32 |
               uint64_t{previous_[kRegSectorNumber]} << 24 | uint32_t{cylinderHigh_} << 16 |
               uint32_t{cylinderLow_} << 8 | sectorNumber_;
    // 48-bit addresses reach the whole drive, words 100-103.
    addressLimit_ = image_->SectorCount();
    return true;
  }
  remaining_ = sectorCount_ == 0 ? kMaxSectorsPerCommand : sectorCount_;
  const uint32_t low = driveHead_ & kDriveHeadLow;
  if (lbaMode_) {
    nextLba_ = uint64_t{low} << 24 | uint32_t{cylinderHigh_} << 16 | uint32_t{cylinderLow_} << 8 |
               sectorNumber_;
    addressLimit_ = std::min<uint64_t>(settings_.lbaSectors, image_->SectorCount());
    return true;
  }
  const uint32_t cylinder = uint32_t{cylinderHigh_} << 8 | cylinderLow_;
  if (sectorNumber_ == 0 || sectorNumber_ > settings_.sectors || low >= settings_.heads ||
      cylinder >= settings_.cylinders) {
    Fail(kErrorIdnf);
    return false;
  }
  nextLba_ =
      (uint64_t{cylinder} * settings_.heads + low) * settings_.sectors + (sectorNumber_ - 1u);
  addressLimit_ = std::min(uint64_t{settings_.cylinders} * settings_.heads * settings_.sectors,
                           image_->SectorCount());
  return true;
}

void AtaDrive::PutPosition() {
  positionDue_ = false;
  const uint64_t lba = shownLba_;
  const uint32_t remaining = shownRemaining_;
  if (ext_) {
    // The high-order bytes in the earlier halves of the pairs.
    previous_[kRegSectorCount] = static_cast<uint8_t>(remaining >> 8);
    sectorCount_ = static_cast<uint8_t>(remaining);
    previous_[kRegSectorNumber] = static_cast<uint8_t>(lba >> 24);
    sectorNumber_ = static_cast<uint8_t>(lba);
    previous_[kRegCylinderLow] = static_cast<uint8_t>(lba >> 32);
    cylinderLow_ = static_cast<uint8_t>(lba >> 8);
    previous_[kRegCylinderHigh] = static_cast<uint8_t>(lba >> 40);
    cylinderHigh_ = static_cast<uint8_t>(lba >> 16);
    return;
  }
  sectorCount_ = static_cast<uint8_t>(remaining);
  if (lbaMode_) {
    sectorNumber_ = static_cast<uint8_t>(lba);
    cylinderLow_ = static_cast<uint8_t>(lba >> 8);
    cylinderHigh_ = static_cast<uint8_t>(lba >> 16);
    driveHead_ =
        static_cast<uint8_t>((driveHead_ & ~kDriveHeadLow) | ((lba >> 24) & kDriveHeadLow));
    return;
  }
  // Only reached once the start address was valid, so the geometry has no
  // zero in it.
  const uint64_t track = lba / settings_.sectors;
  const uint64_t cylinder = track / settings_.heads;
  sectorNumber_ = static_cast<uint8_t>(lba % settings_.sectors + 1);
  cylinderLow_ = static_cast<uint8_t>(cylinder);
  cylinderHigh_ = static_cast<uint8_t>(cylinder >> 8);
  driveHead_ = static_cast<uint8_t>((driveHead_ & ~kDriveHeadLow) |
                                    ((track % settings_.heads) & kDriveHeadLow));
}

// ---- endings ----------------------------------------------------------------

void AtaDrive::Finish() {
  phase_ = Phase::kIdle;
  bufferPos_ = bufferEnd_ = 0;
  status_ = kStatusIdle;
}

void AtaDrive::Fail(uint8_t error, uint64_t lba) {
  // The task file points at the sector that failed.
  ShowPosition(lba);
  Fail(error);
}

void AtaDrive::Fail(uint8_t error) {
  phase_ = Phase::kIdle;
  bufferPos_ = bufferEnd_ = 0;
  error_ = error;
  status_ = kStatusIdle | kStatusErr;
}

}  // namespace host::pc
