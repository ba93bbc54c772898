#!/usr/bin/env bash
# The README's run command: the release build changes the sample ticket, exit 2.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -rf build/release build/GFX2D.TIC
cmake --workflow --preset release
cp samples/GFX2D.TIC build/
status=0
build/release/brimtal build/GFX2D.TIC || status=$?
test "$status" -eq 2
