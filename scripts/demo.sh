#!/bin/sh
# The demo: the main job of the program on the demo disk. TOLVASK copies the
# partition-table sector and the FAT boot sector into files behind their
# 512-byte header; the demo shows what the files hold.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
  /*) brimlet="$build/brimlet" ;;
  *) brimlet="$top/$build/brimlet" ;;
esac
demo="$top/demo"
"$top/scripts/make-demo-disk.sh" "$demo"
cd "$demo"
export BRIMLET_MACHINE="$demo/brimlet.toml"

# The header block: 8 rows of 64 characters without line ends, shown one
# row a line between bars, as `edit /64` would show them.
show_header() {
  head -c 512 "$1" | fold -w 64 | sed 's/.*/    |&|/'
  echo
}

# The sector behind the header, in hex and as characters; runs of equal
# lines shrink to a "*".
show_sector() {
  tail -c +513 "$1" | od -A x -t x1z | sed 's/^/    /'
  echo
}

# Run anew each time: the dump never overwrites a file.
rm -f mbr.bin boot.bin

echo
echo "== The partition table: cylinder 0, head 0, sector 1 of disk 1."
echo "\$ brimlet tolvask 1 0 0 1 1 mbr.bin"
"$brimlet" tolvask 1 0 0 1 1 mbr.bin
echo
echo "mbr.bin is $(stat -c %s mbr.bin) bytes: the header block, then the sector."
show_header mbr.bin
echo "The sector: boot code (none here), the partition entry at 1BEh (bootable,"
echo "type 06h FAT16, from sector 63) and the signature 55 AA at 1FEh."
show_sector mbr.bin

echo "== The FAT boot sector: the partition's first sector, one head further."
echo "\$ brimlet tolvask 1 0 1 1 1 boot.bin"
"$brimlet" tolvask 1 0 1 1 1 boot.bin
echo
show_header boot.bin
echo "The sector: its BIOS parameter block, the label DEMO and the type FAT16."
show_sector boot.bin

echo "== The copies are the disk's own bytes:"
echo "\$ dd if=disk.img bs=512 skip=63 count=1 status=none | cmp -i 0:512 - boot.bin && echo same"
dd if=disk.img bs=512 skip=63 count=1 status=none | cmp -i 0:512 - boot.bin && echo "same"
echo
echo "== And the writer's proof of the partition table's present content:"
tail -c 512 mbr.bin > sector0.bin
echo "\$ brimlet gethash sector0.bin"
"$brimlet" gethash sector0.bin
