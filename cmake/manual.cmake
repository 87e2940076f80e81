# The manual page as installed: man/brimlet.1 with the IDE override word this
# build was configured with. The source page names the default word once,
# in its `.ds Ow` line, so that `man -l man/brimlet.1` reads as installed by
# default; a default changed in CMakeLists.txt but not there stops here.
set(BRIMLET_MANUAL_SOURCE ${CMAKE_SOURCE_DIR}/man/brimlet.1)
set(BRIMLET_MANUAL ${CMAKE_BINARY_DIR}/man/brimlet.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRIMLET_MANUAL_SOURCE})

file(READ ${BRIMLET_MANUAL_SOURCE} manual)
if(NOT manual MATCHES "\n\\.ds Ow ([^\n]*)\n")
  message(FATAL_ERROR "${BRIMLET_MANUAL_SOURCE}: no `.ds Ow` line naming the override word")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL BRIMLET_ATA_OVERRIDE_DEFAULT)
  message(FATAL_ERROR "${BRIMLET_MANUAL_SOURCE} names \"${CMAKE_MATCH_1}\" as the "
    "override word, CMakeLists.txt \"${BRIMLET_ATA_OVERRIDE_DEFAULT}\"")
endif()
string(REGEX REPLACE "\n\\.ds Ow [^\n]*\n" "\n.ds Ow ${BRIMLET_ATA_OVERRIDE_WORD}\n"
  manual "${manual}")
# Written only when it changes, so that a new configure installs nothing anew.
set(written "")
if(EXISTS ${BRIMLET_MANUAL})
  file(READ ${BRIMLET_MANUAL} written)
endif()
if(NOT written STREQUAL manual)
  file(WRITE ${BRIMLET_MANUAL} "${manual}")
endif()
