#include "disk/windows.h"

#include "disk/disk_info.h"
#include "disk/environment.h"
#include "platform/platform.h"

namespace disk {
namespace {

// DOS generic IOCTL for block devices, category 08h (disk drive).
constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint16_t kGenericIoctl = 0x440D;
constexpr uint16_t kLockPhysical = 0x084B;    // CX: category 08h, minor 4Bh
constexpr uint16_t kUnlockPhysical = 0x086B;  // CX: category 08h, minor 6Bh
constexpr uint16_t kLockLevel1 = 0x0100;      // BH = 1
constexpr uint16_t kLockPermissions = 1;      // DX
constexpr uint16_t kDriveBits = 0x00FF;       // BL

uint16_t Drive(int16_t diskNumber) { return static_cast<uint16_t>(diskNumber) & kDriveBits; }

void LockPhysicalVolume(int16_t diskNumber) {
  platform::RegisterSet regs = {};
  regs.ax = kGenericIoctl;
  regs.bx = static_cast<uint16_t>(kLockLevel1 | Drive(diskNumber));
  regs.cx = kLockPhysical;
  regs.dx = kLockPermissions;
  platform::CallInterrupt(kDosInterrupt, regs);
}

void UnlockPhysicalVolume(int16_t diskNumber) {
  platform::RegisterSet regs = {};
  regs.ax = kGenericIoctl;
  regs.bx = Drive(diskNumber);
  regs.cx = kUnlockPhysical;
  // Nothing to do if DOS refuses: the lock ends with the program anyway.
  platform::CallInterrupt(kDosInterrupt, regs);
}

}  // namespace

bool AtaPortsAllowed(std::string_view windowsText) {
  return windowsText.empty() || EnvironmentIs("SKARNVEL", kAtaOverrideWord, false);
}

VolumeLock::VolumeLock(int16_t diskNumber, std::string_view windowsText)
    : diskNumber_(diskNumber), held_(!windowsText.empty() && IsBiosDisk(diskNumber)) {
  if (held_) LockPhysicalVolume(diskNumber_);
}

void VolumeLock::Release() {
  if (!held_) return;
  held_ = false;
  UnlockPhysicalVolume(diskNumber_);
}

}  // namespace disk
