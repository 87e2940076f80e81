#!/bin/sh
# Makes the demo disk on first use: a 32 MiB image with an MBR partition
# table and one FAT16 volume holding a file, and the machine file that puts
# the image on BIOS disk 1.
set -eu
dir=$1
[ -f "$dir/brimlet.toml" ] && [ -f "$dir/disk.img" ] && exit 0
mkdir -p "$dir"
img="$dir/disk.img"
rm -f "$img"

# 65 cylinders of 16 heads and 63 sectors: 65520 sectors.
truncate -s $((65 * 16 * 63 * 512)) "$img"
printf 'label: dos\nlabel-id: 0x424d4c54\nstart=63, type=6, bootable\n' | sfdisk --quiet "$img"
sectors=$((65 * 16 * 63 - 63))
mkfs.fat -F 16 -n DEMO -i 1BADB002 -h 63 -g 16/63 --offset 63 "$img" $((sectors / 2)) >/dev/null
printf 'Hello from the demo disk.\r\n' > "$dir/HELLO.TXT"
mcopy -i "$img@@$((63 * 512))" "$dir/HELLO.TXT" ::HELLO.TXT
rm -f "$dir/HELLO.TXT"

cat > "$dir/brimlet.toml" <<TOML
# The demo PC: plain DOS 7.10 with one BIOS hard disk.
[dos]
version = "7.10"

[[bios_disk]]
image = "disk.img"
cylinders = 65
heads = 16
sectors = 63
TOML
echo "Made the demo disk $img (65 cylinders, 16 heads, 63 sectors; FAT16 from sector 63)."
