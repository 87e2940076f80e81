#!/bin/sh
# How fast TOLVASK copies a disk, beside plain copies of the same bytes.
#
#   bench/dump_bench.sh [build-folder]      (make bench runs it)
#   bench/dump_bench.sh --count [build-folder]
#   bench/dump_bench.sh --check FILE [build-folder]   (make bench-check)
#   bench/dump_bench.sh --record FILE [build-folder]  (make bench-baseline)
#
# --count, --check and --record only count the instructions per sector of
# the four dump modes on the 16 MiB image (below), with no timings: --count
# prints them, --record writes them to FILE, and --check compares them with
# FILE's and fails (exit 1) when a mode rose more than BENCH_TOLERANCE
# percent (default 5). See bench/README.md.
#
# A 1 GiB image of random bytes (520 x 64 x 63 sectors, the whole working
# geometry of a BIOS disk of that size) is copied, all of it, NOHEADER, into
# a new file by four dump modes: forwards and backwards through the emulated
# BIOS, and forwards through the emulated IDE primary master with READ
# MULTIPLE 16 and without (multiple = 0); and by five references: cat,
# dd bs=128K, ddrescue, a plain loop of 128 KiB pread + pwrite
# (bench/copy_loop.c, compiled here with cc -O2), and the same loop with room
# for the whole copy taken first (fallocate), as the dump takes room ahead of
# its writes (not on tmpfs): what that alone is worth shows beside it. Two
# more runs bound what any dump can reach: a forward dump's copies of every
# byte with nothing emulated (bench/dump_copies.c), the three the host makes
# and the program's own two.
#
# Every round runs each method once per file system, a reference before and
# after every dump run (ref, dump, ref, dump, ..., ref; the order turns from
# round to round), on two file systems: a tmpfs (input and output in it) and
# the disk's own (input warmed into the page cache first). Before each run
# the old output is removed, sync(1) is run, and the bench waits
# BENCH_PAUSE seconds, outside the timed part; nothing syncs inside it (no
# side is durable: checked with strace when it is installed). The pause lets
# the memory the old output held settle as free memory does before a user's
# run: on a virtual machine with free page reporting the host takes back
# what stays free for a few seconds, and a run straight after the removal
# would get the old output's pages still in place, a state no user's dump
# starts in (bench/README.md). Whole processes are timed with date +%s%N; GNU time gives the
# peak memory. Every copy is compared with the image byte for byte.
#
# Then one-sector jobs (the writer with FORCE, a one-sector dump) against dd
# writing one sector, timed over blocks of many runs; and, with valgrind,
# the user-space instructions per sector of each mode (callgrind).
#
# Environment:
#   BENCH_ROUNDS    rounds (default 5; 3 for a quick look)
#   BENCH_PAUSE     seconds to wait before each timed run (default 8; 0 for
#                   the old output's memory taken again at once)
#   BENCH_ONE_RUNS  runs per block of the one-sector jobs (default 50)
#   BENCH_DIR       folder on the disk for the work folder (default $TMPDIR
#                   or /tmp, or /var/tmp when that is a tmpfs); 2.2 GiB free
#   BENCH_TMPFS     folder on a tmpfs (default /dev/shm, else a tmpfs the
#                   bench mounts when it may); 2.2 GiB free
#   BENCH_TOLERANCE the rise in percent --check allows (default 5)
# Exit code 1 when a copy is not byte for byte the image or a run fails,
# else 0; missed targets are reported, not failed.
set -eu

