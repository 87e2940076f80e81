// PROBE.COM: the DOS platform on its own, without the core. It calls each
// service and prints one "name: result" line for it; dos_platform_test.cc
// runs it in DOSBox and compares the lines with what DOS must have done.
#include <cstdint>
#include <string_view>

#include "app/entry.h"
#include "platform/dos/dos_internal.h"
#include "platform/platform.h"

using namespace platform;
using platform::dos::FarPeek16;
using platform::dos::FarPoke16;
using platform::dos::OwnSegment;

namespace {

void Say(std::string_view text) { ConsoleWrite(text); }

void Hex(uint32_t value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  }
  ConsoleWrite(std::string_view(text, static_cast<size_t>(digits)));
}

void Decimal(uint32_t value) {
  char text[10];
  int n = 0;
  do {
    text[9 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  ConsoleWrite(std::string_view(text + 10 - n, static_cast<size_t>(n)));
}

void Line(std::string_view name, std::string_view result) {
  Say(name);
  Say(": ");
  Say(result);
  ConsoleEndLine();
}

void Flag(std::string_view name, bool value) { Line(name, value ? "yes" : "no"); }

void Registers(std::string_view name, const RegisterSet& regs) {
  Say(name);
  Say(":");
  const uint16_t* words[] = {&regs.ax, &regs.bx, &regs.cx,    &regs.dx, &regs.bp,
                             &regs.si, &regs.di, &regs.flags, &regs.ds, &regs.es};
  for (const uint16_t* w : words) {
    Say(" ");
    Hex(w == &regs.flags ? (*w & kCarryFlag) : *w, 4);
  }
  ConsoleEndLine();
}

// A word of the BIOS data area, at segment 40h.
uint16_t BiosWord(uint16_t offset) {
  uint16_t value;
  asm volatile(
      "movw $0x40, %%ax\n\t"
      "movw %%ax, %%fs\n\t"
      "movw %%fs:(%k1), %0"
      : "=r"(value)
      : "r"(static_cast<uint32_t>(offset))
      : "ax", "memory");
  return value;
}

// The BIOS tick count, set by hand to try the clock at chosen readings.
void SetBiosTicks(uint32_t ticks) {
  asm volatile(
      "cli\n\t"
      "movw $0x40, %%ax\n\t"
      "movw %%ax, %%fs\n\t"
      "movl %0, %%fs:0x6C\n\t"
      "sti"
      :
      : "r"(ticks)
      : "ax", "memory");
}

// Built at start-up from .init_array: its constructor calls out, so the
// compiler cannot do the work at compile time.
struct Constructed {
  uint32_t ticks;
  bool ran;
  Constructed() : ticks(TimerTicks()), ran(true) {}
};
Constructed constructed;

// Statics: DOS and the BIOS address them through DS and ES.
char buffer[64];
uint8_t sector[512];
uint16_t words[6];

void Environment() {
  char value[16];
  uint16_t length = 0;
  // FOOD and XFOO come first in the block: a prefix or suffix match finds
  // them instead of FOO.
  if (GetEnvironment("FOO", value, sizeof value, length)) {
    Line("env FOO", std::string_view(value, length));
  } else {
    Line("env FOO", "(unset)");
  }
  Flag("env FO", GetEnvironment("FO", value, sizeof value, length));
  Flag("env foo", GetEnvironment("foo", value, sizeof value, length));
  Flag("env FOO in 9", GetEnvironment("FOO", value, 9, length));
  Flag("env FOO in 8", GetEnvironment("FOO", value, 8, length));
}

void Interrupts() {
  // 160Ah without Windows comes back unchanged: every register and the
  // carry make the round trip.
  RegisterSet regs{0x160A, 0x1111, 0x2222,     0x3333, 0x4444,
                   0x5555, 0x6666, kCarryFlag, 0x7777, 0x8888};
  CallInterrupt(0x2F, regs);
  Registers("int 2Fh", regs);
  regs.flags = 0;
  CallInterrupt(0x2F, regs);
  Registers("int 2Fh no carry", regs);
  // Numbers without a stub of their own: equipment word and memory size,
  // which the BIOS keeps at 0040:0010 and 0040:0013.
  regs = RegisterSet{};
  CallInterrupt(0x11, regs);
  Flag("int 11h", regs.ax == BiosWord(0x10));
  regs = RegisterSet{};
  CallInterrupt(0x12, regs);
  Flag("int 12h", regs.ax == BiosWord(0x13));
  // Carry out and the error code: opening a missing file.
  static const char kMissing[] = "MISSING.BIN";
  FarAddress name = FarAddressOf(kMissing, sizeof kMissing);
  regs = RegisterSet{};
  regs.ax = 0x3D00;
  regs.dx = name.offset;
  regs.ds = name.segment;
  CallInterrupt(0x21, regs);
  Say("int 21h open missing: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  Say(" AX=");
  Hex(regs.ax, 4);
  ConsoleEndLine();
  uint16_t cs;
  asm("movw %%cs, %0" : "=r"(cs));
  FarAddress far = FarAddressOf(buffer, sizeof buffer);
  Flag("far address", far.segment == cs && far.offset == reinterpret_cast<uintptr_t>(buffer));
}

// BIOS disk 80h, an image of 6 cylinders, 16 heads, 63 sectors.
void Disk() {
  RegisterSet regs{};
  regs.ax = 0x0800;
  regs.dx = 0x0080;
  CallInterrupt(0x13, regs);
  Say("int 13h 08h: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  Say(" CX=");
  Hex(regs.cx, 4);
  Say(" DX=");
  Hex(regs.dx, 4);
  ConsoleEndLine();
  // Cylinder 0, head 0, sector 1 into ES:BX.
  FarAddress at = FarAddressOf(sector, sizeof sector);
  regs = RegisterSet{};
  regs.ax = 0x0201;
  regs.cx = 0x0001;
  regs.dx = 0x0080;
  regs.bx = at.offset;
  regs.es = at.segment;
  CallInterrupt(0x13, regs);
  Say("int 13h 02h: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  Say(" bytes 0, 510, 511: ");
  Hex(sector[0], 2);
  Say(" ");
  Hex(sector[510], 2);
  Say(" ");
  Hex(sector[511], 2);
  ConsoleEndLine();
  // The same block back to cylinder 1, head 2, sector 3: the test finds
  // it in the image at sector (1 x 16 + 2) x 63 + 2 = 1136.
  sector[1] = 0xC3;
  regs = RegisterSet{};
  regs.ax = 0x0301;
  regs.cx = 0x0103;
  regs.dx = 0x0280;
  regs.bx = at.offset;
  regs.es = at.segment;
  CallInterrupt(0x13, regs);
  Say("int 13h 03h: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  ConsoleEndLine();
}

void Ports() {
  // No ATA controller in DOSBox: the task-file ports float high.
  Say("ports: ");
  Hex(PortIn8(0x1F7), 2);
  Say(" ");
  Hex(PortIn16(0x1F0), 4);
  words[4] = 0x1234;
  PortIn16Repeated(0x1F0, words, 4);
  for (uint16_t w : words) {
    Say(" ");
    Hex(w, 4);
  }
  ConsoleEndLine();
}

void Files() {
  Flag("exists IN.BIN", FileExists("IN.BIN"));
  Flag("exists SUB", FileExists("SUB"));
  Flag("exists NONE.BIN", FileExists("NONE.BIN"));
  Flag("open NONE.BIN", FileOpen("NONE.BIN", FileMode::kRead) != kNoFile);
  Flag("open SUB", FileOpen("SUB", FileMode::kRead) != kNoFile);
  Flag("exists with NUL", FileExists(std::string_view("IN.BIN\0X", 8)));

  // IN.BIN holds 70000 bytes: byte n is n mod 251.
  FileHandle in = FileOpen("IN.BIN", FileMode::kRead);
  uint32_t length = 0;
  bool ok = FileLength(in, length);
  Say("IN.BIN length: ");
  Decimal(length);
  Say(ok ? "" : " (failed)");
  ConsoleEndLine();
  uint16_t done = 0;
  ok = FileRead(in, 69998, buffer, 8, done);
  Say("IN.BIN read at 69998: ");
  Decimal(done);
  for (uint16_t i = 0; i < done; ++i) {
    Say(" ");
    Decimal(static_cast<uint8_t>(buffer[i]));
  }
  Say(ok ? "" : " (failed)");
  ConsoleEndLine();
  Flag("IN.BIN write", FileWrite(in, 0, "x", 1));
  Flag("IN.BIN close", FileClose(in));

  FileHandle out = FileOpen("NEW.BIN", FileMode::kCreate);
  Flag("create NEW.BIN", out != kNoFile);
  Flag("create NEW.BIN again", FileOpen("NEW.BIN", FileMode::kCreate) != kNoFile);
  ok = FileWrite(out, 0, "ABCDEFGH", 8) && FileWrite(out, 2, "xy", 2) && FileWrite(out, 4, "", 0);
  Flag("NEW.BIN writes", ok);
  Flag("NEW.BIN close", FileClose(out));
  FileHandle again = FileOpen("NEW.BIN", FileMode::kReadWrite);
  ok = FileWrite(again, 10, "Z", 1) && FileLength(again, length);
  Say("NEW.BIN length: ");
  Decimal(length);
  Say(ok ? "" : " (failed)");
  ConsoleEndLine();
  Flag("NEW.BIN close again", FileClose(again));
}

void Clock() {
  Date date = GetDate();
  Time time = GetTime();
  Flag("date",
       date.year >= 1980 && date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31);
  Flag("time", time.hour < 24 && time.minute < 60 && time.second < 60 && time.hundredths < 100);

  uint32_t first = FineClock();
  bool changed = false;
  for (int i = 0; i < 1000 && !changed; ++i) changed = FineClock() != first;
  Flag("fine clock moves", changed);

  // The BIOS count is set by hand, a few ticks away from the values that
  // matter, so that a real tick in between changes nothing. 19663 ticks
  // are 1080 s exactly.
  SetBiosTicks(0);
  uint32_t start = TimerTicks();
  SetBiosTicks(19663);
  Say("seconds in 19663 ticks: ");
  Decimal(TimerTicks() - start);
  ConsoleEndLine();
  // Midnight as most BIOSes show it: from just below 1800B0h back to 0.
  SetBiosTicks(0x1800B0 - 10);
  uint32_t before = TimerTicks();
  SetBiosTicks(0);
  uint32_t midnight = TimerTicks();
  Say("seconds across midnight: ");
  Decimal(midnight - before);
  ConsoleEndLine();
  // DOSBox 0.74 never wraps: its count runs on past 1800B0h (81 x 19663).
  SetBiosTicks(0x1800B0 + 19663);
  Say("seconds to 1800B0h + 19663 ticks: ");
  Decimal(TimerTicks() - midnight);
  ConsoleEndLine();
}

// What the rescue map leans on: commit, delete, the replace that DOS's
// rename cannot do in one step, memory above our segment, and Ctrl-C.
void ReadBack(std::string_view label, std::string_view name) {
  FileHandle file = FileOpen(name, FileMode::kRead);
  uint16_t done = 0;
  const bool ok = FileRead(file, 0, buffer, sizeof buffer, done);
  FileClose(file);
  Line(label, ok ? std::string_view(buffer, done) : "(unreadable)");
}

void MakeFile(std::string_view name, std::string_view text) {
  FileHandle file = FileOpen(name, FileMode::kCreate);
  FileWrite(file, 0, text.data(), static_cast<uint16_t>(text.size()));
  FileClose(file);
}

void Memory() {
  const uint16_t psp = OwnSegment();
  Flag("memory top past 64 KiB", FarPeek16(psp, 2) >= psp + 0x1000u);
  RegisterSet regs{};
  regs.ax = 0x4800;
  regs.bx = 0x1000;
  CallInterrupt(0x21, regs);
  Say("48h before 4Ah: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  Say(" AX=");
  Hex(regs.ax, 4);
  ConsoleEndLine();
  regs = RegisterSet{};
  regs.ax = 0x4A00;
  regs.bx = 0x1000;
  regs.es = psp;
  CallInterrupt(0x21, regs);
  Say("4Ah: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  ConsoleEndLine();
  regs = RegisterSet{};
  regs.ax = 0x4800;
  regs.bx = 0x1000;
  CallInterrupt(0x21, regs);
  const uint16_t block = regs.ax;
  Say("48h: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  ConsoleEndLine();
  Flag("block above ours", block >= psp + 0x1000u);
  // DOS's memory top as it gave it at the start, not moved by 4Ah.
  Flag("block below the memory top", block + 0x1000u <= FarPeek16(psp, 2));
  // Its first and last words hold what they are given, and ours stay.
  const uint16_t ownLast = FarPeek16(psp, 0xFFFE);
  FarPoke16(block, 0, 0x1234);
  FarPoke16(block, 0xFFFE, 0x5678);
  Flag("block holds", FarPeek16(block, 0) == 0x1234 && FarPeek16(block, 0xFFFE) == 0x5678 &&
                          FarPeek16(psp, 0xFFFE) == ownLast);
  regs = RegisterSet{};
  regs.ax = 0x4800;
  regs.bx = 0xFFFF;
  CallInterrupt(0x21, regs);
  Say("48h FFFFh: CF=");
  Hex(regs.flags & kCarryFlag, 1);
  Say(" AX=");
  Hex(regs.ax, 4);
  ConsoleEndLine();
  Flag("largest given", regs.bx < 0xFFFF);
}

void Rescue() {
  FileHandle file = FileOpen("R.BIN", FileMode::kCreate);
  Flag("commit", FileWrite(file, 0, "abc", 3) && FileCommit(file));
  Flag("commit after close", FileClose(file) && FileCommit(file));
  Flag("commit no file", FileCommit(kNoFile));
  ReadBack("R.BIN", "R.BIN");
  Flag("delete R.BIN", FileDelete("R.BIN"));
  Flag("exists R.BIN", FileExists("R.BIN"));
  Flag("delete R.BIN again", FileDelete("R.BIN"));

  MakeFile("M.MAP", "old");
  MakeFile("M.NEW", "new");
  Flag("replace M.MAP", FileReplace("M.NEW", "M.MAP"));
  Flag("exists M.NEW", FileExists("M.NEW"));
  ReadBack("M.MAP", "M.MAP");
  // A lone new map: the old one's delete fails, the rename does not.
  MakeFile("L.NEW", "lone");
  Flag("replace L.MAP", FileReplace("L.NEW", "L.MAP"));
  ReadBack("L.MAP", "L.MAP");
  Flag("replace from nothing", FileReplace("GONE.NEW", "M.MAP"));

  Memory();

  Flag("stop before", StopRequested());
  CatchStop();
  Flag("stop after hook", StopRequested());
  // The loader's Ctrl-C comes inside this call (DOSBox has none to give):
  // the call is served all the same.
  const Date date = GetDate();
  Flag("date served", date.year >= 1980 && date.month >= 1 && date.month <= 12);
  Flag("stop at the date call", StopRequested());
  // As DOS calls it: the handler returns with IRET, and we go on.
  asm volatile("int $0x23" : : : "memory");
  Flag("stop after int 23h", StopRequested());
}

}  // namespace

void app::ProgramEntry() {
  if (CommandLine() == " rescue") {
    Rescue();
    Exit(43);
  }
  Line("tail", CommandLine());
  Flag("static constructor", constructed.ran);
  Environment();
  Interrupts();
  Disk();
  Ports();
  Files();
  Clock();
  Exit(42);
}
