# AddressSanitizer and UndefinedBehaviorSanitizer for the host build.
#
# With BRIMLET_SANITIZE=ON every host target (the core, the host platform,
# brimlet and the test programs) is compiled and linked with both; with
# BRIMLET_FUZZ=ON as well, and its code also carries libFuzzer's coverage
# counters. 16-bit code never gets them: a target marked BRIMLET_DOS_TARGET
# (cmake/targets.cmake) has no runtime to report to.
#
# The flags are applied once every target of the project exists, at the end
# of the top-level CMakeLists.txt, so that test programs added later need
# nothing of their own.

option(BRIMLET_SANITIZE "Build the host targets with ASan and UBSan" OFF)

set(BRIMLET_SANITIZE_FLAGS
  -fsanitize=address,undefined
  # A report ends the program at once instead of scrolling by.
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer
)

function(brimlet_sanitize_host_targets)
  if(NOT BRIMLET_SANITIZE AND NOT BRIMLET_FUZZ)
    return()
  endif()
  set(compileFlags ${BRIMLET_SANITIZE_FLAGS})
  set(linkFlags ${BRIMLET_SANITIZE_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The one change to the warning set (cmake/warnings.cmake) here: with
    # ASan's checks in the code, g++ 12 takes values in libstdc++'s <regex>
    # and <functional> for uninitialised that are not.
    list(APPEND compileFlags -Wno-maybe-uninitialized)
  endif()
  if(BRIMLET_FUZZ)
    list(APPEND compileFlags -fsanitize=fuzzer-no-link)
    list(APPEND linkFlags -fsanitize=fuzzer-no-link)
  endif()
  brimlet_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(dos ${target} BRIMLET_DOS_TARGET)
    if(dos)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    target_compile_options(${target} PRIVATE ${compileFlags})
    target_link_options(${target} PRIVATE ${linkFlags})
    if(type STREQUAL "EXECUTABLE")
      # Linked into each program itself: from a library the linker would
      # never pick these up, the runtimes defining them weakly already.
      target_sources(${target} PRIVATE
        ${CMAKE_SOURCE_DIR}/src/platform/host/sanitizer_options.cc)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimlet_sanitize_host_targets)
