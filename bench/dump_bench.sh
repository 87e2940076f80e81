#!/bin/sh
# How fast TOLVASK copies a disk, beside cat and dd copying the same bytes.
#
#   bench/dump_bench.sh [build-folder]      (make bench runs it)
#
# Makes a 1 GiB image (520 x 64 x 63 sectors, the whole working geometry of
# a BIOS disk of that size) and copies all of it, NOHEADER, into a new file:
# forwards and backwards through the emulated BIOS, forwards through the
# emulated IDE primary master with READ MULTIPLE (multiple = 16), and with
# cat, dd bs=512 and dd bs=4096; dd bs=128K shows the best a copy through
# read and write does here (cat copies inside the kernel, copy_file_range). Each is run BENCH_RUNS times (default 5),
# the methods taking turns, with the old output removed and the page cache
# written back before every run; the table shows the medians, the ratios
# and the dump's peak memory (GNU time, Debian package "time").
#
# Environment: BENCH_RUNS, BENCH_DIR (a folder with 3 GiB free; default a
# fresh one under $TMPDIR or /tmp, removed at the end).
# Exit code 1 when a copy is not byte for byte the image, else 0; missed
# targets are reported, not failed.
set -eu

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$top/$build ;; esac
brimlet=$build/brimlet
runs=${BENCH_RUNS:-5}
cylinders=520
heads=64
sectors=63
count=$((cylinders * heads * sectors))
bytes=$((count * 512))

[ -x "$brimlet" ] || { echo "dump_bench: $brimlet is missing; build it first" >&2; exit 1; }
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT INT TERM
fi
cd "$work"

timer=
if [ -x /usr/bin/time ] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
  timer=/usr/bin/time
fi

if [ "$(stat -c %s disk.img 2>/dev/null || echo 0)" != "$bytes" ]; then
  echo "Making a $((bytes / 1048576)) MiB image in $work ..."
  head -c "$bytes" /dev/urandom > disk.img
fi
cat > bios.toml <<TOML
[[bios_disk]]
image = "disk.img"
cylinders = $cylinders
heads = $heads
sectors = $sectors
TOML
# The host stops at the first BIOS disk request of a PC without BIOS disks,
# and opening an IDE position makes one: disk 1 is there too.
cat > ide.toml <<TOML
[[bios_disk]]
image = "disk.img"

[ata.primary_master]
image = "disk.img"
multiple = 16
TOML

methods="cat dd512 dd4096 dd128k forward backwards ide"
label() {
  case $1 in
    cat) echo "cat" ;;
    dd512) echo "dd bs=512" ;;
    dd4096) echo "dd bs=4096" ;;
    dd128k) echo "dd bs=128K" ;;
    forward) echo "dump forwards, BIOS" ;;
    backwards) echo "dump backwards, BIOS" ;;
    ide) echo "dump forwards, IDE multiple 16" ;;
  esac
}
command_of() {
  case $1 in
    cat) echo "cat disk.img > out.bin" ;;
    dd512) echo "dd if=disk.img of=out.bin bs=512 status=none" ;;
    dd4096) echo "dd if=disk.img of=out.bin bs=4096 status=none" ;;
    dd128k) echo "dd if=disk.img of=out.bin bs=128K status=none" ;;
    forward) echo "BRIMLET_MACHINE=bios.toml '$brimlet' tolvask 1 0 0 1 $count out.bin noheader" ;;
    backwards) echo "BRIMLET_MACHINE=bios.toml '$brimlet' tolvask 1 0 0 1 $count out.bin noheader backwards" ;;
    ide) echo "BRIMLET_MACHINE=ide.toml '$brimlet' tolvask pm 0 0 1 $count out.bin noheader" ;;
  esac
}

now_ns() { date +%s%N; }

