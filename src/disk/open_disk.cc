#include "disk/open_disk.h"

#include <algorithm>

#include "disk/ata.h"
#include "disk/ata_ports.h"
#include "disk/bios.h"
#include "frame/output.h"
#include "frame/text.h"
#include "platform/platform.h"

namespace disk {
namespace {

// With this value in SKARNVELEXT13H (any case) the enhanced services are
// left unused.
constexpr std::string_view kDisableExtensions = "DISABLE";

bool EnvironmentIs(std::string_view name, std::string_view wanted, bool ignoreCase) {
  char value[32];
  uint16_t length = 0;
  if (!platform::GetEnvironment(name, value, sizeof value, length)) return false;
  if (length != wanted.size()) return false;
  for (uint16_t i = 0; i < length; ++i) {
    char c = value[i];
    if (ignoreCase && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != wanted[i]) return false;
  }
  return true;
}

int32_t Dword(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

int16_t Word(const uint8_t* data, int index) {
  return static_cast<int16_t>(data[2 * index] | data[2 * index + 1] << 8);
}

void ProbeBiosDisk(int16_t diskNumber, DiskInfo& disk) {
  static uint8_t parameters[bios::kParameterBufferSize];
  int32_t cylinders = 0;
  int32_t heads = 0;
  int32_t sectors = 0;
  const uint16_t drive = static_cast<uint16_t>(diskNumber);

  platform::RegisterSet regs = {};
  regs.ax = static_cast<uint16_t>(ToHighByte(bios::kExtensionsCheck));
  regs.bx = bios::kExtensionsAsk;
  regs.dx = drive;
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  disk.hasExtensions = regs.bx == bios::kExtensionsPresent;
  if (EnvironmentIs("SKARNVELEXT13H", kDisableExtensions, true)) disk.hasExtensions = false;

  regs = {};
  regs.ax = static_cast<uint16_t>(ToHighByte(bios::kGetParameters));
  regs.dx = drive;
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  sectors = regs.cx & bios::kSectorBits;
  heads = HighByte(static_cast<int16_t>(regs.dx)) + 1;
  cylinders = (regs.cx & bios::kCylinderHighBits) * 4 + HighByte(static_cast<int16_t>(regs.cx)) + 1;
  disk.biosSectors = static_cast<int16_t>(sectors);
  disk.biosHeads = static_cast<int16_t>(heads);
  disk.biosCylinders = static_cast<int16_t>(cylinders);

  if (disk.hasExtensions) {
    for (uint8_t& b : parameters) b = 0;
    parameters[bios::kParamSize] = bios::kParameterBufferSize;
    const platform::FarAddress at = platform::FarAddressOf(parameters, sizeof parameters);
    regs = {};
    regs.ax = static_cast<uint16_t>(ToHighByte(bios::kExtendedParameters));
    regs.dx = drive;
    regs.ds = at.segment;
    regs.si = at.offset;
    platform::CallInterrupt(bios::kDiskInterrupt, regs);
    const int32_t physicalCylinders = Dword(parameters + bios::kParamCylinders);
    if (cylinders < physicalCylinders && Dword(parameters + bios::kParamHeads) == heads &&
        Dword(parameters + bios::kParamSectors) == sectors) {
      cylinders = physicalCylinders;
    }
    const int32_t totalLow = Dword(parameters + bios::kParamTotalLow);
    if (totalLow > 0 && Dword(parameters + bios::kParamTotalHigh) == 0) {
      disk.totalSectors = totalLow;
      const int32_t perCylinder = heads * sectors;
      if (perCylinder > 0) {
        const int32_t t = disk.totalSectors / perCylinder;
        if (cylinders < t) cylinders = t;
      }
    }
  } else {
    disk.totalSectors = static_cast<int32_t>(static_cast<int64_t>(cylinders) * heads * sectors);
  }
  // A BIOS that reports no sectors per track gives no usable geometry; the
  // disk must not open, and nothing may divide by it later.
  if (sectors == 0 || heads == 0) cylinders = 0;

  disk.cylinders = cylinders;
  disk.heads = heads;
  disk.sectors = sectors;
  disk.ataCylinders = 0;
  disk.ataHeads = 0;
  disk.ataSectors = 0;
  disk.diskNumber = diskNumber;
}

void ProbeAtaDisk(int16_t diskNumber, DiskInfo& disk) {
  static uint8_t identify[512];
  for (uint8_t& b : identify) b = 0;
  int32_t cylinders = 0;
  int32_t heads = 0;
  int32_t sectors = 0;
  if (!AtaIdentify(diskNumber, identify)) {
    cylinders = -1;
  } else {
    int32_t c = static_cast<uint16_t>(Word(identify, 1));
    const int32_t h = static_cast<uint16_t>(Word(identify, 3));
    const int32_t s = static_cast<uint16_t>(Word(identify, 6));
    // Words 60-61 count what 28-bit commands reach; a drive that claims more
    // there cannot be addressed past 2^28 this way, and a count at or above
    // 2^31 would turn negative in the record.
    const uint32_t lba = std::min<uint32_t>(
        static_cast<uint16_t>(Word(identify, 60)) |
            static_cast<uint32_t>(static_cast<uint16_t>(Word(identify, 61))) << 16,
        ata::kLba28Limit - 1);
    // A drive reporting no heads or sectors has no geometry to work in.
    if (h == 0 || s == 0) {
      cylinders = 0;
      heads = h;
      sectors = s;
    } else {
      const int32_t t = static_cast<int32_t>(lba / static_cast<uint32_t>(h) /
                                             static_cast<uint32_t>(s));
      if (t > c && c > 16000) {
        c = t;
        disk.totalSectors = static_cast<int32_t>(lba);
        disk.useLba = true;
      } else {
        // Linear sector numbers are signed 32-bit: a geometry beyond that is
        // cut to the last sector they can name.
        disk.totalSectors = static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(c) * h * s, INT32_MAX));
        disk.useLba = false;
      }
      if (c > 1024) {
        // Below 2^32 for any word 1 and 3, and for c = t, which is at most
        // lba / s; the quotients then fit the record.
        const uint32_t p = static_cast<uint32_t>(c) * static_cast<uint32_t>(h);
        if (p / 32 <= 1023) {
          cylinders = static_cast<int32_t>(p / 32);
          heads = 32;
        } else if (p / 64 <= 1023) {
          cylinders = static_cast<int32_t>(p / 64);
          heads = 64;
        } else if (p / 128 <= 1023) {
          cylinders = static_cast<int32_t>(p / 128);
          heads = 128;
        } else {
          cylinders = static_cast<int32_t>(p / 255);
          heads = 255;
        }
      } else {
        cylinders = c;
        heads = h;
      }
      sectors = s;
    }
  }
  disk.cylinders = cylinders;
  disk.heads = heads;
  disk.sectors = sectors;
  disk.ataCylinders = Word(identify, 1);
  disk.ataHeads = Word(identify, 3);
  disk.ataSectors = Word(identify, 6);
  if (Word(identify, 10) == 0) {
    for (char& ch : disk.serialNumber) ch = ' ';
  } else {
    for (int i = 0; i < 20; ++i) disk.serialNumber[i] = static_cast<char>(identify[20 + i]);
    SwapBytePairs(disk.serialNumber, 20);
  }
  for (int i = 0; i < 40; ++i) disk.modelName[i] = static_cast<char>(identify[54 + i]);
  SwapBytePairs(disk.modelName, 40);
  disk.maxMultipleSectors = Word(identify, 47) & 0xFF;
  const int16_t word59 = Word(identify, 59);
  if (word59 & 0x0100) disk.multipleSectors = word59 & 0xFF;
  const bool currentValid = Word(identify, 53) & 0x0001;
  disk.currentCylinders = Word(identify, currentValid ? 54 : 1);
  disk.currentHeads = Word(identify, currentValid ? 55 : 3);
  disk.currentSectors = Word(identify, currentValid ? 56 : 6);
  disk.diskNumber = diskNumber;
}

}  // namespace

