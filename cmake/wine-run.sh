#!/usr/bin/env bash
# wine-run.sh PROGRAM [ARGUMENT...]: runs a Windows program under wine, as
# ctest's emulator for the Windows build and for CI's own runs of it.
#
# Now and then wine fails to start a program at all: it exits non-zero
# before the program has written a byte (seen once in a CI run of the
# tests, in 0.02 s, where a test program's start takes 0.07 s). The
# programs run this way always write something (a test program its banner,
# flushed with its first test; the tool its status line; the batch example
# its summary), so a run that wrote nothing and failed never ran: it is
# started again, at most twice, and said on standard error. A run that
# wrote anything keeps its output and its exit code.
set -u
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  code=0
  wine "$@" >"$out" 2>"$err" || code=$?
  if [ "$code" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    break
  fi
  echo "wine-run.sh: wine exited with $code before $1 wrote anything (try $attempt of 3)" >&2
done
cat "$out"
cat "$err" >&2
exit "$code"
