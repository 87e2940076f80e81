// The loader of the QEMU and Bochs harnesses: just enough DOS for
// BRIMLET.COM, on a bare PC with SeaBIOS or Bochs's BIOS. Installed too, for
// brimlet-pc (scripts/brimlet-pc).
//
// The boot sector puts us at 0800:0000. We read the record stream that
// follows us on the floppy (loader_format.h) into memory, put the program
// at 1800:0100 behind a program segment prefix with its command tail and
// an environment block, hook int 20h, 21h, 23h and 2Fh, optionally set the IDE
// drives' READ MULTIPLE block size, and jump to the program.
//
// Our int 21h serves the calls the DOS build makes: console output (to the
// debug console, port E9h), files kept in memory, date and time from the
// RTC, the DOS version, memory blocks, and exit. Committing a file (68h)
// has nothing to do here: the files reach the host as they are at the end,
// or at a cut (kCutAt), which stands for the power going at a chosen call.
// At exit every file goes back to the host,
// followed by the exit code: under QEMU over COM1, and the debug-exit port
// ends QEMU; under Bochs over the parallel port, with the console output,
// and Bochs's shutdown port ends it. A byte of the boot sector tells which
// (loader_format.h). int 2Fh answers nothing, as under plain DOS without
// Windows.
//
// Memory (linear):
//   08000-17FFF  this loader: code, data, stack
//   18000-27FFF  the program's segment: PSP and .COM image
//   28000-28FFF  the environment block
//   29000-       the stream as read from the floppy, then files the
//                program creates or lets grow, up to the BIOS's memory top;
//                blocks the program allocates (48h) come off that top
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "qemu/loader_format.h"

extern "C" {
extern char __bss_start[];
extern char __bss_end[];
extern char __loader_sectors[];
[[noreturn]] void LoaderMain(uint32_t bootDrive);
void Int21Service();
void loader_int20();
void loader_int21();
void loader_int2f();
void loader_int23();
// The caller's stack while our int 21h runs on our own.
uint16_t callerStackSegment;
uint16_t callerStackPointer;
// kBreakAt: the function, and the calls of it left before int 23h (0: none).
uint8_t breakFunction;
uint16_t breakCountdown;
// Set when the loader's own int 23h ran: the program never hooked it.
uint8_t breakUnhooked;
}

// Entry from the boot sector, and the interrupt entries. The compiler's
// code is 32-bit code in a 16-bit segment and wants DS = ES = SS and the
// direction flag clear; an interrupt arrives on the program's stack.
asm(R"(
        .section .loader_start,"ax",@progbits
        .globl loader_start
loader_start:
        cli
        movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movl $0xFFF0, %esp
        sti
        cld
        movzbl %dl, %eax
        pushl %eax
        calll LoaderMain

        .section .text.loader_interrupts,"ax",@progbits
        .globl loader_int20
loader_int20:
        movw $0x4C00, %ax
        .globl loader_int21
loader_int21:
        # Ctrl-C seen during this call, as DOS sees it: int 23h with the
        # caller's registers on the caller's stack; after an IRET the call
        # goes on as if made anew.
        cmpw $0, %cs:breakCountdown
        je 1f
        cmpb %ah, %cs:breakFunction
        jne 1f
        decw %cs:breakCountdown
        jnz 1f
        int $0x23
1:
        pushal
        pushw %ds
        pushw %es
        movw %ss, %cs:callerStackSegment
        movw %sp, %cs:callerStackPointer
        movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        # Our stack from its top again: the loader's own frames below it
        # are finished, it never returns from the jump to the program.
        movl $0xFFF0, %esp
        cld
        calll Int21Service
        movw %cs:callerStackSegment, %ss
        movzwl %cs:callerStackPointer, %esp
        popw %es
        popw %ds
        popal
        iretw

        .globl loader_int2f
loader_int2f:
        iretw

        # DOS's own handler ends the program.
        .globl loader_int23
loader_int23:
        movb $1, %cs:breakUnhooked
        movw $0x4C00, %ax
        jmp loader_int21
)");

namespace {

// ---------------------------------------------------------------------------
// Memory

constexpr uint16_t kLoaderSegment = 0x0800;
constexpr uint16_t kProgramSegment = 0x1800;
// Where DOS puts a .COM program's stack pointer.
constexpr uint16_t kProgramStackTop = 0xFFFE;
constexpr uint16_t kEnvironmentSegment = 0x2800;
constexpr uint32_t kEnvironmentCapacity = 0x1000;
constexpr uint32_t kStorageBase = 0x29000;
// Below the BIOS's extended data area on any memory size.
constexpr uint32_t kStorageCeiling = 0x9F000;
// Files grow in steps of this many bytes, so that a dump written sector by
// sector is seldom moved.
constexpr uint32_t kGrowthStep = 0x4000;

constexpr uint32_t Linear(uint16_t segment, uint16_t offset) {
  return (static_cast<uint32_t>(segment) << 4) + offset;
}

uint32_t LinearOf(const void* p) {
  return Linear(kLoaderSegment, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)));
}

// Bytes between linear addresses below 1 MiB, through DS:SI and ES:DI
// normalised so that the offsets stay below 16 plus the chunk.
void FarCopy(uint32_t to, uint32_t from, uint32_t count) {
  while (count > 0) {
    const uint32_t chunk = count > 0x8000 ? 0x8000 : count;
    uint32_t si = from & 15;
    uint32_t di = to & 15;
    uint32_t cx = chunk;
    const uint16_t fromSegment = static_cast<uint16_t>(from >> 4);
    const uint16_t toSegment = static_cast<uint16_t>(to >> 4);
    asm volatile(
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movw %w3, %%ds\n\t"
        "movw %w4, %%es\n\t"
        "rep movsb\n\t"
        "popw %%es\n\t"
        "popw %%ds"
        : "+S"(si), "+D"(di), "+c"(cx)
        : "r"(fromSegment), "r"(toSegment)
        : "memory");
    from += chunk;
    to += chunk;
    count -= chunk;
  }
}

