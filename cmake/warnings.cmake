# The project's one warning set, for every target: the host program and its
# libraries, BRIMLET.COM and the other 16-bit programs, the tests and the
# fuzz targets. brimlet_warnings carries it; every target that compiles code
# links it, by the pass below at the end of configuration, so that a target
# added later cannot miss it.
#
# -Wconversion with -Wno-sign-conversion: the core's arithmetic is in
#   16- and 32-bit widths (register values, sector numbers), where a silent
#   narrowing is a wrong sector; a signed/unsigned mix of the same width is
#   not, and the BIOS and ATA words are unsigned by nature.
# -Wno-missing-field-initializers: option structs are filled with designated
#   initializers (`{.cwd = dir}`), every field left out keeping its default;
#   g++ 12 warns for each field left out, though nothing is uninitialised.
#
# The 16-bit code gets the same set: -m16 changes the code, not the C++.
add_library(brimlet_warnings INTERFACE)
target_compile_options(brimlet_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
  -Wno-missing-field-initializers
)

function(brimlet_apply_warnings)
  brimlet_compiled_targets(targets)
  foreach(target IN LISTS targets)
    target_link_libraries(${target} PRIVATE brimlet_warnings)
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brimlet_apply_warnings)
