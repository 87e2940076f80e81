#!/bin/sh
# The core's writable static objects (.bss and .data of brimlet_core) against
# the list in core_state.txt, which says for each how a test or a fuzz run
# gets it back to a fresh run's state (app::ResetProgramState) or why it
# needs nothing. A new static object fails this until it is reset there and
# listed; a listed one that is gone fails too.
# Usage: core_state.sh OBJDUMP LIBRARY LIST
set -eu
objdump=$1 library=$2 list=$3
found=$("$objdump" -t -C "$library" |
  grep -v -e ' \.data\.rel\.ro' |
  sed -n -E 's/^[0-9a-f]+ .{7} (\.bss|\.data)(\.[^ 	]*)?	[0-9a-f]+ +(.*)$/\3/p' |
  grep -v -e '^\.' -e '^guard variable' -e 'DW\.ref\.' |
  grep '::' |
  sed -E 's/^([A-Za-z_]+)::.*::([A-Za-z_][A-Za-z_0-9]*)$/\1::\2/' |
  sort)
expected=$(grep -v -e '^#' -e '^$' "$list" | sed 's/ .*//' | sort)
if [ "$found" != "$expected" ]; then
  echo "The core's static objects are not those $list lists."
  echo "Reset each new one in app::ResetProgramState (src/app/program_state.cc),"
  echo "or say why it needs no reset, and list it there."
  echo "--- listed"
  echo "+++ in $library"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/core_state.$$.listed"
  printf '%s\n' "$found" > "${TMPDIR:-/tmp}/core_state.$$.found"
  diff "${TMPDIR:-/tmp}/core_state.$$.listed" "${TMPDIR:-/tmp}/core_state.$$.found" || true
  rm -f "${TMPDIR:-/tmp}/core_state.$$.listed" "${TMPDIR:-/tmp}/core_state.$$.found"
  exit 1
fi
echo "$(printf '%s\n' "$found" | wc -l) static objects, each listed"
