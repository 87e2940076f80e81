#!/bin/sh
# The core (app, tools, disk, frame) reaches the machine only through the
# seam, platform/platform.h: a file of it that includes a header of
# platform/host or platform/dos fails here, naming the file and the line.
# The host build would not notice one (both libraries export src/), and the
# DOS build only when the header does not compile there. Tests beside the
# modules (*_test.cc) run against the emulated PC and may include it.
# Usage: core_includes.sh SOURCE_DIR
set -eu
src=$1/src
found=$(find "$src/app" "$src/tools" "$src/disk" "$src/frame" -type f \
    \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' | sort |
  xargs grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?platform/(host|dos)/' ||
  true)
if [ -n "$found" ]; then
  echo "The core includes a platform's own header; it may include only platform/platform.h:"
  printf '%s\n' "$found" | sed "s|^$src/|src/|"
  exit 1
fi
echo "$(find "$src/app" "$src/tools" "$src/disk" "$src/frame" -type f \
  \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' | wc -l) core files, none with a platform's own header"
