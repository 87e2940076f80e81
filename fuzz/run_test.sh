#!/bin/sh
# fuzz/run.sh leaves none of the targets' folders behind, however they end.
# Stand-ins for the targets make a folder under the temp folder they
# are given, as the real ones do (fuzz/fuzz_bench.cc), and then end the way
# $STANDIN says: crash (SIGSEGV), time out (libFuzzer's exit code 70),
# leave (exit 0 with the folder still there), or hang until run.sh is
# stopped with SIGTERM, as a CI time limit or `timeout` stops it.
#
#   fuzz/run_test.sh fuzz/run.sh
set -u
run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$work/build" "$work/tmp" "$work/pids"
for target in command_line machine_file rescue_map; do
  cat > "$work/build/fuzz_$target" <<EOF
#!/bin/sh
folder=\$(mktemp -d "\${TMPDIR:-/tmp}/brimlet-fuzz-standin-XXXXXX") || exit 99
echo bytes > "\$folder/disk.img"
echo \$\$ >> "$work/pids/$target"
case "\$STANDIN" in
  crash) kill -SEGV \$\$ ;;
  timeout) exit 70 ;;
  hang) exec sleep 1000 ;;
  *) echo "Done 1 runs in 0 second(s)"; exit 0 ;;
esac
EOF
  chmod +x "$work/build/fuzz_$target"
done

# Nothing left in the temp folder, and no stand-in still running.
check_clean() {
  [ -z "$(ls -A "$work/tmp")" ] || fail "$1: left behind: $(ls -A "$work/tmp")"
  # A stand-in that was just killed may take a moment to go, on a loaded
  # machine: give it up to 20 seconds before calling it left running.
  for pid in $(cat "$work/pids/"* 2>/dev/null); do
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      fail "$1: stand-in $pid still running"
      kill "$pid"
    fi
  done
  rm -f "$work/pids/"*
}

# Until all three stand-ins run (each has made its folder), for up to 30
# seconds on a loaded machine, so that the script is stopped while its
# targets run.
wait_for_standins() {
  for _ in $(seq 300); do
    [ "$(cat "$work/pids/"* 2>/dev/null | wc -l)" -ge 3 ] && return
    sleep 0.1
  done
  fail "$1: the stand-ins never all ran"
}

for ending in crash timeout leave; do
  for mode in check explore; do
    STANDIN=$ending TMPDIR=$work/tmp sh "$run" "$work/build" 1 $mode > "$work/log" 2>&1
    code=$?
    expected=1
    [ "$ending" = leave ] && expected=0
    [ "$code" = "$expected" ] || fail "$ending $mode: exit code $code, not $expected"
    # The targets passed and failed, for the summary of `make test`.
    counts="0 3 0"
    [ "$ending" = leave ] && counts="3 0 0"
    [ "$(cat "$work/build/fuzz/counts" 2>&1)" = "$counts" ] ||
      fail "$ending $mode: counts $(cat "$work/build/fuzz/counts" 2>&1), not $counts"
    rm -f "$work/build/fuzz/counts"
    [ -s "$work/pids/machine_file" ] || fail "$ending $mode: the stand-in never ran"
    check_clean "$ending $mode"
  done
done

STANDIN=hang TMPDIR=$work/tmp sh "$run" "$work/build" 1000 > "$work/log" 2>&1 &
script=$!
wait_for_standins "stopped"
kill -TERM "$script"
wait "$script"
code=$?
[ "$code" = 143 ] || fail "stopped: exit code $code, not 143"
check_clean "stopped"

# `timeout` signals the script and its whole process group: two SIGTERMs.
# Its time runs out (SIGALRM, which is how its timer ends) once the
# stand-ins run rather than after a fixed time, which a loaded machine may
# spend before the targets start.
STANDIN=hang TMPDIR=$work/tmp timeout 600 sh "$run" "$work/build" 1000 > "$work/log" 2>&1 &
timer=$!
wait_for_standins "timed out"
kill -ALRM "$timer"
wait "$timer"
code=$?
[ "$code" = 124 ] || fail "timed out: exit code $code, not 124"
check_clean "timed out"

if [ "$failures" -eq 0 ]; then
  echo "fuzz/run.sh left nothing behind"
  exit 0
fi
exit 1
