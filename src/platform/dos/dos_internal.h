// Pieces shared by the DOS platform files; nothing above the platform sees
// them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform::dos {

// A byte or word outside our segment, read through FS: the compiler never
// uses FS, so nothing has to be saved around it.
inline uint8_t FarPeek8(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile(
      "movw %w1, %%fs\n\t"
      "movb %%fs:(%k2), %0"
      : "=q"(value)
      : "r"(segment), "r"(static_cast<uint32_t>(offset))
      : "memory");
  return value;
}

inline uint16_t FarPeek16(uint16_t segment, uint16_t offset) {
  uint16_t value;
  asm volatile(
      "movw %w1, %%fs\n\t"
      "movw %%fs:(%k2), %0"
      : "=r"(value)
      : "r"(segment), "r"(static_cast<uint32_t>(offset))
      : "memory");
  return value;
}

// Our one segment: CS = DS = ES = SS in a .COM program.
inline uint16_t OwnSegment() {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}

// int 21h with AX, BX, CX, DX and DS:DX pointing into our segment; the
// register set comes back as DOS left it.
inline RegisterSet Int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0,
                         uint16_t dx = 0) {
  RegisterSet regs{};
  regs.ax = ax;
  regs.bx = bx;
  regs.cx = cx;
  regs.dx = dx;
  regs.ds = OwnSegment();
  regs.es = regs.ds;
  CallInterrupt(0x21, regs);
  return regs;
}

inline bool Failed(const RegisterSet& regs) {
  return (regs.flags & kCarryFlag) != 0;
}

// The 16-bit offset of an object in our segment.
inline uint16_t OffsetOf(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// Called once by the start-up code before any constructor runs.
void CaptureCommandTail();

}  // namespace platform::dos
