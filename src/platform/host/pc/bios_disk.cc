#include "platform/host/pc/bios_disk.h"

#include <algorithm>
#include <utility>

#include "platform/host/pc/bad_sectors.h"
#include "platform/host/pc/little_endian.h"

namespace host::pc {
namespace {

// Functions, passed in AH.
constexpr uint8_t kReadSectors = 0x02;         // AL count, CH/CL/DH CHS, DL drive, ES:BX buffer
constexpr uint8_t kWriteSectors = 0x03;        // the same, from ES:BX
constexpr uint8_t kDriveParameters = 0x08;     // out: CX last cylinder, sectors; DH last head
constexpr uint8_t kCheckExtensions = 0x41;     // BX 55AAh in; out BX AA55h, AH version, CX bits
constexpr uint8_t kExtendedRead = 0x42;        // DS:SI disk address packet
constexpr uint8_t kExtendedWrite = 0x43;       // DS:SI packet; AL 0 or 1: no verify, 2: verify
constexpr uint8_t kExtendedVerify = 0x44;      // DS:SI packet, its buffer unused
constexpr uint8_t kExtendedSeek = 0x47;        // DS:SI packet, only its sector number used
constexpr uint8_t kExtendedParameters = 0x48;  // DS:SI result buffer, its size in the first word

// Status codes, returned in AH; carry is set with anything but kOk.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kBadCommand = 0x01;  // unknown function, bad parameter, no such drive
constexpr uint8_t kWriteProtected = 0x03;
constexpr uint8_t kSectorNotFound = 0x04;    // CHS outside the geometry, sector past the end
constexpr uint8_t kParameterFailure = 0x07;  // "drive parameter activity failed": 08h, no drive
constexpr uint8_t kUncorrectable = 0x10;     // uncorrectable data error: a bad sector was read
constexpr uint8_t kNotReady = 0xAA;          // the image behind the drive cannot be opened
constexpr uint8_t kWriteFault = 0xCC;        // the image refused a write

// Hard disks are numbered from 80h in DL; below are floppies, of which
// this PC has none.
constexpr uint8_t kFirstHardDisk = 0x80;

// Sector counts of one request: AL of 02h/03h, and the packet's count,
// which EDD limits to 7Fh for a segment:offset buffer.
constexpr uint32_t kMaxClassicCount = 127;
constexpr uint32_t kMaxPacketCount = 127;

// The 08h answer: CH cylinder bits 0-7, CL bits 6-7 cylinder bits 8-9 and
// bits 0-5 the sectors per track, DH the last head.
constexpr uint8_t kSectorBits = 0x3F;
constexpr uint8_t kCylinderHighBits = 0xC0;
constexpr uint32_t kCylinderHighShift = 2;  // CL bits 6-7 <-> cylinder bits 8-9
constexpr uint32_t kMaxCylinders = 1024;
constexpr uint32_t kMaxHeads = 256;
constexpr uint32_t kMaxSectors = 63;

// 41h.
constexpr uint16_t kExtensionsAsk = 0x55AA;      // BX in
constexpr uint16_t kExtensionsPresent = 0xAA55;  // BX out
constexpr uint8_t kEddVersion = 0x30;            // AH out: EDD 3.0
constexpr uint16_t kFixedDiskSubset = 0x0001;    // CX bit 0: 42h-44h, 47h, 48h

// The disk address packet of 42h-47h.
constexpr uint32_t kPacketBytes = 16;
constexpr uint32_t kPacketSizeAt = 0;     // byte: 10h or more
constexpr uint32_t kPacketCountAt = 2;    // word: sectors; on failure, those transferred
constexpr uint32_t kPacketOffsetAt = 4;   // word: buffer offset
constexpr uint32_t kPacketSegmentAt = 6;  // word: buffer segment
constexpr uint32_t kPacketSectorAt = 8;   // qword: first sector
constexpr uint8_t kPacketMinSize = 0x10;
constexpr uint8_t kVerifyWrite = 2;  // AL of 43h; 0 and 1 write without verify

// The result buffer of 48h.
constexpr uint16_t kParamsShort = 0x1A;       // EDD 1.x: through bytes per sector
constexpr uint16_t kParamsLong = 0x1E;        // EDD 2.0: and the configuration pointer
constexpr uint32_t kParamSizeAt = 0;          // word: buffer size in, bytes filled out
constexpr uint32_t kParamFlagsAt = 2;         // word: information flags
constexpr uint32_t kParamCylindersAt = 4;     // dword: physical cylinders
constexpr uint32_t kParamHeadsAt = 8;         // dword: physical heads
constexpr uint32_t kParamSectorsAt = 12;      // dword: physical sectors per track
constexpr uint32_t kParamTotalAt = 16;        // qword: total sectors
constexpr uint32_t kParamSectorBytesAt = 24;  // word: bytes per sector
constexpr uint32_t kParamConfigAt = 26;       // dword: EDD configuration parameters, seg:off
constexpr uint16_t kGeometryValid = 0x0002;   // flags bit 1: cylinders/heads/sectors mean something
constexpr uint32_t kNoConfiguration = 0xFFFFFFFF;

constexpr char kNoDisksNote[] =
    "brimlet: this PC has no hard disks. Name one with a [[bios_disk]] table "
    "(image = \"disk.img\") in brimlet.toml or in the file named by BRIMLET_MACHINE, "
    "or set BRIMLET_DISK=path to use an image as disk 1.\n";

// A PC with IDE drives only: a disk number finds nothing, their positions do.
std::string NoBiosDisksNote(const std::vector<std::string>& ideDrives) {
  if (ideDrives.empty()) return kNoDisksNote;
  std::string note = "brimlet: this PC has no BIOS hard disks; its IDE drives are at ";
  for (size_t i = 0; i < ideDrives.size(); ++i) note += (i ? ", " : "") + ideDrives[i];
  return note +
         ". Name a drive by its position in place of a disk number, or add a [[bios_disk]] "
         "table to the machine file.\n";
}

uint8_t High(uint16_t reg) { return static_cast<uint8_t>(reg >> 8); }
uint8_t Low(uint16_t reg) { return static_cast<uint8_t>(reg); }
void SetHigh(uint16_t& reg, uint8_t value) {
  reg = static_cast<uint16_t>(value << 8 | (reg & 0xFF));
}
void SetLow(uint16_t& reg, uint8_t value) { reg = static_cast<uint16_t>((reg & 0xFF00) | value); }

// AH and carry, as every function leaves them.
void Finish(platform::RegisterSet& regs, uint8_t status) {
  SetHigh(regs.ax, status);
  regs.flags = status == kOk ? static_cast<uint16_t>(regs.flags & ~platform::kCarryFlag)
                             : static_cast<uint16_t>(regs.flags | platform::kCarryFlag);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(GetLittle(p, 2)); }
uint64_t Get64(const uint8_t* p) { return GetLittle(p, 8); }
void Put(uint8_t* p, uint64_t value, int bytes) { PutLittle(p, value, bytes); }

uint8_t StatusOf(DiskImage::Status status, uint8_t ioError) {
  switch (status) {
    case DiskImage::Status::kOk:
      return kOk;
    case DiskImage::Status::kPastEnd:
      return kSectorNotFound;
    case DiskImage::Status::kIoError:
      return ioError;
    case DiskImage::Status::kReadOnly:
      return kWriteProtected;
    case DiskImage::Status::kCannotOpen:
      return kNotReady;
  }
  return kBadCommand;
}

}  // namespace

struct BiosDisks::Disk {
  Disk(BiosDiskConfig c, std::shared_ptr<DiskImage> i)
      : config(std::move(c)), image(std::move(i)), badSectors(config.badSectors) {
    // What 08h can express; the requests are checked against the same.
    cylinders = std::min(config.cylinders, kMaxCylinders);
    heads = std::min(config.heads, kMaxHeads);
    sectors = std::min(config.sectors, kMaxSectors);
  }

