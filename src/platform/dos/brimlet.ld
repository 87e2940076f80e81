/* BRIMLET.COM: one 64 KiB segment, loaded by DOS at offset 0100h after the
   program segment prefix. Code, data and .bss must leave room for the stack
   at the top of the segment, where DOS puts SP. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* Four times the deepest stack measured: 1,014 bytes over every QEMU and
   Bochs run of the test suites, the BIOS's disk services and hardware
   interrupts included (1,036 by the compiler's figures for the deepest
   call chain, tools/dump's header). Those runs fail when a program uses
   more than half its reserve (tests/qemu/loader_session.h): the other half
   is for what they cannot show, other BIOSes, resident programs, hardware
   interrupts nested deeper. The core keeps its large buffers static. */
STACK_RESERVE = 4096;
SEGMENT_TOP = 0xFFFE;  /* DOS pushes a zero word at FFFEh */

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.startup))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : {
    *(.data .data.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  /* Not in the file: the start-up zeroes it. */
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }
  __stack_floor = __bss_end + STACK_RESERVE;

  ASSERT(__stack_floor <= SEGMENT_TOP,
         "BRIMLET.COM: code, data, .bss and the stack reserve exceed 64 KiB")

  /* The linker makes these for dynamic links; in ours they must stay
     empty, since nothing would fix up what they hold. */
  .got : { *(.got .got.plt .igot.plt) }
  .plt : { *(.plt .iplt) }
  .rel.dyn : { *(.rel.*) }
  ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rel.dyn) == 0,
         "BRIMLET.COM: relocations or PLT entries left (compile with -fno-pic)")

  /* Debug information, when compiled with -g, stays in the ELF file for
     objdump and gdb; objcopy leaves it out of the .COM. */
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_macro 0 : { *(.debug_macro) }
  .debug_types 0 : { *(.debug_types) }

  /* Static destructors never run (the program ends through int 21h 4Ch);
     anything else not named here stops the link (--orphan-handling=error),
     so that no section lands where the start-up does not expect it. */
  /DISCARD/ : {
    *(.comment)
    *(.note .note.*)
    *(.eh_frame .eh_frame_hdr)
    *(.fini_array .fini_array.*)
  }
}