void FarFill(uint32_t to, uint8_t value, uint32_t count) {
  while (count > 0) {
    const uint32_t chunk = count > 0x8000 ? 0x8000 : count;
    uint32_t di = to & 15;
    uint32_t cx = chunk;
    const uint16_t toSegment = static_cast<uint16_t>(to >> 4);
    asm volatile(
        "pushw %%es\n\t"
        "movw %w3, %%es\n\t"
        "rep stosb\n\t"
        "popw %%es"
        : "+D"(di), "+c"(cx)
        : "a"(value), "r"(toSegment)
        : "memory");
    to += chunk;
    count -= chunk;
  }
}

uint8_t Peek8(uint32_t at) {
  uint8_t value;
  asm volatile(
      "movw %w1, %%fs\n\t"
      "movb %%fs:(%k2), %0"
      : "=q"(value)
      : "r"(static_cast<uint16_t>(at >> 4)), "r"(at & 15)
      : "memory");
  return value;
}

void Poke8(uint32_t at, uint8_t value) {
  asm volatile(
      "movw %w0, %%fs\n\t"
      "movb %b2, %%fs:(%k1)"
      :
      : "r"(static_cast<uint16_t>(at >> 4)), "r"(at & 15), "q"(value)
      : "memory");
}

void Poke16(uint32_t at, uint16_t value) {
  Poke8(at, static_cast<uint8_t>(value));
  Poke8(at + 1, static_cast<uint8_t>(value >> 8));
}

// ---------------------------------------------------------------------------
// Ports: the line home, the debug console, the emulator's exit

// qemuload::kMachineQemu or kMachineBochs, as the boot sector holds it.
uint8_t machine;

bool OnBochs() { return machine == qemuload::kMachineBochs; }

constexpr uint16_t kSerialBase = 0x3F8;
constexpr uint16_t kSerialLineStatus = kSerialBase + 5;
constexpr uint8_t kTransmitterEmpty = 0x20;
constexpr uint16_t kDebugConsole = 0xE9;
constexpr uint16_t kDebugExit = 0xF4;

void SerialInit() {
  platform::PortOut8(kSerialBase + 1, 0x00);  // no interrupts
  platform::PortOut8(kSerialBase + 3, 0x80);  // divisor latch
  platform::PortOut8(kSerialBase + 0, 0x01);  // 115200 baud
  platform::PortOut8(kSerialBase + 1, 0x00);
  platform::PortOut8(kSerialBase + 3, 0x03);  // 8 bits, no parity, 1 stop
  platform::PortOut8(kSerialBase + 2, 0x07);  // FIFOs on and cleared
  platform::PortOut8(kSerialBase + 4, 0x03);  // DTR, RTS
}

void SerialByte(uint8_t b) {
  while ((platform::PortIn8(kSerialLineStatus) & kTransmitterEmpty) == 0) {
  }
  platform::PortOut8(kSerialBase, b);
}

// LPT1. Bochs's printer takes a byte on the rising edge of STROBE while
// SELECT IN holds it online, and writes it to its file at once.
constexpr uint16_t kParallelData = 0x378;
constexpr uint16_t kParallelControl = 0x37A;
constexpr uint8_t kParallelStrobe = 0x01;
constexpr uint8_t kParallelNotInit = 0x04;  // INIT is active low
constexpr uint8_t kParallelSelectIn = 0x08;

void ParallelInit() { platform::PortOut8(kParallelControl, kParallelNotInit | kParallelSelectIn); }

void ParallelByte(uint8_t b) {
  platform::PortOut8(kParallelData, b);
  platform::PortOut8(kParallelControl, kParallelNotInit | kParallelSelectIn | kParallelStrobe);
  platform::PortOut8(kParallelControl, kParallelNotInit | kParallelSelectIn);
}

void HomeByte(uint8_t b) {
  if (OnBochs()) {
    ParallelByte(b);
  } else {
    SerialByte(b);
  }
}

void HomeBytes(const void* data, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < count; ++i) HomeByte(p[i]);
}

[[noreturn]] void QuitQemu(uint8_t code) {
  for (;;) {
    platform::PortOut8(kDebugExit, code);
    asm volatile("cli\n\thlt");
  }
}

// Bochs ends on this string, whatever code the program gave: the harness
// reads that from the results.
[[noreturn]] void QuitBochs() {
  for (;;) {
    for (const char* c = qemuload::kBochsShutdown; *c != '\0'; ++c) {
      platform::PortOut8(qemuload::kBochsShutdownPort, static_cast<uint8_t>(*c));
    }
    asm volatile("cli\n\thlt");
  }
}

// ---------------------------------------------------------------------------
// The program's stack, painted when the harness asks (kStackPaint)

bool stackPainted;
uint16_t stackPaintFrom;

void PaintStack() {
  FarFill(Linear(kProgramSegment, stackPaintFrom), qemuload::kStackPaintByte,
          kProgramStackTop - stackPaintFrom);
}

// The lowest offset the stack reached: the first byte from the bottom of
// the paint up that the program or an interrupt changed.
uint16_t StackMark() {
  uint16_t at = stackPaintFrom;
  while (at < kProgramStackTop && Peek8(Linear(kProgramSegment, at)) == qemuload::kStackPaintByte) {
    ++at;
  }
  return at;
}

// ---------------------------------------------------------------------------
// The loader's notes, sent home at the end

char logText[2048];
uint16_t logLength;

void Note(const char* text) {
  while (*text != '\0' && logLength < sizeof logText) {
    logText[logLength++] = *text++;
  }
}

// Under Bochs, the console output as well, sent home at the end.
char consoleText[8192];
uint16_t consoleLength;
bool consoleCut;

void ConsoleByte(uint8_t b) {
  platform::PortOut8(kDebugConsole, b);
  if (!OnBochs()) return;
  if (consoleLength < sizeof consoleText) {
    consoleText[consoleLength++] = static_cast<char>(b);
  } else {
    consoleCut = true;
  }
}

