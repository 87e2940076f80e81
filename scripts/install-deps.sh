#!/bin/sh
# Installs the Debian packages the build, the demo and the tests need.
# Idempotent: when every package is there it changes nothing.
set -eu

PACKAGES="
  cmake make g++ binutils g++-multilib
  libtomlplusplus-dev libgtest-dev
  dosbox qemu-system-x86
  bochs bochsbios vgabios bochs-term
  clang libclang-rt-14-dev clang-format
  dosfstools mtools fdisk time
  gddrescue
  dpkg-dev lintian bash-completion
  nbdkit libnbd-bin fuse3
  mount e2fsprogs
"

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