  BiosDiskConfig config;
  std::shared_ptr<DiskImage> image;
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  BadSectors badSectors;
};

BiosDisks::BiosDisks(std::vector<BiosDiskConfig> disks, std::FILE* notes, const ImageSource& images,
                     const std::vector<std::string>& ideDrives)
    : notes_(notes), noDisksNote_(disks.empty() ? NoBiosDisksNote(ideDrives) : "") {
  for (BiosDiskConfig& config : disks) {
    std::shared_ptr<DiskImage> image = images(config.image);
    disks_.push_back(std::make_unique<Disk>(std::move(config), std::move(image)));
  }
  for (size_t i = 0; i < disks_.size() && kFirstHardDisk + i < byDrive_.size(); ++i) {
    byDrive_[kFirstHardDisk + i] = disks_[i].get();
  }
}

BiosDisks::~BiosDisks() = default;

BiosDisks::Disk* BiosDisks::DiskOf(uint8_t drive) { return byDrive_[drive]; }

void BiosDisks::Interrupt13(platform::RegisterSet& regs, ProgramMemory& memory) {
  // A dump's own request first, so that its path is two compares and a
  // jump; a PC without disks goes the long way, past its note.
  if (High(regs.ax) == kExtendedRead && !disks_.empty()) {
    return ExtendedTransfer(regs, memory, Direction::kRead);
  }
  OtherRequest(regs, memory);
}

void BiosDisks::OtherRequest(platform::RegisterSet& regs, ProgramMemory& memory) {
  if (disks_.empty() && !noteGiven_) {
    noteGiven_ = true;
    if (notes_) {
      std::fputs(noDisksNote_.c_str(), notes_);
      std::fflush(notes_);
    }
  }
  switch (High(regs.ax)) {
    case kReadSectors:
      return ClassicTransfer(regs, memory, Direction::kRead);
    case kWriteSectors:
      return ClassicTransfer(regs, memory, Direction::kWrite);
    case kDriveParameters:
      return Parameters(regs);
    case kCheckExtensions:
      return ExtensionsCheck(regs);
    case kExtendedWrite:
      return ExtendedTransfer(regs, memory, Direction::kWrite);
    case kExtendedVerify:
      return ExtendedTransfer(regs, memory, Direction::kVerify);
    case kExtendedSeek:
      return ExtendedSeek(regs, memory);
    case kExtendedParameters:
      return ExtendedParameters(regs, memory);
    default:
      // Also the extended read of a PC without disks: no disk, no function.
      return Finish(regs, kBadCommand);
  }
}

BiosDisks::Outcome BiosDisks::Transfer(Disk& disk, uint64_t sector, uint32_t count, uint8_t* buffer,
                                       Direction direction) {
  if (direction != Direction::kRead) return WriteOrVerify(disk, sector, count, buffer, direction);
  // Reads stop at the first bad sector; the good ones before it are handed
  // over, as a disk does.
  const uint32_t reach = disk.badSectors.GoodRun(sector, count);
  const DiskImage::Result result = disk.image->Read(sector, reach, buffer);
  if (result.status != DiskImage::Status::kOk) {
    return {StatusOf(result.status, kUncorrectable), result.sectors};
  }
  if (reach < count) return {kUncorrectable, reach};
  return {kOk, count};
}

BiosDisks::Outcome BiosDisks::WriteOrVerify(Disk& disk, uint64_t sector, uint32_t count,
                                            uint8_t* buffer, Direction direction) {
  if (direction == Direction::kWrite) {
    // Bad sectors only fail reads: writing one is how a disk remaps it.
    if (disk.config.readOnly) return {kWriteProtected, 0};
    const DiskImage::Result written = disk.image->Write(sector, count, buffer);
    return {StatusOf(written.status, kWriteFault), written.sectors};
  }
  // A verify stops at the first bad sector, as a read does.
  const uint32_t reach = disk.badSectors.GoodRun(sector, count);
  DiskImage::Result result{DiskImage::Status::kOk, reach};
  if (!disk.image->Open()) {
    result = {DiskImage::Status::kCannotOpen, 0};
  } else {
    const uint64_t end = disk.image->SectorCount();
    if (sector >= end) {
      result = {DiskImage::Status::kPastEnd, 0};
    } else if (reach > end - sector) {
      result = {DiskImage::Status::kPastEnd, static_cast<uint32_t>(end - sector)};
    }
  }
  if (result.status != DiskImage::Status::kOk) {
    return {StatusOf(result.status, kUncorrectable), result.sectors};
  }
  if (reach < count) return {kUncorrectable, reach};
  return {kOk, count};
}

void BiosDisks::ClassicTransfer(platform::RegisterSet& regs, ProgramMemory& memory,
                                Direction direction) {
  const uint32_t count = Low(regs.ax);
  auto finish = [&regs](uint8_t status, uint32_t done) {
    SetLow(regs.ax, static_cast<uint8_t>(done));
    Finish(regs, status);
  };
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk || count == 0 || count > kMaxClassicCount) return finish(kBadCommand, 0);

