#!/bin/sh
# What a map (BRIMLET_MAPFILE) costs a dump, and what a resume costs.
#
#   bench/map_bench.sh [build-folder]      (make bench-map runs it)
#
# 1. A full dump of a 1 GiB image of random bytes (520 x 64 x 63 sectors,
#    NOHEADER, forwards and backwards through the emulated BIOS) with a map
#    and without, on a tmpfs (BENCH_TMPFS) and on the disk's own file system
#    (BENCH_DIR, the image warmed into the page cache first). Each round runs
#    without, with, without, ..., with, the order turning from round to
#    round; before each run the old output and map are removed, sync(1) is
#    run and the bench waits BENCH_PAUSE seconds, outside the timed part
#    (bench/README.md says why). Whole processes are timed with date +%s%N.
#    A dump with a map syncs its output before the map calls it read, at the
#    end and at every update: on a disk that sync is part of what it costs,
#    so a third run of each round is the dump without a map followed by
#    sync -d of its output, inside the timed part: the map against that is
#    what the map costs beyond the sync its promise needs. Every output is
#    compared with the image.
#
# 2. A resume on a sparse 1 TiB image: a run of 999,999,999 sectors from
#    sector 0 (a NOHEADER output of 477 GiB, sparse) whose map lists ten
#    missing ranges of 1000 to 1009 sectors, the rest finished (`+`), as
#    ddrescue writes one. Each missing range starts with a marked sector,
#    checked in the output; a traced run counts the sectors read.
#
# Environment:
#   BENCH_ROUNDS  rounds (default 5)
#   BENCH_PAUSE   seconds to wait before each timed run (default 8)
#   BENCH_DIR     folder on the disk (default $TMPDIR or /tmp); 2.2 GiB free
#   BENCH_TMPFS   folder on a tmpfs (default /dev/shm); 2.2 GiB free
# Exit code 1 when a run fails or an output is not the image, else 0.
set -eu

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$top/$build ;; esac
brimlet=$build/brimlet
rounds=${BENCH_ROUNDS:-5}
pause=${BENCH_PAUSE:-8}
cylinders=520
heads=64
count=$((cylinders * heads * 63))
bytes=$((count * 512))

[ -x "$brimlet" ] || { echo "map_bench: $brimlet is missing; build it first" >&2; exit 1; }
case $rounds in '' | *[!0-9]* | 0) echo "map_bench: BENCH_ROUNDS must be a positive number" >&2; exit 1 ;; esac
case $pause in '' | *[!0-9]*) echo "map_bench: BENCH_PAUSE must be a number of seconds" >&2; exit 1 ;; esac

disk_dir=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/map-bench.XXXXXX")
tmpfs_dir=$(mktemp -d "${BENCH_TMPFS:-/dev/shm}/map-bench.XXXXXX")
trap 'rm -rf "$disk_dir" "$tmpfs_dir"' EXIT INT TERM

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

echo "map bench: $(uname -srm), $(nproc) CPUs, brimlet $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "rounds $rounds, pause $pause s"

# --- 1. A full dump with a map and without ---------------------------------

head -c "$bytes" /dev/urandom > "$tmpfs_dir/d.img"
cp "$tmpfs_dir/d.img" "$disk_dir/d.img"
for dir in "$tmpfs_dir" "$disk_dir"; do
  printf '[[bios_disk]]\nimage = "d.img"\ncylinders = %s\nheads = %s\nsectors = 63\n' \
    "$cylinders" "$heads" > "$dir/pc.toml"
done

