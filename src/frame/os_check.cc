#include "frame/os_check.h"

#include "frame/output.h"
#include "platform/platform.h"

namespace frame {
namespace {

// int 21h AX=3306h: true DOS version, BL major and BH minor.
constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint16_t kGetTrueVersion = 0x3306;
// What the DOS emulation of Windows NT answers: version 5.50.
constexpr uint16_t kWindowsNtVersion = 0x3205;
// int 2Fh AX=160Ah: AX comes back 0 when Windows runs, BH major, BL minor.
constexpr uint8_t kMultiplexInterrupt = 0x2F;
constexpr uint16_t kGetWindowsVersion = 0x160A;

void AppendVersion(SystemText& text, uint8_t major, uint8_t minor) {
  AppendDecimal(text, major);
  text += '.';
  // The minor version always shows two digits: 4.00, 7.10.
  if (minor < 10) text += '0';
  AppendDecimal(text, minor);
}

}  // namespace

bool CheckOperatingSystem(SystemText& dosText, SystemText& windowsText) {
  platform::RegisterSet regs = {};
  regs.ax = kGetTrueVersion;
  platform::CallInterrupt(kDosInterrupt, regs);
  if (regs.bx == kWindowsNtVersion) {
    OutLine("The program cannot be run in Windows NT.\r\n");
    return false;
  }
  dosText = SystemText("DOS ");
  AppendVersion(dosText, static_cast<uint8_t>(regs.bx & 0xFF), static_cast<uint8_t>(regs.bx >> 8));

  regs = {};
  regs.ax = kGetWindowsVersion;
  platform::CallInterrupt(kMultiplexInterrupt, regs);
  windowsText = SystemText();
  if (regs.ax == 0) {
    windowsText += "WINDOWS ";
    AppendVersion(windowsText, static_cast<uint8_t>(regs.bx >> 8),
                  static_cast<uint8_t>(regs.bx & 0xFF));
  }
  return true;
}

}  // namespace frame
