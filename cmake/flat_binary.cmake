# Flat 16-bit binaries for the PC: BRIMLET.COM and the test probes
# (cmake/dos.cmake), the tests' boot sector and loader
# (tests/qemu/qemu_tests.cmake). The sources are compiled by the system g++
# as 32-bit code in a 16-bit segment (-m16), freestanding, linked to ELF
# with the given linker script and cut to a flat binary by objcopy. Only
# target-level options: the host build keeps its own flags.
#
# The same file, run with `cmake -P`, is the size check of the cut step.

if(CMAKE_SCRIPT_MODE_FILE)
  file(SIZE "${FLAT_FILE}" flatSize)
  if(flatSize GREATER MAX_SIZE)
    # Removed, so that the next build does not take it for up to date.
    file(REMOVE "${FLAT_FILE}")
    message(FATAL_ERROR
      "${FLAT_FILE} is ${flatSize} bytes, more than the ${MAX_SIZE} allowed")
  endif()
  return()
endif()

set(BRIMLET_FLAT_BINARY_CMAKE ${CMAKE_CURRENT_LIST_FILE})

# -march=i386: plain -m16 emits SSE and cmov, on which DOSBox hangs.
# -U_FORTIFY_SOURCE and the two -fno- options: the builder's own flags
# (CMAKE_CXX_FLAGS, say a packager's -D_FORTIFY_SOURCE=2
# -fstack-protector-strong) come before these, and must not change a byte.
# min-pagesize=0: the PSP fields sit at addresses that g++ otherwise takes
# for null-pointer accesses. --fatal-warnings: gas only warns when it cuts
# an address above FFFFh.
set(BRIMLET_16BIT_CODE_OPTIONS
  -m16 -march=i386 -ffreestanding -Os -fno-pic -fno-stack-protector -U_FORTIFY_SOURCE
  -fcf-protection=none -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables --param=min-pagesize=0
  -Wa,--fatal-warnings -ffunction-sections -fdata-sections
)

# brimlet_add_flat_binary(<target> OUTPUT <file> LINKER_SCRIPT <script>
#                         MAX_SIZE <bytes> SOURCES <source>...
#                         [INCLUDE_DIRECTORIES <dir>...]
#                         [COMPILE_DEFINITIONS <definition>...])
# <target>_elf links the sources to <file without extension>.elf, with its
# map file beside <file>; <target> (part of ALL) cuts it to <file> and fails
# when that is larger than MAX_SIZE. Both are marked BRIMLET_DOS_TARGET.
function(brimlet_add_flat_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;LINKER_SCRIPT;MAX_SIZE"
    "SOURCES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS")
  foreach(required OUTPUT LINKER_SCRIPT MAX_SIZE SOURCES)
    if(NOT arg_${required})
      message(FATAL_ERROR "brimlet_add_flat_binary(${target}): ${required} missing")
    endif()
  endforeach()

  set(elf ${target}_elf)
  get_filename_component(outputDir ${arg_OUTPUT} DIRECTORY)
  get_filename_component(outputBase ${arg_OUTPUT} NAME_WE)
  add_executable(${elf} ${arg_SOURCES})
  target_include_directories(${elf} PRIVATE ${arg_INCLUDE_DIRECTORIES})
  target_compile_definitions(${elf} PRIVATE ${arg_COMPILE_DEFINITIONS})
  target_compile_options(${elf} PRIVATE ${BRIMLET_16BIT_CODE_OPTIONS})
  # No libgcc: the 32-bit one is 32-bit code. --orphan-handling=error: every
  # section must be one the linker script places.
  target_link_options(${elf} PRIVATE
    -m16 -march=i386 -nostdlib -static -no-pie
    -Wl,-T,${arg_LINKER_SCRIPT}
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
    LINK_DEPENDS ${arg_LINKER_SCRIPT}
    BRIMLET_DOS_TARGET TRUE
  )
  # --gc-sections does nothing when ld writes a flat binary, hence ELF first.
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DFLAT_FILE=${arg_OUTPUT} -DMAX_SIZE=${arg_MAX_SIZE}
            -P ${BRIMLET_FLAT_BINARY_CMAKE}
    DEPENDS ${elf}
    COMMENT "Making ${arg_OUTPUT}"
    VERBATIM
  )
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
  set_target_properties(${target} PROPERTIES BRIMLET_DOS_TARGET TRUE)
endfunction()
