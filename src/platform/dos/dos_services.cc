// DOS services through int 21h, and the BIOS data area for the clock.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/dos/dos_internal.h"
#include "platform/platform.h"

// Ctrl-C and Ctrl-Break: DOS calls int 23h, and a handler that returns
// with IRET lets the program go on. It only notes the request; the dump
// stops after the sector in hand.
extern "C" {
volatile uint8_t brimlet_stopRequested = 0;
void brimlet_BreakHandler();
}
asm(R"(
        .pushsection .text.brimlet_break,"ax",@progbits
        .globl brimlet_BreakHandler
brimlet_BreakHandler:
        movb $1, %cs:brimlet_stopRequested
        iretw
        .popsection
)");

namespace platform {

// Int21 and its function numbers, the far peeks.
using namespace dos;

namespace {

// Fields of our program segment prefix (PSP), at offset 0 of our segment.
constexpr uint16_t kPspEnvironmentSegment = 0x2C;  // word: environment block
constexpr uint16_t kPspTailLength = 0x80;          // byte: length of the tail
constexpr uint16_t kPspTailText = 0x81;            // tail text, ends in CR
constexpr uint16_t kTailCapacity = 127;
static_assert(kTailCapacity <= kMaxCommandLine, "the entry must take every command tail");

// The BIOS data area and the timer chip.
constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kBiosTickCount = 0x6C;  // dword, 18.2 ticks a second
// A day is 1800B0h ticks, 86400 s, so 19663 ticks are exactly 1080 s.
constexpr uint32_t kTicksPerStep = 19663;
constexpr uint32_t kSecondsPerStep = 1080;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint16_t kPitControlPort = 0x43;   // write: command
constexpr uint16_t kPitChannel0Port = 0x40;  // read: count, low then high
constexpr uint8_t kPitLatchChannel0 = 0x00;
constexpr uint16_t kInterruptFlag = 0x0200;

// DOS limits the environment block to 32 KiB.
constexpr uint16_t kEnvironmentLimit = 0x8000;
// Longer variable names are not looked for.
constexpr size_t kMaxVariableName = 255;

// The most bytes one console write hands DOS.
constexpr uint16_t kConsoleChunk = 0x8000;

// The timer's channel 0 counts down from FFFFh (10000h) once a tick.
constexpr uint16_t kPitCountTop = 0xFFFF;

// DOS path names are at most 127 characters here (128 with the NUL).
constexpr uint16_t kMaxNameLength = 127;

char commandTail[kTailCapacity];
uint8_t commandTailLength;

template <typename T>
T PspField(uint16_t offset) {
  return *reinterpret_cast<const volatile T*>(static_cast<uintptr_t>(offset));
}

// Interrupts off, giving back whether they were on.
bool DisableInterrupts() {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(flags) : : "memory");
  return (flags & kInterruptFlag) != 0;
}

void RestoreInterrupts(bool wereOn) {
  if (wereOn) asm volatile("sti" : : : "memory");
}

// Read with interrupts off: the timer interrupt updates the two words.
uint32_t BiosTickCount() {
  bool wereOn = DisableInterrupts();
  uint32_t low = FarPeek16(kBiosDataSegment, kBiosTickCount);
  uint32_t high = FarPeek16(kBiosDataSegment, kBiosTickCount + 2);
  RestoreInterrupts(wereOn);
  return (high << 16) | low;
}

// The ASCIIZ copy of a file name that DOS wants; false for names DOS cannot
// take (empty, too long, or with a NUL inside).
struct DosName {
  char text[kMaxNameLength + 1];
};

bool MakeDosName(std::string_view name, DosName& out) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::memcpy(out.text, name.data(), name.size());
  out.text[name.size()] = '\0';
  return true;
}

// DOS addresses file names through DS:DX, so the copy is static.
DosName fileName;

bool Seek(FileHandle file, FileOffset offset) {
  return !Failed(Int21(kSeekFromStart, static_cast<uint16_t>(file),
                       static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(offset)));
}

}  // namespace

