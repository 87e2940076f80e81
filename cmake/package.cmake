# `make deb`: a Debian package of the host program, its manual and
# BRIMLET.COM, made by CPack from the install rules above. The version is
# the program's own (src/app/entry.h); the dependencies are what
# dpkg-shlibdeps finds the program linked against, and python3.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/entry.h version_line
     REGEX "kVersion = \"[^\"]+\"")
if(NOT version_line MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "src/app/entry.h: no kVersion text for the package")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})

# What Debian asks of every package beside the program (packaging/deb), put
# in by `make install` as well: the copyright file, the changelog and the
# manual compressed with gzip -9n (no name, no time: the same bytes on every
# build), and, for the static PIE, the one lintian tag that mistakes it for
# a shared library, overridden with the reason.
find_program(BRIMLET_GZIP gzip REQUIRED)
set(BRIMLET_DEB_DIR ${CMAKE_SOURCE_DIR}/packaging/deb)
set(BRIMLET_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${BRIMLET_MANUAL}.gz
  COMMAND ${BRIMLET_GZIP} -9nkf ${BRIMLET_MANUAL}
  COMMAND ${CMAKE_COMMAND} -E touch ${BRIMLET_MANUAL}.gz
  DEPENDS ${BRIMLET_MANUAL} VERBATIM)
add_custom_command(OUTPUT ${BRIMLET_CHANGELOG}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${BRIMLET_DEB_DIR}/changelog ${BRIMLET_CHANGELOG}
  COMMAND ${BRIMLET_GZIP} -9nf ${BRIMLET_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E touch ${BRIMLET_CHANGELOG}.gz
  DEPENDS ${BRIMLET_DEB_DIR}/changelog VERBATIM)
set(BRIMLET_PC_MANUAL ${CMAKE_BINARY_DIR}/man/brimlet-pc.1)
add_custom_command(OUTPUT ${BRIMLET_PC_MANUAL}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/brimlet-pc.1 ${BRIMLET_PC_MANUAL}
  COMMAND ${BRIMLET_GZIP} -9nf ${BRIMLET_PC_MANUAL}
  COMMAND ${CMAKE_COMMAND} -E touch ${BRIMLET_PC_MANUAL}.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/man/brimlet-pc.1 VERBATIM)
add_custom_target(brimlet_compressed_docs ALL
  DEPENDS ${BRIMLET_MANUAL}.gz ${BRIMLET_CHANGELOG}.gz ${BRIMLET_PC_MANUAL}.gz)
install(FILES ${BRIMLET_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(BRIMLET_DOS)
  install(FILES ${BRIMLET_PC_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${BRIMLET_DEB_DIR}/copyright ${BRIMLET_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(BRIMLET_STATIC_PIE)
  install(FILES ${BRIMLET_DEB_DIR}/lintian-overrides RENAME brimlet
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
endif()

# Packing (and installing) takes what is built and builds nothing: the
# Makefile builds first, and a test suite half-way through an edit does
# not keep the program from being packed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimlet)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The project maintains the package, not one person.
set(CPACK_PACKAGE_CONTACT "Brimlet developers <developers@brimlet.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "low-level work on PC hard disks and disk images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Brimlet writes single sectors under a content check, dumps runs of
sectors with fillers for the unreadable ones, and repairs FAT16/FAT32
boot sectors, on disk images and block devices behind an emulated PC.
The DOS build, BRIMLET.COM, is in /usr/share/brimlet, to be copied to a
DOS disk.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# brimlet-pc is a Python script; the PCs it runs BRIMLET.COM on are the
# user's choice.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-system-x86, bochs, bochsbios, vgabios, bochs-term")
set(CPACK_STRIP_FILES ON)
# Only the files: /usr, /usr/bin and the rest belong to the system.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
