#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for the build and the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(cmake ninja-build g++ clang clang-format clang-tidy cppcheck libclang-rt-dev
  libgtest-dev libbenchmark-dev strace e2fsprogs procps lintian groff-base mandoc file
  googletest g++-mingw-w64-x86-64-posix wine wine64 g++-mingw-w64-i686-posix qemu-user
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-i686-linux-gnu
  g++-s390x-linux-gnu debootstrap binkd samba python3-samba iproute2 rpm rpmlint)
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
