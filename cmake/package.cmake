# `make deb`: a Debian package of the host program, its manual and
# BRIMLET.COM, made by CPack from the install rules above. The version is
# the program's own (src/app/entry.h); the dependencies are what
# dpkg-shlibdeps finds the program linked against.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/entry.h version_line
     REGEX "kVersion = \"[^\"]+\"")
if(NOT version_line MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "src/app/entry.h: no kVersion text for the package")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})

# Packing (and installing) takes what is built and builds nothing: the
# Makefile builds first, and a test suite half-way through an edit does
# not keep the program from being packed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimlet)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Brimlet developers <brimlet@localhost>")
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
set(CPACK_STRIP_FILES ON)
# Only the files: /usr, /usr/bin and the rest belong to the system.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