  const uint8_t cl = Low(regs.cx);
  const uint32_t cylinder = High(regs.cx) | static_cast<uint32_t>(cl & kCylinderHighBits)
                                                << kCylinderHighShift;
  const uint32_t sector = cl & kSectorBits;
  const uint32_t head = High(regs.dx);
  if (sector == 0 || sector > disk->sectors || head >= disk->heads || cylinder >= disk->cylinders) {
    return finish(kSectorNotFound, 0);
  }
  uint8_t* buffer = memory.Resolve({regs.es, regs.bx}, count * kImageSectorBytes);
  if (!buffer) return finish(kBadCommand, 0);

  // A run goes on across tracks and cylinders in linear order.
  const uint64_t linear = (uint64_t{cylinder} * disk->heads + head) * disk->sectors + (sector - 1);
  const Outcome outcome = Transfer(*disk, linear, count, buffer, direction);
  finish(outcome.status, outcome.sectors);
}

void BiosDisks::Parameters(platform::RegisterSet& regs) {
  const uint8_t diskCount = static_cast<uint8_t>(disks_.size());
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk) {
    regs.ax = 0;
    SetLow(regs.dx, Low(regs.dx) >= kFirstHardDisk ? diskCount : 0);
    return Finish(regs, kParameterFailure);
  }
  // The disk is made ready when a program first asks for its parameters,
  // as a real one spins up: its image is opened and locked now, before the
  // program creates any file, so that a wait for another run that holds it
  // comes first.
  (void)disk->image->Open();
  // SeaBIOS keeps the last cylinder back from 08h (it is still there for
  // 02h and 03h, as here).
  const uint32_t reported =
      disk->config.qemuGeometry && disk->cylinders > 1 ? disk->cylinders - 1 : disk->cylinders;
  const uint32_t lastCylinder = reported ? reported - 1 : 0;
  const uint32_t lastHead = disk->heads ? disk->heads - 1 : 0;
  regs.cx = static_cast<uint16_t>((lastCylinder & 0xFF) << 8 |
                                  (lastCylinder & 0x300) >> kCylinderHighShift | disk->sectors);
  regs.dx = static_cast<uint16_t>(lastHead << 8 | diskCount);
  regs.ax = 0;
  SetLow(regs.bx, 0);  // drive type: floppies only
  Finish(regs, kOk);
}