void NoteHex(uint32_t value, int digits) {
  char text[9];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  }
  text[digits] = '\0';
  Note(text);
}

// The file calls, sent home at the end (qemuload::kCalls).
char callText[4096];
uint16_t callLength;
bool callsCut;
int16_t lastWrittenFile = -1;  // a run of writes to it is one line

void CallText(const char* text) {
  while (*text != '\0') {
    if (callLength == sizeof callText) {
      callsCut = true;
      return;
    }
    callText[callLength++] = *text++;
  }
}

void CallHex(uint32_t value) {
  const char text[3] = {"0123456789ABCDEF"[(value >> 4) & 15], "0123456789ABCDEF"[value & 15],
                        '\0'};
  CallText(text);
}

// One line: the function, the names, and the error when it failed.
void LogCall(uint8_t function, const char* name, const char* second, uint16_t error) {
  CallHex(function);
  CallText(" ");
  CallText(name);
  if (second != nullptr) {
    CallText(" ");
    CallText(second);
  }
  if (error != 0) {
    CallText(" !");
    CallHex(error);
  }
  CallText("\n");
}

// ---------------------------------------------------------------------------
// Files in memory

constexpr uint16_t kMaxFiles = 24;
constexpr uint16_t kMaxHandles = 20;
constexpr uint16_t kFirstFileHandle = 5;  // 0-4: the standard devices
// Names as long as a result record carries them, with the NUL.
constexpr uint16_t kNameLength = qemuload::kNameCapacity;

struct MemoryFile {
  bool used;
  char name[kNameLength];  // upper case: DOS names know no case
  uint32_t start;          // linear
  uint32_t size;
  uint32_t capacity;
};

struct Handle {
  bool open;
  uint16_t file;
  uint32_t position;
};

MemoryFile files[kMaxFiles];
Handle handles[kMaxHandles];
uint32_t storageNext;  // the first free byte of the storage area
uint32_t storageTop;

char UpperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int16_t FindFile(const char* name) {
  for (uint16_t i = 0; i < kMaxFiles; ++i) {
    if (!files[i].used) continue;
    uint16_t k = 0;
    while (k < kNameLength && files[i].name[k] != '\0' && files[i].name[k] == UpperCase(name[k])) {
      ++k;
    }
    if (k < kNameLength && files[i].name[k] == '\0' && name[k] == '\0') {
      return static_cast<int16_t>(i);
    }
  }
  return -1;
}

// A new, empty file at the end of the storage area; -1 when the table is
// full or the name too long.
int16_t AddFile(const char* name) {
  for (uint16_t i = 0; i < kMaxFiles; ++i) {
    if (files[i].used) continue;
    uint16_t k = 0;
    while (name[k] != '\0') {
      if (k + 1 >= kNameLength) return -1;
      files[i].name[k] = UpperCase(name[k]);
      ++k;
    }
    files[i].name[k] = '\0';
    files[i].used = true;
    files[i].start = storageNext;
    files[i].size = 0;
    files[i].capacity = 0;
    return static_cast<int16_t>(i);
  }
  return -1;
}

// Room for `needed` bytes: grown in place when the file is the last one in
// the storage area, else moved to its end. False when memory is full.
bool Reserve(MemoryFile& file, uint32_t needed) {
  if (needed <= file.capacity) return true;
  const uint32_t capacity = (needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
  if (file.start + file.capacity == storageNext) {
    if (file.start + capacity > storageTop) return false;
    storageNext = file.start + capacity;
  } else {
    if (storageNext + capacity > storageTop) return false;
    FarCopy(storageNext, file.start, file.size);
    file.start = storageNext;
    storageNext += capacity;
  }
  file.capacity = capacity;
  return true;
}

// ---------------------------------------------------------------------------
// int 21h

struct [[gnu::packed]] Frame {
  uint16_t es;
  uint16_t ds;
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
  uint16_t ip, cs, flags;
};

// The low halves that DOS reads and writes.
struct Call {
  uint16_t ax, bx, cx, dx, si, di, ds, es;
  bool carry;
};

constexpr uint16_t kErrorInvalidFunction = 0x01;
constexpr uint16_t kErrorFileNotFound = 0x02;
constexpr uint16_t kErrorTooManyOpenFiles = 0x04;
constexpr uint16_t kErrorAccessDenied = 0x05;
constexpr uint16_t kErrorInvalidHandle = 0x06;
constexpr uint16_t kErrorInsufficientMemory = 0x08;
constexpr uint16_t kErrorInvalidAccess = 0x0C;
constexpr uint16_t kErrorFileExists = 0x50;

void Fail(Call& call, uint16_t error) {
  call.ax = error;
  call.carry = true;
}

// The ASCIIZ name at DS:DX; false when it is empty or does not end in time.
bool CallerName(const Call& call, char (&name)[kNameLength]) {
  const uint32_t at = Linear(call.ds, call.dx);
  for (uint16_t i = 0; i < kNameLength; ++i) {
    name[i] = static_cast<char>(Peek8(at + i));
    if (name[i] == '\0') return i > 0;
  }
  return false;
}

Handle* HandleOf(uint16_t number) {
  if (number < kFirstFileHandle || number >= kMaxHandles) return nullptr;
  Handle& h = handles[number];
  return h.open ? &h : nullptr;
}

void OpenHandle(Call& call, int16_t file) {
  for (uint16_t n = kFirstFileHandle; n < kMaxHandles; ++n) {
    if (handles[n].open) continue;
    handles[n] = Handle{true, static_cast<uint16_t>(file), 0};
    call.ax = n;
    return;
  }
  Fail(call, kErrorTooManyOpenFiles);
}

void Create(Call& call, bool mustBeNew) {
  char name[kNameLength];
  if (!CallerName(call, name)) return Fail(call, kErrorFileNotFound);
  int16_t file = FindFile(name);
  if (file >= 0 && mustBeNew) {
    LogCall(static_cast<uint8_t>(call.ax >> 8), name, nullptr, kErrorFileExists);
    return Fail(call, kErrorFileExists);
  }
  if (file >= 0) {
    files[file].size = 0;
  } else {
    file = AddFile(name);
    if (file < 0) {
      Note("loader: the file table is full\n");
      return Fail(call, kErrorAccessDenied);
    }
  }
  lastWrittenFile = -1;
  LogCall(static_cast<uint8_t>(call.ax >> 8), name, nullptr, 0);
  OpenHandle(call, file);
}

void Open(Call& call) {
  char name[kNameLength];
  if ((call.ax & 0x07) > 2) return Fail(call, kErrorInvalidAccess);
  if (!CallerName(call, name)) return Fail(call, kErrorFileNotFound);
  const int16_t file = FindFile(name);
  lastWrittenFile = -1;
  LogCall(0x3D, name, nullptr, file < 0 ? kErrorFileNotFound : 0);
  if (file < 0) return Fail(call, kErrorFileNotFound);
  OpenHandle(call, file);
}

void Close(Call& call) {
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) {
    // The standard devices close without complaint.
    if (call.bx < kFirstFileHandle) return;
    return Fail(call, kErrorInvalidHandle);
  }
  h->open = false;
  lastWrittenFile = -1;
  LogCall(0x3E, files[h->file].name, nullptr, 0);
}

