# The libFuzzer targets (BRIMLET_FUZZ=ON, clang++ only): fuzz_command_line
# runs whole command lines through the program against an emulated PC,
# fuzz_machine_file feeds the machine-file loader, fuzz_rescue_map the dump's
# mapfile reader. The core and the host platform carry the coverage counters
# and both sanitizers (cmake/sanitize.cmake); fuzz/run.sh runs the targets.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "BRIMLET_FUZZ needs clang++: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

foreach(name command_line machine_file rescue_map)
  add_executable(fuzz_${name}
    ${CMAKE_SOURCE_DIR}/fuzz/${name}_fuzzer.cc
    ${CMAKE_SOURCE_DIR}/fuzz/fuzz_bench.cc
    ${CMAKE_SOURCE_DIR}/tests/support/files.cc)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_${name} PRIVATE brimlet_core brimlet_host_platform)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()

# The loader's guard around toml++ (src/platform/host/machine_file_guard.cc),
# checked by the fuzzer: a character that gets past the loader to one of
# toml++'s code-point tables aborts rather than being refused, and the file
# is built without NDEBUG, so that without the guard toml++'s own asserts
# would abort on the kept inputs that reach them.
target_compile_definitions(brimlet_host_platform PRIVATE BRIMLET_TOML_TABLES_ABORT)
target_compile_options(brimlet_host_platform PRIVATE -UNDEBUG)
