# Tests that run .COM programs in DOSBox (label dos). Each test starts one
# DOSBox, so ctest -j runs them side by side.

# The harness, for every DOS test executable.
add_library(brimlet_dos_harness STATIC ${CMAKE_SOURCE_DIR}/tests/dos/dosbox_harness.cc)
target_include_directories(brimlet_dos_harness PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(brimlet_dos_harness PUBLIC GTest::gtest)
target_compile_options(brimlet_dos_harness PRIVATE -Wall -Wextra)

# The DOS platform alone, under a probe of its own instead of the core.
brimlet_add_com(brimlet_probe_com ${CMAKE_BINARY_DIR}/tests/PROBE.COM
  ${CMAKE_SOURCE_DIR}/tests/dos/platform_probe.cc)

add_executable(dos_tests
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_program_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dos_platform_test.cc
  ${CMAKE_SOURCE_DIR}/tests/dos/dosbox_harness_test.cc
)
target_link_libraries(dos_tests PRIVATE brimlet_dos_harness GTest::gmock GTest::gtest_main)
target_compile_options(dos_tests PRIVATE -Wall -Wextra)
target_compile_definitions(dos_tests PRIVATE
  BRIMLET_COM="${CMAKE_BINARY_DIR}/BRIMLET.COM"
  BRIMLET_PROBE_COM="${CMAKE_BINARY_DIR}/tests/PROBE.COM"
  BRIMLET_BINARY="$<TARGET_FILE:brimlet>")
add_dependencies(dos_tests brimlet_com brimlet_probe_com brimlet)
gtest_discover_tests(dos_tests PROPERTIES LABELS dos DISCOVERY_TIMEOUT 30)