void Read(Call& call) {
  if (call.bx < kFirstFileHandle) {
    call.ax = 0;  // no keyboard here: end of input
    return;
  }
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) return Fail(call, kErrorInvalidHandle);
  const MemoryFile& file = files[h->file];
  uint32_t count = call.cx;
  if (h->position >= file.size) {
    count = 0;
  } else if (count > file.size - h->position) {
    count = file.size - h->position;
  }
  FarCopy(Linear(call.ds, call.dx), file.start + h->position, count);
  h->position += count;
  call.ax = static_cast<uint16_t>(count);
}

void Write(Call& call) {
  const uint32_t from = Linear(call.ds, call.dx);
  if (call.bx < kFirstFileHandle) {
    if (call.bx <= 2) {
      for (uint16_t i = 0; i < call.cx; ++i) ConsoleByte(Peek8(from + i));
    }
    call.ax = call.cx;
    return;
  }
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) return Fail(call, kErrorInvalidHandle);
  MemoryFile& file = files[h->file];
  if (lastWrittenFile != static_cast<int16_t>(h->file)) {
    lastWrittenFile = static_cast<int16_t>(h->file);
    LogCall(0x40, file.name, nullptr, 0);
  }
  // A write of nothing cuts the file (or stretches it) to the position.
  if (call.cx == 0) {
    if (!Reserve(file, h->position)) {
      Note("loader: no memory left for files\n");
      return Fail(call, kErrorInsufficientMemory);
    }
    if (h->position > file.size) {
      FarFill(file.start + file.size, 0, h->position - file.size);
    }
    file.size = h->position;
    call.ax = 0;
    return;
  }
  const uint32_t end = h->position + call.cx;
  if (!Reserve(file, end)) {
    // A full disk to the program: nothing written, no error, as DOS does.
    // A limit of ours, not the program's doing: the harness fails the run.
    Note("loader: no memory left for files\n");
    call.ax = 0;
    return;
  }
  if (h->position > file.size) {
    FarFill(file.start + file.size, 0, h->position - file.size);
  }
  FarCopy(file.start + h->position, from, call.cx);
  h->position = end;
  if (end > file.size) file.size = end;
  call.ax = call.cx;
}

void Seek(Call& call) {
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) return Fail(call, kErrorInvalidHandle);
  const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(call.cx) << 16 | call.dx);
  int64_t base = 0;
  switch (call.ax & 0xFF) {
    case 0:
      base = 0;
      break;
    case 1:
      base = h->position;
      break;
    case 2:
      base = files[h->file].size;
      break;
    default:
      return Fail(call, kErrorInvalidFunction);
  }
  const int64_t position = base + offset;
  if (position < 0) return Fail(call, 0x19);  // seek error
  h->position = static_cast<uint32_t>(position);
  call.ax = static_cast<uint16_t>(h->position);
  call.dx = static_cast<uint16_t>(h->position >> 16);
}

void Attributes(Call& call) {
  if ((call.ax & 0xFF) != 0) return Fail(call, kErrorAccessDenied);  // set: no
  char name[kNameLength];
  if (!CallerName(call, name) || FindFile(name) < 0) {
    return Fail(call, kErrorFileNotFound);
  }
  call.cx = 0x20;  // archive
}

bool IsOpen(int16_t file) {
  for (const Handle& h : handles) {
    if (h.open && h.file == static_cast<uint16_t>(file)) return true;
  }
  return false;
}

void Delete(Call& call) {
  char name[kNameLength];
  int16_t file = -1;
  if (CallerName(call, name)) {
    file = FindFile(name);
  } else {
    name[0] = '?';
    name[1] = '\0';
  }
  lastWrittenFile = -1;
  LogCall(0x41, name, nullptr, file < 0 ? kErrorFileNotFound : 0);
  if (file < 0) return Fail(call, kErrorFileNotFound);
  // Plain DOS lets it happen, and the open handle then writes into freed
  // clusters: never what a program means.
  if (IsOpen(file)) Note("loader: an open file was deleted\n");
  MemoryFile& f = files[file];
  if (f.start + f.capacity == storageNext) storageNext = f.start;
  f.used = false;
}