void BiosDisks::ExtensionsCheck(platform::RegisterSet& regs) {
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk || !disk->config.extensions || regs.bx != kExtensionsAsk) {
    return Finish(regs, kBadCommand);
  }
  regs.bx = kExtensionsPresent;
  regs.cx = kFixedDiskSubset;
  SetHigh(regs.ax, kEddVersion);
  regs.flags = static_cast<uint16_t>(regs.flags & ~platform::kCarryFlag);
}

void BiosDisks::ExtendedTransfer(platform::RegisterSet& regs, ProgramMemory& memory,
                                 Direction direction) {
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk || !disk->config.extensions) return Finish(regs, kBadCommand);
  uint8_t* packet = memory.Resolve({regs.ds, regs.si}, kPacketBytes);
  if (!packet || packet[kPacketSizeAt] < kPacketMinSize) return Finish(regs, kBadCommand);

  // EDD: on failure the packet's count tells how many sectors got through.
  auto finish = [&regs, packet](uint8_t status, uint32_t done) {
    Put(packet + kPacketCountAt, done, 2);
    Finish(regs, status);
  };
  const uint32_t count = Get16(packet + kPacketCountAt);
  const uint64_t sector = Get64(packet + kPacketSectorAt);
  if (direction == Direction::kWrite && Low(regs.ax) > kVerifyWrite) return finish(kBadCommand, 0);
  if (count > kMaxPacketCount) return finish(kBadCommand, 0);
  if (count == 0) return finish(kOk, 0);

  uint8_t* buffer = nullptr;
  if (direction != Direction::kVerify) {
    buffer = memory.Resolve({Get16(packet + kPacketSegmentAt), Get16(packet + kPacketOffsetAt)},
                            count * kImageSectorBytes);
    if (!buffer) return finish(kBadCommand, 0);
  }
  const Outcome outcome = Transfer(*disk, sector, count, buffer, direction);
  finish(outcome.status, outcome.sectors);
}

