# What the project-wide passes (cmake/warnings.cmake, cmake/sanitize.cmake)
# need to know about the targets: which of them compile code, and which of
# those are 16-bit code for the PC.
#
# BRIMLET_DOS_TARGET: set (TRUE) on every target that builds 16-bit code
# for the PC with g++ -m16 -ffreestanding: BRIMLET.COM, the test probes and
# the tests' boot loader (cmake/flat_binary.cmake sets it). Such code runs
# without any host runtime, so nothing meant for the host (a sanitizer, a
# host library) is added to it.
define_property(TARGET PROPERTY BRIMLET_DOS_TARGET
  BRIEF_DOCS "16-bit code for the PC: no host runtime"
  FULL_DOCS "Set by brimlet_add_flat_binary on the targets it compiles.")

# brimlet_compiled_targets(<out>): every target of the project that compiles
# and links code (executables and libraries), once all of them exist; call it
# from a function deferred to the end of the top-level directory.
function(brimlet_compiled_targets out)
  get_property(all DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(compiled "")
  foreach(target IN LISTS all)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND compiled ${target})
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()
