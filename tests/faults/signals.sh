#!/usr/bin/env bash
# The fault suite: stop signals while a call of the run is held, and
# SIGKILL, SIGINT, SIGTERM and SIGHUP at random moments of a large rewrite.
# KILLS sets the number of SIGKILL runs (default 200).
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

kill_runs=${KILLS:-200}
kills=0 kill_leftovers=0 signalled=0 signal_stops=0

echo "== a stop signal during the append and before and after the rename"
# The append's write, the rewrite's last sync, or its rename is held back,
# and SIGTERM arrives meanwhile. During the append the signal waits until
# the lines are durable and reported; before the rename it stops the
# rewrite: old bytes, no temporary file, status line complete; after it the
# signal waits until the status line is written: new bytes.
# SIGABRT, sent from outside as a service manager's watchdog sends it, is
# held the same way.
signal_during() {
  local scenario=$1 call=$2 moment=$3 sig=${4:-TERM} name n
  name="SIG$sig during $call"
  case_begins "$name" || return 0
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  if [ "$call" = write ]; then
    n=$(ticket_write "$scenario")
  else
    n=$(call_number "$scenario" "$call")
  fi
  held_run "$work/trace" "$call" "$moment" "$n" "$work/calls" || { wait "$pid"; return 0; }
  pkill "-$sig" -P "$pid"
  acted || return 75
  # strace ends as the tool did, by the signal.
  run_ended "$name" $((128 + $(kill -l "$sig")))
  compgen -G "$work/calls/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
  if [ "$call" = fsync ]; then
    cmp -s "$work/calls/T.TIC" "$work/src/rewrite.tic" || fail "$name: the ticket was changed"
    grep -q 'Removing LDesc / ticket not changed.$' "$work/out" || fail "$name: no status line"
    grep -q 'brimtal: .*: interrupted' "$work/err" || fail "$name: the reason is not given"
  else
    cmp -s "$work/calls/T.TIC" "$work/src/$scenario.new" || fail "$name: the ticket lacks its new bytes"
    grep -q 'Inserting LDesc.$' "$work/out" || fail "$name: no status line"
  fi
}
for held_call in "insert write delay_exit" "rewrite fsync delay_enter" \
  "rewrite renameat delay_exit" "insert write delay_exit ABRT" "rewrite fsync delay_enter ABRT" \
  "rewrite renameat delay_exit ABRT"; do
  holding signal_during $held_call
done

echo "== signals during the rewrite of a large ticket"
mkdir "$work/large"
awk 'BEGIN { for (i = 0; i < 200000; i++)
  printf "Path 2:5020/1042 %d Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0\r\n", i }' \
  >"$work/large.paths"
cat "$work/src/rewrite.tic" "$work/large.paths" >"$work/src/large.tic"
rewritten <"$work/large.paths" >"$work/src/large.new"
# span: sets $span_us to how long a whole run takes, so that signals land
# anywhere inside one.
span_us=''
span() {
  cp "$work/src/large.tic" "$work/large/T.TIC"
  start=$(date +%s%N)
  "$tool" "$work/large/T.TIC" >/dev/null
  span_us=$((($(date +%s%N) - start) / 1000))
}

# A stop signal that arrives during the rewrite's copy ends the copy at its
# next read: the rest of the ticket is not copied, nor the copy synced.
signal_during_copy() {
  local sig=$1 name="SIG$1 during the rewrite's copy" n
  case_begins "$name" || return 0
  cp "$work/src/large.tic" "$work/large/T.TIC"
  # The first read past the ticket's start is the copy's second: the scan
  # reads no further than the first line.
  n=$(call_matching large pread64 ', [1-9][0-9]*\) ')
  held_run "$work/trace" pread64 delay_exit "$n" "$work/large" fsync || { wait "$pid"; return 0; }
  pkill "-$sig" -P "$pid"
  acted || return 75
  run_ended "$name" $((128 + $(kill -l "$sig")))
  cmp -s "$work/large/T.TIC" "$work/src/large.tic" || fail "$name: the ticket was changed"
  ! grep -q '^fsync(' "$work/trace" || fail "$name: the copy went on and was synced"
  compgen -G "$work/large/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
}
holding signal_during_copy TERM
holding signal_during_copy ABRT

# signal_run SIGNAL: starts a rewrite, sends SIGNAL after a random delay
# within one run's span (measured by the first), and leaves the exit code
# in $code.
signal_run() {
  [ -n "$span_us" ] || span
  cp "$work/src/large.tic" "$work/large/T.TIC"
  # Background commands would otherwise start with SIGINT ignored.
  env --default-signal=INT,TERM,HUP "$tool" "$work/large/T.TIC" >"$work/out" 2>"$work/err" &
  local pid=$!
  local delay_us=$(((RANDOM * 32768 + RANDOM) % span_us))
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -s "$1" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  code=$?
}

for ((i = 0; i < kill_runs; i++)); do
  name="SIGKILL #$((i + 1))"
  case_begins "$name" || continue
  signal_run KILL
  kills=$((kills + 1))
  if [ "$code" -eq 137 ]; then
    # Killed: the old or the complete new bytes; a temporary file may remain.
    cmp -s "$work/large/T.TIC" "$work/src/large.tic" ||
      cmp -s "$work/large/T.TIC" "$work/src/large.new" ||
      fail "$name: the ticket holds neither its old nor its new bytes"
    if compgen -G "$work/large/.brimtal-*" >/dev/null; then
      kill_leftovers=$((kill_leftovers + 1))
      rm -f "$work/large"/.brimtal-*
    fi
  else
    check "$name" "$work/large" "$work/src/large.tic" "$work/src/large.new" "$code"
  fi
  case_ends
done
signal_runs=30
for signal in INT TERM HUP; do
  for ((i = 0; i < signal_runs; i++)); do
    name="SIG$signal #$((i + 1))"
    case_begins "$name" || continue
    signal_run "$signal"
    signalled=$((signalled + 1))
    if [ "$code" -gt 128 ]; then
      signal_stops=$((signal_stops + 1))
      # Stopped: the old bytes (at once, when the signal came during the
      # scan, before any temporary file), or the new ones when it came after
      # the rename, and then only once the status line says so.
      if cmp -s "$work/large/T.TIC" "$work/src/large.tic"; then
        :
      elif cmp -s "$work/large/T.TIC" "$work/src/large.new"; then
        grep -q 'Inserting LDesc.$' "$work/out" || fail "$name: stopped without its status line"
      else
        fail "$name: the ticket holds neither its old nor its new bytes"
      fi
      compgen -G "$work/large/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
      rm -f "$work/large"/.brimtal-*
    else
      check "$name" "$work/large" "$work/src/large.tic" "$work/src/large.new" "$code"
    fi
    case_ends
  done
done
# Whether the timing is off shows only over all the runs of a kind, not
# over those --case picks out.
if [ "$kills" -eq "$kill_runs" ]; then
  [ "$kill_leftovers" -gt 0 ] || fail "no SIGKILL landed inside a rewrite: the kill timing is off"
fi
if [ "$signalled" -eq $((3 * signal_runs)) ]; then
  [ "$signal_stops" -gt 0 ] || fail "no SIGINT, SIGTERM or SIGHUP stopped a run: the signal timing is off"
fi

echo "SIGKILL: $kills runs, $kill_leftovers of them inside a rewrite (temporary file left, removed here); SIGINT/SIGTERM/SIGHUP: $signalled runs, $signal_stops stopped by the signal"
finish
