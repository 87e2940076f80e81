#!/bin/sh
# brimlet built with a builder's own flags runs: configured in a scratch
# folder with each set of flags below (CMAKE_CXX_FLAGS and
# CMAKE_EXE_LINKER_FLAGS, as a packager or a developer gives them), built,
# and run for --version and a GETHASH. The link is the build's to choose
# (a static PIE where one runs with those flags); the default build, made
# without flags, must have chosen the static PIE.
#   build_flags_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-flags-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$src/src/app/entry.h")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
# 512 bytes 01h: the hash is 1 + 2 + ... + 512.
head -c 512 /dev/zero | tr '\0' '\1' >"$scratch/ones.bin"

linked() {  # static or dynamic
  if readelf -l "$1" | grep -q INTERP; then echo dynamic; else echo static; fi
}

# try NAME CXXFLAGS LDFLAGS
try() {
  dir=$scratch/$1
  cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DBRIMLET_DOS=OFF -DBRIMLET_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$2" -DCMAKE_EXE_LINKER_FLAGS="$3" >"$dir.log" 2>&1 &&
    cmake --build "$dir" --target brimlet -j4 >>"$dir.log" 2>&1 ||
    { tail -n 30 "$dir.log"; fail "$1: the build failed"; }
  out=$("$dir/brimlet" --version 2>&1) || fail "$1: --version ended with $? ($(linked "$dir/brimlet")): $out"
  [ "$out" = "brimlet $version" ] || fail "$1: --version printed: $out"
  out=$("$dir/brimlet" GETHASH "$scratch/ones.bin" 2>&1) || fail "$1: GETHASH ended with $?: $out"
  [ "$out" = 00020100 ] || fail "$1: GETHASH printed: $out"
  echo "$1: runs, linked $(linked "$dir/brimlet")"
}

try sanitizers "-fsanitize=address,undefined" ""
if command -v dpkg-buildflags >/dev/null 2>&1; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  hardened_cxx="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  hardened_ld=$(dpkg-buildflags --get LDFLAGS)
  try debian-hardening "$hardened_cxx" "$hardened_ld"
  # BRIMLET.COM keeps its own code options: a builder's flags must not
  # change a byte of it (-D_FORTIFY_SOURCE once did, through the headers).
  if [ -f "$build/BRIMLET.COM" ] && grep -q '^CMAKE_CXX_FLAGS:STRING=$' "$build/CMakeCache.txt"; then
    dir=$scratch/dos-hardening
    cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DBRIMLET_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="$hardened_cxx" -DCMAKE_EXE_LINKER_FLAGS="$hardened_ld" >"$dir.log" 2>&1 &&
      cmake --build "$dir" --target brimlet_com -j4 >>"$dir.log" 2>&1 ||
      { tail -n 30 "$dir.log"; fail "dos-hardening: the build failed"; }
    cmp "$dir/BRIMLET.COM" "$build/BRIMLET.COM" ||
      fail "BRIMLET.COM built with the hardening flags differs from the default build's"
    echo "dos-hardening: BRIMLET.COM unchanged"
  fi
else
  echo "NOTE: no dpkg-buildflags (dpkg-dev): the Debian hardening flags are not tried"
fi

if grep -q '^CMAKE_CXX_FLAGS:STRING=$' "$build/CMakeCache.txt" &&
   grep -q '^CMAKE_EXE_LINKER_FLAGS:STRING=$' "$build/CMakeCache.txt"; then
  [ "$(linked "$build/brimlet")" = static ] || fail "the default build is not linked as a static PIE"
else
  echo "NOTE: $build was configured with flags of its own: its link is not checked"
fi
echo PASS