# What to do: the whole bench, or only the instruction counts.
job=all
kept=
case ${1:-} in
  --count) job=count; shift ;;
  --check | --record)
    job=${1#--}
    [ $# -ge 2 ] || { echo "dump_bench: $1 needs a file of kept figures" >&2; exit 2; }
    kept=$2
    case $kept in /*) ;; *) kept=$PWD/$kept ;; esac
    shift 2 ;;
  -*) echo "usage: dump_bench.sh [--count | --check FILE | --record FILE] [build-folder]" >&2; exit 2 ;;
esac
tolerance=${BENCH_TOLERANCE:-5}
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$top/$build ;; esac
brimlet=$build/brimlet
rounds=${BENCH_ROUNDS:-5}
pause=${BENCH_PAUSE:-8}
one_runs=${BENCH_ONE_RUNS:-50}
cylinders=520
heads=64
sectors=63
count=$((cylinders * heads * sectors))
bytes=$((count * 512))
# The IDE view of the same sectors: 2080 x 16 x 63.
ide_cylinders=$((count / (16 * 63)))
# The small image of the one-sector jobs and the instruction counts.
small_cylinders=33
small_count=$((small_cylinders * 16 * 63))
# The one sector: cylinder 0, head 15, sector 56 is sector 1000.
one_lba=1000
need_kib=$(((2 * bytes + 4 * small_count * 512) / 1024 + 65536))
[ "$job" = all ] || need_kib=$((3 * small_count * 512 / 1024 + 1024))

[ -x "$brimlet" ] || { echo "dump_bench: $brimlet is missing; build it first" >&2; exit 1; }
case $rounds in '' | *[!0-9]* | 0) echo "dump_bench: BENCH_ROUNDS must be a positive number" >&2; exit 1 ;; esac
case $pause in '' | *[!0-9]*) echo "dump_bench: BENCH_PAUSE must be a number of seconds" >&2; exit 1 ;; esac
case $one_runs in '' | *[!0-9]* | 0) echo "dump_bench: BENCH_ONE_RUNS must be a positive number" >&2; exit 1 ;; esac

fs_type() { df -PT "$1" | awk 'NR == 2 { print $2 }'; }
fs_line() { df -PT "$1" | awk 'NR == 2 { printf "%s on %s (device %s)", $2, $7, $1 }'; }
free_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }

refs="cat loop room dd ddrescue"
modes="fwd back ide16 ide0"
# A forward dump's copies of every byte with nothing emulated: what the dump
# costs beyond the plain loop before any BIOS call is carried out.
floors="copies3 copies2"
label() {
  case $1 in
    cat) echo "cat" ;;
    loop) echo "plain loop (pread+pwrite 128K)" ;;
    room) echo "plain loop, room taken first" ;;
    dd) echo "dd bs=128K" ;;
    ddrescue) echo "ddrescue" ;;
    copies3) echo "the dump's 3 copies alone" ;;
    copies2) echo "its 2 program copies alone" ;;
    fwd) echo "dump forwards, BIOS" ;;
    back) echo "dump backwards, BIOS" ;;
    ide16) echo "dump forwards, IDE multiple 16" ;;
    ide0) echo "dump forwards, IDE no multiple" ;;
    ddw) echo "dd one sector into the image" ;;
    writer) echo "writer one sector, FORCE" ;;
    dump1) echo "dump one sector" ;;
  esac
}
available() {
  case $1 in
    loop | room) [ -n "$have_loop" ] ;;
    copies3 | copies2) [ -n "$have_copies" ] ;;
    ddrescue) [ -n "$have_ddrescue" ] ;;
    *) true ;;
  esac
}

# Machine files: the image is named relative to the file's own folder.
machines() {  # folder image cylinders-bios heads-bios cylinders-ide prefix
  printf '[[bios_disk]]\nimage = "%s"\ncylinders = %s\nheads = %s\nsectors = 63\n' \
    "$2" "$3" "$4" > "$1/${6}bios.toml"
  # The host stops at the first BIOS disk request of a PC without BIOS disks,
  # and opening an IDE position makes one: disk 1 is there too.
  for m in 16 0; do
    printf '[[bios_disk]]\nimage = "%s"\n\n[ata.primary_master]\nimage = "%s"\ncylinders = %s\nheads = 16\nsectors = 63\nmultiple = %s\n' \
      "$2" "$2" "$5" "$m" > "$1/${6}ide$m.toml"
  done
}

# One run of a copy method in the current folder, stdout and stderr to
# msg.txt (cat's stdout is the copy).
launch() {  # method image count machine-prefix
  case $1 in
    cat) $timer cat "$2" > out.bin 2> msg.txt ;;
    loop) $timer "$loop" "$2" out.bin > msg.txt 2>&1 ;;
    room) $timer "$loop" "$2" out.bin room > msg.txt 2>&1 ;;
    copies3) $timer "$copies" "$2" out.bin 3 > msg.txt 2>&1 ;;
    copies2) $timer "$copies" "$2" out.bin 2 > msg.txt 2>&1 ;;
    dd) $timer dd if="$2" of=out.bin bs=128K status=none > msg.txt 2>&1 ;;
    ddrescue) $timer ddrescue -q "$2" out.bin > msg.txt 2>&1 ;;
    fwd) BRIMLET_MACHINE=${4}bios.toml $timer "$brimlet" tolvask 1 0 0 1 "$3" out.bin noheader > msg.txt 2>&1 ;;
    back) BRIMLET_MACHINE=${4}bios.toml $timer "$brimlet" tolvask 1 0 0 1 "$3" out.bin noheader backwards > msg.txt 2>&1 ;;
    ide16) BRIMLET_MACHINE=${4}ide16.toml $timer "$brimlet" tolvask pm 0 0 1 "$3" out.bin noheader > msg.txt 2>&1 ;;
    ide0) BRIMLET_MACHINE=${4}ide0.toml $timer "$brimlet" tolvask pm 0 0 1 "$3" out.bin noheader > msg.txt 2>&1 ;;
  esac
}

failed=0
fail() {  # set method text
  echo "$3" > "$res/$1.$2.failed"
  echo "  FAILED: $(label "$2") on $1: $3" >&2
  failed=1
}

# Instructions per sector (callgrind counts user-space instructions).
ir_of() {  # method count
  rm -f out.bin cg.out
  timer_was=$timer
  timer="valgrind --tool=callgrind --callgrind-out-file=cg.out"
  launch "$1" small.img "$2" small- || true
  timer=$timer_was
  if [ "$2" = "$small_count" ] && ! cmp -s out.bin small.img; then
    echo "x"
  else
    awk '/^(summary|totals):/ { print $2; exit }' cg.out
  fi
  rm -f out.bin cg.out
}

# The work folder on the disk.
if [ -n "${BENCH_DIR:-}" ]; then
  base=$BENCH_DIR
  mkdir -p "$base"
else
  base=${TMPDIR:-/tmp}
  case $(fs_type "$base") in tmpfs | ramfs) base=/var/tmp ;; esac
fi
work=
tmpfs_dir=
mounted=
cleanup() {
  cd /
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || true; fi
  if [ -n "$tmpfs_dir" ] && [ -z "$mounted" ]; then rm -rf "$tmpfs_dir"; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
work=$(mktemp -d "$base/brimlet-bench-XXXXXX")
disk_dir=$work/disk
res=$work/results
mkdir -p "$disk_dir" "$res"
if [ "$(free_kib "$work")" -lt "$need_kib" ]; then
  echo "dump_bench: $work has less than $((need_kib / 1024)) MiB free; set BENCH_DIR" >&2
  exit 1
fi
case $(fs_type "$work") in
  tmpfs | ramfs) disk_note="WARNING: $work is not on a disk; set BENCH_DIR" ;;
  *) disk_note= ;;
esac

# Instructions per sector of every mode: "mode per-sector start-up" lines,
# "mode x" for a mode whose copy differs from the image.
count_modes() {
  for m in $modes; do
    full=$(ir_of "$m" "$small_count")
    one=$(ir_of "$m" 1)
    if [ "$full" = x ] || [ -z "$full" ] || [ -z "$one" ]; then
      echo "$m x"
    else
      echo "$full $one" | awk -v m="$m" -v n="$small_count" '{ printf "%s %.1f %d\n", m, ($1 - $2) / (n - 1), $2 }'
    fi
  done
}

# The instruction counts alone: a 16 MiB image, no timings.
if [ "$job" != all ]; then
  command -v valgrind >/dev/null 2>&1 || { echo "dump_bench: counting instructions needs valgrind (apt-get install valgrind)" >&2; exit 1; }
  if [ "$job" = check ] && [ ! -r "$kept" ]; then echo "dump_bench: no kept figures in $kept" >&2; exit 1; fi
  cd "$disk_dir"
  head -c $((small_count * 512)) /dev/urandom > small.img
  machines . small.img "$small_cylinders" 16 "$small_cylinders" small-
  timer=
  echo "Counting instructions with valgrind (callgrind), $small_count sectors (16 MiB) ..."
  count_modes > "$res/ir.txt"
  if grep -q ' x$' "$res/ir.txt"; then
    echo "dump_bench: a copy under valgrind differs from the image:$(awk '$2 == "x" { printf " %s", $1 }' "$res/ir.txt")" >&2
    exit 1
  fi
  describe=$(git -C "$top" describe --always --dirty 2>/dev/null || echo "no git")
  case $job in
    count)
      printf '%-32s %12s %14s\n' "mode" "per sector" "start-up"
      while read -r m per one; do printf '%-32s %12s %14s\n' "$(label "$m")" "$per" "$one"; done < "$res/ir.txt" ;;
    record)
      {
        echo "# Instructions per sector of each dump mode: the user-space instructions"
        echo "# (valgrind callgrind) of a dump of a $small_count-sector image less those of a"
        echo "# one-sector dump, over $((small_count - 1)). make bench-check fails when a mode"
        echo "# rises more than $tolerance% above its figure here; make bench-baseline writes them."
        echo "# Recorded $(date -u '+%Y-%m-%d') from a build of $describe."
        awk '{ print $1, $2 }' "$res/ir.txt"
      } > "$kept"
      echo "dump_bench: figures written to $kept:"
      grep -v '^#' "$kept" ;;
    check)
      echo "brimlet: $brimlet (source tree at $describe); kept figures: $kept"
      printf '%-32s %10s %10s %8s\n' "mode" "now" "kept" "change"
      status=0
      for m in $modes; do
        now=$(awk -v m="$m" '$1 == m { print $2 }' "$res/ir.txt")
        was=$(awk -v m="$m" '$1 == m { print $2; exit }' "$kept")
        if [ -z "$was" ]; then
          printf '%-32s %10s %10s %8s\n' "$(label "$m")" "$now" "-" "no figure kept"
          status=1
          continue
        fi
        awk -v name="$(label "$m")" -v now="$now" -v was="$was" -v tol="$tolerance" 'BEGIN {
          change = (now / was - 1) * 100
          printf "%-32s %10.1f %10.1f %+7.1f%%%s\n", name, now, was, change, (change > tol) ? "  ROSE" : ""
          exit (change > tol) }' || status=1
      done
      if [ "$status" != 0 ]; then
        echo "bench-check: FAILED: instructions per sector rose more than $tolerance% (or a figure is missing)"
        exit 1
      fi
      echo "bench-check: no mode rose more than $tolerance%" ;;
  esac
  exit 0
fi

# The tmpfs.
tmpfs_why=
try_tmpfs() {
  [ -d "$1" ] || return 1
  [ "$(fs_type "$1")" = tmpfs ] || { tmpfs_why="$1 is not a tmpfs"; return 1; }
  [ "$(free_kib "$1")" -ge "$need_kib" ] || { tmpfs_why="$1 has less than $((need_kib / 1024)) MiB free"; return 1; }
  tmpfs_dir=$(mktemp -d "$1/brimlet-bench-XXXXXX")
}
if [ -n "${BENCH_TMPFS:-}" ]; then
  try_tmpfs "$BENCH_TMPFS" || true
elif ! try_tmpfs /dev/shm; then
  mkdir "$work/tmpfs"
  if mount -t tmpfs -o "size=$((need_kib / 1024))m,mode=700" brimlet-bench "$work/tmpfs" 2>/dev/null; then
    mounted=$work/tmpfs
    tmpfs_dir=$work/tmpfs
  else
    tmpfs_why="$tmpfs_why; no rights to mount one"
  fi
fi

sets="disk"
[ -n "$tmpfs_dir" ] && sets="tmpfs disk"
dir_of() { case $1 in tmpfs) echo "$tmpfs_dir" ;; disk) echo "$disk_dir" ;; esac; }
fs_name() { fs_type "$(dir_of "$1")"; }

timer=
if [ -x /usr/bin/time ] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
  timer="/usr/bin/time -f %M -o peak.txt"
fi
have_ddrescue=
command -v ddrescue >/dev/null 2>&1 && have_ddrescue=1
loop=$work/copy_loop
have_loop=
if command -v cc >/dev/null 2>&1 && cc -O2 -o "$loop" "$top/bench/copy_loop.c"; then have_loop=1; fi
copies=$work/dump_copies
have_copies=
if [ -n "$have_loop" ] && cc -O2 -o "$copies" "$top/bench/dump_copies.c"; then have_copies=1; fi



echo "Making a 1 GiB image ($bytes bytes) of random bytes in $disk_dir ..."
head -c "$bytes" /dev/urandom > "$disk_dir/disk.img"
head -c $((small_count * 512)) /dev/urandom > "$disk_dir/small.img"
dd if="$disk_dir/small.img" of="$disk_dir/sector.bin" bs=512 skip=$one_lba count=1 status=none
for s in $sets; do
  d=$(dir_of "$s")
  if [ "$s" != disk ]; then
    cat "$disk_dir/disk.img" > "$d/disk.img"
    cat "$disk_dir/small.img" > "$d/small.img"
    cat "$disk_dir/sector.bin" > "$d/sector.bin"
  fi
  cp "$d/small.img" "$d/small.ref"
  machines "$d" disk.img "$cylinders" "$heads" "$ide_cylinders" ""
  machines "$d" small.img "$small_cylinders" 16 "$small_cylinders" small-
done
# No root rights are assumed, so the page cache is not dropped: the input on
# the disk is read once now so that every round finds it cached.
dd if="$disk_dir/disk.img" of=/dev/null bs=1M status=none
resident() {
  if command -v fincore >/dev/null 2>&1; then
    fincore -b -n -o RES "$1" 2>/dev/null | awk -v all="$bytes" '{ printf "%.1f of %.1f MiB", $1 / 1048576, all / 1048576 }'
  else
    echo "unknown (no fincore)"
  fi
}
resident_before=$(resident "$disk_dir/disk.img")



# One timed run: "round seconds" to $res/SET.METHOD.times, peak KiB to .peak.
run_copy() {  # set method round
  [ -f "$res/$1.$2.failed" ] && return 0
  rm -f out.bin
  sync
  [ "$pause" = 0 ] || sleep "$pause"
  start=$(date +%s%N)
  launch "$2" disk.img "$count" "" && status=0 || status=$?
  end=$(date +%s%N)
  if [ "$status" != 0 ]; then
    fail "$1" "$2" "exit $status: $(head -c 200 msg.txt | tr '\n' ' ')"
  elif ! cmp -s out.bin disk.img; then
    fail "$1" "$2" "the copy differs from the image"
  else
    echo "$3 $((end - start))" | awk '{ printf "%d %.6f\n", $1, $2 / 1e9 }' >> "$res/$1.$2.times"
    [ -z "$timer" ] || tail -n 1 peak.txt >> "$res/$1.$2.peak"
  fi
  rm -f out.bin
}

# The order of round K: a reference before and after every dump mode.
order() {  # k refs modes
  echo "$1|$2|$3" | awk -F'|' '{
    k = $1; nr = split($2, r, " "); nm = split($3, m, " ")
    for (i = 0; i < nm; i++) printf "%s %s ", r[(i + k) % nr + 1], m[(i + k) % nm + 1]
    print r[(nm + k) % nr + 1] }'
}

active_refs=
for r in $refs; do available "$r" && active_refs="$active_refs $r"; done
active_floors=
for f in $floors; do available "$f" && active_floors="$active_floors $f"; done

echo "Rounds: $rounds (each: $sets)"
round=1
while [ "$round" -le "$rounds" ]; do
  list=$sets
  [ $((round % 2)) = 0 ] && list=$(echo "$sets" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
  printf 'Round %d of %d:' "$round" "$rounds"
  for s in $list; do
    cd "$(dir_of "$s")"
    printf ' %s' "$s"
    for m in $(order "$round" "$active_refs" "$modes $active_floors"); do run_copy "$s" "$m" "$round"; done
  done
  echo
  round=$((round + 1))
done
resident_after=$(resident "$disk_dir/disk.img")

# One-sector jobs: blocks of ONE_RUNS runs, the block's time over its runs.
one_block() {  # method block
  i=0
  status=0
  start=$(date +%s%N)
  case $1 in
    ddw)
      while [ $i -lt "$one_runs" ]; do
        dd if=sector.bin of=small.img bs=512 seek=$one_lba count=1 conv=notrunc status=none > /dev/null 2>&1 || status=$?
        i=$((i + 1))
      done ;;
    writer)
      while [ $i -lt "$one_runs" ]; do
        BRIMLET_MACHINE=small-bios.toml "$brimlet" 1 0 15 56 sector.bin $small_cylinders 00000000 force > /dev/null 2>&1 || status=$?
        i=$((i + 1))
      done ;;
    dump1)
      while [ $i -lt "$one_runs" ]; do
        BRIMLET_MACHINE=small-bios.toml "$brimlet" tolvask 1 0 15 56 1 "one.$2.$i.bin" noheader > /dev/null 2>&1 || status=$?
        i=$((i + 1))
      done ;;
  esac
  end=$(date +%s%N)
  echo "$2 $((end - start)) $one_runs" | awk '{ printf "%d %.9f\n", $1, $2 / 1e9 / $3 }'
}
echo "One-sector jobs: $rounds blocks of $one_runs runs each ..."
for s in $sets; do
  cd "$(dir_of "$s")"
  b=1
  while [ "$b" -le "$rounds" ]; do
    for m in $(order "$b" ddw "writer dump1"); do
      [ -f "$res/$s.$m.failed" ] && continue
      one_block "$m" "$b" >> "$res/$s.$m.times"
      if [ "$status" != 0 ]; then fail "$s" "$m" "exit $status"; fi
    done
    for f in one.$b.*.bin; do
      [ -f "$f" ] || continue
      cmp -s "$f" sector.bin || fail "$s" dump1 "a one-sector dump differs from the sector"
      rm -f "$f"
    done
    b=$((b + 1))
  done
  # dd and the writer wrote the sector's own bytes back: nothing may change.
  cmp -s small.img small.ref || fail "$s" writer "the small image changed"
done

# Durability: no method may sync or open for synchronous or direct writes.
sync_note="not checked (strace is not installed)"
if command -v strace >/dev/null 2>&1; then
  cd "$disk_dir"
  syncing=
  for m in $active_refs $active_floors $modes writer; do
    rm -f out.bin
    if [ "$m" = writer ]; then
      BRIMLET_MACHINE=small-bios.toml strace -f -o trace.txt -e trace=openat,open,fsync,fdatasync,sync,syncfs,sync_file_range,msync \
        "$brimlet" 1 0 15 56 sector.bin $small_cylinders 00000000 force > /dev/null 2>&1 || true
    else
      timer_was=$timer
      timer="strace -f -o trace.txt -e trace=openat,open,fsync,fdatasync,sync,syncfs,sync_file_range,msync"
      launch "$m" small.img "$small_count" small- || true
      timer=$timer_was
    fi
    if grep -Eq 'fsync|fdatasync|[^a-z_]sync\(|syncfs|sync_file_range|msync|O_SYNC|O_DSYNC|O_DIRECT' trace.txt; then
      syncing="$syncing $(label "$m");"
    fi
  done
  rm -f out.bin trace.txt
  cmp -s small.img small.ref || fail disk writer "the small image changed"
  if [ -z "$syncing" ]; then
    sync_note="neither side is durable: no method calls fsync, fdatasync, sync, syncfs, sync_file_range or msync, or opens with O_SYNC, O_DSYNC or O_DIRECT (strace, 16 MiB image)"
  else
    sync_note="NOT COMPARABLE: these sync or write synchronously:$syncing"
  fi
fi

ir_table=
if command -v valgrind >/dev/null 2>&1; then
  echo "Counting instructions with valgrind ..."
  cd "$disk_dir"
  count_modes > "$res/ir.txt"
  while read -r m per one; do
    if [ "$per" = x ]; then fail disk "$m" "the copy under valgrind differs from the image"; continue; fi
    ir_table="$ir_table$m $per $one
"
  done < "$res/ir.txt"
  rm -f cg.out
  BRIMLET_MACHINE=small-bios.toml valgrind --tool=callgrind --callgrind-out-file=cg.out \
    "$brimlet" 1 0 15 56 sector.bin $small_cylinders 00000000 force > /dev/null 2>&1 || true
  writer_ir=$(awk '/^(summary|totals):/ { print $2; exit }' cg.out 2>/dev/null || true)
  rm -f cg.out
  cmp -s small.img small.ref || fail disk writer "the small image changed"
fi

# ---- The report ----------------------------------------------------------
stats() { sort -n | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "n/a"; exit }
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'; }
times_of() { [ -f "$res/$1.$2.times" ] && awk '{ print $2 }' "$res/$1.$2.times"; }
# Per-round ratios of METHOD to REF (a reference run twice in a round counts
# as the mean of the two).
ratios_of() {  # set method ref
  [ -f "$res/$1.$2.times" ] && [ -f "$res/$1.$3.times" ] || return 0
  [ ! -f "$res/$1.$2.failed" ] && [ ! -f "$res/$1.$3.failed" ] || return 0
  awk 'FNR == NR { s[$1] += $2; n[$1]++; next }
       ($1 in n) { printf "%.6f\n", $2 / (s[$1] / n[$1]) }' "$res/$1.$3.times" "$res/$1.$2.times"
}
median_ratio() { ratios_of "$@" | stats | awk '{ print $1 }'; }
fmt_ratio() {  # set method ref
  ratios_of "$@" | stats | awk '$1 == "n/a" { print "n/a"; exit } { printf "%.2f (%.2f-%.2f)", $1, $2, $3 }'
}
peak_of() {  # method: the highest peak over both sets, KiB
  cat "$res"/*."$1".peak 2>/dev/null | sort -n | tail -n 1
}

echo
echo "==== make bench: $(date -u '+%Y-%m-%d %H:%M UTC') ===="
echo "brimlet: $brimlet (source tree now at $(git -C "$top" describe --always --dirty 2>/dev/null || echo "no git"))"
echo "machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null), Linux $(uname -r)"
echo "tools: $(cat --version | head -n 1), $(dd --version | head -n 1 | sed 's/ (.*)//')${have_ddrescue:+, $(ddrescue --version | head -n 1)}${have_loop:+, plain loop built with $(cc --version | head -n 1) -O2}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (a loaded machine makes the figures noisy)"
echo "copy: $count sectors ($bytes bytes), 520 x 64 x 63 on the BIOS, 2080 x 16 x 63 on IDE, NOHEADER, into a new file"
echo "rounds: $rounds; each runs every method once per file system, a reference before and after every dump run"
echo "durability: $sync_note"
echo "before each run: the old output removed, sync(1), a pause of $pause s; none of it is timed. Times are whole processes (date +%s%N)"
reporting=/sys/module/page_reporting/parameters
if [ -r "$reporting/page_reporting_order" ]; then
  after=
  [ -r "$reporting/page_reporting_delay_ms" ] && after=", after $(cat "$reporting/page_reporting_delay_ms") ms"
  echo "free page reporting: on (free blocks of order $(cat "$reporting/page_reporting_order") and up go back to the host$after)"
fi
echo "ddrescue: ddrescue -q IN OUT, no mapfile (none is written), its default 64 KiB clusters, no -y"
[ -n "$have_copies" ] && echo "copies alone: bench/dump_copies.c, a forward dump's copies of every byte and nothing emulated (256 KiB reads, 4 KiB read cache, 512-byte sector, 128 KiB gather); 2 copies: the read cache read in place"
[ -n "$have_ddrescue" ] || echo "ddrescue: not installed (Debian package gddrescue): no ratios to it"
[ -n "$have_loop" ] || echo "plain loop: no C compiler (cc): no ratios to it"
[ -n "$timer" ] || echo "peak memory: GNU time is missing (Debian package time)"
for s in $sets; do
  d=$(dir_of "$s")
  echo
  case $s in
    tmpfs) what="input and output in the tmpfs (memory)"
           [ -n "$mounted" ] && what="$what; mounted by the bench" ;;
    disk) what="input and output on the disk's file system; the input warmed into the page cache before round 1 (resident: $resident_before before, $resident_after after the rounds)"
          [ -n "$disk_note" ] && what="$what. $disk_note" ;;
  esac
  echo "---- $s: $d, $(fs_line "$d")"
  echo "     $what"
  printf '%-32s %8s %17s %7s %9s\n' "method" "median s" "(min-max)" "MB/s" "peak MiB"
  for m in $refs $floors $modes; do
    available "$m" || continue
    if [ -f "$res/$s.$m.failed" ]; then
      printf '%-32s FAILED: %s\n' "$(label "$m")" "$(cat "$res/$s.$m.failed")"
      continue
    fi
    peak=$(sort -n "$res/$s.$m.peak" 2>/dev/null | tail -n 1)
    times_of "$s" "$m" | stats | awk -v name="$(label "$m")" -v bytes="$bytes" -v peak="${peak:-}" '{
      printf "%-32s %8.3f %17s %7.0f %9s\n", name, $1, sprintf("(%.3f-%.3f)", $2, $3),
             bytes / $1 / 1e6, (peak == "" ? "-" : sprintf("%.1f", peak / 1024)) }'
  done
  echo "ratios, median of the per-round ratios (min-max):"
  printf '%-32s %-17s %-17s %-17s %-17s %-17s %-17s\n' "mode" "x cat" "x plain loop" "x loop+room" \
    "x dd bs=128K" "x ddrescue" "x its 3 copies"
  for m in $modes $floors; do
    available "$m" || continue
    printf '%-32s %-17s %-17s %-17s %-17s %-17s %-17s\n' "$(label "$m")" "$(fmt_ratio "$s" "$m" cat)" \
      "$(fmt_ratio "$s" "$m" loop)" "$(fmt_ratio "$s" "$m" room)" "$(fmt_ratio "$s" "$m" dd)" \
      "$(fmt_ratio "$s" "$m" ddrescue)" "$(case $m in copies*) echo - ;; *) fmt_ratio "$s" "$m" copies3 ;; esac)"
  done
  echo "one-sector jobs on small.img ($small_count sectors), ms per run (mean of a block of $one_runs runs; median and min-max of the blocks):"
  for m in ddw writer dump1; do
    if [ -f "$res/$s.$m.failed" ]; then
      printf '  %-32s FAILED: %s\n' "$(label "$m")" "$(cat "$res/$s.$m.failed")"
      continue
    fi
    line=$(times_of "$s" "$m" | stats | awk '$1 == "n/a" { print "n/a"; exit } { printf "%.2f (%.2f-%.2f)", $1 * 1000, $2 * 1000, $3 * 1000 }')
    if [ "$m" = ddw ]; then
      printf '  %-32s %-19s\n' "$(label "$m")" "$line"
    else
      printf '  %-32s %-19s x dd one sector %s\n' "$(label "$m")" "$line" "$(fmt_ratio "$s" "$m" ddw)"
    fi
  done
done

if [ -n "$ir_table" ]; then
  echo
  echo "---- instructions (valgrind callgrind: user-space instructions of the whole process, Ir)"
  echo "     on small.img, $small_count sectors (16 MiB): per sector = (Ir of the whole dump - Ir of a"
  echo "     one-sector dump) / $((small_count - 1)); start-up = Ir of the one-sector dump (loader, libc, machine file, one sector)"
  printf '%-32s %12s %14s\n' "mode" "per sector" "start-up"
  printf '%s' "$ir_table" | while read -r m per one; do
    printf '%-32s %12s %14s\n' "$(label "$m")" "$per" "$one"
  done
  [ -n "${writer_ir:-}" ] && printf '%-32s %12s %14s\n' "writer one sector, FORCE" "-" "$writer_ir"
else
  echo
  echo "(instruction counts need valgrind: apt-get install valgrind)"
fi

echo
echo "---- targets (ratios: medians of the per-round ratios)"
verdict() {  # name value limit [strict]: met when value <= limit (< when strict)
  if [ -z "$2" ] || [ "$2" = n/a ]; then
    printf '  %-66s not measured\n' "$1"
    return
  fi
  awk -v n="$1" -v v="$2" -v l="$3" -v strict="${4:-}" 'BEGIN {
    ok = strict ? (v + 0 < l + 0) : (v + 0 <= l + 0)
    printf "  %-66s %-6s (%.2f)\n", n, ok ? "met" : "MISSED", v }'
}
for s in tmpfs disk; do
  fs=$s
  case " $sets " in *" $s "*) [ "$(fs_name "$s")" = "$s" ] || fs="$s, $(fs_name "$s")" ;; esac
  verdict "forwards <= 1.10 x plain loop, $fs" "$(median_ratio "$s" fwd loop 2>/dev/null)" 1.10
  verdict "backwards <= 1.25 x plain loop, $fs" "$(median_ratio "$s" back loop 2>/dev/null)" 1.25
  verdict "IDE multiple 16 <= 1.25 x plain loop, $fs" "$(median_ratio "$s" ide16 loop 2>/dev/null)" 1.25
  verdict "IDE no multiple <= 1.25 x plain loop, $fs" "$(median_ratio "$s" ide0 loop 2>/dev/null)" 1.25
  for m in $modes; do
    verdict "$(label "$m") ahead of ddrescue (< 1.00), $s" "$(median_ratio "$s" "$m" ddrescue 2>/dev/null)" 1.00 strict
  done
  verdict "writer one sector <= 2 x dd one sector, $s" "$(median_ratio "$s" writer ddw 2>/dev/null)" 2.00
  verdict "dump one sector <= 2 x dd one sector, $s" "$(median_ratio "$s" dump1 ddw 2>/dev/null)" 2.00
done
for m in $modes; do
  peak=$(peak_of "$m")
  if [ -z "$peak" ]; then
    printf '  %-66s not measured\n' "peak memory < 8 MiB, $(label "$m")"
  else
    awk -v n="peak memory < 8 MiB, $(label "$m")" -v p="$peak" 'BEGIN {
      printf "  %-66s %-6s (%.1f MiB)\n", n, (p < 8192) ? "met" : "MISSED", p / 1024 }'
  fi
done
if [ -z "$tmpfs_dir" ]; then echo "  (no tmpfs: ${tmpfs_why#; })"; fi

if [ "$failed" != 0 ]; then
  echo
  echo "dump_bench: a run failed or a copy differs from the image (see FAILED above)"
  exit 1
fi
exit 0
