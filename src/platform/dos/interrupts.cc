// Software interrupts, memory the BIOS can reach and port I/O.
#include <cstdint>

#include "platform/dos/dos_internal.h"
#include "platform/platform.h"

// One `int` per stub, so that the register shuffling below exists once.
// The stubs end in retl because the compiler's calls push 32-bit return
// addresses (.code16gcc). brimlet_IntAny is patched with the number before
// each use: the near call to it flushes the 386's prefetch queue, and a true
// `int` keeps whatever a V86 monitor (a Windows DOS box) hooks. The block
// gives the section back as it found it: optimised at link time, it lands
// among the compiler's own output.
asm(R"(
        .pushsection .text.brimlet_int_stubs,"ax",@progbits
brimlet_Int13:
        int $0x13
        retl
brimlet_Int21:
        int $0x21
        retl
brimlet_Int2F:
        int $0x2f
        retl
        .globl brimlet_IntAny
brimlet_IntAny:
        int $0x00
        retl
        .popsection
)");

extern "C" {
void brimlet_Int13();
void brimlet_Int21();
void brimlet_Int2F();
void brimlet_IntAny();
}

namespace platform {

namespace {

// The flags a caller may hand to an interrupt: CF, PF, AF, ZF, SF, OF.
// IF, DF and TF stay ours: a zeroed flags word must not disable interrupts
// or single-step the BIOS.
constexpr uint16_t kStatusFlags = 0x08D5;
// The compiler's string instructions count on DF clear.
constexpr uint16_t kDirectionFlag = 0x0400;

uint16_t CurrentFlags() {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0" : "=r"(flags));
  return flags;
}

uint32_t StubFor(uint8_t number) {
  void (*stub)();
  switch (number) {
    case dos::kDiskInterrupt:
      stub = brimlet_Int13;
      break;
    case dos::kDosInterrupt:
      stub = brimlet_Int21;
      break;
    case dos::kMultiplexInterrupt:
      stub = brimlet_Int2F;
      break;
    default: {
      // The byte after the `int` opcode (CDh).
      auto* code = reinterpret_cast<volatile uint8_t*>(brimlet_IntAny);
      code[1] = number;
      stub = brimlet_IntAny;
      break;
    }
  }
  return reinterpret_cast<uint32_t>(stub);
}

}  // namespace

// RegisterSet offsets used below: ax 0, bx 2, cx 4, dx 6, bp 8, si 10,
// di 12, flags 14, ds 16, es 18.
static_assert(sizeof(RegisterSet) == 20);

void CallInterrupt(uint8_t number, RegisterSet& regs) {
  uint32_t stub = StubFor(number);
  uint32_t flagsIn =
      (CurrentFlags() & ~(kStatusFlags | kDirectionFlag)) | (regs.flags & kStatusFlags);
  RegisterSet* p = &regs;
  // Our DS, ES and EBP are saved on the stack; every load after DS changes
  // goes through SS, which is our segment throughout.
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "pushl %%esi\n\t"  // &regs, for storing the results
      "pushl %%eax\n\t"  // the stub
      "pushw %%dx\n\t"   // flags to load
      "movw %%ss:0(%%esi), %%ax\n\t"
      "movw %%ss:2(%%esi), %%bx\n\t"
      "movw %%ss:4(%%esi), %%cx\n\t"
      "movw %%ss:6(%%esi), %%dx\n\t"
      "movw %%ss:8(%%esi), %%bp\n\t"
      "movw %%ss:12(%%esi), %%di\n\t"
      "movw %%ss:18(%%esi), %%es\n\t"
      "movw %%ss:16(%%esi), %%ds\n\t"
      "movw %%ss:10(%%esi), %%si\n\t"
      "popfw\n\t"
      "calll *%%ss:(%%esp)\n\t"
      "pushfw\n\t"
      "cld\n\t"
      "movzwl %%sp, %%esp\n\t"  // in case the handler dirtied the high half
      "pushw %%ds\n\t"
      "pushw %%es\n\t"
      "pushw %%si\n\t"
      "movl %%ss:12(%%esp), %%esi\n\t"  // &regs, above si, es, ds, flags, stub
      "movw %%ax, %%ss:0(%%esi)\n\t"
      "movw %%bx, %%ss:2(%%esi)\n\t"
      "movw %%cx, %%ss:4(%%esi)\n\t"
      "movw %%dx, %%ss:6(%%esi)\n\t"
      "movw %%bp, %%ss:8(%%esi)\n\t"
      "movw %%di, %%ss:12(%%esi)\n\t"
      "popw %%ss:10(%%esi)\n\t"
      "popw %%ss:18(%%esi)\n\t"
      "popw %%ss:16(%%esi)\n\t"
      "popw %%ss:14(%%esi)\n\t"
      "addl $8, %%esp\n\t"  // the stub and &regs
      "popw %%es\n\t"
      "popw %%ds\n\t"
      "popl %%ebp"
      : "+S"(p), "+a"(stub), "+d"(flagsIn)
      :
      : "ebx", "ecx", "edi", "memory", "cc");
}

FarAddress FarAddressOf(const void* p, uint16_t /*size*/) {
  // A .COM program has one segment, so every buffer of ours lies in it.
  return FarAddress{dos::OwnSegment(), dos::OffsetOf(p)};
}

uint8_t PortIn8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

void PortOut8(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

uint16_t PortIn16(uint16_t port) {
  uint16_t value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
  return value;
}

void PortOut16(uint16_t port, uint16_t value) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}

void PortIn16Repeated(uint16_t port, void* buffer, uint16_t words) {
  // 16-bit addressing: ES:DI and CX. ES is our segment (CallInterrupt
  // restores it), and our offsets have a zero high half.
  uint32_t di = dos::OffsetOf(buffer);
  uint32_t cx = words;
  asm volatile("rep insw" : "+D"(di), "+c"(cx) : "d"(port) : "memory");
}

}  // namespace platform
