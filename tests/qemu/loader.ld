/* The QEMU harness's floppy start: the boot sector (run at 0000:7C00) and
   the loader after it (run at 0800:0000, one segment for its code, data and
   stack). objcopy -O binary turns this into the first sectors of the
   floppy: the boot sector at byte 0, the loader from byte 512. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_start)

LOADER_STACK = 0x2000;
LOADER_TOP = 0xFFF0;

SECTIONS
{
  .boot 0x7C00 : AT(0) {
    KEEP(*(.boot))
    . = 0x1FC;
    KEEP(*(.boot_machine))
    . = 0x1FE;
    SHORT(0xAA55)
  }
  /* qemuload::kMachineAt: the harness sets this byte of the floppy. */
  ASSERT(boot_machine == 0x7C00 + 0x1FC, "loader: boot_machine misplaced")

  .text 0 : AT(0x200) {
    KEEP(*(.loader_start))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  /* Padded with real bytes to a whole sector, so that the flat binary is
     whole sectors too: the stream starts on the floppy right after it. */
  .data : {
    *(.data .data.*)
    BYTE(0)
    . = ALIGN(512);
  }
  __loader_image_end = .;
  __loader_sectors = __loader_image_end / 512;

  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  ASSERT(__bss_end + LOADER_STACK <= LOADER_TOP,
         "loader: code, data, .bss and stack exceed its segment")

  /* Nothing runs constructors in the loader: it must have none. */
  .init_array : { *(.init_array .init_array.*) }
  ASSERT(SIZEOF(.init_array) == 0, "loader: static constructors")

  .got : { *(.got .got.plt .igot.plt) }
  .plt : { *(.plt .iplt) }
  .rel.dyn : { *(.rel.*) }
  ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rel.dyn) == 0,
         "loader: relocations left (compile with -fno-pic)")

  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_line 0 : { *(.debug_line) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }

  /DISCARD/ : {
    *(.comment)
    *(.note .note.*)
    *(.eh_frame .eh_frame_hdr)
    *(.fini_array .fini_array.*)
  }
}
