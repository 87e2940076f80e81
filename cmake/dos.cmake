# BRIMLET.COM: the core and platform/dos as a flat 16-bit binary
# (cmake/flat_binary.cmake) with platform/dos's linker script. A .COM
# larger than 60 KiB leaves too little of its one segment for data and
# stack. The limit that counts is the linker script's: code, data, .bss
# and the 4 KiB stack reserve below FFFEh (BRIMLET.map beside the .COM
# shows what takes it). 1,146 bytes of the segment are free with the
# dump's map in, its bytes in a memory block of their own (the map store of
# platform.h); 24,162 were without the map, and 9,950 before the code
# options below, the command line sized per target, the tools' shared
# sector buffers and the reserve cut from 8 KiB to the measured need.

include(${CMAKE_CURRENT_LIST_DIR}/flat_binary.cmake)

set(BRIMLET_COM_LIMIT 61440)

set(BRIMLET_DOS_DIR ${CMAKE_SOURCE_DIR}/src/platform/dos)
set(BRIMLET_DOS_LINKER_SCRIPT ${BRIMLET_DOS_DIR}/brimlet.ld)
set(BRIMLET_COM ${CMAKE_BINARY_DIR}/BRIMLET.COM)

set(BRIMLET_DOS_PLATFORM_SOURCES
  ${BRIMLET_DOS_DIR}/start_up.cc
  ${BRIMLET_DOS_DIR}/interrupts.cc
  ${BRIMLET_DOS_DIR}/dos_services.cc
  ${BRIMLET_DOS_DIR}/runtime.cc
)

# Smaller code for the .COM programs, whose every source is compiled alike
# (the QEMU loader's hand-written entry passes its argument on the stack, so
# it keeps the default): the first three arguments in EAX, EDX and ECX, not
# pushed; the stack aligned to 4 bytes, not 16, since nothing here uses SSE;
# no frame pointer, which this g++ keeps by default under -m16 and which
# nothing here walks. BRIMLET.COM: 2,656 and 2,048 bytes less code.
set(BRIMLET_COM_CODE_OPTIONS -mregparm=3 -mpreferred-stack-boundary=2 -fomit-frame-pointer)
# And optimised as one program at link time, which drops and merges what
# no single file can: 3,268 bytes less. The frames that inlining merges
# made the deepest stack measured (tests/qemu/loader_session.h) grow from
# 1,078 to 1,544 bytes; -fconserve-stack holds them back, to 1,014. The
# code is generated at link time, so the link gets every code option too.
set(BRIMLET_COM_LTO_OPTIONS -flto -fconserve-stack)

# brimlet_add_com(<target> <output .COM> <sources>...): a .COM program of
# the given sources on top of platform/dos. Its ELF and map file lie beside
# the .COM; <target> builds it and is part of ALL.
function(brimlet_add_com target output)
  brimlet_add_flat_binary(${target}
    OUTPUT ${output}
    LINKER_SCRIPT ${BRIMLET_DOS_LINKER_SCRIPT}
    MAX_SIZE ${BRIMLET_COM_LIMIT}
    SOURCES ${ARGN} ${BRIMLET_DOS_PLATFORM_SOURCES}
    INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/src
    COMPILE_DEFINITIONS BRIMLET_TARGET_DOS=1
  )
  target_compile_options(${target}_elf PRIVATE
    ${BRIMLET_COM_CODE_OPTIONS} ${BRIMLET_COM_LTO_OPTIONS})
  target_link_options(${target}_elf PRIVATE
    ${BRIMLET_16BIT_CODE_OPTIONS} ${BRIMLET_COM_CODE_OPTIONS} ${BRIMLET_COM_LTO_OPTIONS})
endfunction()

brimlet_add_com(brimlet_com ${BRIMLET_COM} ${BRIMLET_CORE_SOURCES})