void BiosDisks::ExtendedSeek(platform::RegisterSet& regs, ProgramMemory& memory) {
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk || !disk->config.extensions) return Finish(regs, kBadCommand);
  const uint8_t* packet = memory.Resolve({regs.ds, regs.si}, kPacketBytes);
  if (!packet || packet[kPacketSizeAt] < kPacketMinSize) return Finish(regs, kBadCommand);
  if (!disk->image->Open()) return Finish(regs, kNotReady);
  const bool there = Get64(packet + kPacketSectorAt) < disk->image->SectorCount();
  Finish(regs, there ? kOk : kSectorNotFound);
}

void BiosDisks::ExtendedParameters(platform::RegisterSet& regs, ProgramMemory& memory) {
  Disk* disk = DiskOf(Low(regs.dx));
  if (!disk || !disk->config.extensions) return Finish(regs, kBadCommand);
  const uint8_t* sizeWord = memory.Resolve({regs.ds, regs.si}, 2);
  if (!sizeWord || Get16(sizeWord) < kParamsShort) return Finish(regs, kBadCommand);
  const uint16_t filled = Get16(sizeWord) >= kParamsLong ? kParamsLong : kParamsShort;
  uint8_t* out = memory.Resolve({regs.ds, regs.si}, filled);
  if (!out) return Finish(regs, kBadCommand);

  // The heads and sectors of 08h, with as many cylinders as the disk's
  // total needs of them: a disk past 1024 cylinders shows its real size.
  const uint64_t perCylinder = uint64_t{disk->heads} * disk->sectors;
  const uint64_t cylinders =
      perCylinder ? std::min<uint64_t>(disk->config.totalSectors / perCylinder, 0xFFFFFFFFu) : 0;
  Put(out + kParamSizeAt, filled, 2);
  Put(out + kParamFlagsAt, perCylinder ? kGeometryValid : 0, 2);
  Put(out + kParamCylindersAt, cylinders, 4);
  Put(out + kParamHeadsAt, disk->heads, 4);
  Put(out + kParamSectorsAt, disk->sectors, 4);
  Put(out + kParamTotalAt, disk->config.totalSectors, 8);
  Put(out + kParamSectorBytesAt, kImageSectorBytes, 2);
  if (filled >= kParamsLong) Put(out + kParamConfigAt, kNoConfiguration, 4);
  Finish(regs, kOk);
}

}  // namespace host::pc
