# brimlet is linked as a static PIE: measured with callgrind, the dynamic
# linker's symbol lookups (libstdc++ above all) were most of the start-up of
# a one-sector job (bench/README.md). Not every set of flags survives that
# link: a sanitizer runtime in CMAKE_CXX_FLAGS needs the dynamic linker and
# the program crashes before main. So a small program is built with the
# flags in use and -static-pie, and run; only when it runs is brimlet linked
# that way. The answer is kept with the flags it was found for and sought
# anew when they change. Never with BRIMLET_SANITIZE or BRIMLET_FUZZ, whose
# runtimes need the dynamic linker as well.
#
# Sets BRIMLET_STATIC_PIE (ON or OFF).

set(BRIMLET_STATIC_PIE OFF)
if(BRIMLET_SANITIZE OR BRIMLET_FUZZ)
  return()
endif()
# A cross build cannot run the probe here; the dynamic link runs anywhere.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" buildType)
set(flagsInUse "${CMAKE_CXX_COMPILER} | ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${buildType}} | "
               "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${buildType}}")
if(NOT DEFINED BRIMLET_STATIC_PIE_RUNS OR NOT BRIMLET_STATIC_PIE_FLAGS STREQUAL flagsInUse)
  # The build type's flags too, as brimlet gets them.
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  try_run(runResult compiled
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probes/static_pie.cc
    LINK_OPTIONS -static-pie
    COMPILE_OUTPUT_VARIABLE compileOutput
    RUN_OUTPUT_VARIABLE runOutput)
  if(compiled AND runResult EQUAL 0)
    set(runs ON)
    message(STATUS "brimlet: linked as a static PIE")
  else()
    set(runs OFF)
    if(NOT compiled)
      set(why "does not link")
    else()
      set(why "does not run (${runResult})")
    endif()
    message(STATUS "brimlet: linked dynamically; a static PIE with these flags ${why}")
  endif()
  set(BRIMLET_STATIC_PIE_RUNS ${runs} CACHE INTERNAL
      "A static-PIE program built with BRIMLET_STATIC_PIE_FLAGS runs")
  set(BRIMLET_STATIC_PIE_FLAGS "${flagsInUse}" CACHE INTERNAL
      "The compiler and flags BRIMLET_STATIC_PIE_RUNS was found with")
endif()
set(BRIMLET_STATIC_PIE ${BRIMLET_STATIC_PIE_RUNS})
