// Start-up of the .COM program. DOS loads the image at offset 0100h with
// CS = DS = ES = SS and SP near the top of the segment; the linker script
// puts _start first, at that offset.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/entry.h"
#include "platform/dos/dos_internal.h"

extern "C" {
// From the linker script.
extern char __bss_start[];
extern char __bss_end[];
extern char __stack_floor[];
using Constructor = void (*)();
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];

[[noreturn, gnu::used]] void brimlet_StartUp();
}

// The compiler's code is 32-bit code in a 16-bit segment: it addresses the
// stack through ESP, whose high half DOS leaves undefined, and it assumes
// the direction flag clear. Optimised at link time, this block lands among
// the compiler's own output: it leaves the section as it found it, and the
// call is the only use of brimlet_StartUp the compiler cannot see.
asm(R"(
        .pushsection .startup,"ax",@progbits
        .globl _start
_start:
        cld
        movzwl %sp, %esp
        calll brimlet_StartUp
        .popsection
)");

namespace {

uint16_t StackPointer() {
  uint16_t sp;
  asm volatile("movw %%sp, %0" : "=r"(sp));
  return sp;
}

}  // namespace

void brimlet_StartUp() {
  using platform::dos::OffsetOf;
  // With less than 64 KiB free DOS puts the stack lower, on top of .bss.
  // Say so before zeroing .bss runs over the stack.
  if (StackPointer() < OffsetOf(__stack_floor)) {
    static const char kMessage[] = "Not enough memory.\r\n";
    platform::dos::Int21(platform::dos::kWriteFile, platform::dos::kStandardOutput,
                         sizeof kMessage - 1, OffsetOf(kMessage));
    platform::Exit(1);
  }
  std::memset(__bss_start, 0, static_cast<size_t>(__bss_end - __bss_start));
  // The tail at 80h doubles as DOS's default transfer area: keep a copy
  // before anything can overwrite it.
  platform::dos::CaptureCommandTail();
  for (Constructor* c = __init_array_start; c != __init_array_end; ++c) {
    (*c)();
  }
  app::ProgramEntry();
}
