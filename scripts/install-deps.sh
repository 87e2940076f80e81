#!/bin/sh
# Installs the Debian packages the project needs: `install-deps.sh demo`
# those that `make demo` needs (the compilers, toml++, and the tools that
# make the demo disk), `install-deps.sh` those and every one the tests need
# (GoogleTest, the emulators, clang, the peer tools).
# Idempotent: when every package is there it changes nothing.
set -eu

DEMO_PACKAGES="
  cmake make g++ binutils g++-multilib
  libtomlplusplus-dev
  dosfstools mtools fdisk
"
TEST_PACKAGES="
  libgtest-dev
  dosbox qemu-system-x86 python3
  bochs bochsbios vgabios bochs-term
  clang libclang-rt-14-dev clang-format
  time
  gddrescue
  dpkg-dev lintian bash-completion
  nbdkit libnbd-bin fuse3
  mount e2fsprogs
"

case ${1:-all} in
  demo) PACKAGES=$DEMO_PACKAGES ;;
  all) PACKAGES="$DEMO_PACKAGES $TEST_PACKAGES" ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
