// DISKPROB.COM and the host's disk_probe: the disk layer driven from the
// command line, one line of output per call, so that a test can run the same
// commands in DOSBox and on the emulated PC and compare what each printed
// with the other and with the image. Test-only, never shipped.
//
//   OPEN d                OpenDisk, then the fields of the record
//   READ d first count    ReadSector from first upwards: "READ d n result hash"
//   BACK d first count    ReadSectorDirect from first + count - 1 down to first
//   WRITE d sector byte   WriteSector of 512 copies of byte, then ReadSector
//
// Any number of commands may follow one another on one line: the read cache
// lives as long as the run, so a line is also a sequence of cache states.
#include <cstdint>
#include <string_view>

#include "app/entry.h"
#include "disk/disk_info.h"
#include "disk/open_disk.h"
#include "disk/read.h"
#include "disk/write.h"
#include "frame/output.h"
#include "frame/text.h"
#include "frame/words.h"
#include "platform/platform.h"
#include "tools/write/sector_hash.h"

namespace {

using Line = frame::Text<200>;

// One record for each disk number: BIOS disks 128 to 135, then the ATA
// positions 1 to 4.
constexpr int16_t kSlots = 12;
disk::DiskInfo records[kSlots];
bool opened[kSlots];

uint8_t sector[disk::kSectorSize];
frame::CommandText commandText;
frame::WordList words;

int16_t SlotOf(int16_t diskNumber) {
  if (disk::IsBiosDisk(diskNumber)) {
    return static_cast<int16_t>(diskNumber - disk::kFirstBiosDisk);
  }
  if (diskNumber >= disk::kPrimaryMaster && diskNumber <= disk::kSecondarySlave) {
    return static_cast<int16_t>(diskNumber + 7);
  }
  return -1;
}

[[noreturn]] void Usage() {
  frame::PrintLine(
      "Usage: DISKPROB {OPEN d | READ d first count | BACK d first count | "
      "WRITE d sector byte}...");
  platform::Exit(2);
}

void Field(Line& line, std::string_view name, int32_t value) {
  line += ' ';
  line += name;
  line += '=';
  frame::AppendDecimal(line, value);
}

void Open(std::string_view designator) {
  disk::DiskDescription description;
  const int16_t number = disk::ParseDiskDesignator(designator, description);
  // A fresh record, so that nothing of an earlier open shows through.
  disk::DiskInfo info;
  // Printed as -1 and 0, as the expected lines have them.
  const int16_t result = disk::OpenDisk(number, "", info) ? -1 : 0;

  Line line;
  line += "OPEN ";
  line += designator;
  line += ' ';
  frame::AppendDecimal(line, result);
  Field(line, "diskNumber", info.diskNumber);
  Field(line, "cylinders", info.cylinders);
  Field(line, "heads", info.heads);
  Field(line, "sectors", info.sectors);
  Field(line, "totalSectors", info.totalSectors);
  Field(line, "hasExtensions", info.hasExtensions ? -1 : 0);
  Field(line, "biosCylinders", info.biosCylinders);
  Field(line, "biosHeads", info.biosHeads);
  Field(line, "biosSectors", info.biosSectors);
  frame::PrintLine(line);

  const int16_t slot = SlotOf(number);
  if (slot < 0) return;
  records[slot] = info;
  opened[slot] = result == -1;
}

// The record of an opened disk, or nullptr after saying it is not open.
const disk::DiskInfo* Opened(std::string_view command, std::string_view designator) {
  disk::DiskDescription description;
  const int16_t slot = SlotOf(disk::ParseDiskDesignator(designator, description));
  if (slot >= 0 && opened[slot]) return &records[slot];
  Line line;
  line += command;
  line += ' ';
  line += designator;
  line += ": not open";
  frame::PrintLine(line);
  return nullptr;
}

void SectorLine(std::string_view command, std::string_view designator, int32_t number,
                int16_t result) {
  Line line;
  line += command;
  line += ' ';
  line += designator;
  line += ' ';
  frame::AppendDecimal(line, number);
  line += ' ';
  frame::AppendDecimal(line, result);
  line += ' ';
  line += tools::write::SectorHash(sector);
  frame::PrintLine(line);
}

// Emptied before every call: a read that reports success without filling
// the buffer shows as the hash of zeros.
void ClearSector() {
  for (uint8_t& b : sector) b = 0;
}

void Read(std::string_view designator, int32_t first, int32_t count) {
  const disk::DiskInfo* info = Opened("READ", designator);
  if (info == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    ClearSector();
    const int16_t result = disk::ReadSector(*info, first + i, sector) ? -1 : 0;
    SectorLine("READ", designator, first + i, result);
  }
}

void Back(std::string_view designator, int32_t first, int32_t count) {
  const disk::DiskInfo* info = Opened("BACK", designator);
  if (info == nullptr) return;
  for (int32_t i = count - 1; i >= 0; --i) {
    ClearSector();
    const int16_t result = disk::ReadSectorDirect(*info, first + i, sector) ? -1 : 0;
    SectorLine("BACK", designator, first + i, result);
  }
}

void Write(std::string_view designator, int32_t number, uint8_t fill) {
  const disk::DiskInfo* info = Opened("WRITE", designator);
  if (info == nullptr) return;
  for (uint8_t& b : sector) b = fill;
  const int16_t written = disk::WriteSector(*info, number, sector) ? -1 : 0;
  Line line;
  line += "WRITE ";
  line += designator;
  line += ' ';
  frame::AppendDecimal(line, number);
  line += ' ';
  frame::AppendDecimal(line, written);
  frame::PrintLine(line);
  // Through the cache: a block read before the write must not answer.
  ClearSector();
  SectorLine("READ", designator, number, disk::ReadSector(*info, number, sector) ? -1 : 0);
}

}  // namespace

namespace app {

[[noreturn]] void ProgramEntry() {
  if (!commandText.Set(platform::CommandLine())) Usage();
  // Split as the program's entry splits: the host has its arguments apart.
  const int16_t count = platform::kArgumentsApart ? frame::SplitArguments(commandText, words)
                                                  : frame::SplitWords(commandText, words);
  if (count == 0) Usage();
  int16_t i = 1;
  while (i <= count) {
    const std::string_view command = words[i];
    if (command == "OPEN" && i + 1 <= count) {
      Open(words[static_cast<int16_t>(i + 1)]);
      i = static_cast<int16_t>(i + 2);
      continue;
    }
    if (i + 3 > count) Usage();
    const std::string_view designator = words[static_cast<int16_t>(i + 1)];
    const std::string_view a = words[static_cast<int16_t>(i + 2)];
    const std::string_view b = words[static_cast<int16_t>(i + 3)];
    if (frame::IsNumber(a) == 0 || frame::IsNumber(b) == 0) Usage();
    const int32_t first = frame::NumberValue(a);
    const int32_t second = frame::NumberValue(b);
    if (command == "READ") {
      Read(designator, first, second);
    } else if (command == "BACK") {
      Back(designator, first, second);
    } else if (command == "WRITE" && second >= 0 && second <= 255) {
      Write(designator, first, static_cast<uint8_t>(second));
    } else {
      Usage();
    }
    i = static_cast<int16_t>(i + 4);
  }
  platform::Exit(0);
}

}  // namespace app