// DS:DX the old name, ES:DI the new one; a file of the new name stops it.
void Rename(Call& call) {
  char from[kNameLength];
  char to[kNameLength];
  Call target = call;
  target.ds = call.es;
  target.dx = call.di;
  const bool named = CallerName(call, from) && CallerName(target, to);
  const int16_t file = named ? FindFile(from) : -1;
  const uint16_t error = file < 0 ? kErrorFileNotFound : FindFile(to) >= 0 ? kErrorAccessDenied : 0;
  lastWrittenFile = -1;
  LogCall(0x56, named ? from : "?", named ? to : nullptr, error);
  if (error != 0) return Fail(call, error);
  if (IsOpen(file)) Note("loader: an open file was renamed\n");
  uint16_t k = 0;
  for (; to[k] != '\0'; ++k) files[file].name[k] = UpperCase(to[k]);
  files[file].name[k] = '\0';
}

// The copy's position is its own, where DOS shares one: the program only
// closes a copy, to write a file out before DOS 3.3 had 68h.
void Duplicate(Call& call) {
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) return Fail(call, kErrorInvalidHandle);
  const Handle copy = *h;
  OpenHandle(call, static_cast<int16_t>(copy.file));
  if (!call.carry) handles[call.ax].position = copy.position;
}

// Vectors: AL the interrupt, DS:DX the handler to set, ES:BX the one got.
void SetVectorCall(Call& call) {
  const uint32_t at = static_cast<uint32_t>(call.ax & 0xFF) * 4;
  Poke16(at, call.dx);
  Poke16(at + 2, call.ds);
}

void GetVectorCall(Call& call) {
  const uint32_t at = static_cast<uint32_t>(call.ax & 0xFF) * 4;
  call.bx = static_cast<uint16_t>(Peek8(at) | Peek8(at + 1) << 8);
  call.es = static_cast<uint16_t>(Peek8(at + 2) | Peek8(at + 3) << 8);
}

void Commit(Call& call) {
  Handle* h = HandleOf(call.bx);
  if (h == nullptr) {
    if (call.bx < kFirstFileHandle) return;
    return Fail(call, kErrorInvalidHandle);
  }
  lastWrittenFile = -1;
  LogCall(0x68, files[h->file].name, nullptr, 0);
}

// Memory blocks. A .COM program owns all memory until it gives back what
// lies above its 64 KiB (4Ah); 48h then takes blocks off the top of the
// files' memory.
constexpr uint16_t kErrorInvalidBlock = 0x09;
constexpr uint16_t kProgramParagraphs = 0x1000;
bool programShrunk;

void Resize(Call& call) {
  if (call.es != kProgramSegment) return Fail(call, kErrorInvalidBlock);
  if (call.bx > kProgramParagraphs) {
    // DOS would grow it; this loader keeps other things above 64 KiB.
    Note("loader: 4Ah asked for more than the program's 64 KiB\n");
    call.bx = kProgramParagraphs;
    return Fail(call, kErrorInsufficientMemory);
  }
  if (call.bx < kProgramParagraphs)
    Note("loader: 4Ah left the program's stack outside its block\n");
  programShrunk = true;
}

void Allocate(Call& call) {
  const uint32_t largest = programShrunk ? (storageTop - storageNext) >> 4 : 0;
  if (call.bx > largest) {
    call.bx = static_cast<uint16_t>(largest > 0xFFFF ? 0xFFFF : largest);
    return Fail(call, kErrorInsufficientMemory);
  }
  storageTop -= static_cast<uint32_t>(call.bx) << 4;
  call.ax = static_cast<uint16_t>(storageTop >> 4);
}

uint8_t FromBcd(uint8_t b) { return static_cast<uint8_t>((b >> 4) * 10 + (b & 15)); }

void GetDate(Call& call) {
  platform::RegisterSet regs = {};
  regs.ax = 0x0400;
  platform::CallInterrupt(0x1A, regs);
  const uint16_t year = static_cast<uint16_t>(FromBcd(static_cast<uint8_t>(regs.cx >> 8)) * 100 +
                                              FromBcd(static_cast<uint8_t>(regs.cx)));
  const uint8_t month = FromBcd(static_cast<uint8_t>(regs.dx >> 8));
  const uint8_t day = FromBcd(static_cast<uint8_t>(regs.dx));
  // Day of the week, 0 for Sunday.
  static const uint8_t kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const uint16_t y = static_cast<uint16_t>(month < 3 ? year - 1 : year);
  const uint16_t weekday = static_cast<uint16_t>(
      (y + y / 4 - y / 100 + y / 400 + kMonthOffset[(month + 11) % 12] + day) % 7);
  call.ax = static_cast<uint16_t>((call.ax & 0xFF00) | weekday);
  call.cx = year;
  call.dx = static_cast<uint16_t>(month << 8 | day);
}

void GetTime(Call& call) {
  platform::RegisterSet regs = {};
  regs.ax = 0x0200;
  platform::CallInterrupt(0x1A, regs);
  call.cx = static_cast<uint16_t>(FromBcd(static_cast<uint8_t>(regs.cx >> 8)) << 8 |
                                  FromBcd(static_cast<uint8_t>(regs.cx)));
  call.dx = static_cast<uint16_t>(FromBcd(static_cast<uint8_t>(regs.dx >> 8)) << 8);
}

// What DOS 7.10 answers.
constexpr uint8_t kDosMajor = 7;
constexpr uint8_t kDosMinor = 10;

void RecordHead(const char (&kind)[5], const char* name, uint32_t length) {
  qemuload::RecordHead head = {};
  for (int i = 0; i < 4; ++i) head.kind[i] = kind[i];
  head.length = length;
  for (uint16_t i = 0; name != nullptr && name[i] != '\0' && i < qemuload::kNameCapacity; ++i) {
    head.name[i] = name[i];
  }
  HomeBytes(&head, sizeof head);
}

void Padding(uint32_t length) {
  for (uint32_t i = length; i < qemuload::PaddedLength(length); ++i) {
    HomeByte(0);
  }
}

