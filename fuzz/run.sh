#!/bin/sh
# Runs both fuzz targets of a fuzz build tree side by side.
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
# of its log.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 BUILD SECONDS [check]" >&2; exit 2; }
source=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
mode=${3:-explore}
# Longest input tried: a command line a little over the 1024 characters
# the program takes, a machine file of a few dozen lines.
maxlen_command_line=1100
maxlen_machine_file=4096

mkdir -p "$build/fuzz/crashes"
pids=""
for target in command_line machine_file; do
  if [ "$mode" = check ]; then
    corpus=$build/fuzz/check/$target
    rm -rf "$corpus"
  else
    corpus=$build/fuzz/corpus/$target
  fi
  mkdir -p "$corpus"
  # The fuzzer is given copies: it writes into the corpus it is handed.
  cp "$source/corpus/$target"/* "$corpus"/
  log=$build/fuzz/$target.log
  eval maxlen=\$maxlen_$target
  (
    set -e
    : > "$log"
    if [ "$mode" = check ]; then
      set -- "$source/regressions/$target"/*
      if [ -e "$1" ]; then "$build/fuzz_$target" "$@" >> "$log" 2>&1; fi
    fi
    "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$maxlen" -dict="$source/$target.dict" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/crashes/$target-" \
      "$corpus" >> "$log" 2>&1
  ) &
  pids="$pids $!:$target"
done

failed=0
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    echo "fuzz_$target: $(grep -m1 -o 'Done [0-9]* runs.*' "$build/fuzz/$target.log" || echo done)"
  else
    failed=1
    echo "fuzz_$target FAILED; the end of $build/fuzz/$target.log:" >&2
    tail -n 60 "$build/fuzz/$target.log" >&2
  fi
done
exit $failed
