#include "tools/bootedit/rewrite.h"

#include "disk/read.h"
#include "disk/windows.h"
#include "frame/output.h"
#include "platform/platform.h"
#include "tools/bootedit/boot_sector.h"
#include "tools/common/scratch.h"
#include "tools/common/write_back.h"

namespace tools::bootedit {
namespace {

// Read into, checked, rewritten and written back from.
SectorBytes& sector = scratch[0];

// `value` into the field, little-endian, as many bytes as the field is wide.
void Put(Field field, uint32_t value) {
  for (uint16_t i = 0; i < field.width; ++i) {
    sector[field.offset + i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

void PutLabel(Field field) {
  for (uint16_t i = 0; i < field.width; ++i) {
    sector[field.offset + i] = static_cast<uint8_t>(kNewLabel[i]);
  }
}

// A 32-bit generator with a uniform output (the splitmix step with the
// murmur finaliser): every output value comes once per 2^32 steps.
uint32_t NextRandom(uint32_t& state) {
  state += 0x9E3779B9u;
  uint32_t z = state;
  z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
  z = (z ^ (z >> 13)) * 0xC2B2AE35u;
  return z ^ (z >> 16);
}

}  // namespace

uint16_t SerialHalf(uint32_t r) {
  // r / 2^32 x kMostSerialHalf as a whole part and a 32-bit fraction: a 64-bit
  // product and a shift, no division.
  const uint64_t scaled = static_cast<uint64_t>(r) * kMostSerialHalf;
  uint32_t whole = static_cast<uint32_t>(scaled >> 32);
  const uint32_t fraction = static_cast<uint32_t>(scaled);
  constexpr uint32_t kHalf = 0x80000000u;
  if (fraction > kHalf || (fraction == kHalf && (whole & 1) != 0)) ++whole;
  return static_cast<uint16_t>(whole);
}

uint32_t NewSerialNumber() {
  // The time of day alone changes only every hundredth of a second (on DOS
  // every tick); the fine clock keeps two runs in one second apart.
  const platform::Time time = platform::GetTime();
  uint32_t state =
      platform::FineClock() ^
      (static_cast<uint32_t>(time.hour) << 24 | static_cast<uint32_t>(time.minute) << 16 |
       static_cast<uint32_t>(time.second) << 8 | time.hundredths);
  const uint16_t low = SerialHalf(NextRandom(state));
  const uint16_t high = SerialHalf(NextRandom(state));
  return static_cast<uint32_t>(high) << 16 | low;
}

int16_t RewriteBootSector(const disk::DiskInfo& disk, std::string_view windowsText,
                          const BootValues& v) {
  const bool fat32 = v.fatsize > kLargestFat16Fat;
  bool ok = true;
  for (uint8_t& b : sector) b = ' ';
  const int32_t boot = disk::ChsToLba(v.cylinder, static_cast<int16_t>(v.head),
                                      static_cast<int16_t>(v.sector), disk);
  // Unsigned: a sum past the 32-bit range wraps to a number no read
  // accepts instead of overflowing.
  const int32_t secondFat =
      static_cast<int32_t>(static_cast<uint32_t>(boot) + static_cast<uint32_t>(v.reserved) +
                           static_cast<uint32_t>(v.fatsize));

  // Under Windows the drive stays locked from the first check read to
  // after the write, so that the sector written back is the one checked.
  disk::VolumeLock lock(disk.diskNumber, windowsText);

  // A read that failed proves nothing, whatever the BIOS left in the
  // buffer; one that never reached the disk leaves the blanks, which fail
  // the test as well.
  const bool fatRead = disk::ReadSector(disk, secondFat, sector);
  if (!fatRead || !StartsLikeFat(sector)) {
    frame::PrintLine("FAT 2 signature not found.");
    platform::ExplainRefusal(platform::Refusal::kSecondFat, secondFat, {});
    ok = false;
  }
  if (!disk::ReadSector(disk, boot, sector)) {
    frame::PrintLine("Error reading sector.");
    return 1;
  }
  if (!HasBootSignature(sector)) {
    frame::PrintLine("No signature.");
    ok = false;
  }
  if (!HasTypeText(sector, fat32)) {
    frame::PrintLine(fat32 ? "Not FAT32 boot sector." : "Not FAT16 boot sector.");
    ok = false;
  }
  // Cluster KB cannot say 512-byte clusters, nor change a volume's cluster
  // size without moving its data: a value that would is refused.
  if (!KeepsClusterSize(sector, v.clusterKb)) {
    frame::PrintLine("Cluster KB not correct.");
    ok = false;
  }
  if (!ok) return 1;

  const uint32_t serial = NewSerialNumber();
  // Every value here was range-checked by the caller and fits its field.
  Put(kSectorsPerCluster, static_cast<uint32_t>(2 * v.clusterKb));
  Put(kReservedSectors, static_cast<uint32_t>(v.reserved));
  Put(kHeads, static_cast<uint32_t>(v.heads));
  Put(kHiddenSectors, static_cast<uint32_t>(v.relative));
  Put(kTotalSectors32, static_cast<uint32_t>(v.number));
  if (!fat32) {
    Put(kRootEntries, static_cast<uint32_t>(v.root));
    // The count always goes into the 32-bit field, also when it would fit
    // the 16-bit one.
    Put(kTotalSectors16, 0);
    Put(kFatSize16, static_cast<uint32_t>(v.fatsize));
    // FAT16 records the disk's own sectors per track, not the argument.
    Put(kSectorsPerTrack, static_cast<uint32_t>(disk.sectors));
    Put(kFat16Serial, serial);
    PutLabel(kFat16Label);
  } else {
    Put(kSectorsPerTrack, static_cast<uint32_t>(v.sectors));
    Put(kFatSize32, static_cast<uint32_t>(v.fatsize));
    Put(kFat32Serial, serial);
    Put(kBackupBootSector, 0);
    Put(kRootCluster, static_cast<uint32_t>(v.root));
    PutLabel(kFat32Label);
  }

  return WriteBack(disk, boot, sector, lock);
}

}  // namespace tools::bootedit