// Everything home, then the emulator ends: QEMU with the code, as far as
// the debug-exit port can carry it.
[[noreturn]] void SendResults(bool ran, uint8_t code, bool cut = false) {
  HomeBytes(qemuload::kResultMagic, 8);
  for (const MemoryFile& file : files) {
    if (!file.used) continue;
    RecordHead(qemuload::kFile, file.name, file.size);
    for (uint32_t i = 0; i < file.size; ++i) HomeByte(Peek8(file.start + i));
    Padding(file.size);
  }
  if (OnBochs()) {
    if (consoleCut) Note("loader: console output cut at 8192 bytes\n");
    RecordHead(qemuload::kConsole, nullptr, consoleLength);
    HomeBytes(consoleText, consoleLength);
    Padding(consoleLength);
  }
  if (callsCut) Note("loader: the call log cut at 4096 bytes\n");
  RecordHead(qemuload::kCalls, nullptr, callLength);
  HomeBytes(callText, callLength);
  Padding(callLength);
  RecordHead(qemuload::kLog, nullptr, logLength);
  HomeBytes(logText, logLength);
  Padding(logLength);
  if (cut) {
    RecordHead(qemuload::kCut, nullptr, 0);
  } else if (ran) {
    RecordHead(qemuload::kExit, nullptr, 1);
    HomeByte(code);
    Padding(1);
  }
  if (ran && stackPainted) {
    const uint16_t mark = StackMark();
    RecordHead(qemuload::kStackMark, nullptr, 2);
    HomeByte(static_cast<uint8_t>(mark));
    HomeByte(static_cast<uint8_t>(mark >> 8));
    Padding(2);
  }
  RecordHead(qemuload::kEnd, nullptr, 0);
  if (OnBochs()) QuitBochs();
  QuitQemu(cut   ? qemuload::kLoaderCut
           : ran ? static_cast<uint8_t>(code & 0x7F)
                 : qemuload::kLoaderFailed);
}

[[noreturn]] void LoaderFailed(const char* why) {
  Note("loader: ");
  Note(why);
  Note("\n");
  SendResults(false, 0);
}

void Dispatch(Call& call) {
  const uint8_t function = static_cast<uint8_t>(call.ax >> 8);
  switch (function) {
    case 0x00:
      SendResults(true, 0);
    case 0x0B:
      // Input status: no key ever waits (kBreakAt brings the Ctrl-C).
      call.ax &= 0xFF00;
      return;
    case 0x25:
      return SetVectorCall(call);
    case 0x2A:
      return GetDate(call);
    case 0x2C:
      return GetTime(call);
    case 0x30:
      call.ax = kDosMinor << 8 | kDosMajor;
      call.bx = 0;
      call.cx = 0;
      return;
    case 0x33:
      if ((call.ax & 0xFF) == 0x06) {
        call.bx = kDosMinor << 8 | kDosMajor;
        call.dx = 0;  // revision 0, not in the HMA
        return;
      }
      break;
    case 0x35:
      return GetVectorCall(call);
    case 0x3C:
      return Create(call, false);
    case 0x3D:
      return Open(call);
    case 0x3E:
      return Close(call);
    case 0x3F:
      return Read(call);
    case 0x40:
      return Write(call);
    case 0x42:
      return Seek(call);
    case 0x41:
      return Delete(call);
    case 0x43:
      return Attributes(call);
    case 0x45:
      return Duplicate(call);
    case 0x48:
      return Allocate(call);
    case 0x4A:
      return Resize(call);
    case 0x4C:
      if (breakUnhooked != 0) Note("loader: Ctrl-C ended the program: it had not hooked int 23h\n");
      SendResults(true, static_cast<uint8_t>(call.ax));
    case 0x56:
      return Rename(call);
    case 0x5B:
      return Create(call, true);
    case 0x68:
      return Commit(call);
    default:
      break;
  }
  Note("int 21h AX=");
  NoteHex(call.ax, 4);
  Note(" not served\n");
  Fail(call, kErrorInvalidFunction);
}

// ---------------------------------------------------------------------------
// Start-up

struct Geometry {
  uint8_t drive;
  uint16_t sectors;  // per track
  uint16_t heads;
};

// Whole sectors from the floppy to a 512-aligned linear address, a track at
// most per call, never across a 64 KiB boundary (the floppy's DMA cannot).
bool ReadFloppy(const Geometry& g, uint32_t lba, uint32_t count, uint32_t to) {
  while (count > 0) {
    const uint32_t sector = lba % g.sectors;
    const uint32_t track = lba / g.sectors;
    uint32_t n = g.sectors - sector;
    if (n > count) n = count;
    const uint32_t toBoundary = (0x10000 - (to & 0xFFFF)) / qemuload::kSectorSize;
    if (n > toBoundary) n = toBoundary;
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      platform::RegisterSet regs = {};
      regs.ax = static_cast<uint16_t>(0x0200 | n);
      regs.cx = static_cast<uint16_t>((track / g.heads) << 8 | (sector + 1));
      regs.dx = static_cast<uint16_t>((track % g.heads) << 8 | g.drive);
      regs.es = static_cast<uint16_t>(to >> 4);
      regs.bx = static_cast<uint16_t>(to & 15);
      platform::CallInterrupt(0x13, regs);
      done = (regs.flags & platform::kCarryFlag) == 0;
      if (!done) {
        regs = {};
        regs.dx = g.drive;
        platform::CallInterrupt(0x13, regs);
      }
    }
    if (!done) return false;
    lba += n;
    count -= n;
    to += n * qemuload::kSectorSize;
  }
  return true;
}

void SetVector(uint8_t number, void (*handler)()) {
  const uint32_t at = static_cast<uint32_t>(number) * 4;
  Poke16(at, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handler)));
  Poke16(at + 2, kLoaderSegment);
}

bool SameKind(const char (&kind)[4], const char (&wanted)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (kind[i] != wanted[i]) return false;
  }
  return true;
}

