#!/bin/sh
# The demo: the main job of the program on the demo disk.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
brimlet="$top/$build/brimlet"
demo="$top/demo"
"$top/scripts/make-demo-disk.sh" "$demo"
cd "$demo"
export BRIMLET_MACHINE="$demo/brimlet.toml"

echo
echo "== The demo disk's first sector, the partition table, as the writer wants it proven:"
dd if=disk.img of=sector0.bin bs=512 count=1 status=none
echo "\$ brimlet gethash sector0.bin"
"$brimlet" gethash sector0.bin
echo
echo "== Its last bytes (the partition entry and the boot signature):"
od -A d -t x1 -j 440 sector0.bin
