#!/usr/bin/env bash
# Runs a build of the tool for another processor (through its emulator) and
# this machine's build on the same tickets, twice each, and compares exit
# code, both output streams and the ticket's bytes after each run.
#
# Usage: same_bytes.sh REFERENCE TOOL [LAUNCHER...] -- TICKET...
# REFERENCE is this machine's brimtal; TOOL the other build, started as
# LAUNCHER TOOL (qemu-aarch64, say). Prints the number of tickets compared;
# exits 1 on the first difference.
set -eu
reference=$(realpath "$1")
tool=$(realpath "$2")
shift 2
launcher=()
while [ "$1" != -- ]; do
  launcher+=("$1")
  shift
done
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/reference" "$work/other"

compared=0
for ticket in "$@"; do
  cp "$ticket" "$work/reference/T.TIC"
  cp "$ticket" "$work/other/T.TIC"
  for run in 1 2; do
    status=0
    (cd "$work/reference" && "$reference" T.TIC >out 2>err) || status=$?
    other_status=0
    (cd "$work/other" && "${launcher[@]}" "$tool" T.TIC >out 2>err) || other_status=$?
    if [ "$status" != "$other_status" ]; then
      echo "$ticket, run $run: exit code $other_status, here $status" >&2
      exit 1
    fi
    # out, err and T.TIC, in one look.
    if ! diff -rq "$work/reference" "$work/other" >&2; then
      echo "$ticket, run $run: the files above differ" >&2
      exit 1
    fi
  done
  compared=$((compared + 1))
done
echo "$compared tickets, the same exit codes and bytes"
