#!/usr/bin/env bash
# Other processors: cross-built, the tests under qemu. armel is tested on
# an emulated ARM1176, the processor of the Raspberry Pi 1 and Zero.
set -euo pipefail
cd "$(dirname "$0")/../.."

for target in linux-arm64 linux-armhf linux-armel linux-i386 linux-s390x; do
  cmake --workflow --preset "$target"
done