int64_t WorkingSectors(const DiskInfo& disk) {
  return static_cast<int64_t>(disk.cylinders) * disk.heads * disk.sectors;
}

void SwapBytePairs(char* text, uint16_t length) {
  for (uint16_t i = 0; i + 1 < length; i += 2) {
    const char c = text[i];
    text[i] = text[i + 1];
    text[i + 1] = c;
  }
}

bool CheckDiskNumber(int16_t diskNumber, std::string_view windowsText) {
  if (diskNumber == kNoDisk) {
    frame::OutLine("Invalid disk number.\r\n");
    return false;
  }
  if (!IsBiosDisk(diskNumber) && !windowsText.empty() &&
      !EnvironmentIs("SKARNVEL", kAtaOverrideWord, false)) {
    frame::OutLine("The option can be used in DOS mode.\r\n");
    return false;
  }
  // An IDE position is asked through its own ports; what the BIOS knows of
  // its hard disks says nothing about it (a drive the BIOS did not set up,
  // or a PC without BIOS hard disks at all).
  if (!IsBiosDisk(diskNumber)) return true;
  platform::RegisterSet regs = {};
  regs.ax = static_cast<uint16_t>(ToHighByte(bios::kGetParameters));
  regs.dx = static_cast<uint16_t>(kFirstBiosDisk);
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  // No parameters for the first hard disk: there is none, so neither is
  // this one.
  const bool answered = (regs.flags & platform::kCarryFlag) == 0;
  const int16_t lastBiosDisk =
      answered ? static_cast<int16_t>(127 + (regs.dx & bios::kDiskCountBits)) : 0;
  if (!answered || diskNumber > lastBiosDisk) {
    frame::OutLine("Disk not found.\r\n");
    return false;
  }
  return true;
}

void ProbeDisk(int16_t diskNumber, DiskInfo& disk) {
  if (IsBiosDisk(diskNumber)) {
    ProbeBiosDisk(diskNumber, disk);
  } else {
    ProbeAtaDisk(diskNumber, disk);
  }
}

bool CheckGeometry(const DiskInfo& disk) {
  bool ok = true;
  if (disk.cylinders == 0) {
    frame::OutLine("The number of cylinders cannot be detected.\r\n");
    ok = false;
  } else if (disk.cylinders == -1) {
    frame::OutLine("Disk not found.\r\n");
    ok = false;
  }
  if (disk.heads > 255) {
    frame::OutLine("Max 255 heads.\r\n");
    ok = false;
  }
  if (disk.sectors > 63) {
    frame::OutLine("Max 63 sectors.\r\n");
    ok = false;
  }
  return ok;
}

bool OpenDisk(int16_t diskNumber, std::string_view windowsText, DiskInfo& disk) {
  if (!CheckDiskNumber(diskNumber, windowsText)) return false;
  ProbeDisk(diskNumber, disk);
  return CheckGeometry(disk);
}

}  // namespace disk