# run DIR MODE MAP: one timed dump; prints nanoseconds.
run() {
  rm -f "$1/out.bin" "$1/m.map"
  sync
  sleep "$pause"
  direction=
  [ "$2" = back ] && direction=backwards
  start=$(now_ns)
  if [ "$3" = synced ]; then
    # Without a map, then its output synced as the map's dump syncs it:
    # what the map's promise alone costs.
    (cd "$1" && BRIMLET_MACHINE=pc.toml "$brimlet" tolvask 1 0 0 1 "$count" out.bin noheader $direction && sync -d out.bin) > /dev/null 2>&1 || { echo "map_bench: a dump failed" >&2; exit 1; }
  elif [ "$3" = map ]; then
    (cd "$1" && BRIMLET_MACHINE=pc.toml BRIMLET_MAPFILE=m.map "$brimlet" tolvask 1 0 0 1 "$count" out.bin noheader $direction) > /dev/null 2>&1 || { echo "map_bench: a dump failed" >&2; exit 1; }
  else
    (cd "$1" && BRIMLET_MACHINE=pc.toml "$brimlet" tolvask 1 0 0 1 "$count" out.bin noheader $direction) > /dev/null 2>&1 || { echo "map_bench: a dump failed" >&2; exit 1; }
  fi
  end=$(now_ns)
  cmp -s "$1/d.img" "$1/out.bin" || { echo "map_bench: an output is not the image" >&2; exit 1; }
  echo $((end - start))
}

echo
echo "1. Full dump of 1 GiB ($count sectors), NOHEADER: median ms (min-max), with/without per round"
for place in tmpfs disk; do
  dir=$tmpfs_dir
  [ "$place" = disk ] && dir=$disk_dir && cat "$dir/d.img" > /dev/null
  for mode in fwd back; do
    : > "$dir/plain.txt"
    : > "$dir/mapped.txt"
    : > "$dir/ratio.txt"
    : > "$dir/synced.txt"
    : > "$dir/ratio_synced.txt"
    r=1
    while [ "$r" -le "$rounds" ]; do
      if [ $((r % 2)) -eq 1 ]; then
        a=$(run "$dir" "$mode" plain)
        b=$(run "$dir" "$mode" map)
        c=$(run "$dir" "$mode" synced)
      else
        c=$(run "$dir" "$mode" synced)
        b=$(run "$dir" "$mode" map)
        a=$(run "$dir" "$mode" plain)
      fi
      echo "$a" >> "$dir/plain.txt"
      echo "$b" >> "$dir/mapped.txt"
      echo "$c" >> "$dir/synced.txt"
      awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b / a }' >> "$dir/ratio.txt"
      awk -v a="$c" -v b="$b" 'BEGIN { printf "%.4f\n", b / a }' >> "$dir/ratio_synced.txt"
      r=$((r + 1))
    done
    p=$(median < "$dir/plain.txt")
    m=$(median < "$dir/mapped.txt")
    printf '  %-5s %-4s without %7s ms (%s-%s)   with map %7s ms (%s-%s)   ratio %s\n' \
      "$place" "$mode" "$(ms "$p")" "$(ms "$(sort -n "$dir/plain.txt" | head -1)")" \
      "$(ms "$(sort -n "$dir/plain.txt" | tail -1)")" "$(ms "$m")" \
      "$(ms "$(sort -n "$dir/mapped.txt" | head -1)")" "$(ms "$(sort -n "$dir/mapped.txt" | tail -1)")" \
      "$(median < "$dir/ratio.txt")"
    printf '  %-5s %-4s without, then sync -d %7s ms (%s-%s)   map against it: ratio %s\n' \
      "$place" "$mode" "$(ms "$(median < "$dir/synced.txt")")" "$(ms "$(sort -n "$dir/synced.txt" | head -1)")" \
      "$(ms "$(sort -n "$dir/synced.txt" | tail -1)")" "$(median < "$dir/ratio_synced.txt")"
  done
done
rm -f "$tmpfs_dir/d.img" "$disk_dir/d.img" "$tmpfs_dir/out.bin" "$disk_dir/out.bin"

# --- 2. A resume over ten missing ranges -----------------------------------

