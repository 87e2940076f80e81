# BRIMLET.COM under Bochs 2.7 (label bochs): a second real BIOS, with its
# own enhanced disk services, and Bochs's own ATA model. The floppy, the
# loader and the session are the QEMU suite's (tests/qemu), so that file is
# included first. Each test boots one Bochs, so ctest -j runs them side by
# side; without Bochs installed every test skips and says what is missing.

set(BRIMLET_BOCHS_DIR ${CMAKE_SOURCE_DIR}/tests/bochs)

add_library(brimlet_bochs_harness STATIC ${BRIMLET_BOCHS_DIR}/bochs_harness.cc)
target_link_libraries(brimlet_bochs_harness PUBLIC brimlet_loader_session)

add_executable(bochs_tests
  ${BRIMLET_BOCHS_DIR}/bochs_bios_test.cc
  ${BRIMLET_BOCHS_DIR}/bochs_ide_test.cc
)
target_link_libraries(bochs_tests PRIVATE brimlet_bochs_harness GTest::gmock GTest::gtest_main)
target_compile_definitions(bochs_tests PRIVATE
  BRIMLET_COM="${CMAKE_BINARY_DIR}/BRIMLET.COM"
  BRIMLET_QEMU_LOADER="${BRIMLET_QEMU_LOADER}")
add_dependencies(bochs_tests brimlet_com brimlet_qemu_loader)
gtest_discover_tests(bochs_tests PROPERTIES LABELS bochs DISCOVERY_TIMEOUT 30)

# What both harnesses promise (tests/qemu/harness_test.cc), one typed test
# over the two: each harness's cases take its suite's label, so that they
# run, and skip, with the rest of that suite.
add_executable(harness_tests ${BRIMLET_QEMU_DIR}/harness_test.cc)
target_link_libraries(harness_tests PRIVATE brimlet_qemu_harness brimlet_bochs_harness
  GTest::gmock GTest::gtest_main)
target_compile_definitions(harness_tests PRIVATE
  BRIMLET_COM="${CMAKE_BINARY_DIR}/BRIMLET.COM"
  BRIMLET_QEMU_LOADER="${BRIMLET_QEMU_LOADER}")
add_dependencies(harness_tests brimlet_com brimlet_qemu_loader)
gtest_discover_tests(harness_tests TEST_FILTER "QemuHarness/*:QemuHarness.*"
  PROPERTIES LABELS qemu DISCOVERY_TIMEOUT 30)
gtest_discover_tests(harness_tests TEST_FILTER "BochsHarness/*:BochsHarness.*"
  PROPERTIES LABELS bochs DISCOVERY_TIMEOUT 30)

# brimlet-pc on the demo disk under Bochs (tests/qemu/brimlet_pc_test.sh).
add_test(NAME brimlet_pc_runs_brimlet_com_under_bochs
  COMMAND sh ${BRIMLET_QEMU_DIR}/brimlet_pc_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} bochs)
set_tests_properties(brimlet_pc_runs_brimlet_com_under_bochs PROPERTIES
  LABELS bochs SKIP_RETURN_CODE 77 TIMEOUT 300)
