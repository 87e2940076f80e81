# BRIMLET.COM: the core and platform/dos compiled by the system g++ as
# 32-bit code in a 16-bit segment (-m16), linked to ELF with our linker
# script and cut to a flat binary. Only target-level options: the host
# build keeps its own flags.
#
# The same file, run with `cmake -P`, is the size check of the link step:
# a .COM larger than 60 KiB leaves too little of the segment for data and
# stack.

set(BRIMLET_COM_LIMIT 61440)

if(CMAKE_SCRIPT_MODE_FILE)
  file(SIZE "${COM_FILE}" comSize)
  if(comSize GREATER LIMIT)
    # Removed, so that the next build does not take it for up to date.
    file(REMOVE "${COM_FILE}")
    message(FATAL_ERROR
      "${COM_FILE} is ${comSize} bytes, more than the ${LIMIT} allowed")
  endif()
  return()
endif()

set(BRIMLET_DOS_DIR ${CMAKE_SOURCE_DIR}/src/platform/dos)
set(BRIMLET_DOS_LINKER_SCRIPT ${BRIMLET_DOS_DIR}/brimlet.ld)
set(BRIMLET_COM ${CMAKE_BINARY_DIR}/BRIMLET.COM)
set(BRIMLET_DOS_CMAKE ${CMAKE_CURRENT_LIST_FILE})

set(BRIMLET_DOS_PLATFORM_SOURCES
  ${BRIMLET_DOS_DIR}/start_up.cc
  ${BRIMLET_DOS_DIR}/interrupts.cc
  ${BRIMLET_DOS_DIR}/dos_services.cc
  ${BRIMLET_DOS_DIR}/runtime.cc
)

# -march=i386: plain -m16 emits SSE and cmov, on which DOSBox hangs.
# min-pagesize=0: the PSP fields sit at addresses that g++ otherwise takes
# for null-pointer accesses. --fatal-warnings: gas only warns when it cuts
# an address above FFFFh.
set(BRIMLET_DOS_CODE_OPTIONS
  -m16 -march=i386 -ffreestanding -Os -fno-pic -fno-stack-protector
  -fcf-protection=none -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables --param=min-pagesize=0
  -Wa,--fatal-warnings -ffunction-sections -fdata-sections
)

# brimlet_add_com(<target> <output .COM> <sources>...): a .COM program of
# the given sources on top of platform/dos. Its ELF and map file lie beside
# the .COM; <target> builds it and is part of ALL.
function(brimlet_add_com target output)
  set(elf ${target}_elf)
  get_filename_component(outputDir ${output} DIRECTORY)
  get_filename_component(outputBase ${output} NAME_WE)
  add_executable(${elf} ${ARGN} ${BRIMLET_DOS_PLATFORM_SOURCES})
  target_include_directories(${elf} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${elf} PRIVATE BRIMLET_TARGET_DOS=1)
  target_compile_options(${elf} PRIVATE ${BRIMLET_DOS_CODE_OPTIONS})
  # No libgcc: the 32-bit one is 32-bit code. --orphan-handling=error: every
  # section must be one the linker script places.
  target_link_options(${elf} PRIVATE
    -m16 -march=i386 -nostdlib -static -no-pie
    -Wl,-T,${BRIMLET_DOS_LINKER_SCRIPT}
    -Wl,--gc-sections
    -Wl,--orphan-handling=error
    -Wl,--build-id=none
    -Wl,--no-warn-rwx-segments
    -Wl,-Map,${outputDir}/${outputBase}.map
  )
  set_target_properties(${elf} PROPERTIES
    OUTPUT_NAME ${outputBase}.elf
    RUNTIME_OUTPUT_DIRECTORY ${outputDir}
    POSITION_INDEPENDENT_CODE OFF
    LINK_DEPENDS ${BRIMLET_DOS_LINKER_SCRIPT}
  )
  # --gc-sections does nothing when ld writes a flat binary, hence ELF first.
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${output}
    COMMAND ${CMAKE_COMMAND} -DCOM_FILE=${output} -DLIMIT=${BRIMLET_COM_LIMIT}
            -P ${BRIMLET_DOS_CMAKE}
    DEPENDS ${elf}
    COMMENT "Making ${output}"
    VERBATIM
  )
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

brimlet_add_com(brimlet_com ${BRIMLET_COM} ${BRIMLET_CORE_SOURCES})