dir=$disk_dir
truncate -s 1T "$dir/huge.img"
# Ranges of the run FIRST COUNT: "sector count" per line, ten of them
# spread over the run. (Shell arithmetic: mawk's printf stops at 32 bits.)
ranges() {
  i=0
  while [ "$i" -lt 10 ]; do
    echo "$(($1 + $2 / 10 * i + 12345)) $((1000 + i))"
    i=$((i + 1))
  done
}
# map FIRST COUNT: ddrescue's form, the ranges '-', the rest '+'.
map() {
  printf '0x%X     ?               1\n' $(($1 * 512))
  pos=$1
  ranges "$1" "$2" | while read -r s c; do
    [ "$s" -gt "$pos" ] && printf '0x%08X  0x%08X  +\n' $((pos * 512)) $(((s - pos) * 512))
    printf '0x%08X  0x%08X  -\n' $((s * 512)) $((c * 512))
    pos=$((s + c))
    [ "$c" -eq 1009 ] && printf '0x%08X  0x%08X  +\n' $((pos * 512)) $((($1 + $2 - pos) * 512))
  done
}

echo
echo "2. Resume on a sparse 1 TiB image, ten missing ranges (10045 sectors), the rest finished"
first=0
n=999999999
ranges "$first" "$n" | while read -r s c; do
  printf 'MARK %012d' "$s" | dd of="$dir/huge.img" bs=512 seek="$s" conv=notrunc status=none
done
rm -f "$dir/out.bin"
truncate -s $((n * 512)) "$dir/out.bin"
map "$first" "$n" > "$dir/m.template"
: > "$dir/resume.txt"
r=1
while [ "$r" -le "$rounds" ]; do
  cp "$dir/m.template" "$dir/m.map"
  sync
  start=$(now_ns)
  (cd "$dir" && BRIMLET_DISK=huge.img BRIMLET_MAPFILE=m.map "$brimlet" tolvask 1 0 0 1 "$n" out.bin noheader) > /dev/null 2>&1 || { echo "map_bench: the resume failed" >&2; exit 1; }
  end=$(now_ns)
  echo $((end - start)) >> "$dir/resume.txt"
  r=$((r + 1))
done
ranges "$first" "$n" | while read -r s c; do
  printf 'MARK %012d' "$s" | cmp -s -n 17 -i $(((s - first) * 512)):0 "$dir/out.bin" - || { echo "map_bench: range at $s is not in its place" >&2; exit 1; }
done
cp "$dir/m.template" "$dir/m.map"
(cd "$dir" && BRIMLET_DISK=huge.img BRIMLET_MAPFILE=m.map BRIMLET_TRACE=t.txt "$brimlet" tolvask 1 0 0 1 "$n" out.bin noheader) > /dev/null 2>&1
# Sectors asked for, and how many of them differ: the read-ahead of a
# forward dump may ask for a few twice near a range's end.
read_sectors=$(awk '/^INT 13 AX=42/ { split($0, a, "DAP="); split(a[2], b, ":"); n += b[1] } END { print n + 0 }' "$dir/t.txt")
distinct=$(awk '/^INT 13 AX=42/ { split($0, a, "DAP="); split(a[2], b, ":"); for (i = 0; i < b[1]; i++) if (!((b[2] + i) in seen)) { seen[b[2] + i] = 1; n++ } } END { print n + 0 }' "$dir/t.txt")
outside=$(ranges "$first" "$n" | awk -v trace="$dir/t.txt" '
  { lo[NR] = $1; hi[NR] = $1 + $2 }
  END {
    while ((getline line < trace) > 0) {
      if (line !~ /^INT 13 AX=42/) continue
      split(line, a, "DAP="); split(a[2], b, ":"); s = b[2] + 0; e = s + b[1]
      ok = 0
      for (i in lo) if (s >= lo[i] && e <= hi[i]) ok = 1
      if (!ok) bad++
    }
    print bad + 0
  }')
m=$(median < "$dir/resume.txt")
printf '  %s sectors from %s: median %s ms (%s-%s) over %s runs\n' "$n" "$first" "$(ms "$m")" \
  "$(ms "$(sort -n "$dir/resume.txt" | head -1)")" "$(ms "$(sort -n "$dir/resume.txt" | tail -1)")" "$rounds"
printf '  sectors asked for (traced run): %s, %s of them distinct, of 10045 to read; reads outside the ranges: %s\n' \
  "$read_sectors" "$distinct" "$outside"
[ "$distinct" -eq 10045 ] && [ "$outside" -eq 0 ] || { echo "map_bench: the resume read other sectors" >&2; exit 1; }
