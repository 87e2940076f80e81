#include "platform/host/pc/dos_services.h"

namespace host::pc {
namespace {

// Register values of the services answered here (AH/AL as one word).
constexpr uint16_t kTrueVersion = 0x3306;     // out: BL major, BH minor
constexpr uint16_t kGenericIoctl = 0x440D;    // CX = category and minor code
constexpr uint16_t kLockPhysical = 0x084B;    // category 08h, minor 4Bh
constexpr uint16_t kUnlockPhysical = 0x086B;  // category 08h, minor 6Bh
constexpr uint16_t kWindowsVersion = 0x160A;  // out: AX 0, BH major, BL minor
constexpr uint16_t kInvalidFunction = 0x0001;
constexpr uint16_t kEnhancedMode = 3;  // CX of 160Ah: 386 enhanced mode

void SetCarry(platform::RegisterSet& regs, bool carry) {
  regs.flags = carry ? (regs.flags | platform::kCarryFlag) : (regs.flags & ~platform::kCarryFlag);
}

}  // namespace

void DosInterrupt21(const DosConfig& dos, platform::RegisterSet& regs) {
  if (regs.ax == kTrueVersion) {
    regs.bx = static_cast<uint16_t>(dos.minor << 8 | dos.major);
    regs.dx = 0;  // revision 0, DOS not in HMA
    SetCarry(regs, false);
    return;
  }
  if (regs.ax == kGenericIoctl && (regs.cx == kLockPhysical || regs.cx == kUnlockPhysical)) {
    // Windows grants the lock to a DOS box and takes it back; plain DOS has
    // nothing to lock against and accepts both too.
    SetCarry(regs, false);
    return;
  }
  // The program's files go through the platform, not through int 21h.
  regs.ax = kInvalidFunction;
  SetCarry(regs, true);
}

void MultiplexInterrupt2F(const DosConfig& dos, platform::RegisterSet& regs) {
  if (regs.ax == kWindowsVersion && dos.windows) {
    regs.ax = 0;
    regs.bx = static_cast<uint16_t>(dos.windowsMajor << 8 | dos.windowsMinor);
    regs.cx = kEnhancedMode;
  }
  // Anything else, and 160Ah without Windows, comes back unchanged.
}

}  // namespace host::pc