// The ATA task file, as far as SET MULTIPLE MODE needs it.
constexpr uint16_t kAtaSectorCount = 2;
constexpr uint16_t kAtaDriveHead = 6;
constexpr uint16_t kAtaStatus = 7;   // read
constexpr uint16_t kAtaCommand = 7;  // write
constexpr uint8_t kAtaBusy = 0x80;
constexpr uint8_t kAtaError = 0x01;
constexpr uint8_t kAtaSetMultipleMode = 0xC6;

bool AtaWaitNotBusy(uint16_t base, uint8_t& status) {
  for (uint32_t i = 0; i < 1000000; ++i) {
    status = platform::PortIn8(base + kAtaStatus);
    if ((status & kAtaBusy) == 0) return true;
  }
  return false;
}

void SetMultiple(uint32_t at) {
  static const char* const kPositions[4] = {"primary master", "primary slave", "secondary master",
                                            "secondary slave"};
  for (uint16_t position = 0; position < 4; ++position) {
    const uint8_t wanted = Peek8(at + position);
    if (wanted == 0) continue;
    const uint16_t base = position < 2 ? 0x1F0 : 0x170;
    const uint8_t device = (position & 1) != 0 ? 0xB0 : 0xA0;
    uint8_t status = 0;
    bool ok = AtaWaitNotBusy(base, status);
    platform::PortOut8(base + kAtaDriveHead, device);
    ok = ok && AtaWaitNotBusy(base, status);
    platform::PortOut8(base + kAtaSectorCount, wanted == qemuload::kMultipleOff ? 0 : wanted);
    platform::PortOut8(base + kAtaCommand, kAtaSetMultipleMode);
    ok = ok && AtaWaitNotBusy(base, status);
    if (!ok || (status & kAtaError) != 0) {
      Note("loader: SET MULTIPLE MODE failed on the ");
      Note(kPositions[position]);
      Note(", status ");
      NoteHex(status, 2);
      Note("\n");
      SendResults(false, 0);
    }
  }
}

// The program segment prefix: int 20h at 0, the memory top at 2, the
// environment at 2Ch, an int 21h far-call entry at 50h, the tail at 80h.
void MakePsp(uint32_t tail, uint32_t tailLength) {
  const uint32_t psp = Linear(kProgramSegment, 0);
  FarFill(psp, 0, 0x100);
  Poke16(psp + 0x00, 0x20CD);
  Poke16(psp + 0x02, static_cast<uint16_t>(storageTop >> 4));
  Poke16(psp + 0x2C, kEnvironmentSegment);
  Poke8(psp + 0x50, 0xCD);
  Poke8(psp + 0x51, 0x21);
  Poke8(psp + 0x52, 0xCB);
  FarFill(psp + 0x5C, ' ', 11);
  FarFill(psp + 0x6C, ' ', 11);
  if (tailLength > 126) tailLength = 126;
  Poke8(psp + 0x80, static_cast<uint8_t>(tailLength));
  FarCopy(psp + 0x81, tail, tailLength);
  Poke8(psp + 0x81 + tailLength, '\r');
}

[[noreturn]] void RunProgram() {
  // DOS leaves a zero word on top of the stack: a plain ret reaches the
  // int 20h at PSP:0.
  Poke16(Linear(kProgramSegment, kProgramStackTop), 0);
  asm volatile(
      "cli\n\t"
      "movw %w0, %%ss\n\t"
      "movl $0xFFFE, %%esp\n\t"
      "movw %w0, %%ds\n\t"
      "movw %w0, %%es\n\t"
      "pushw %w0\n\t"
      "pushw $0x100\n\t"
      "xorl %%eax, %%eax\n\t"
      "xorl %%ebx, %%ebx\n\t"
      "xorl %%ecx, %%ecx\n\t"
      "xorl %%edx, %%edx\n\t"
      "xorl %%esi, %%esi\n\t"
      "xorl %%edi, %%edi\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movw %%ax, %%fs\n\t"
      "movw %%ax, %%gs\n\t"
      "sti\n\t"
      "lretw"
      :
      : "r"(kProgramSegment)
      : "memory");
  __builtin_unreachable();
}

}  // namespace

