#!/bin/sh
# The Debian package as Debian's lintian sees it: no error, no warning, and
# no override left that no longer applies (the informational tags are shown,
# not counted). Exit 77 (a skip), with a note, where lintian or cpack is
# missing.
#   lintian_test.sh BUILD_DIR
set -eu
build=$1
for tool in lintian cpack; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (Debian's lintian, cmake): the package is not checked"
    exit 77
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-lintian-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack failed"; exit 1; }
# Its only message on stderr is that root runs it.
status=0
lintian --display-info "$scratch"/out/brimlet_*.deb >"$scratch/lintian.log" 2>"$scratch/lintian.err" ||
  status=$?
cat "$scratch/lintian.log"
# 1: tags at or above its failing level; anything else: lintian itself failed.
[ "$status" = 0 ] || [ "$status" = 1 ] || { cat "$scratch/lintian.err"; echo "FAIL: lintian ended with $status"; exit 1; }
[ "$status" = 0 ] || { echo "FAIL: lintian found the package wanting (exit 1)"; exit 1; }
if grep -Eq '^[EW]: |unused-override|mismatched-override' "$scratch/lintian.log"; then
  echo "FAIL: lintian's errors, warnings or stale overrides above"
  exit 1
fi
grep -v 'root privileges' "$scratch/lintian.err" && { echo "FAIL: lintian failed"; exit 1; }
echo "PASS"
