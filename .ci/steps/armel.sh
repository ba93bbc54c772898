#!/usr/bin/env bash
# The stripped armel tool for a Pi 1 or Zero, built alone and run on an
# emulated ARM1176.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -rf build/release-armel
cmake --workflow --preset release-armel
file build/release-armel/brimtal | tee /dev/stderr | grep -q 'statically linked.*, stripped'
cp samples/GFX2D.TIC build/release-armel/
status=0
qemu-arm -cpu arm1176 build/release-armel/brimtal build/release-armel/GFX2D.TIC || status=$?
test "$status" -eq 2
