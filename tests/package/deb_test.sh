#!/bin/sh
# The Debian package and `make install`, without touching the system: the
# package is made from the build tree into a scratch folder, looked at with
# dpkg-deb, installed into a root of its own with a dpkg database of its
# own, run there and removed, which must leave no file behind. `make
# install` goes to a DESTDIR. Exit 77 (a skip) where a tool is missing.
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps readelf make; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (dpkg, dpkg-dev, binutils, cmake, make)"
    exit 77
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

# A program with no symbol table and no debug sections.
stripped() {
  ! readelf -S "$1" | grep -Eq '\.symtab|\.debug_' || fail "$1 is not stripped"
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb=$(ls "$scratch"/out/brimlet_*.deb)
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$src/src/app/entry.h")
[ "$(dpkg-deb -f "$deb" Package)" = brimlet ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
# What the program is linked against, declared; a static program needs nothing.
if readelf -d "$build/brimlet" | grep -q NEEDED; then
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no libc6 among the dependencies"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/files"
# The lintian override is for the static PIE alone.
override=
readelf -l "$build/brimlet" | grep -q INTERP || override=./usr/share/lintian/overrides/brimlet
printf '%s\n' ./usr/bin/brimlet ./usr/bin/brimlet-pc ./usr/share/brimlet/BRIMLET.COM \
  ./usr/share/brimlet/LOADER.BIN ./usr/share/man/man1/brimlet.1.gz ./usr/share/man/man1/brimlet-pc.1.gz \
  ./usr/share/bash-completion/completions/brimlet \
  ./usr/share/doc/brimlet/copyright ./usr/share/doc/brimlet/changelog.gz $override |
  sort | cmp -s - "$scratch/files" || { cat "$scratch/files"; fail "the package holds other files"; }

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch database knows no libc6: its dependencies are the system's.
dpkg --root="$root" --force-not-root --force-depends --log=/dev/null -i "$deb" \
  >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
[ -x "$root/usr/bin/brimlet" ] || fail "no /usr/bin/brimlet"
stripped "$root/usr/bin/brimlet"
cmp -s "$root/usr/share/brimlet/BRIMLET.COM" "$build/BRIMLET.COM" || fail "BRIMLET.COM differs"
gzip -dc "$root/usr/share/man/man1/brimlet.1.gz" | cmp -s - "$build/man/brimlet.1" || fail "the manual differs"
cmp -s "$root/usr/share/brimlet/LOADER.BIN" "$build/tests/QEMULDR.BIN" || fail "LOADER.BIN differs"
dpkg-deb -f "$deb" Depends | grep -q python3 || fail "brimlet-pc's python3 is not a dependency"
# The changelog's latest entry is this version's, signed by the maintainer.
changelog=$(gzip -dc "$root/usr/share/doc/brimlet/changelog.gz")
[ "$(printf '%s\n' "$changelog" | head -n 1 | cut -d' ' -f2)" = "($version)" ] ||
  fail "the changelog's latest entry is not $version"
printf '%s\n' "$changelog" | grep -m1 '^ -- ' | grep -qF -- "-- $(dpkg-deb -f "$deb" Maintainer)  " ||
  fail "the changelog is not signed by the maintainer"
# bash-completion finds the completion where it looks for a command's.
if [ -r /usr/share/bash-completion/bash_completion ]; then
  XDG_DATA_DIRS=$root/usr/share bash -c '. /usr/share/bash-completion/bash_completion &&
    __load_completion brimlet && complete -p brimlet' 2>&1 | grep -q ' _brimlet brimlet$' ||
    fail "bash-completion does not find the completion of brimlet"
fi
[ "$("$root/usr/bin/brimlet" --version)" = "brimlet $version" ] || fail "the installed program"
# brimlet-pc finds the installed BRIMLET.COM and loader: what it then
# lacks, on a PATH without emulators, is QEMU.
PATH=/nonexistent "$root/usr/bin/brimlet-pc" "$root/usr/share/brimlet/BRIMLET.COM" -- GETHASH \
  2>&1 | grep -q "^brimlet-pc: no qemu-system-i386 on the PATH" || fail "the installed brimlet-pc"
dpkg --root="$root" --force-not-root --log=/dev/null -r brimlet >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -r failed"; }
left=$(find "$root/usr" ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "left after removal: $left"

# make install: the program stripped, the manual and BRIMLET.COM beside it.
make -s -C "$src" -o all -o "$build/CMakeCache.txt" install BUILD="$build" DESTDIR="$scratch/stage" PREFIX=/usr \
  >"$scratch/make.log" 2>&1 || { cat "$scratch/make.log"; fail "make install failed"; }
stripped "$scratch/stage/usr/bin/brimlet"
[ -f "$scratch/stage/usr/share/man/man1/brimlet.1.gz" ] || fail "make install: no manual"
[ -f "$scratch/stage/usr/share/brimlet/BRIMLET.COM" ] || fail "make install: no BRIMLET.COM"
[ -f "$scratch/stage/usr/share/brimlet/LOADER.BIN" ] || fail "make install: no LOADER.BIN"
[ -x "$scratch/stage/usr/bin/brimlet-pc" ] || fail "make install: no brimlet-pc"
echo "PASS"
