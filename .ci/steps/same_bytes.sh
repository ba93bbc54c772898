#!/usr/bin/env bash
# Other processors write this machine's bytes: every sample, test and seed
# ticket, and up to 500 of the tickets the tool's fuzzer made (fuzz.sh runs
# first), run twice by each build and by this machine's release. The
# processors are emulated side by side, each into a log of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -t tickets < <(ls samples/*.TIC tests/data/*.tic fuzz/corpus/*;
  find build/fuzz/corpus-tool_fuzz -type f | sort | head -n 500)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
targets=(arm64:qemu-aarch64 armhf:qemu-arm armel:"qemu-arm -cpu arm1176" i386:qemu-i386
  s390x:qemu-s390x)
pids=()
for target in "${targets[@]}"; do
  IFS=: read -r arch launcher <<<"$target"
  # shellcheck disable=SC2086 # the launcher's words
  bash tests/same_bytes.sh build/release/brimtal "build/linux-$arch/brimtal" $launcher -- \
    "${tickets[@]}" >"$logs/$arch" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  arch=${targets[$i]%%:*}
  wait "${pids[$i]}" || failed=1
  echo "linux-$arch: $(cat "$logs/$arch")"
done
exit "$failed"
