#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for the build and the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(cmake ninja-build g++ clang clang-format clang-tidy cppcheck libclang-rt-dev
  libgtest-dev libbenchmark-dev strace e2fsprogs procps lintian groff-base mandoc file
  googletest g++-mingw-w64-x86-64-posix wine wine64 g++-mingw-w64-i686-posix qemu-user
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-i686-linux-gnu
  g++-s390x-linux-gnu debootstrap binkd samba python3-samba iproute2 rpm rpmlint
  zlib1g-dev libz-mingw-w64-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# zlib for the cross builds of the other Linux processors: Debian's
# zlib1g-dev of each, its static library and headers, unpacked into
# /opt/brimtal-cross/ARCH, where cmake/linux-cross.cmake looks for them.
# Unpacked, not installed: installing it through multiarch installs that
# processor's C library's development files too, whose packages must be
# the very versions of this machine's own, and Debian 12's security
# updates, made for amd64, arm64, armhf and i386 alone, leave armel's and
# s390x's behind. The architectures are added only for apt's lists.
cross_root=/opt/brimtal-cross
cross_missing=()
for arch in arm64 armhf armel i386 s390x; do
  if ! compgen -G "$cross_root/$arch/usr/lib/*/libz.a" >/dev/null ||
    [ ! -e "$cross_root/$arch/usr/include/zlib.h" ]; then
    cross_missing+=("$arch")
  fi
done
if ((${#cross_missing[@]} > 0)); then
  for arch in "${cross_missing[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  apt-get update -q
  mkdir -p "$cross_root"
  download=$(mktemp -d)
  # apt fetches as its own user, which must be able to write there.
  chown _apt "$download" 2>/dev/null || true
  for arch in "${cross_missing[@]}"; do
    (cd "$download" && apt-get download -q "zlib1g-dev:$arch")
    rm -rf "$cross_root/$arch.new"
    dpkg-deb -x "$download"/zlib1g-dev_*_"$arch".deb "$cross_root/$arch.new"
    rm -rf "$cross_root/$arch"
    mv "$cross_root/$arch.new" "$cross_root/$arch"
  done
  rm -rf "$download"
fi