# One timed run of method $1: seconds to times.$1, peak KiB to memory.$1.
run_once() {
  rm -f out.bin
  sync
  cmd=$(command_of "$1")
  start=$(now_ns)
  if [ -n "$timer" ]; then
    set +e
    $timer -f %M -o peak.txt sh -c "$cmd" > result.txt 2>&1
    status=$?
    set -e
  else
    set +e
    sh -c "$cmd" > result.txt 2>&1
    status=$?
    set -e
  fi
  end=$(now_ns)
  if [ "$status" != 0 ]; then
    echo "exit $status: $(head -c 200 result.txt | tr '\n' ' ')" > "failed.$1"
    return
  fi
  # The first run of each proves the copy; later ones are the same code.
  if [ ! -f "checked.$1" ]; then
    if ! cmp -s out.bin disk.img; then
      echo "the copy differs from the image" > "failed.$1"
      return
    fi
    : > "checked.$1"
  fi
  echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) / 1e9 }' >> "times.$1"
  if [ -n "$timer" ]; then tail -n 1 peak.txt >> "memory.$1"; fi
}

rm -f times.* memory.* failed.* checked.*
round=1
while [ "$round" -le "$runs" ]; do
  printf 'Round %d of %d:' "$round" "$runs"
  for m in $methods; do
    [ -f "failed.$m" ] && continue
    printf ' %s' "$m"
    run_once "$m"
  done
  echo
  round=$((round + 1))
done
rm -f out.bin

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for m in $methods; do
  if [ -f "times.$m" ] && [ ! -f "failed.$m" ]; then median "times.$m" > "median.$m"; else rm -f "median.$m"; fi
done

cat_s=$(cat median.cat 2>/dev/null || echo 0)
dd_s=$(cat median.dd512 2>/dev/null || echo 0)
echo
echo "Copying $count sectors ($((bytes / 1048576)) MiB, $cylinders x $heads x $sectors) into a new file;"
echo "median of $runs runs each."
echo
printf '%-32s %8s %8s %7s %9s %12s\n' "method" "seconds" "MB/s" "x cat" "x dd 512" "peak memory"
for m in $methods; do
  if [ -f "failed.$m" ]; then
    printf '%-32s FAILED: %s\n' "$(label "$m")" "$(cat "failed.$m")"
    continue
  fi
  s=$(cat "median.$m")
  peak="-"
  case $m in forward | backwards | ide)
    if [ -n "$timer" ]; then
      peak=$(sort -n "memory.$m" | tail -n 1 | awk '{ printf "%.1f MiB", $1 / 1024 }')
    else
      peak="n/a"
    fi ;;
  esac
  echo "$s $cat_s $dd_s $bytes" | awk -v name="$(label "$m")" -v peak="$peak" '{
    printf "%-32s %8.3f %8.0f %7.2f %9.2f %12s\n", name, $1, $4 / $1 / 1e6,
           ($2 > 0 ? $1 / $2 : 0), ($3 > 0 ? $1 / $3 : 0), peak }'
done
[ -n "$timer" ] || echo "(peak memory needs GNU time: apt-get install time)"

echo
echo "Targets:"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
check() {  # name, method, reference seconds, limit
  if [ ! -f "median.$2" ]; then
    printf '  %-44s FAILED (no result)\n' "$1"
    return
  fi
  r=$(ratio "$(cat "median.$2")" "$3")
  verdict=$(awk -v r="$r" -v l="$4" 'BEGIN { print (r != "n/a" && r + 0 <= l + 0) ? "met" : "MISSED" }')
  printf '  %-44s %s (%s)\n' "$1" "$verdict" "$r"
}
check "forwards   <= 1.1 x cat" forward "$cat_s" 1.1
check "forwards   <= 0.5 x dd bs=512" forward "$dd_s" 0.5
check "backwards  <= 1.5 x cat" backwards "$cat_s" 1.5
check "IDE ports  <= 1.5 x cat" ide "$cat_s" 1.5
if [ -n "$timer" ]; then
  peak=$(cat memory.forward memory.backwards memory.ide 2>/dev/null | sort -n | tail -n 1)
  if [ -n "$peak" ]; then
    verdict=$(awk -v p="$peak" 'BEGIN { print (p < 16384) ? "met" : "MISSED" }')
    printf '  %-44s %s (%s KiB)\n' "peak memory < 16 MiB" "$verdict" "$peak"
  fi
fi

for m in $methods; do
  if [ -f "failed.$m" ] && grep -q differs "failed.$m"; then exit 1; fi
done
exit 0
