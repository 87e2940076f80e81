#!/bin/sh
# brimlet-pc when something it needs is missing: one message that names
# what is missing (and the Debian package that brings it), exit 1, and the
# PC never started. Needs no emulator: the PATH holds none.
#   brimlet_pc_missing_test.sh SOURCE_DIR
set -eu
src=$1
pc=$src/scripts/brimlet-pc
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-pc-missing-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }
truncate -s 1M "$scratch/disk.img"
cp "$scratch/disk.img" "$scratch/pristine.img"
# The program and loader are given, so that the build need not be there.
: >"$scratch/BRIMLET.COM"
: >"$scratch/LOADER.BIN"

# case | BRIMLET_QEMU | arguments | how the one line on standard error starts
cases="\
no qemu||disk.img|brimlet-pc: no qemu-system-i386 on the PATH: install the Debian package qemu-system-x86
no bochs||--emulator bochs disk.img|brimlet-pc: no bochs on the PATH: install the Debian packages bochs, bochsbios, vgabios
no image||gone.img|brimlet-pc: no image gone.img
no second image||disk.img gone.img|brimlet-pc: no image gone.img
another qemu named|/nowhere/qemu|disk.img|brimlet-pc: no /nowhere/qemu on the PATH
no program||--com gone.com disk.img|brimlet-pc: no BRIMLET.COM at gone.com (in a source tree: make builds it
no loader||--loader gone.bin disk.img|brimlet-pc: no loader at gone.bin (in a source tree: make builds it"

echo "$cases" | while IFS='|' read -r case qemu arguments message; do
  status=0
  # shellcheck disable=SC2086
  (cd "$scratch" && PATH=$scratch/empty BRIMLET_QEMU=$qemu \
    /usr/bin/python3 "$pc" --com BRIMLET.COM $arguments -- TOLVASK 1 0 0 1 1 OUT.BIN) \
    >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] || fail "$case: exit code $status, not 1"
  [ "$(wc -l <"$scratch/err")" = 1 ] && grep -qF "$message" "$scratch/err" &&
    [ "$(head -c ${#message} "$scratch/err")" = "$message" ] ||
    fail "$case: said '$(cat "$scratch/err")'"
  [ ! -s "$scratch/out" ] || fail "$case: printed $(cat "$scratch/out")"
  [ ! -e "$scratch/OUT.BIN" ] || fail "$case: made OUT.BIN"
  cmp -s "$scratch/disk.img" "$scratch/pristine.img" || fail "$case: the image changed"
  echo "ok: $case"
done
echo "PASS"
