#!/usr/bin/env bash
# The fault suite: the lock: every flock failing, and NFS, whose client locks
# only a file open for writing.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

echo "== the lock"
# A lock that cannot be taken at all (every flock failing) is reported at
# once, as what it is, not waited for.
name="every flock fails"
if case_begins "$name"; then
  cp "$work/src/insert.tic" "$work/calls/T.TIC"
  start=$(date +%s)
  run_in "$work/calls" insert strace -qq -o /dev/null -e trace=flock -e inject=flock:error=ENOLCK
  code=$?
  injected=$((injected + 1))
  check "$name" "$work/calls" "$work/src/insert.tic" "$work/src/insert.new" "$code"
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  [ $(($(date +%s) - start)) -lt 30 ] || fail "$name: the run waited"
  grep -q 'No locks available' "$work/err" || fail "$name: the reason is not given"
  case_ends
fi

echo "== NFS"
# NFS: the client takes an exclusive lock only for a handle open for
# writing, and refuses it for the handle the ticket is read through with
# EBADF (injected here: this machine has no NFS client). A run that changes
# the ticket locks it through a handle open for writing, once the change is
# decided; one that leaves it as it is never opens it for writing.
nfs_lock=(-e inject=flock:error=EBADF:when=1)
# opened_for_writing TRACE: the trace shows an open of T.TIC for writing.
opened_for_writing() { grep -Eq '^openat\(.*"T\.TIC", O_(RDWR|WRONLY)' "$1"; }
for scenario in exists insert rewrite; do
  want=2
  [ "$scenario" = exists ] && want=0
  name="NFS lock, $scenario"
  case_begins "$name" || continue
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  expect "$name" "$work/calls" "$scenario" "$want" \
    strace -qq -o "$work/trace" -e trace=flock,openat "${nfs_lock[@]}"
  injected=$((injected + 1))
  if [ "$scenario" = exists ]; then
    ! opened_for_writing "$work/trace" || fail "NFS lock, exists: opened for writing"
  else
    grep -q '^flock(.*= 0$' "$work/trace" || fail "NFS lock, $scenario: no lock was taken"
  fi
  case_ends
done
# A caller who may only read a ticket that needs no change gets what a
# local disk gives.
name="NFS lock, exists, a caller who may only read"
if case_begins "$name"; then
  drop_box exists
  chmod 0644 "$box/inbound/T.TIC"
  strace -qq -u nobody -o "$work/trace" -e trace=flock,openat "${nfs_lock[@]}" \
    "$box/brimtal" "$box/inbound/T.TIC" >"$work/out" 2>"$work/err"
  code=$?
  injected=$((injected + 1))
  check "$name" "$box/inbound" "$work/src/exists.tic" "$work/src/exists.new" "$code"
  [ "$code" -eq 0 ] || fail "$name: exit code $code, expected 0: $(cat "$work/err")"
  ! opened_for_writing "$work/trace" || fail "$name: opened for writing"
  remove_box
  case_ends
fi
# The name is looked at before the ticket is opened for writing: a ticket
# replaced by a device between the scan and the lock is not opened.
device_before_lock() {
  local name="NFS lock, insert, the ticket replaced by a device before the lock" n
  case_begins "$name" || return 0
  in_switch insert
  n=$(call_number insert pread64) # the scan's one read: the ticket as locked, to its size
  held_run "$work/trace" pread64 delay_exit "$n" "$dir" openat,flock flock:error=EBADF:when=1 ||
    { wait "$pid"; return 0; }
  mv "$dir/T.TIC" "$dir/old.tic"
  mknod "$dir/T.TIC" c 1 3
  acted || return 75
  run_ended "$name" 1 'not a regular file'
  injected=$((injected + 1))
  ! opened_for_writing "$work/trace" || fail "$name: the device was opened for writing"
  cmp -s "$dir/old.tic" "$work/src/insert.tic" || fail "$name: the ticket was changed"
}
holding device_before_lock
# added_while_locking WHAT LINES OLD NEW CODE: another program adds the file
# LINES to the ticket while it is opened to be locked; the ticket is
# scanned again under the lock, from its start. Another run's LDesc lines
# are found there and none are added again (the ticket keeps OLD, exit 0);
# after any other line, the lines appended carry the description all the
# same (NEW, exit 2).
added_while_locking() {
  local name="NFS lock, insert, $1 added while the lock is taken" lines=$2 old=$3 new=$4 want=$5 n
  case_begins "$name" || return 0
  in_switch insert
  n=$(call_matching insert openat 'O_RDWR')
  held_run "$work/trace" openat delay_exit "$n" "$dir" flock flock:error=EBADF:when=1 ||
    { wait "$pid"; return 0; }
  cat "$lines" >>"$dir/T.TIC"
  acted || return 75
  wait "$pid"
  code=$?
  injected=$((injected + 1))
  check "$name" "$dir" "$old" "$new" "$code"
  [ "$code" -eq "$want" ] || fail "$name: exit code $code, expected $want"
}
tail -n 2 "$work/src/insert.new" >"$work/run-lines"
holding added_while_locking "another run's lines" "$work/run-lines" \
  "$work/src/insert.new" "$work/src/insert.tic" 0
crlf "Seenby 2:5020/2" >"$work/seenby"
cat "$work/src/insert.tic" "$work/seenby" >"$work/old"
{ cat "$work/old"; tail -n 2 "$work/src/insert.new"; } >"$work/new"
holding added_while_locking "another program's line" "$work/seenby" "$work/old" "$work/new" 2
# A lock another program holds is waited for, and a wait that ends without
# it leaves the ticket as it is (the quick build waits half a second).
name="NFS lock, insert, the lock held by another program"
if case_begins "$name"; then
  rm -rf "$work/held" && mkdir "$work/held"
  cp "$work/src/insert.tic" "$work/held/T.TIC"
  exec 8<"$work/held/T.TIC"
  flock 8
  timeout -s KILL 60 strace -qq -o "$work/trace" -e trace=flock "${nfs_lock[@]}" \
    "$quick_tool" "$work/held/T.TIC" >"$work/out" 2>"$work/err" 8<&-
  code=$?
  exec 8<&-
  injected=$((injected + 1))
  check "$name" "$work/held" "$work/src/insert.tic" "$work/src/insert.new" "$code"
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'the ticket is locked by another program' "$work/err" ||
    fail "$name: the reason is not given"
  case_ends
fi

finish
