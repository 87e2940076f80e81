#!/bin/sh
# Runs the fuzz targets of a fuzz build tree side by side.
#
#   fuzz/run.sh BUILD SECONDS          make fuzz: the corpus grows in
#                                      BUILD/fuzz/corpus/<target>
#   fuzz/run.sh BUILD SECONDS check    make test: the inputs kept in
#                                      fuzz/regressions/<target> once each,
#                                      then SECONDS from the committed seeds
#
# The committed seeds in fuzz/corpus/<target> are copied in, never written
# to. An input that crashes a target is kept as
# BUILD/fuzz/crashes/<target>-crash-...; run it again with
# BUILD/fuzz_<target> FILE. Exit code 1 when any target failed, with the end
# of its log. BUILD/fuzz/counts then holds "PASSED FAILED SKIPPED", the
# targets that passed (their kept inputs and their run) and failed, for the
# last line of `make test`.
#
# The targets make their folders (images, the program's scratch folder)
# under the system temp folder; here that is a folder of this run's own,
# removed however the run ends: a target that crashes or times out leaves
# its folders behind, and so does one killed when this script is
# interrupted or stopped (SIGINT, SIGTERM, SIGHUP), which it passes on to
# the targets. Only a SIGKILL of the script itself leaves that folder, as
# ${TMPDIR:-/tmp}/brimlet-fuzz-*.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 BUILD SECONDS [check]" >&2; exit 2; }
source=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
mode=${3:-explore}
# Longest input tried: a command line a little over the 1024 characters
# the program takes, a machine file or a mapfile of a few dozen lines.
maxlen_command_line=1100
maxlen_machine_file=4096
maxlen_rescue_map=4096
targets="command_line machine_file rescue_map"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-fuzz-XXXXXX")
# Every target runs in the background and is waited for, so that a signal
# is taken at once and the targets are known by their process ids.
running=""
cleanup() {
  # A second signal (`timeout` sends one to the script and one to its
  # process group) must not cut the cleanup short.
  trap '' HUP INT TERM
  # A target still running gets SIGTERM, and a second later SIGKILL: one
  # stopped inside a dump may take the signal as the program's and wait.
  live=""
  for pid in $running; do kill "$pid" 2>/dev/null && live="$live $pid"; done
  if [ -n "$live" ]; then
    sleep 1
    for pid in $live; do kill -9 "$pid" 2>/dev/null || true; done
  fi
  for pid in $running; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
# A signal's trap takes no more signals before it exits: a second one (the
# one `timeout` sends to the process group) run as a trap again once the
# exit has begun would end the script before the EXIT trap's cleanup.
trap 'trap "" HUP INT TERM; exit 129' HUP
trap 'trap "" HUP INT TERM; exit 130' INT
trap 'trap "" HUP INT TERM; exit 143' TERM
export TMPDIR="$scratch"

mkdir -p "$build/fuzz/crashes"
rm -f "$build/fuzz/counts"
for target in $targets; do : > "$build/fuzz/$target.log"; done

# The kept inputs, once each: a target that fails them is not fuzzed.
failed=""
if [ "$mode" = check ]; then
  for target in $targets; do
    set -- "$source/regressions/$target"/*
    [ -e "$1" ] || continue
    "$build/fuzz_$target" "$@" >> "$build/fuzz/$target.log" 2>&1 &
    running="$running $!"
    wait "$!" || failed="$failed $target"
  done
fi

pids=""
for target in $targets; do
  case " $failed " in *" $target "*) continue ;; esac
  if [ "$mode" = check ]; then
    corpus=$scratch/corpus/$target
  else
    corpus=$build/fuzz/corpus/$target
  fi
  mkdir -p "$corpus"
  # The fuzzer is given copies: it writes into the corpus it is handed.
  cp "$source/corpus/$target"/* "$corpus"/
  eval maxlen=\$maxlen_$target
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$maxlen" -dict="$source/$target.dict" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$target-" \
    "$corpus" >> "$build/fuzz/$target.log" 2>&1 &
  running="$running $!"
  pids="$pids $!:$target"
done

status=0
passed=0
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    passed=$((passed + 1))
    echo "fuzz_$target: $(grep -m1 -o 'Done [0-9]* runs.*' "$build/fuzz/$target.log" || echo done)"
  else
    failed="$failed $target"
  fi
done
echo "$passed $(echo $failed | wc -w) 0" > "$build/fuzz/counts"
for target in $failed; do
  status=1
  echo "fuzz_$target FAILED; the end of $build/fuzz/$target.log:" >&2
  tail -n 60 "$build/fuzz/$target.log" >&2
done
exit $status
