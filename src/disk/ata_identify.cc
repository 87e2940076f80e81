#include "disk/ata_identify.h"

#include <algorithm>

#include "disk/ata.h"
#include "disk/ata_ports.h"

namespace disk {
namespace {

using namespace ata;

// A drive whose word 1 is above this (near the 16383 of every large drive)
// and whose words 60-61 reach further than its CHS geometry is worked by LBA.
constexpr int32_t kLbaCylinderThreshold = 16000;
// The classic BIOS calls name 1024 cylinders; a drive with more gets a
// geometry of more heads and fewer cylinders.
constexpr int32_t kBiosCylinders = 1024;
// The head counts tried in turn, the first keeping the cylinders within
// kBiosCylinders; the last is taken whatever the cylinders then come to.
constexpr int32_t kTranslatedHeads[] = {32, 64, 128, 255};

int16_t Word(const uint8_t* data, uint16_t index) {
  return static_cast<int16_t>(IdentifyWord(data, index));
}

// The drive reports the 48-bit feature set as supported (in a valid word
// 83) and enabled.
bool HasLba48(const uint8_t* data) {
  const uint16_t supported = IdentifyWord(data, kIdCommandSets);
  return (supported & kCommandSetsValidMask) == kCommandSetsValid &&
         (supported & kCommandSetLba48) != 0 &&
         (IdentifyWord(data, kIdCommandSetsEnabled) & kCommandSetLba48) != 0;
}

// The sectors the drive reaches: words 100-103 for a drive with 48-bit
// commands, else words 60-61, which count at most what 28-bit commands
// reach (a drive that claims more there cannot be addressed past 2^28 with
// them). Either is cut to the last count a signed 32-bit sector number
// holds, so that it cannot turn negative in the record.
uint32_t LbaSectors(const uint8_t* data, bool lba48) {
  if (lba48) {
    const uint32_t low = IdentifyWord(data, kIdLba48Sectors) |
                         static_cast<uint32_t>(IdentifyWord(data, kIdLba48Sectors + 1)) << 16;
    const bool above32 =
        (IdentifyWord(data, kIdLba48Sectors + 2) | IdentifyWord(data, kIdLba48Sectors + 3)) != 0;
    return above32 ? static_cast<uint32_t>(INT32_MAX)
                   : std::min<uint32_t>(low, static_cast<uint32_t>(INT32_MAX));
  }
  return std::min<uint32_t>(IdentifyWord(data, kIdLbaSectors) |
                                static_cast<uint32_t>(IdentifyWord(data, kIdLbaSectors + 1)) << 16,
                            kLba28Limit - 1);
}

// Characters `count` long from word `first`, first of each pair in the high
// byte.
void CopyText(const uint8_t* data, uint16_t first, char* text, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) text[i] = static_cast<char>(data[2 * first + i]);
  SwapBytePairs(text, count);
}

// The working geometry of a drive with `h` heads and `s` sectors (both
// above 0) that reaches `lba` sectors (below 2^31): cylinders and heads, the size and the
// addressing mode.
void Translate(int32_t c, int32_t h, int32_t s, uint32_t lba, DiskInfo& disk) {
  const int32_t t = static_cast<int32_t>(lba / static_cast<uint32_t>(h) / static_cast<uint32_t>(s));
  if (t > c && c > kLbaCylinderThreshold) {
    c = t;
    disk.totalSectors = static_cast<int32_t>(lba);
    disk.useLba = true;
  } else {
    // Linear sector numbers are signed 32-bit: a geometry beyond that is
    // cut to the last sector they can name.
    disk.totalSectors =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(c) * h * s, INT32_MAX));
    disk.useLba = false;
  }
  disk.sectors = s;
  if (c <= kBiosCylinders) {
    disk.cylinders = c;
    disk.heads = h;
    return;
  }
  // Below 2^32 for any word 1 and 3, and for c = t, which is at most
  // lba / s; the quotients then fit the record.
  const uint32_t p = static_cast<uint32_t>(c) * static_cast<uint32_t>(h);
  for (const int32_t heads : kTranslatedHeads) {
    disk.cylinders = static_cast<int32_t>(p / static_cast<uint32_t>(heads));
    disk.heads = heads;
    if (disk.cylinders <= kBiosCylinders - 1) return;
  }
}

}  // namespace

void SwapBytePairs(char* text, uint16_t length) {
  for (uint16_t i = 0; i + 1 < length; i += 2) {
    const char c = text[i];
    text[i] = text[i + 1];
    text[i + 1] = c;
  }
}

void ProbeAtaDisk(int16_t position, DiskInfo& disk) {
  static uint8_t identify[512];
  for (uint8_t& b : identify) b = 0;
  if (!AtaIdentify(position, identify)) {
    disk.cylinders = -1;
    disk.heads = 0;
    disk.sectors = 0;
  } else {
    const int32_t c = IdentifyWord(identify, kIdCylinders);
    const int32_t h = IdentifyWord(identify, kIdHeads);
    const int32_t s = IdentifyWord(identify, kIdSectors);
    disk.lba48 = HasLba48(identify);
    const uint32_t lba = LbaSectors(identify, disk.lba48);
    if (h == 0 || s == 0) {
      // A drive reporting no heads or sectors has no geometry to work in.
      disk.cylinders = 0;
      disk.heads = h;
      disk.sectors = s;
    } else {
      Translate(c, h, s, lba, disk);
    }
  }
  disk.ataCylinders = Word(identify, kIdCylinders);
  disk.ataHeads = Word(identify, kIdHeads);
  disk.ataSectors = Word(identify, kIdSectors);
  if (Word(identify, kIdSerial) == 0) {
    for (char& ch : disk.serialNumber) ch = ' ';
  } else {
    CopyText(identify, kIdSerial, disk.serialNumber, kIdSerialChars);
  }
  CopyText(identify, kIdModel, disk.modelName, kIdModelChars);
  disk.maxMultipleSectors =
      static_cast<int16_t>(IdentifyWord(identify, kIdMaxMultiple) & kByteBits);
  const uint16_t multiple = IdentifyWord(identify, kIdMultiple);
  if (multiple & kMultipleValid) disk.multipleSectors = static_cast<int16_t>(multiple & kByteBits);
  const bool currentValid = IdentifyWord(identify, kIdValidFields) & kValidCurrentGeometry;
  disk.currentCylinders = Word(identify, currentValid ? kIdCurrentCylinders : kIdCylinders);
  disk.currentHeads = Word(identify, currentValid ? kIdCurrentHeads : kIdHeads);
  disk.currentSectors = Word(identify, currentValid ? kIdCurrentSectors : kIdSectors);
  disk.diskNumber = position;
}

}  // namespace disk
