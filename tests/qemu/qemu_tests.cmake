# BRIMLET.COM under QEMU with SeaBIOS (label qemu): a real BIOS's enhanced
# disk services and real IDE controllers. No DOS: the harness boots a
# loader of ours from a floppy image, which runs the program and serves its
# int 21h calls. Each test boots one QEMU, so ctest -j runs them side by side.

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

# What the QEMU and the Bochs harness share: the session folder, the
# floppy, the results, the child process, the tests' helpers.
add_library(brimlet_loader_session STATIC ${BRIMLET_QEMU_DIR}/loader_session.cc)
target_include_directories(brimlet_loader_session PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(brimlet_loader_session PUBLIC brimlet_test_support GTest::gtest)

# The harness: builds the floppy, runs QEMU, reads the results back.
add_library(brimlet_qemu_harness STATIC ${BRIMLET_QEMU_DIR}/qemu_harness.cc)
target_link_libraries(brimlet_qemu_harness PUBLIC brimlet_loader_session)

add_executable(qemu_tests
  ${BRIMLET_QEMU_DIR}/qemu_bios_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_fault_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_ide_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_no_bios_disk_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_geometry_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_dos_services_test.cc
  ${BRIMLET_QEMU_DIR}/qemu_rescue_test.cc
  ${CMAKE_SOURCE_DIR}/tests/support/run_program.cc
)
target_link_libraries(qemu_tests PRIVATE brimlet_qemu_harness GTest::gmock GTest::gtest_main)
# The geometry cases run the host program beside the DOS one.
target_compile_definitions(qemu_tests PRIVATE
  BRIMLET_COM="${CMAKE_BINARY_DIR}/BRIMLET.COM"
  BRIMLET_PROBE_COM="${CMAKE_BINARY_DIR}/tests/PROBE.COM"
  BRIMLET_QEMU_LOADER="${BRIMLET_QEMU_LOADER}"
  BRIMLET_BINARY="$<TARGET_FILE:brimlet>")
add_dependencies(qemu_tests brimlet_com brimlet_probe_com brimlet_qemu_loader brimlet)
gtest_discover_tests(qemu_tests PROPERTIES LABELS qemu DISCOVERY_TIMEOUT 30)
