#include "disk/bios_probe.h"

#include "disk/bios.h"
#include "disk/environment.h"
#include "platform/platform.h"

namespace disk {
namespace {

// With this value in SKARNVELEXT13H (any case) the enhanced services are
// left unused.
constexpr std::string_view kDisableExtensions = "DISABLE";

// Little-endian bytes to a signed value: anything from 2^31 up comes out negative, which the
// `totalLow > 0` test below then turns away.
int32_t Dword(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

// Function `function` for `drive` with the other registers as given.
platform::RegisterSet Call(int16_t function, uint16_t drive, platform::RegisterSet regs = {}) {
  regs.ax = static_cast<uint16_t>(ToHighByte(function));
  regs.dx = drive;
  platform::CallInterrupt(bios::kDiskInterrupt, regs);
  return regs;
}

}  // namespace

bool BiosLastDisk(int16_t& lastDisk) {
  const platform::RegisterSet regs =
      Call(bios::kGetParameters, static_cast<uint16_t>(kFirstBiosDisk));
  if ((regs.flags & platform::kCarryFlag) != 0) return false;
  // DL counts the disks, so two disks give 128 - 1 + 2 = 129.
  lastDisk = static_cast<int16_t>(kFirstBiosDisk - 1 + (regs.dx & bios::kDiskCountBits));
  return true;
}

void ProbeBiosDisk(int16_t diskNumber, DiskInfo& disk) {
  static uint8_t parameters[bios::kParameterBufferSize];
  const uint16_t drive = static_cast<uint16_t>(diskNumber);

  platform::RegisterSet ask = {};
  ask.bx = bios::kExtensionsAsk;
  disk.hasExtensions = Call(bios::kExtensionsCheck, drive, ask).bx == bios::kExtensionsPresent;
  if (EnvironmentIs("SKARNVELEXT13H", kDisableExtensions, true)) disk.hasExtensions = false;

  const platform::RegisterSet regs = Call(bios::kGetParameters, drive);
  const int32_t sectors = regs.cx & bios::kSectorBits;
  const int32_t heads = HighByte(static_cast<int16_t>(regs.dx)) + 1;
  int32_t cylinders =
      (regs.cx & bios::kCylinderHighBits) * 4 + HighByte(static_cast<int16_t>(regs.cx)) + 1;
  disk.biosSectors = static_cast<int16_t>(sectors);
  disk.biosHeads = static_cast<int16_t>(heads);
  disk.biosCylinders = static_cast<int16_t>(cylinders);

  if (disk.hasExtensions) {
    for (uint8_t& b : parameters) b = 0;
    parameters[bios::kParamSize] = bios::kParameterBufferSize;
    const platform::FarAddress at = platform::FarAddressOf(parameters, sizeof parameters);
    platform::RegisterSet buffer = {};
    buffer.ds = at.segment;
    buffer.si = at.offset;
    Call(bios::kExtendedParameters, drive, buffer);
    const int32_t physicalCylinders = Dword(parameters + bios::kParamCylinders);
    if (cylinders < physicalCylinders && Dword(parameters + bios::kParamHeads) == heads &&
        Dword(parameters + bios::kParamSectors) == sectors) {
      cylinders = physicalCylinders;
    }
    // A disk of 2^31 sectors or more is as large as sector numbers reach:
    // its size kept as the largest, not lost (its low half read as signed
    // is negative).
    const uint32_t totalLow = static_cast<uint32_t>(Dword(parameters + bios::kParamTotalLow));
    const bool huge = Dword(parameters + bios::kParamTotalHigh) != 0 || totalLow > 0x7FFFFFFFu;
    if (totalLow > 0 || huge) {
      disk.totalSectors = huge ? 0x7FFFFFFF : static_cast<int32_t>(totalLow);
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

}  // namespace disk
