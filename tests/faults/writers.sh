#!/usr/bin/env bash
# The fault suite: another program writes the ticket while a call of the
# run is held.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

echo "== another program writes the ticket during the run"
# A program that takes no lock appends a line while the run is held: before
# the append's write, or while the rewrite syncs. Its line must stay, and
# the run must say that it changed nothing.
for held_call in "insert pread64" "rewrite fsync"; do
  read -r scenario call <<<"$held_call"
  holding appended_during "$scenario, another program appends during $call" in_switch \
    "$scenario" "$call"
done

# A rewrite in place to the same size, its modification time put back,
# moves the change time alone, as an overlay's copy-up does when the ticket
# is first opened for writing; on a file system that is no overlay it is
# still another program's change, and its bytes stay.
rewritten_in_place() {
  local name="insert, rewritten in place, its time put back, while opened for writing" n modified
  case_begins "$name" || return 0
  in_switch insert
  sed 's/Fast 2D/Slow 3D/' "$work/src/insert.tic" >"$work/other.tic"
  n=$(call_matching insert openat 'O_RDWR')
  held_run "$work/trace" openat delay_exit "$n" "$dir" || { wait "$pid"; return 0; }
  modified=$(stat -c %.9Y "$dir/T.TIC")
  dd if="$work/other.tic" of="$dir/T.TIC" conv=notrunc status=none
  touch -m -d "@$modified" "$dir/T.TIC"
  acted || return 75
  run_ended "$name" 1 'the ticket changed during the run'
  cmp -s "$dir/T.TIC" "$work/other.tic" || fail "$name: the other program's bytes are lost"
}
holding rewritten_in_place

echo "== another program appends after the append's last check"
# The last look at the ticket's name before the append's write is held, and
# meanwhile another program appends a line: the append lands after it, so
# both lines stay, and the ticket holds the run's own lines: exit 2.
appended_after_last_check() {
  local name="insert, another program appends after the last check" n
  case_begins "$name" || return 0
  cp "$work/src/insert.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" -e trace=newfstatat,write,pwrite64 "$tool" \
    "$work/count/T.TIC" >/dev/null
  n=$(awk '/^newfstatat\(/ { count++ } /^newfstatat\(.*"T\.TIC"/ { last = count }
    /^(write\(([3-9]|[1-9][0-9]+),|pwrite64\()/ { print last; exit }' "$work/count/trace")
  in_switch insert
  held_run "$work/trace" newfstatat delay_exit "$n" "$dir" || { wait "$pid"; return 0; }
  crlf "Seenby 2:5020/1" >>"$dir/T.TIC"
  acted || return 75
  run_ended "$name" 2
  cmp -s "$dir/T.TIC" <(cat "$work/src/insert.tic"; crlf "Seenby 2:5020/1"
    tail -n +4 "$work/src/insert.new") || fail "$name: a line is lost"
}
holding appended_after_last_check

echo "== the undo of a failed append"
# Another program appends right after the run's lines, and then the
# append's sync fails: cutting the ticket back would take that line too, so
# the run leaves both and says so.
appended_before_failed_sync() {
  local name="insert, the sync fails after another program appended" n
  case_begins "$name" || return 0
  in_switch insert
  n=$(ticket_write insert)
  held_run "$work/trace" write delay_exit "$n" "$dir" fdatasync fdatasync:error=EIO ||
    { wait "$pid"; return 0; }
  crlf "Seenby 2:5020/1" >>"$dir/T.TIC"
  acted || return 75
  run_ended "$name" 1 'could not be restored: another program wrote it meanwhile'
  injected=$((injected + 1))
  grep -q 'Seenby 2:5020/1' "$dir/T.TIC" || fail "$name: the other program's line is lost"
}
holding appended_before_failed_sync

finish
