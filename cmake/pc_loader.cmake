# The loader that boots a bare PC from a floppy and runs a .COM program on
# it without DOS (tests/qemu/loader.cc): the qemu and bochs suites run
# BRIMLET.COM with it, and brimlet-pc offers the same to users, so it is
# built with the DOS build whether or not the tests are.
set(BRIMLET_QEMU_DIR ${CMAKE_SOURCE_DIR}/tests/qemu)
set(BRIMLET_QEMU_LOADER ${CMAKE_BINARY_DIR}/tests/QEMULDR.BIN)
set(BRIMLET_QEMU_LOADER_SCRIPT ${BRIMLET_QEMU_DIR}/loader.ld)

# The boot sector and the loader in one flat 16-bit binary
# (cmake/flat_binary.cmake) that starts the floppy. The loader borrows the
# DOS platform's interrupt and port helpers, nothing else of it. At most the
# boot sector and what loader.ld lets the loader have of its segment: up to
# LOADER_TOP, less the LOADER_STACK kept for the stack.
math(EXPR BRIMLET_QEMU_LOADER_LIMIT "512 + 0xFFF0 - 0x2000")
brimlet_add_flat_binary(brimlet_qemu_loader
  OUTPUT ${BRIMLET_QEMU_LOADER}
  LINKER_SCRIPT ${BRIMLET_QEMU_LOADER_SCRIPT}
  MAX_SIZE ${BRIMLET_QEMU_LOADER_LIMIT}
  SOURCES
    ${BRIMLET_QEMU_DIR}/boot_sector.cc
    ${BRIMLET_QEMU_DIR}/loader.cc
    ${BRIMLET_DOS_DIR}/interrupts.cc
  INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
)
