// Pieces shared by the DOS platform files; nothing above the platform sees
// them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform::dos {

// Software interrupts the program makes.
inline constexpr uint8_t kDiskInterrupt = 0x13;       // BIOS disk services
inline constexpr uint8_t kDosInterrupt = 0x21;        // DOS services
inline constexpr uint8_t kMultiplexInterrupt = 0x2F;  // Windows and other residents

// int 21h functions as AX (AH the function, AL its sub-function where it
// has one). Registers in and out; carry set means failure, AX the error.
inline constexpr uint16_t kGetDate = 0x2A00;  // out: CX year, DH month, DL day
inline constexpr uint16_t kGetTime = 0x2C00;  // out: CH hour, CL minute, DH second, DL 1/100 s
inline constexpr uint16_t kOpenForReading = 0x3D00;  // DS:DX name; out: AX handle
inline constexpr uint16_t kOpenForReadWrite = 0x3D02;
inline constexpr uint16_t kCloseFile = 0x3E00;  // BX handle
inline constexpr uint16_t kReadFile = 0x3F00;   // BX handle, CX count, DS:DX buffer; out: AX read
inline constexpr uint16_t kWriteFile = 0x4000;  // the same; out: AX written (CX 0 cuts the file)
inline constexpr uint16_t kSeekFromStart = 0x4200;  // BX handle, CX:DX offset; out: DX:AX position
inline constexpr uint16_t kSeekFromHere = 0x4201;
inline constexpr uint16_t kSeekFromEnd = 0x4202;
inline constexpr uint16_t kGetAttributes = 0x4300;    // DS:DX name; fails when there is none
inline constexpr uint16_t kTerminate = 0x4C00;        // AL exit code
inline constexpr uint16_t kDeleteFile = 0x4100;       // DS:DX name
inline constexpr uint16_t kRenameFile = 0x5600;       // DS:DX old name, ES:DI new name
inline constexpr uint16_t kCommitFile = 0x6800;       // BX handle (DOS 3.3 on)
inline constexpr uint16_t kDuplicateHandle = 0x4500;  // BX handle; out: AX new handle
inline constexpr uint16_t kSetBreakVector = 0x2523;   // DS:DX the int 23h handler
inline constexpr uint16_t kInputStatus = 0x0B00;      // out: AL FFh when a key waits; sees Ctrl-C
inline constexpr uint16_t kAllocateMemory = 0x4800;   // BX paragraphs; out: AX segment,
                                                      // or carry and BX the most there is
inline constexpr uint16_t kResizeBlock = 0x4A00;      // ES block, BX paragraphs
inline constexpr uint16_t kCreateNewFile =
    0x5B00;  // CX attributes, DS:DX name; fails when it exists

// The handle of standard output, open when the program starts.
inline constexpr uint16_t kStandardOutput = 1;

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

inline void FarPoke8(uint16_t segment, uint16_t offset, uint8_t value) {
  asm volatile(
      "movw %w0, %%fs\n\t"
      "movb %b2, %%fs:(%k1)"
      :
      : "r"(segment), "r"(static_cast<uint32_t>(offset)), "q"(value)
      : "memory");
}

inline void FarPoke16(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile(
      "movw %w0, %%fs\n\t"
      "movw %w2, %%fs:(%k1)"
      :
      : "r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value)
      : "memory");
}

// Our one segment: CS = DS = ES = SS in a .COM program.
inline uint16_t OwnSegment() {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}

// int 21h with AX, BX, CX, DX and DS:DX pointing into our segment; the
// register set comes back as DOS left it.
inline RegisterSet Int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  RegisterSet regs{};
  regs.ax = ax;
  regs.bx = bx;
  regs.cx = cx;
  regs.dx = dx;
  regs.ds = OwnSegment();
  regs.es = regs.ds;
  CallInterrupt(kDosInterrupt, regs);
  return regs;
}

inline bool Failed(const RegisterSet& regs) { return (regs.flags & kCarryFlag) != 0; }

// The 16-bit offset of an object in our segment.
inline uint16_t OffsetOf(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// Called once by the start-up code before any constructor runs.
void CaptureCommandTail();

}  // namespace platform::dos
