#!/bin/sh
# brimlet-pc as a user runs it, on the demo disk: each case is a BRIMLET.COM
# command line, what it must print and the exit code it must end with, and
# what must then hold of the folder's files and the images, checked with dd
# and cmp against the disk and against the host program doing the same.
#   brimlet_pc_test.sh SOURCE_DIR BUILD_DIR qemu|bochs
# Exit 77 (a skip) where the emulator is missing.
set -eu
export LC_ALL=C
src=$1
build=$2
emulator=$3
pc=$src/scripts/brimlet-pc
brimlet=$build/brimlet
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-pc-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

# What is missing is brimlet-pc's own message: shown, then skipped.
"$src/scripts/make-demo-disk.sh" "$scratch/demo" >/dev/null
if ! "$pc" --emulator "$emulator" --com "$build/BRIMLET.COM" "$scratch/demo/disk.img" -- >/dev/null 2>"$scratch/err"; then
  if grep -q "install the Debian package" "$scratch/err"; then
    echo "SKIP: $(cat "$scratch/err")"
    exit 77
  fi
fi

disk=$scratch/demo/disk.img
cp "$disk" "$scratch/pristine.img"
# A second disk that differs from the first where the cases read it.
cp "$disk" "$scratch/second.img"
printf 'the second disk' | dd of="$scratch/second.img" bs=512 seek=63 conv=notrunc status=none

sector() { dd if="$1" bs=512 skip="$2" count=1 status=none; }
# The sector in a dump file, behind its 512-byte header.
payload() { tail -c +513 "$1"; }
same() { cmp -s "$1" "$2" || fail "$case: $1 and $2 differ"; }

# The writer's case: a new partition-table sector, confirmed by the hash of
# the present one, as the host program takes it.
work=$scratch/work
mkdir -p "$work"
sector "$disk" 0 >"$work/s0.bin"
hash=$(cd "$work" && "$brimlet" gethash s0.bin)
head -c 510 /dev/urandom >"$scratch/NEW.BIN"
printf '\125\252' >>"$scratch/NEW.BIN"

# case | images | words | stdout | exit code
cases="\
dump|1|TOLVASK 1 0 0 1 1 MBR.BIN|OK|0
second disk|2|TOLVASK 2 0 1 1 1 BOOT.BIN|OK|0
file given|1|GETHASH s0.bin|$hash|0
no overwrite|1|TOLVASK 1 0 0 1 1 s0.bin|File already exists.|1
past the end|1|TOLVASK 1 64 15 63 2 END.BIN|Past end of disk.|1
write|1|1 0 0 1 NEW.BIN 65 $hash|OK|0"

echo "$cases" | while IFS='|' read -r case images words out code; do
  rm -rf "$work.run"
  cp -r "$work" "$work.run"
  cp "$scratch/NEW.BIN" "$work.run/"
  cp "$scratch/pristine.img" "$disk"
  set -- "$disk"
  [ "$images" = 2 ] && set -- "$disk" "$scratch/second.img"
  # shellcheck disable=SC2086
  status=0
  "$pc" --emulator "$emulator" --com "$build/BRIMLET.COM" --dir "$work.run" --timeout 120 "$@" -- $words \
    >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$(cat "$scratch/out")" = "$out" ] || fail "$case: printed '$(cat "$scratch/out")', not '$out'"
  [ "$status" = "$code" ] || fail "$case: exit code $status, not $code: $(cat "$scratch/err")"
  grep -q "BRIMLET.COM ended with exit code $code\$" "$scratch/err" ||
    fail "$case: no exit code on standard error: $(cat "$scratch/err")"
  case $case in
    dump)
      sector "$disk" 0 >"$scratch/want"
      payload "$work.run/MBR.BIN" >"$scratch/got"
      same "$scratch/got" "$scratch/want"
      # The header's geometry row is the one the host program writes.
      (cd "$scratch" && BRIMLET_MACHINE="$scratch/demo/brimlet.toml" \
        "$brimlet" tolvask 1 0 0 1 1 HOST.BIN >/dev/null)
      [ "$(head -c 128 "$work.run/MBR.BIN" | tail -c 64)" = \
        "$(head -c 128 "$scratch/HOST.BIN" | tail -c 64)" ] || fail "$case: geometry row"
      rm "$scratch/HOST.BIN"
      ;;
    "second disk")
      sector "$scratch/second.img" 63 >"$scratch/want"
      payload "$work.run/BOOT.BIN" >"$scratch/got"
      same "$scratch/got" "$scratch/want"
      ;;
    "no overwrite" | "past the end" | "file given")
      same "$work.run/s0.bin" "$work/s0.bin"
      [ "$(ls "$work.run" | sort | tr '\n' ' ')" = "NEW.BIN s0.bin " ] ||
        fail "$case: the folder holds $(ls "$work.run")"
      ;;
    write)
      sector "$disk" 0 >"$scratch/got"
      same "$scratch/got" "$scratch/NEW.BIN"
      # Byte for byte what the host program leaves of the same write.
      cp "$scratch/pristine.img" "$scratch/host.img"
      printf '[[bios_disk]]\nimage = "host.img"\ncylinders = 65\nheads = 16\nsectors = 63\n' \
        >"$scratch/host.toml"
      (cd "$scratch" && BRIMLET_MACHINE="$scratch/host.toml" \
        "$brimlet" 1 0 0 1 NEW.BIN 65 "$hash" >/dev/null)
      same "$disk" "$scratch/host.img"
      ;;
  esac
  # Only the writer writes to a disk.
  [ "$case" = write ] || same "$disk" "$scratch/pristine.img"
  echo "ok: $case"
done

# A dump with a map, and the same command line again: the map goes in with
# its output and comes back, so the second run resumes from it.
case="map resume"
rm -rf "$work.run"
cp -r "$work" "$work.run"
cp "$scratch/pristine.img" "$disk"
for run in 1 2; do
  status=0
  "$pc" --emulator "$emulator" --com "$build/BRIMLET.COM" --dir "$work.run" --timeout 120 \
    --env BRIMLET_MAPFILE=M.MAP "$disk" -- TOLVASK 1 0 0 1 40 MAPPED.BIN \
    >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$(tail -n 1 "$scratch/out")" = OK ] && [ "$status" = 0 ] ||
    fail "$case, run $run: exit code $status: $(cat "$scratch/out" "$scratch/err")"
  [ -f "$work.run/M.MAP" ] || fail "$case, run $run: no map came back"
done
grep -q "M.MAP records every sector as read: nothing was read" "$scratch/out" "$scratch/err" ||
  fail "$case: the second run did not resume: $(cat "$scratch/out" "$scratch/err")"
echo "ok: $case"
echo "PASS"
