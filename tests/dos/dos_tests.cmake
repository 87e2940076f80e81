# Tests that run .COM programs in DOSBox (label dos). Each test starts one
# DOSBox, so ctest -j runs them side by side.

# The harness, for every DOS test executable.
add_library(brimlet_dos_harness STATIC ${CMAKE_SOURCE_DIR}/tests/dos/dosbox_harness.cc)
target_include_directories(brimlet_dos_harness PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(brimlet_dos_harness PUBLIC brimlet_test_support GTest::gtest)

# The DOS platform alone, under a probe of its own instead of the core.
brimlet_add_com(brimlet_probe_com ${CMAKE_BINARY_DIR}/tests/PROBE.COM
  ${CMAKE_SOURCE_DIR}/tests/dos/platform_probe.cc)

# The disk layer driven by one probe, built for both targets: in DOSBox on
# its classic int 13h calls, and on the host's emulated PC. Both link the
# core without its entry; the probe brings its own ProgramEntry.
set(BRIMLET_DISK_PROBE_CORE ${BRIMLET_CORE_SOURCES})
list(REMOVE_ITEM BRIMLET_DISK_PROBE_CORE ${CMAKE_SOURCE_DIR}/src/app/entry.cc)
brimlet_add_com(brimlet_disk_probe_com ${CMAKE_BINARY_DIR}/tests/DISKPROB.COM
  ${BRIMLET_DISK_PROBE_CORE} ${CMAKE_SOURCE_DIR}/tests/dos/disk_probe.cc)

# The static core's entry.o stays out of the link: nothing here asks for
# a symbol that only it defines, and ProgramEntry is already defined.
add_executable(disk_probe
  ${CMAKE_SOURCE_DIR}/src/platform/host/main.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/disk_probe.cc)
target_link_libraries(disk_probe PRIVATE brimlet_app_host brimlet_core brimlet_host_platform)
set_target_properties(disk_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

add_executable(dos_tests
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_disk_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_program_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_platform_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dosbox_harness_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dump_dos_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/rescue_dos_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/writer_dos_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/bootedit_dos_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_recipe_test.cc
)
target_link_libraries(dos_tests PRIVATE brimlet_dos_harness GTest::gmock GTest::gtest_main)
target_compile_definitions(dos_tests PRIVATE
  BRIMLET_COM="${CMAKE_BINARY_DIR}/BRIMLET.COM"
  BRIMLET_PROBE_COM="${CMAKE_BINARY_DIR}/tests/PROBE.COM"
  BRIMLET_BINARY="$<TARGET_FILE:brimlet>"
  BRIMLET_DISK_PROBE_COM="${CMAKE_BINARY_DIR}/tests/DISKPROB.COM"
  BRIMLET_DISK_PROBE="$<TARGET_FILE:disk_probe>"
  BRIMLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(dos_tests brimlet_com brimlet_probe_com brimlet
  brimlet_disk_probe_com disk_probe)
gtest_discover_tests(dos_tests PROPERTIES LABELS dos DISCOVERY_TIMEOUT 30)
