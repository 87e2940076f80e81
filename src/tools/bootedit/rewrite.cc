#include "tools/bootedit/rewrite.h"

#include "disk/read.h"
#include "disk/write.h"
#include "frame/output.h"
#include "platform/platform.h"
#include "tools/bootedit/boot_sector.h"
#include "tools/write/writer.h"

namespace tools::bootedit {
namespace {

uint8_t sector[disk::kSectorSize];

void Put16(uint16_t offset, int32_t value) {
  sector[offset] = static_cast<uint8_t>(value & 0xFF);
  sector[offset + 1] = static_cast<uint8_t>(value >> 8 & 0xFF);
}

void Put32(uint16_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) sector[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLabel(uint16_t offset) {
  for (int i = 0; i < 11; ++i) sector[offset + i] = static_cast<uint8_t>(kNewLabel[i]);
}

bool Holds(uint16_t offset, const char* text) {
  for (int i = 0; text[i] != '\0'; ++i) {
    if (sector[offset + i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

// splitmix32-style generator: uniform enough for serial numbers, seeded
// from a clock fine enough that two runs in one second differ.
uint32_t NextRandom(uint32_t& state) {
  state += 0x9E3779B9u;
  uint32_t z = state;
  z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
  z = (z ^ (z >> 13)) * 0xC2B2AE35u;
  return z ^ (z >> 16);
}

}  // namespace

uint16_t SerialHalf(uint32_t r) {
  const uint64_t scaled = static_cast<uint64_t>(r) * 30000u;
  uint32_t whole = static_cast<uint32_t>(scaled >> 32);
  const uint32_t rest = static_cast<uint32_t>(scaled);
  if (rest > 0x80000000u || (rest == 0x80000000u && (whole & 1) != 0)) ++whole;
  return static_cast<uint16_t>(whole);
}

uint32_t NewSerialNumber() {
  const platform::Time time = platform::GetTime();
  uint32_t state = platform::FineClock() ^
                   (static_cast<uint32_t>(time.hour) << 24 | time.minute << 16 |
                    time.second << 8 | time.hundredths);
  const uint16_t low = SerialHalf(NextRandom(state));
  const uint16_t high = SerialHalf(NextRandom(state));
  return static_cast<uint32_t>(high) << 16 | low;
}

int16_t RewriteBootSector(const disk::DiskInfo& disk, std::string_view windowsText,
                          const BootValues& v) {
  const bool fat32 = v.fatsize > kLargestFat16Fat;
  int16_t ok = -1;
  for (uint8_t& b : sector) b = ' ';
  const int32_t boot = disk::ChsToLba(v.cylinder, static_cast<int16_t>(v.head),
                                      static_cast<int16_t>(v.sector), disk);
  const int32_t secondFat = boot + v.reserved + v.fatsize;

  // Only the buffer tells: a failed read leaves the blanks, which fail too.
  disk::ReadSector(sector, secondFat, disk);
  if (sector[0] != kFatStart[0] || sector[1] != kFatStart[1] || sector[2] != kFatStart[2]) {
    frame::PrintLine("FAT 2 signature not found.");
    ok = 0;
  }
  if (disk::ReadSector(sector, boot, disk) != -1) {
    frame::PrintLine("Error reading sector.");
    return 0;
  }
  if (sector[kSignature] != 0x55 || sector[kSignature + 1] != 0xAA) {
    frame::PrintLine("No signature.");
    ok = 0;
  }
  if (!fat32 && !Holds(kFat16TypeText, "FAT16")) {
    frame::PrintLine("Not FAT16 boot sector.");
    ok = 0;
  }
  if (fat32 && !Holds(kFat32TypeText, "FAT32")) {
    frame::PrintLine("Not FAT32 boot sector.");
    ok = 0;
  }
  if (ok == 0) return 0;

  const uint32_t serial = NewSerialNumber();
  sector[kSectorsPerCluster] = static_cast<uint8_t>(2 * v.clusterKb);
  Put16(kReservedSectors, v.reserved);
  Put16(kHeads, v.heads);
  Put32(kHiddenSectors, static_cast<uint32_t>(v.relative));
  Put32(kTotalSectors32, static_cast<uint32_t>(v.number));
  if (!fat32) {
    Put16(kRootEntries, v.root);
    Put16(kTotalSectors16, 0);
    Put16(kFatSize16, v.fatsize);
    // FAT16 records the disk's own sectors per track, not the argument.
    Put16(kSectorsPerTrack, disk.sectors);
    Put32(kFat16Serial, serial);
    PutLabel(kFat16Label);
  } else {
    Put16(kSectorsPerTrack, v.sectors);
    Put32(kFatSize32, static_cast<uint32_t>(v.fatsize));
    Put32(kFat32Serial, serial);
    Put16(kBackupBootSector, 0);
    Put32(kRootCluster, static_cast<uint32_t>(v.root));
    PutLabel(kFat32Label);
  }

  // The lock names BIOS drives only; an IDE position is written past the
  // BIOS.
  if (!windowsText.empty() && disk::IsBiosDisk(disk.diskNumber)) {
    write::LockPhysicalVolume(disk.diskNumber);
  }
  if (disk::WriteSector(sector, boot, disk) != -1) {
    frame::PrintLine("Error writing sector.");
  } else {
    frame::PrintLine("OK");
  }
  return 0;
}

}  // namespace tools::bootedit
