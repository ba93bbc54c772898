#!/usr/bin/env bash
# Each fuzzer for FUZZ_SECONDS (default 60) seconds; a fault fails CI. The
# ticket fuzzers start from the tickets in fuzz/corpus, the ZIP fuzzer
# from the archives in fuzz/corpus-zip.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --workflow --preset fuzz
for target in records_fuzz tool_fuzz zip_fuzz; do
  case $target in
  zip_fuzz) seeds=fuzz/corpus-zip ;;
  *) seeds=fuzz/corpus ;;
  esac
  corpus=build/fuzz/corpus-$target
  rm -rf "$corpus" && mkdir -p "$corpus"
  if ! build/fuzz/fuzz/$target -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ "$corpus" "$seeds" >"build/fuzz/$target.log" 2>&1; then
    tail -n 40 "build/fuzz/$target.log"
    echo "$target found a fault: see build/fuzz/ for the input" >&2
    exit 1
  fi
  echo "$target: $(grep -E '^(Done|stat::number_of_executed_units)' "build/fuzz/$target.log" | tr '\n' ' ')"
done
