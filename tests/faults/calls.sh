#!/usr/bin/env bash
# The fault suite: every system call of a run failing in turn, two at once,
# and the order of the calls that make a change durable.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

# The cases are the system calls that a clean run on each ticket makes,
# which only a run of the tool tells.
if [ -n "$listing" ]; then
  echo "calls.sh: --list cannot list its cases, \"SCENARIO, CALL #N fails\":" \
    "only a run of the tool tells which calls there are" >&2
  exit 1
fi

echo "== each system call failing in turn"
# From the open of the root directory, where the walk of the ticket's path
# starts, on: what comes before is process start-up (the dynamic loader, in
# a build that has one). Memory management is not
# input or output and is left alone.
skip='^(exit_group|brk|mmap|munmap|mprotect|getrandom) '
for scenario in "${scenarios[@]}"; do
  # A clean run in a directory of its own, which leaves calls/ to the
  # cases.
  cp "$work/src/$scenario.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" "$tool" "$work/count/T.TIC" >/dev/null
  # Lines of "CALL BEFORE AFTER": how often each call is made before the
  # ticket is opened, and from then on.
  mapfile -t calls < <(awk '
    match($0, /^[a-z0-9_]+\(/) {
      call = substr($0, 1, RLENGTH - 1)
      if (!opened && index($0, "openat(AT_FDCWD, \"/\", ") == 1) opened = 1
      if (opened) after[call]++; else before[call]++
    }
    END { for (call in after) print call, before[call] + 0, after[call] }' "$work/count/trace" |
    grep -Ev "$skip" | sort)
  for entry in "${calls[@]}"; do
    read -r call before after <<<"$entry"
    for ((n = before + 1; n <= before + after; n++)); do
      name="$scenario, $call #$n fails"
      case_begins "$name" || continue
      cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
      run_in "$work/calls" "$scenario" strace -qq -o /dev/null -e trace="$call" \
        -e inject="$call":error=EIO:when=$n
      check "$name" "$work/calls" "$work/src/$scenario.tic" "$work/src/$scenario.new" $?
      injected=$((injected + 1))
      case_ends
    done
  done
done

# Two faults at once: the append fails and so does cutting the ticket back.
# Nothing can promise the old bytes then, but the report must say so.
name="append and its undo fail"
if case_begins "$name"; then
  cp "$work/src/insert.tic" "$work/calls/T.TIC"
  n=$(ticket_write insert)
  run_in "$work/calls" insert strace -qq -o /dev/null -e trace=write,ftruncate \
    -e inject=write:error=ENOSPC:when="$n" -e inject=ftruncate:error=EIO
  code=$?
  injected=$((injected + 2))
  check "$name" "$work/calls" "$work/src/insert.tic" "$work/src/insert.new" "$code"
  grep -q 'could not be restored: Input/output error' "$work/err" ||
    fail "$name: the failed undo is not reported"
  case_ends
fi

# A close that fails after the append: on a network file system the lines
# may never have reached the file, so the ticket gets its old bytes back.
name="the close after the append fails"
if case_begins "$name"; then
  cp "$work/src/insert.tic" "$work/calls/T.TIC"
  n=$(call_number insert close fdatasync)
  expect "$name" "$work/calls" insert 1 \
    strace -qq -o /dev/null -e trace=close -e inject=close:error=EIO:when="$n"
  injected=$((injected + 1))
  case_ends
fi

# The new ticket is synced before it takes the old one's place: a crash
# right after the rename must not leave an empty ticket.
if case_begins "the temporary file is synced before the rename"; then
  cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
  strace -qq -o "$work/trace" -e trace=openat,fsync,renameat,renameat2 "$tool" \
    "$work/calls/T.TIC" >/dev/null
  awk '/\.brimtal-.*= [0-9]+$/ { temp = $NF } temp != "" && $0 ~ "^fsync\\(" temp "\\)" { synced = 1 }
    /^renameat/ { exit !synced }' "$work/trace" ||
    fail "the temporary file is not synced before the rename"
  case_ends
fi

echo "faults injected: $injected system calls"
finish
