# Test suites, one GoogleTest binary per kind, registered with CTest and
# labelled by kind: unit, host, dos, peer.
find_package(GTest REQUIRED)
include(GoogleTest)

# What every suite shares (tests/support): files and temp folders, disk
# bytes, the parsed trace, other tools run with sh, disks behind nbdkit.
add_library(brimlet_test_support STATIC
  tests/support/files.cc
  tests/support/disk_bytes.cc
  tests/support/trace.cc
  tests/support/shell.cc
  tests/support/nbd_disk.cc)
target_include_directories(brimlet_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(brimlet_test_support PUBLIC GTest::gtest)

# Unit tests live beside the module they test.
add_executable(unit_tests
  src/frame/words_test.cc
  src/frame/output_test.cc
  src/frame/os_check_test.cc
  src/frame/watchdog_test.cc
  src/disk/disk_info_test.cc
  src/disk/open_disk_test.cc
  src/disk/read_test.cc
  src/disk/write_test.cc
  src/disk/ata_test.cc
  src/tools/write/sector_hash_test.cc
  src/tools/dump/rescue_map_test.cc
  src/tools/dump/rescue_map_text_test.cc
  src/tools/bootedit/rewrite_test.cc
  src/app/entry_test.cc
  src/platform/host/machine_file_test.cc
  src/platform/host/pc/bios_disk_test.cc
  src/platform/host/pc/disk_image_test.cc
  src/platform/host/pc/machine_test.cc
  src/platform/host/pc/memory_test.cc
  src/platform/host/host_files_test.cc
  src/platform/host/file_gate_test.cc
  src/platform/host/pc/ata_drive_test.cc
  src/platform/host/pc/ata_channels_test.cc
  tests/support/test_pc.cc
  tests/support/trace_test.cc
)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(unit_tests PRIVATE brimlet_core brimlet_host_platform brimlet_test_support
  GTest::gtest_main)
gtest_discover_tests(unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)

# The machine-file loader's tests once more, built as a Release build
# builds them (-O3, NDEBUG): toml++ turns its checks into assumptions under
# NDEBUG, and the loader must keep them checks at any optimisation.
add_executable(machine_file_release_tests
  src/platform/host/machine_file_test.cc
  src/platform/host/file_kind.cc
  src/platform/host/machine_file.cc
  src/platform/host/machine_file_guard.cc
  src/platform/host/machine_file_images.cc
  src/platform/host/machine_file_schema.cc
  src/platform/host/pc/geometry.cc)
target_include_directories(machine_file_release_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${TOMLPP_INCLUDE})
target_compile_options(machine_file_release_tests PRIVATE -O3 -DNDEBUG)
target_link_libraries(machine_file_release_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(machine_file_release_tests TEST_PREFIX release.
  PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)

# Every static object of the core is reset by app::ResetProgramState or
# listed as scratch that each use fills first.
add_test(NAME core_static_state_is_listed
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/core_state.sh ${CMAKE_OBJDUMP}
          $<TARGET_FILE:brimlet_core> ${CMAKE_SOURCE_DIR}/tests/support/core_state.txt)
set_tests_properties(core_static_state_is_listed PROPERTIES LABELS unit)

# Every tracked C++ file is laid out as .clang-format says, by Debian's
# clang-format 14; without it, or with another version, this skips and
# says why.
add_test(NAME sources_follow_clang_format
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-format.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(sources_follow_clang_format PROPERTIES LABELS unit SKIP_RETURN_CODE 77)

# The core includes no header of a platform but the seam.
add_test(NAME core_includes_only_the_seam
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/core_includes.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(core_includes_only_the_seam PROPERTIES LABELS unit)

# fuzz/run.sh removes the targets' folders however they end: run against
# stand-in targets that crash, hang and are stopped.
add_test(NAME fuzz_run_cleans_up
  COMMAND sh ${CMAKE_SOURCE_DIR}/fuzz/run_test.sh ${CMAKE_SOURCE_DIR}/fuzz/run.sh)
set_tests_properties(fuzz_run_cleans_up PROPERTIES LABELS unit TIMEOUT 60)

# The last line of `make test` sums up what ctest and the fuzz run report.
add_test(NAME test_summary_sums_the_stages
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/test-summary_test.sh
          ${CMAKE_SOURCE_DIR}/scripts/test-summary.sh ${CMAKE_COMMAND} ${CMAKE_CTEST_COMMAND})
set_tests_properties(test_summary_sums_the_stages PROPERTIES LABELS unit TIMEOUT 60)

# The demo, given its build folder as an absolute path (as make's BUILD may
# be): it stops at the first command that fails.
add_test(NAME demo_runs_from_an_absolute_build_folder
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/demo.sh ${CMAKE_BINARY_DIR})
set_tests_properties(demo_runs_from_an_absolute_build_folder PROPERTIES LABELS host TIMEOUT 60)

# A suite that runs the built host program as a user would: the suite's
# sources, labelled `label`.
function(brimlet_program_tests target label)
  add_executable(${target} ${ARGN} tests/support/run_program.cc)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE brimlet_test_support GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    BRIMLET_BINARY="$<TARGET_FILE:brimlet>"
    BRIMLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${target} brimlet)
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 30)
endfunction()

# End-to-end tests of the built host program.
brimlet_program_tests(host_tests host
  tests/e2e/gethash_test.cc
  tests/e2e/usage_test.cc
  tests/e2e/machine_file_e2e_test.cc
  tests/e2e/dump_test.cc
  tests/e2e/writer_test.cc
  tests/e2e/bootedit_test.cc
  tests/e2e/bad_input_test.cc
  tests/e2e/trace_test.cc
  tests/e2e/interrupt_test.cc
  tests/e2e/concurrent_write_test.cc
  tests/e2e/self_write_test.cc
  tests/e2e/run_files_test.cc
  tests/e2e/resume_test.cc
  tests/e2e/ddrescue_handover_test.cc
  tests/e2e/durable_write_test.cc
  tests/e2e/failing_disk_test.cc
  tests/e2e/ata_safety_test.cc
  tests/e2e/linux_tool_test.cc
  tests/e2e/doc_session_test.cc
)

# Results checked with tools nobody here wrote: dd, sfdisk, mkfs.fat,
# fsck.fat, mtools, cmp.
brimlet_program_tests(peer_tests peer
  tests/peer/dump_peer_test.cc
  tests/peer/writer_peer_test.cc
  tests/peer/bootedit_peer_test.cc
)

# brimlet configured with a builder's flags (sanitizers, Debian's hardening)
# in scratch folders, built and run: two builds of the program, so labelled
# build, outside `make check`.
add_test(NAME program_built_with_builder_flags_runs
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/build_flags_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(program_built_with_builder_flags_runs PROPERTIES
  LABELS build TIMEOUT 900 PROCESSORS 4)

# The bash completion, called as bash calls it, for a table of command lines.
add_test(NAME bash_completion_completes_the_tools
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/completion_test.sh
          ${CMAKE_SOURCE_DIR}/completion/brimlet.bash)
set_tests_properties(bash_completion_completes_the_tools PROPERTIES LABELS unit)

# The Debian package (make deb) and make install, into scratch roots: the
# package holds the program stripped, the manual and BRIMLET.COM, and
# removes cleanly. Skips where dpkg is missing.
if(BRIMLET_DOS)
  add_test(NAME deb_package_installs_and_removes
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/deb_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(deb_package_installs_and_removes PROPERTIES
    LABELS host SKIP_RETURN_CODE 77 TIMEOUT 120)
  # lintian finds no error and no warning in it; skips where it is missing.
  add_test(NAME deb_package_is_lintian_clean
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/lintian_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(deb_package_is_lintian_clean PROPERTIES
    LABELS host SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(BRIMLET_DOS)
  include(${CMAKE_SOURCE_DIR}/tests/dos/dos_tests.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/qemu/qemu_tests.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/bochs/bochs_tests.cmake)
endif()