void dos::CaptureCommandTail() {
  uint8_t length = PspField<uint8_t>(kPspTailLength);
  if (length > kTailCapacity) length = kTailCapacity;
  uint8_t n = 0;
  while (n < length) {
    char c = PspField<char>(static_cast<uint16_t>(kPspTailText + n));
    if (c == '\r') break;
    commandTail[n++] = c;
  }
  commandTailLength = n;
}

// ---------------------------------------------------------------------------
// Console: handle 1, so that `> file` catches everything.

namespace {

void WriteOut(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    uint16_t chunk = left > kConsoleChunk ? kConsoleChunk : static_cast<uint16_t>(left);
    RegisterSet regs = Int21(kWriteFile, kStandardOutput, chunk, OffsetOf(p));
    // A full disk under redirection: there is no one left to tell.
    if (Failed(regs) || regs.ax == 0) return;
    p += regs.ax;
    left -= regs.ax;
  }
}

// The progress of a long dump: its percentage on one console line,
// rewritten in place after a carriage return, only when standard output is
// the console itself (a file or another device would keep every figure).
constexpr uint32_t kProgressMinimum = 4096;
constexpr uint16_t kDeviceInfo = 0x4400;  // IOCTL: in BX handle, out DX flags
constexpr uint16_t kIsDevice = 0x0080;
constexpr uint16_t kIsConsole = 0x0003;  // standard input or output
struct ConsoleProgress {
  bool shown;
  uint8_t percent;
  uint32_t nextAt;  // the count at which the next per cent is shown
  uint32_t step;    // sectors a per cent
};
ConsoleProgress progress;

bool OutputIsConsole() {
  const RegisterSet regs = Int21(kDeviceInfo, kStandardOutput);
  return !Failed(regs) && (regs.dx & kIsDevice) != 0 && (regs.dx & kIsConsole) != 0;
}

// "\r 42%", or the line blanked.
void WriteProgress(bool blank) {
  char line[6] = {'\r', ' ', ' ', ' ', '%', '\r'};
  if (blank) {
    line[4] = ' ';
  } else {
    line[2] = progress.percent >= 10 ? static_cast<char>('0' + progress.percent / 10) : ' ';
    line[3] = static_cast<char>('0' + progress.percent % 10);
  }
  WriteOut(std::string_view(line, blank ? 6 : 5));
}

void ClearProgress() {
  if (!progress.shown) return;
  progress.shown = false;
  WriteProgress(true);
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  ClearProgress();
  WriteOut(text);
}

void ConsoleEndLine() { ConsoleWrite("\r\n"); }

// ---------------------------------------------------------------------------
// Program

std::string_view CommandLine() { return std::string_view(commandTail, commandTailLength); }

void Exit(uint8_t code) {
  Int21(static_cast<uint16_t>(kTerminate | code));
  for (;;) {
  }
}

