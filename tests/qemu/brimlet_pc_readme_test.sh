#!/bin/sh
# The README's brimlet-pc recipe as written: its ```sh block, run by bash in
# a folder that holds the demo disk as demo/, with brimlet and brimlet-pc
# installed as `make install` lays them out. The block must run through,
# print what its comments say, and leave MBR.BIN holding the disk's first
# sector.
#   brimlet_pc_readme_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (a skip) where QEMU is missing.
set -eu
src=$1
build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-pc-readme-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }
command -v "${BRIMLET_QEMU:-qemu-system-i386}" >/dev/null ||
  { echo "SKIP: no qemu-system-i386 (package qemu-system-x86)"; exit 77; }

prefix=$scratch/prefix
mkdir -p "$prefix/bin" "$prefix/share/brimlet"
cp "$src/scripts/brimlet-pc" "$build/brimlet" "$prefix/bin/"
cp "$build/BRIMLET.COM" "$prefix/share/brimlet/"
cp "$build/tests/QEMULDR.BIN" "$prefix/share/brimlet/LOADER.BIN"

awk '/^### BRIMLET.COM in QEMU or Bochs/ { section = 1 }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" >"$scratch/recipe.sh"
[ -s "$scratch/recipe.sh" ] || fail "no recipe in the README"

mkdir "$scratch/top"
"$src/scripts/make-demo-disk.sh" "$scratch/top/demo" >/dev/null
(cd "$scratch/top" && PATH="$prefix/bin:$PATH" bash -e "$scratch/recipe.sh") \
  >"$scratch/out" 2>"$scratch/err" || fail "the recipe stopped: $(cat "$scratch/err")"

grep -qx OK "$scratch/out" || fail "no OK from the dump: $(cat "$scratch/out")"
grep -qx 00090688 "$scratch/out" || fail "no hash 00090688: $(cat "$scratch/out")"
grep -q "^disk=1 .* bios=64/16/63 geometry=65/16/63 " "$scratch/out" ||
  fail "--disks: $(cat "$scratch/out")"
dd if="$scratch/top/demo/disk.img" bs=512 count=1 status=none >"$scratch/sector0"
tail -c +513 "$scratch/top/pc/MBR.BIN" | cmp -s - "$scratch/sector0" || fail "MBR.BIN"
# The demo disk itself is left as it was: the recipe works on a copy.
cmp -s "$scratch/top/demo/disk.img" "$scratch/top/pc/disk.img" || fail "the copy changed"
echo "PASS"
