# BRIMLET.COM under QEMU with SeaBIOS (label qemu): a real BIOS's enhanced
# disk services and real IDE controllers. No DOS: the harness boots a
# loader of ours from a floppy image, which runs the program and serves its
# int 21h calls. Each test boots one QEMU, so ctest -j runs them side by side.

# The loader (BRIMLET_QEMU_LOADER) is built with the DOS build:
# cmake/pc_loader.cmake.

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

# brimlet-pc, the users' way onto the same PC, run on the demo disk; and its
# messages when an emulator or an image is missing, which need no emulator.
add_test(NAME brimlet_pc_runs_brimlet_com_under_qemu
  COMMAND sh ${BRIMLET_QEMU_DIR}/brimlet_pc_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} qemu)
set_tests_properties(brimlet_pc_runs_brimlet_com_under_qemu PROPERTIES
  LABELS qemu SKIP_RETURN_CODE 77 TIMEOUT 300)
add_test(NAME brimlet_pc_names_what_is_missing
  COMMAND sh ${BRIMLET_QEMU_DIR}/brimlet_pc_missing_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(brimlet_pc_names_what_is_missing PROPERTIES LABELS host TIMEOUT 60)
add_test(NAME readme_brimlet_pc_recipe_runs_as_written
  COMMAND sh ${BRIMLET_QEMU_DIR}/brimlet_pc_readme_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(readme_brimlet_pc_recipe_runs_as_written PROPERTIES
  LABELS qemu SKIP_RETURN_CODE 77 TIMEOUT 120)