bool GetEnvironment(std::string_view name, char* out, uint16_t capacity, uint16_t& length) {
  length = 0;
  uint16_t block = PspField<uint16_t>(kPspEnvironmentSegment);
  if (block == 0 || name.empty() || name.size() > kMaxVariableName) return false;
  uint16_t nameLength = static_cast<uint16_t>(name.size());
  // NAME=VALUE strings, each ending in NUL; an empty one ends the block.
  uint16_t at = 0;
  while (at < kEnvironmentLimit && FarPeek8(block, at) != 0) {
    uint16_t i = 0;
    while (i < nameLength &&
           FarPeek8(block, static_cast<uint16_t>(at + i)) == static_cast<uint8_t>(name[i])) {
      ++i;
    }
    if (i == nameLength && FarPeek8(block, static_cast<uint16_t>(at + nameLength)) == '=') {
      uint16_t value = static_cast<uint16_t>(at + nameLength + 1);
      uint16_t n = 0;
      for (;;) {
        if (value + n >= kEnvironmentLimit) return false;
        uint8_t c = FarPeek8(block, static_cast<uint16_t>(value + n));
        if (c == 0) break;
        if (n == capacity) {
          length = static_cast<uint16_t>(n + 1);
          return false;
        }
        out[n++] = static_cast<char>(c);
      }
      length = n;
      return true;
    }
    while (at < kEnvironmentLimit && FarPeek8(block, at) != 0) ++at;
    ++at;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Clock

Date GetDate() {
  RegisterSet regs = Int21(kGetDate);
  return Date{regs.cx, static_cast<uint8_t>(regs.dx >> 8), static_cast<uint8_t>(regs.dx)};
}

Time GetTime() {
  RegisterSet regs = Int21(kGetTime);
  return Time{static_cast<uint8_t>(regs.cx >> 8), static_cast<uint8_t>(regs.cx),
              static_cast<uint8_t>(regs.dx >> 8), static_cast<uint8_t>(regs.dx)};
}

namespace {
uint32_t lastTickCount;
uint32_t midnightsSeen;
}  // namespace

uint32_t TimerTicks() {
  uint32_t ticks = BiosTickCount();
  // A BIOS starts the count again from 0 at midnight; counting the wraps
  // keeps our reading from going backwards. Some (DOSBox 0.74) never wrap
  // and count on past a day: split the product so that it cannot overflow.
  if (ticks < lastTickCount) ++midnightsSeen;
  lastTickCount = ticks;
  return midnightsSeen * kSecondsPerDay + ticks / kTicksPerStep * kSecondsPerStep +
         ticks % kTicksPerStep * kSecondsPerStep / kTicksPerStep;
}

uint32_t FineClock() {
  bool wereOn = DisableInterrupts();
  PortOut8(kPitControlPort, kPitLatchChannel0);
  uint16_t low = PortIn8(kPitChannel0Port);
  uint16_t high = PortIn8(kPitChannel0Port);
  uint16_t ticks = FarPeek16(kBiosDataSegment, kBiosTickCount);
  RestoreInterrupts(wereOn);
  // The channel counts down about 1.19 million times a second.
  uint16_t count = static_cast<uint16_t>((high << 8) | low);
  return (static_cast<uint32_t>(ticks) << 16) | static_cast<uint16_t>(kPitCountTop - count);
}

// ---------------------------------------------------------------------------
// Files

bool FileExists(std::string_view name) {
  if (!MakeDosName(name, fileName)) return false;
  return !Failed(Int21(kGetAttributes, 0, 0, OffsetOf(fileName.text)));
}

FileHandle FileOpen(std::string_view name, FileMode mode) {
  if (!MakeDosName(name, fileName)) return kNoFile;
  // Create-new fails when the name exists; CX = 0: normal attributes.
  const uint16_t function = mode == FileMode::kRead        ? kOpenForReading
                            : mode == FileMode::kReadWrite ? kOpenForReadWrite
                                                           : kCreateNewFile;
  const RegisterSet regs = Int21(function, 0, 0, OffsetOf(fileName.text));
  if (Failed(regs)) return kNoFile;
  return static_cast<FileHandle>(regs.ax);
}

bool FileLength(FileHandle file, FileOffset& length) {
  length = 0;
  if (file < 0) return false;
  uint16_t handle = static_cast<uint16_t>(file);
  RegisterSet here = Int21(kSeekFromHere, handle, 0, 0);
  if (Failed(here)) return false;
  RegisterSet end = Int21(kSeekFromEnd, handle, 0, 0);
  if (Failed(end)) return false;
  length = (static_cast<uint32_t>(end.dx) << 16) | end.ax;
  return !Failed(Int21(kSeekFromStart, handle, here.dx, here.ax));
}

bool FileRead(FileHandle file, FileOffset offset, void* buffer, uint16_t count, uint16_t& done) {
  done = 0;
  if (file < 0 || !Seek(file, offset)) return false;
  if (count == 0) return true;
  RegisterSet regs = Int21(kReadFile, static_cast<uint16_t>(file), count, OffsetOf(buffer));
  if (Failed(regs)) return false;
  done = regs.ax;
  return true;
}

bool FileWrite(FileHandle file, FileOffset offset, const void* buffer, uint16_t count) {
  if (file < 0 || !Seek(file, offset)) return false;
  // A write of 0 bytes would cut the file at the offset.
  if (count == 0) return true;
  RegisterSet regs = Int21(kWriteFile, static_cast<uint16_t>(file), count, OffsetOf(buffer));
  return !Failed(regs) && regs.ax == count;
}

bool FileClose(FileHandle file) {
  if (file < 0) return false;
  return !Failed(Int21(kCloseFile, static_cast<uint16_t>(file)));
}

bool FileCommit(FileHandle file) {
  if (file < 0) return false;
  const uint16_t handle = static_cast<uint16_t>(file);
  if (!Failed(Int21(kCommitFile, handle))) return true;
  // Before DOS 3.3: closing a duplicate of the handle writes the file out.
  const RegisterSet copy = Int21(kDuplicateHandle, handle);
  if (Failed(copy)) return false;
  return !Failed(Int21(kCloseFile, copy.ax));
}

bool FileExtend(FileHandle file, FileOffset length, const void* zeros, uint16_t size) {
  FileOffset at = 0;
  if (!FileLength(file, at)) return false;
  if (at >= length) return true;
  if (!Seek(file, at)) return false;
  // Progress in writes; the file pointer moves on by itself.
  const uint32_t total = (length - at + size - 1) / size;
  for (uint32_t done = 1; at < length; ++done) {
    if (StopRequested()) return false;
    const uint16_t n = length - at < size ? static_cast<uint16_t>(length - at) : size;
    const RegisterSet regs = Int21(kWriteFile, static_cast<uint16_t>(file), n, OffsetOf(zeros));
    if (Failed(regs) || regs.ax != n) return false;
    at += n;
    ShowProgress(done, total);
  }
  return true;
}

bool FileDelete(std::string_view name) {
  if (!MakeDosName(name, fileName)) return false;
  return !Failed(Int21(kDeleteFile, 0, 0, OffsetOf(fileName.text)));
}

namespace {
DosName otherName;
}  // namespace

// A rename cannot replace a file: the old one goes first. A crash between
// the two leaves `newName` alone, which the dump then takes as its map.
bool FileReplace(std::string_view newName, std::string_view name) {
  if (!MakeDosName(newName, otherName) || !MakeDosName(name, fileName)) return false;
  // Without the new file there is nothing to put in the old one's place.
  if (Failed(Int21(kGetAttributes, 0, 0, OffsetOf(otherName.text)))) return false;
  (void)Int21(kDeleteFile, 0, 0, OffsetOf(fileName.text));
  RegisterSet regs{};
  regs.ax = kRenameFile;
  regs.dx = OffsetOf(otherName.text);
  regs.di = OffsetOf(fileName.text);
  regs.ds = OwnSegment();
  regs.es = regs.ds;
  CallInterrupt(kDosInterrupt, regs);
  return !Failed(regs);
}

// ---------------------------------------------------------------------------
// The map store: a memory block of its own above our segment, reached as
// every far byte here is (FarPeek8, FarPoke8: FS loaded at every access,
// which a BIOS, DOS or a resident program may have changed in between).

namespace {

constexpr uint16_t kSegmentParagraphs = 0x1000;  // 64 KiB
// Less than 4 KiB (819 blocks of any sizes) is too little for a map.
constexpr uint16_t kLeastStoreParagraphs = 0x100;
constexpr uint16_t kParagraphBytes = 16;
uint16_t storeSegment;
uint16_t storeSize;
bool storeTaken;

}  // namespace

uint16_t MapStoreSize() {
  if (storeTaken) return storeSize;
  storeTaken = true;
  // DOS gave the .COM all free memory: our block is cut to our segment
  // first. DOS frees both blocks when the program ends.
  (void)Int21(kResizeBlock, kSegmentParagraphs);
  RegisterSet regs = Int21(kAllocateMemory, kSegmentParagraphs);
  uint16_t paragraphs = kSegmentParagraphs;
  if (Failed(regs)) {
    paragraphs = regs.bx;
    if (paragraphs < kLeastStoreParagraphs) return 0;
    regs = Int21(kAllocateMemory, paragraphs);
    if (Failed(regs)) return 0;
  }
  storeSegment = regs.ax;
  storeSize = paragraphs == kSegmentParagraphs
                  ? uint16_t{0xFFFF}
                  : static_cast<uint16_t>(paragraphs * kParagraphBytes);
  return storeSize;
}

uint8_t MapStoreGet(uint16_t offset) { return FarPeek8(storeSegment, offset); }

void MapStorePut(uint16_t offset, const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    FarPoke8(storeSegment, static_cast<uint16_t>(offset + i), bytes[i]);
  }
}

void MapStoreMove(uint16_t to, uint16_t from, uint16_t count) {
  if (count == 0 || to == from) return;
  // Upwards over itself the copy runs from the top down. DS and ES are
  // the store's for the copy only; the offsets' high halves are zero, so
  // SI or ESI, DI or EDI: either way the same.
  uint32_t si = from;
  uint32_t di = to;
  uint32_t cx = count;
  const uint8_t down = to > from;
  if (down) {
    si += cx - 1;
    di += cx - 1;
  }
  asm volatile(
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "movw %w3, %%ds\n\t"
      "movw %w3, %%es\n\t"
      "testb %b4, %b4\n\t"
      "jz 1f\n\t"
      "std\n"
      "1:\n\t"
      "rep movsb\n\t"
      "cld\n\t"
      "popw %%es\n\t"
      "popw %%ds"
      : "+S"(si), "+D"(di), "+c"(cx)
      : "r"(storeSegment), "q"(down)
      : "memory", "cc");
}

void ReportLine(std::string_view text) {
  ConsoleWrite(text);
  ConsoleEndLine();
}

void CatchStop() {
  // DOS gives the old handler back when the program ends.
  (void)Int21(kSetBreakVector, 0, 0,
              OffsetOf(reinterpret_cast<const void*>(&brimlet_BreakHandler)));
}

// DOS looks for Ctrl-C at every call only with BREAK ON; with BREAK OFF,
// its default, only at console calls, which a dump makes none of. The
// input status call (0Bh) always looks, and calls our int 23h handler.
bool StopRequested() {
  if (brimlet_stopRequested == 0) (void)Int21(kInputStatus, 0, 0, 0);
  return brimlet_stopRequested != 0;
}

// DOS has no second screen channel to keep a progress line on: a line on
// the console would end up in redirected output.
void ShowProgress(uint32_t done, uint32_t total) {
  if (total <= kProgressMinimum) return;
  if (done >= total) {
    ClearProgress();
    return;
  }
  if (done == 1) {
    progress = {};
    if (!OutputIsConsole()) return;
    progress.step = total / 100;
    progress.nextAt = progress.step;
    progress.shown = true;
    WriteProgress(false);
    return;
  }
  if (!progress.shown || done < progress.nextAt) return;
  progress.nextAt += progress.step;
  if (progress.percent < 99) ++progress.percent;
  WriteProgress(false);
}

void SectorDumped(int32_t, bool) {}
void DumpStarting(int32_t, int32_t, bool) {}
bool ReserveOutput(std::string_view) { return true; }

// The tool's own message is all DOS has: no second channel to explain it on.
void SectorRefused(const RefusedSector&) {}
void ExplainRefusal(Refusal, int32_t, std::string_view) {}

// 8.3: eight characters, the dot and three.
uint16_t MaxFileNameLength() { return 12; }

}  // namespace platform
