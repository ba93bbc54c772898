#!/usr/bin/env bash
# Other processors write this machine's bytes: every sample, test and seed
# ticket, and up to 500 of the tickets the tool's fuzzer made (fuzz.sh runs
# first), run twice by each build and by this machine's release.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t tickets < <(ls samples/*.TIC tests/data/*.tic fuzz/corpus/*;
  find build/fuzz/corpus-tool_fuzz -type f | sort | head -n 500)
for target in arm64:qemu-aarch64 armhf:qemu-arm armel:"qemu-arm -cpu arm1176" i386:qemu-i386 \
  s390x:qemu-s390x; do
  IFS=: read -r arch launcher <<<"$target"
  echo -n "linux-$arch: "
  # shellcheck disable=SC2086 # the launcher's words
  bash tests/same_bytes.sh build/release/brimtal "build/linux-$arch/brimtal" $launcher -- "${tickets[@]}"
done