extern "C" {

// kCutAt: the function, and the calls of it left before the cut (0: none).
uint8_t cutFunction;
uint16_t cutCountdown;

void* memcpy(void* dest, const void* src, size_t n) {
  void* d = dest;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  void* d = dest;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dest;
}

void Int21Service() {
  Frame frame;
  const uint32_t at = Linear(callerStackSegment, callerStackPointer);
  FarCopy(LinearOf(&frame), at, sizeof frame);
  Call call{static_cast<uint16_t>(frame.eax),
            static_cast<uint16_t>(frame.ebx),
            static_cast<uint16_t>(frame.ecx),
            static_cast<uint16_t>(frame.edx),
            static_cast<uint16_t>(frame.esi),
            static_cast<uint16_t>(frame.edi),
            frame.ds,
            frame.es,
            false};
  if (cutCountdown != 0 && static_cast<uint8_t>(call.ax >> 8) == cutFunction &&
      --cutCountdown == 0) {
    SendResults(true, 0, true);
  }
  Dispatch(call);
  // The high halves stay the caller's, as DOS leaves them.
  auto low = [](uint32_t r, uint16_t v) { return (r & 0xFFFF0000u) | v; };
  frame.eax = low(frame.eax, call.ax);
  frame.ebx = low(frame.ebx, call.bx);
  frame.ecx = low(frame.ecx, call.cx);
  frame.edx = low(frame.edx, call.dx);
  frame.es = call.es;
  frame.flags = static_cast<uint16_t>((frame.flags & ~platform::kCarryFlag) |
                                      (call.carry ? platform::kCarryFlag : 0));
  FarCopy(at, LinearOf(&frame), sizeof frame);
}

void LoaderMain(uint32_t bootDrive) {
  memset(__bss_start, 0, static_cast<size_t>(__bss_end - __bss_start));
  // The boot sector is still where the BIOS loaded it.
  machine = Peek8(Linear(0, 0x7C00 + qemuload::kMachineAt));
  if (OnBochs()) {
    ParallelInit();
  } else {
    SerialInit();
  }

  // Conventional memory in KiB (int 12h), below the BIOS's extended data
  // area.
  platform::RegisterSet regs = {};
  platform::CallInterrupt(0x12, regs);
  storageTop = static_cast<uint32_t>(regs.ax) * 1024;
  if (storageTop > kStorageCeiling) storageTop = kStorageCeiling;

  Geometry floppy{static_cast<uint8_t>(bootDrive), 0, 0};
  regs = {};
  regs.ax = 0x0800;
  regs.dx = floppy.drive;
  platform::CallInterrupt(0x13, regs);
  floppy.sectors = regs.cx & 0x3F;
  floppy.heads = static_cast<uint16_t>((regs.dx >> 8) + 1);
  if ((regs.flags & platform::kCarryFlag) != 0 || floppy.sectors == 0) {
    LoaderFailed("no geometry for the boot floppy");
  }

  // The stream: its first sector tells its length.
  const uint32_t first = 1 + reinterpret_cast<uintptr_t>(__loader_sectors);
  if (!ReadFloppy(floppy, first, 1, kStorageBase)) {
    LoaderFailed("cannot read the stream");
  }
  for (uint16_t i = 0; i < 8; ++i) {
    if (Peek8(kStorageBase + i) != static_cast<uint8_t>(qemuload::kStreamMagic[i])) {
      LoaderFailed("no stream after the loader");
    }
  }
  uint32_t length = 0;
  for (uint16_t i = 0; i < 4; ++i) {
    length |= static_cast<uint32_t>(Peek8(kStorageBase + 8 + i)) << (8 * i);
  }
  if (length < qemuload::kStreamHeadSize || kStorageBase + length > storageTop) {
    LoaderFailed("the stream does not fit in memory");
  }
  const uint32_t sectors = (length + qemuload::kSectorSize - 1) / qemuload::kSectorSize;
  if (!ReadFloppy(floppy, first + 1, sectors - 1, kStorageBase + qemuload::kSectorSize)) {
    LoaderFailed("cannot read the stream");
  }
  storageNext = kStorageBase + qemuload::PaddedLength(length);

  bool haveProgram = false;
  uint32_t programLength = 0;
  uint32_t tail = 0;
  uint32_t tailLength = 0;
  FarFill(Linear(kEnvironmentSegment, 0), 0, kEnvironmentCapacity);
  uint32_t at = kStorageBase + qemuload::kStreamHeadSize;
  for (;;) {
    qemuload::RecordHead head;
    if (at + sizeof head > kStorageBase + length) {
      LoaderFailed("the stream has no end record");
    }
    FarCopy(LinearOf(&head), at, sizeof head);
    const uint32_t data = at + sizeof head;
    if (data + head.length > kStorageBase + length) {
      LoaderFailed("a record runs past the stream");
    }
    if (SameKind(head.kind, qemuload::kEnd)) break;
    if (SameKind(head.kind, qemuload::kProgram)) {
      // DOS loads at most FF00h bytes of a .COM file.
      if (head.length > 0xFF00) LoaderFailed("the program is too large");
      FarCopy(Linear(kProgramSegment, 0x100), data, head.length);
      haveProgram = true;
      programLength = head.length;
    } else if (SameKind(head.kind, qemuload::kTail)) {
      tail = data;
      tailLength = head.length;
    } else if (SameKind(head.kind, qemuload::kEnvironment)) {
      if (head.length > kEnvironmentCapacity) {
        LoaderFailed("the environment is too large");
      }
      FarCopy(Linear(kEnvironmentSegment, 0), data, head.length);
    } else if (SameKind(head.kind, qemuload::kFile)) {
      char name[qemuload::kNameCapacity + 1] = {};
      for (uint16_t i = 0; i < qemuload::kNameCapacity; ++i) {
        name[i] = head.name[i];
      }
      if (FindFile(name) >= 0) LoaderFailed("a file is given twice");
      const int16_t file = AddFile(name);
      if (file < 0) LoaderFailed("too many files");
      // The data stays where it was read.
      files[file].start = data;
      files[file].size = head.length;
      files[file].capacity = head.length;
    } else if (SameKind(head.kind, qemuload::kSetMultiple)) {
      if (head.length != 4) {
        LoaderFailed("a SET MULTIPLE record without 4 bytes");
      }
      SetMultiple(data);
    } else if (SameKind(head.kind, qemuload::kBreakAt) || SameKind(head.kind, qemuload::kCutAt)) {
      const uint16_t count = static_cast<uint16_t>(Peek8(data + 2) | Peek8(data + 3) << 8);
      if (head.length != 4 || count == 0) LoaderFailed("a call count record without 4 bytes");
      if (SameKind(head.kind, qemuload::kBreakAt)) {
        breakFunction = Peek8(data);
        breakCountdown = count;
      } else {
        cutFunction = Peek8(data);
        cutCountdown = count;
      }
    } else if (SameKind(head.kind, qemuload::kStackPaint)) {
      if (head.length != 2) LoaderFailed("a stack paint record without 2 bytes");
      stackPaintFrom = static_cast<uint16_t>(Peek8(data) | Peek8(data + 1) << 8);
      stackPainted = true;
    } else {
      LoaderFailed("a record of unknown kind");
    }
    at = data + qemuload::PaddedLength(head.length);
  }
  if (!haveProgram) LoaderFailed("no program in the stream");
  if (stackPainted) {
    if (stackPaintFrom < 0x100 + programLength || stackPaintFrom >= kProgramStackTop) {
      LoaderFailed("the stack paint starts inside the program or above its stack");
    }
    PaintStack();
  }

  MakePsp(tail, tailLength);
  SetVector(0x20, loader_int20);
  SetVector(0x21, loader_int21);
  SetVector(0x23, loader_int23);
  SetVector(0x2F, loader_int2f);
  RunProgram();
}

}  // extern "C"
