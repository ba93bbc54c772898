#!/usr/bin/env bash
# Fault injection: full disks, read-only and immutable files and directories,
# every system call of a run failing in turn, and signals at random moments.
#
# After every run:
#   - the ticket holds exactly its old bytes or exactly its new bytes (those
#     a run without faults leaves);
#   - exit code 2 only with the new bytes in place, 0 and 1 only with the old;
#   - every failure is reported on standard error with exit code 1;
#   - no temporary file is left behind, except after SIGKILL, which no
#     program can clean up after (those are counted and removed).
#
# Usage: faults.sh BRIMTAL QUICK
#        faults.sh --check
# QUICK is the tool built with a short wait for a lock.
# Needs root: it mounts file systems inside a private mount namespace, sets
# immutable attributes and injects errors with strace. Where it cannot (no
# root, a command missing, no mount namespace to be had, as for root in a
# container), or where the tool runs under an emulator (BRIMTAL_LAUNCHER
# set), it prints "skipped: REASON" and exits with 77, which ctest
# shows as a skipped test. --check only does that test, and exits 0 when the
# suite can run. KILLS sets the number of SIGKILL runs (default 200).
set -uo pipefail

skip() {
  echo "skipped: $*"
  exit 77
}
if [ -n "${BRIMTAL_LAUNCHER:-}" ]; then
  skip "the tool runs under an emulator here ($BRIMTAL_LAUNCHER): strace would see its system calls, not the tool's"
fi
if [ "$(id -u)" -ne 0 ]; then
  skip "needs root (mounts, immutable files, strace fault injection)"
fi
for command in strace unshare chattr mount cmp cc pgrep; do
  command -v "$command" >/dev/null || skip "needs $command"
done
if [ "${BRIMTAL_FAULTS_NAMESPACE:-}" != 1 ] && ! unshare -m --propagation private true 2>/dev/null; then
  skip "cannot make a private mount namespace here (in a chroot whose root is no mount point, make it one first, outside it: mount --rbind ROOT ROOT)"
fi
[ "$1" = --check ] && exit 0

tool=$(realpath "$1")
quick_tool=$(realpath "$2")
kill_runs=${KILLS:-200}

if [ "${BRIMTAL_FAULTS_NAMESPACE:-}" != 1 ]; then
  # Every mount made below disappears with this namespace.
  BRIMTAL_FAULTS_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

# On the root file system, which keeps immutable attributes.
work=$(mktemp -d /var/tmp/brimtal-faults-XXXXXX)
cleanup() {
  # Only the suite's own shell cleans up: a forked shell that a signal meant
  # for the tool reaches before it runs the tool must not.
  [ "$BASHPID" = "$$" ] || return
  chattr -R -i "$work" 2>/dev/null
  for mount_point in "$work"/mnt-*; do umount "$mount_point" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0 injected=0 kills=0 kill_leftovers=0 signal_stops=0

fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

crlf() { printf '%s\r\n' "$@"; }

# The tickets of the three paths, and the bytes a clean run must leave in
# them, written out here rather than taken from a run of the tool, so that a
# tool that writes the wrong bytes cannot be its own measure.
mkdir "$work/src" "$work/clean"
crlf "Area FILES" "Desc Fast 2D graphics library for text mode applications with sources" \
  "Crc 1234" >"$work/src/insert.tic"
{ cat "$work/src/insert.tic"
  crlf "LDesc Fast 2D graphics library for text mode" "LDesc  applications with sources"
} >"$work/src/insert.new"
{ crlf "Area FILES" "Desc Some text"; printf 'Crc 1234\x1a'; } >"$work/src/insert-z.tic"
crlf "Area FILES" "Desc Some text" "Crc 1234" "LDesc Some text" >"$work/src/insert-z.new"
crlf "LDesc $(printf 'x%.0s' {1..60})" "Area FILES" "Desc Some text to wrap" \
  "LDesc second" >"$work/src/rewrite.tic"
crlf "Area FILES" "Desc Some text to wrap" "LDesc Some text to wrap" >"$work/src/rewrite.new"
crlf "Desc d" "LDesc short" "Crc 1234" >"$work/src/exists.tic"
cp "$work/src/exists.tic" "$work/src/exists.new"
scenarios=(exists insert insert-z rewrite)

# rewritten LINES...: the ticket rewrite.tic becomes once the lines are put
# after its Desc line: its LDesc lines dropped, and its description's at
# the end.
rewritten() {
  crlf "Area FILES" "Desc Some text to wrap"
  cat
  crlf "LDesc Some text to wrap"
}

# check NAME DIR OLD NEW CODE: the invariant, for the ticket DIR/T.TIC after
# a run that exited with CODE and wrote $work/out and $work/err.
check() {
  local name=$1 dir=$2 old=$3 new=$4 code=$5 now=other before=$failed
  if cmp -s "$dir/T.TIC" "$old"; then
    now=old
  elif cmp -s "$dir/T.TIC" "$new"; then
    now=new
  fi
  case $code in
    0)
      [ "$now" = old ] || fail "$name: exit 0 but the ticket holds $now bytes"
      grep -q 'LDesc already exists' "$work/out" || fail "$name: exit 0 without its status line"
      ;;
    2)
      [ "$now" = new ] || fail "$name: exit 2 but the ticket holds $now bytes"
      grep -q 'Inserting LDesc' "$work/out" || grep -q '^brimtal: standard output:' "$work/err" ||
        fail "$name: exit 2 without its status line or a reason"
      ;;
    1)
      grep -q . "$work/err" || fail "$name: exit 1 with nothing on standard error"
      ! grep -q 'Inserting LDesc' "$work/out" || fail "$name: exit 1 but claims success"
      [ "$now" = old ] || fail "$name: exit 1 but the ticket holds $now bytes"
      ;;
    *) fail "$name: exit code $code" ;;
  esac
  if compgen -G "$dir/.brimtal-*" >/dev/null; then
    fail "$name: a temporary file was left behind"
    rm -f "$dir"/.brimtal-*
  fi
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
}

# run_in DIR SCENARIO [COMMAND PREFIX...]: runs the tool on DIR/T.TIC. A
# run that hangs is killed after a while and fails the check.
run_in() {
  local dir=$1
  shift 2
  timeout -s KILL 60 "$@" "$tool" "$dir/T.TIC" >"$work/out" 2>"$work/err"
}

# expect NAME DIR SCENARIO CODE [PREFIX...]: a run whose outcome is known.
expect() {
  local name=$1 dir=$2 scenario=$3 want=$4 code
  shift 4
  run_in "$dir" "$scenario" "$@"
  code=$?
  check "$name" "$dir" "$work/src/$scenario.tic" "$work/src/$scenario.new" "$code"
  [ "$code" -eq "$want" ] || fail "$name: exit code $code, expected $want"
}

# call_number SCENARIO CALL [AFTER]: the number, counting from the start of
# the process as strace's "when=" does, of the first CALL after the open of
# the root directory that the walk of the ticket's (absolute) path starts
# from, or after the first AFTER call that follows it.
call_number() {
  local scenario=$1 call=$2 after=${3:-}
  mkdir -p "$work/count"
  cp "$work/src/$scenario.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" "$tool" "$work/count/T.TIC" >/dev/null
  awk -v call="$call" -v after="$after" '
    match($0, /^[a-z0-9_]+\(/) {
      name = substr($0, 1, RLENGTH - 1)
      if (!opened && index($0, "openat(AT_FDCWD, \"/\", ") == 1) opened = 1
      if (opened && after != "" && name == after) after = ""
      if (name == call) {
        count++
        if (opened && after == "") { print count; exit }
      }
    }' "$work/count/trace"
}

# ticket_write SCENARIO: the number, counting from the start of the
# process, of the write call that appends to the ticket: the first one to
# neither standard output nor standard error.
ticket_write() {
  mkdir -p "$work/count"
  cp "$work/src/$1.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" -e trace=write "$tool" "$work/count/T.TIC" >/dev/null
  awk '/^write\(/ { count++ } /^write\(([3-9]|[1-9][0-9]+),/ { print count; exit }' \
    "$work/count/trace"
}

# temp_close SCENARIO: the number, counting from the start of the process,
# of the close call that closes the temporary file.
temp_close() {
  mkdir -p "$work/count"
  cp "$work/src/$1.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" -e trace=openat,close "$tool" "$work/count/T.TIC" >/dev/null
  awk '/^close\(/ { count++ } /^openat\(.*"\.brimtal-.* = [0-9]+$/ { fd = $NF }
    fd != "" && index($0, "close(" fd ")") == 1 { print count; exit }' "$work/count/trace"
}

# call_matching SCENARIO CALL PATTERN: the number, counting from the start of
# the process, of the first CALL whose line in the trace matches PATTERN.
call_matching() {
  mkdir -p "$work/count"
  cp "$work/src/$1.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" -e trace="$2" "$tool" "$work/count/T.TIC" >/dev/null
  awk -v call="$2" -v pattern="$3" 'index($0, call "(") == 1 { count++ }
    index($0, call "(") == 1 && $0 ~ pattern { print count; exit }' "$work/count/trace"
}

# until_true SECONDS COMMAND...: waits until COMMAND succeeds, at most
# SECONDS; fails when it never did.
until_true() {
  local limit=$(($1 * 100)) waited=0
  shift
  until "$@"; do
    [ "$waited" -lt "$limit" ] || return 1
    sleep 0.01
    waited=$((waited + 1))
  done
}

# ended_within PID SECONDS: waits for the process, which must end by then;
# one that has not is killed, and the wait returns 124.
ended_within() {
  if ! until_true "$2" ended "$1"; then
    pkill -KILL -P "$1"
    kill -KILL "$1" 2>/dev/null
    wait "$1"
    return 124
  fi
  wait "$1"
}
ended() { ! kill -0 "$1" 2>/dev/null; }

# A file outside the ticket's directory that a switched name leads to:
# put_victim writes it afresh, victim_untouched NAME fails the case when
# the run changed it.
put_victim() { printf 'key=value\n' >"$work/victim/v.conf"; }
victim_untouched() {
  [ "$(cat "$work/victim/v.conf")" = key=value ] || fail "$1: the file elsewhere was changed"
}

echo "== each system call failing in turn"
# From the open of the root directory, where the walk of the ticket's path
# starts, on: what comes before is process start-up (the dynamic loader, in
# a build that has one). Memory management is not
# input or output and is left alone.
skip='^(exit_group|brk|mmap|munmap|mprotect|getrandom) '
mkdir "$work/calls"
for scenario in "${scenarios[@]}"; do
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  strace -qq -o "$work/trace" "$tool" "$work/calls/T.TIC" >/dev/null
  # Lines of "CALL BEFORE AFTER": how often each call is made before the
  # ticket is opened, and from then on.
  mapfile -t calls < <(awk '
    match($0, /^[a-z0-9_]+\(/) {
      call = substr($0, 1, RLENGTH - 1)
      if (!opened && index($0, "openat(AT_FDCWD, \"/\", ") == 1) opened = 1
      if (opened) after[call]++; else before[call]++
    }
    END { for (call in after) print call, before[call] + 0, after[call] }' "$work/trace" |
    grep -Ev "$skip" | sort)
  for entry in "${calls[@]}"; do
    read -r call before after <<<"$entry"
    for ((n = before + 1; n <= before + after; n++)); do
      cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
      run_in "$work/calls" "$scenario" strace -qq -o /dev/null -e trace="$call" \
        -e inject="$call":error=EIO:when=$n
      check "$scenario, $call #$n fails" "$work/calls" "$work/src/$scenario.tic" \
        "$work/src/$scenario.new" $?
      injected=$((injected + 1))
    done
  done
done

# Two faults at once: the append fails and so does cutting the ticket back.
# Nothing can promise the old bytes then, but the report must say so.
cp "$work/src/insert.tic" "$work/calls/T.TIC"
n=$(ticket_write insert)
run_in "$work/calls" insert strace -qq -o /dev/null -e trace=write,ftruncate \
  -e inject=write:error=ENOSPC:when="$n" -e inject=ftruncate:error=EIO
code=$?
injected=$((injected + 2))
check "append and its undo fail" "$work/calls" "$work/src/insert.tic" "$work/src/insert.new" "$code"
grep -q 'could not be restored: Input/output error' "$work/err" ||
  fail "append and its undo fail: the failed undo is not reported"

# A close that fails after the append: on a network file system the lines
# may never have reached the file, so the ticket gets its old bytes back.
cp "$work/src/insert.tic" "$work/calls/T.TIC"
n=$(call_number insert close fdatasync)
expect "the close after the append fails" "$work/calls" insert 1 \
  strace -qq -o /dev/null -e trace=close -e inject=close:error=EIO:when="$n"
injected=$((injected + 1))

# The new ticket is synced before it takes the old one's place: a crash
# right after the rename must not leave an empty ticket.
cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
strace -qq -o "$work/trace" -e trace=openat,fsync,renameat,renameat2 "$tool" "$work/calls/T.TIC" \
  >/dev/null
if awk '/\.brimtal-.*= [0-9]+$/ { temp = $NF } temp != "" && $0 ~ "^fsync\\(" temp "\\)" { synced = 1 }
  /^renameat/ { exit !synced }' "$work/trace"; then
  passed=$((passed + 1))
else
  fail "the temporary file is not synced before the rename"
fi

# syscall_number CALL: the number by which this machine's kernel knows CALL.
syscall_number() { printf '#include <sys/syscall.h>\n__NR_%s\n' "$1" | cc -E -P - | tail -n 1; }

# in_call PID NUMBER: the process PID is inside system call NUMBER now.
in_call() {
  local number rest
  read -r number rest 2>/dev/null <"/proc/$1/syscall" && [ "$number" = "$2" ]
}

# How long a held call is held, in microseconds: long enough for the suite
# to see the hold and act on a loaded machine.
hold_us=5000000

# held_run TRACE CALL MOMENT WHEN SCENARIO-DIR [ALSO [INJECT]]: starts the
# tool on DIR/T.TIC under strace with the WHEN-th CALL held back at MOMENT
# (delay_enter or delay_exit), standard output and error to $work/out and
# $work/err (the calls ALSO, comma-separated, traced too, and INJECT, one
# more injection, made too), and returns once the run is held there: the
# tool is inside that call, and the trace ends with that call's line (its
# first half, the WHEN-th of its name, at its entry; the whole of it,
# marked DELAYED, at its exit). A line that any call shows for a moment
# while it runs is not enough, nor is a later call of the same name once
# the hold is over. Leaves the strace process in $pid.
held_run() {
  local trace=$1 call=$2 moment=$3 when=$4 dir=$5 also=${6:-} inject=${7:-} waited=0 number tracee
  number=$(syscall_number "$call")
  : >"$trace"
  strace -qq -o "$trace" -e trace="$call${also:+,$also}" \
    -e inject="$call:$moment=$hold_us:when=$when" ${inject:+-e inject="$inject"} \
    "$tool" "$dir/T.TIC" >"$work/out" 2>"$work/err" &
  pid=$!
  until tracee=$(pgrep -P "$pid") && in_call "$tracee" "$number" &&
    held_now "$trace" "$call" "$moment" "$when"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -gt 6000 ]; then
      fail "$call #$when was never reached and held"
      return 1
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
}

# held_now TRACE CALL MOMENT WHEN: the trace ends with the held call's line.
held_now() {
  local last
  last=$(tail -n 1 "$1")
  if [ "$3" = delay_enter ]; then
    [ "$(grep -c "^$2(" "$1")" -eq "$4" ] && [[ $last == "$2("* && $last != *") = "* ]]
  else
    [[ $last == "$2("*"(DELAYED)" ]]
  fi
}

echo "== the ticket's name switched during the run"
# A call of the run is held back and meanwhile the ticket's name is
# switched: moved away, another ticket renamed onto it, or a link to a file
# elsewhere put in its place. The run must change no file at all. The calls:
# the scan's first read, the sync of a rewrite's temporary file, and the
# look at the temporary file's name, after which nothing but the last look
# at the ticket's name comes before the rename.
mkdir -p "$work/victim"
for held in "insert read" "rewrite read" "rewrite fsync" 'rewrite newfstatat "\.brimtal-'; do
  read -r scenario call pattern <<<"$held"
  if [ -n "$pattern" ]; then
    n=$(call_matching "$scenario" "$call" "$pattern")
  else
    n=$(call_number "$scenario" "$call")
  fi
  for switch in moved replaced link; do
    name="$scenario, name $switch during $call"
    rm -rf "$work/switch" && mkdir "$work/switch"
    cp "$work/src/$scenario.tic" "$work/switch/T.TIC"
    put_victim
    held_run "$work/trace" "$call" delay_exit "$n" "$work/switch" || { wait "$pid"; continue; }
    case $switch in
      moved) mv "$work/switch/T.TIC" "$work/switch/old.tic" ;;
      replaced)
        mv "$work/switch/T.TIC" "$work/switch/old.tic"
        crlf "Desc another ticket" >"$work/switch/new.tic"
        mv "$work/switch/new.tic" "$work/switch/T.TIC"
        ;;
      link)
        mv "$work/switch/T.TIC" "$work/switch/old.tic"
        ln -s ../victim/v.conf "$work/switch/T.TIC"
        ;;
    esac
    wait "$pid"
    code=$?
    before=$failed
    [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
    grep -q 'moved or replaced during the run' "$work/err" || fail "$name: the reason is not given"
    cmp -s "$work/switch/old.tic" "$work/src/$scenario.tic" || fail "$name: the ticket read was changed"
    victim_untouched "$name"
    if [ "$switch" = replaced ] && [ "$(cat "$work/switch/T.TIC")" != "$(crlf "Desc another ticket")" ]; then
      fail "$name: the other ticket was changed"
    fi
    if [ "$switch" = link ] && [ ! -L "$work/switch/T.TIC" ]; then
      fail "$name: the link was replaced"
    fi
    compgen -G "$work/switch/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
    [ "$failed" -eq "$before" ] && passed=$((passed + 1))
  done
done

echo "== another program writes the ticket during the run"
# A program that takes no lock appends a line while the run is held: before
# the append's write, or while the rewrite syncs. Its line must stay, and
# the run must say that it changed nothing.

# appended_during NAME DIR SCENARIO CALL: holds the CALL of a run on
# DIR/T.TIC, which holds SCENARIO's ticket, appends a line meanwhile, and
# checks the run.
appended_during() {
  local name=$1 dir=$2 scenario=$3 call=$4 n
  n=$(call_number "$scenario" "$call")
  held_run "$work/trace" "$call" delay_exit "$n" "$dir" || { wait "$pid"; return; }
  crlf "Seenby 2:5020/1" >>"$dir/T.TIC"
  wait "$pid"
  code=$?
  before=$failed
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'the ticket changed during the run' "$work/err" || fail "$name: the reason is not given"
  cmp -s "$dir/T.TIC" <(cat "$work/src/$scenario.tic"; crlf "Seenby 2:5020/1") ||
    fail "$name: the other program's line is lost"
  compgen -G "$dir/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
}
for held in "insert read" "rewrite fsync"; do
  read -r scenario call <<<"$held"
  rm -rf "$work/switch" && mkdir "$work/switch"
  cp "$work/src/$scenario.tic" "$work/switch/T.TIC"
  appended_during "$scenario, another program appends during $call" "$work/switch" "$scenario" "$call"
done

# A rewrite in place to the same size, its modification time put back,
# moves the change time alone, as an overlay's copy-up does when the ticket
# is first opened for writing; on a file system that is no overlay it is
# still another program's change, and its bytes stay.
name="insert, rewritten in place, its time put back, while opened for writing"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
sed 's/Fast 2D/Slow 3D/' "$work/src/insert.tic" >"$work/other.tic"
n=$(call_matching insert openat 'O_RDWR')
if held_run "$work/trace" openat delay_exit "$n" "$work/switch"; then
  modified=$(stat -c %.9Y "$work/switch/T.TIC")
  dd if="$work/other.tic" of="$work/switch/T.TIC" conv=notrunc status=none
  touch -m -d "@$modified" "$work/switch/T.TIC"
  wait "$pid"
  code=$?
  before=$failed
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'the ticket changed during the run' "$work/err" || fail "$name: the reason is not given"
  cmp -s "$work/switch/T.TIC" "$work/other.tic" || fail "$name: the other program's bytes are lost"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

echo "== another program appends after the append's last check"
# The last look at the ticket's name before the append's write is held, and
# meanwhile another program appends a line: the append lands after it, so
# both lines stay, and the ticket holds the run's own lines: exit 2.
name="insert, another program appends after the last check"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/count/T.TIC"
strace -qq -o "$work/count/trace" -e trace=newfstatat,write,pwrite64 "$tool" "$work/count/T.TIC" \
  >/dev/null
n=$(awk '/^newfstatat\(/ { count++ } /^newfstatat\(.*"T\.TIC"/ { last = count }
  /^(write\(([3-9]|[1-9][0-9]+),|pwrite64\()/ { print last; exit }' "$work/count/trace")
cp "$work/src/insert.tic" "$work/switch/T.TIC"
if held_run "$work/trace" newfstatat delay_exit "$n" "$work/switch"; then
  crlf "Seenby 2:5020/1" >>"$work/switch/T.TIC"
  wait "$pid"
  code=$?
  before=$failed
  [ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2"
  cmp -s "$work/switch/T.TIC" <(cat "$work/src/insert.tic"; crlf "Seenby 2:5020/1"
    tail -n +4 "$work/src/insert.new") || fail "$name: a line is lost"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

echo "== the temporary file replaced before the rename"
# While the rewrite syncs its temporary file, another user who may write the
# directory renames a file of their own onto its name: the run must not put
# that file in the ticket's place, nor remove it.
name="rewrite, temporary file replaced during its sync"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/rewrite.tic" "$work/switch/T.TIC"
n=$(call_number rewrite fsync)
if held_run "$work/trace" fsync delay_exit "$n" "$work/switch"; then
  temp=$(compgen -G "$work/switch/.brimtal-*")
  printf 'not what the run wrote\r\n' >"$work/switch/theirs"
  mv -f "$work/switch/theirs" "$temp"
  wait "$pid"
  code=$?
  before=$failed
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'the temporary file was moved or replaced during the run' "$work/err" ||
    fail "$name: the reason is not given"
  cmp -s "$work/switch/T.TIC" "$work/src/rewrite.tic" || fail "$name: the ticket was changed"
  [ "$(cat "$temp" 2>/dev/null)" = "$(printf 'not what the run wrote\r')" ] ||
    fail "$name: the other user's file was removed"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
  rm -f "$temp"
else
  wait "$pid"
fi

# Once the rename is done, the ticket holds the run's bytes: a name switched
# right after it, or a look at the name that fails, is said on standard
# error, and the exit code stays 2.
name="rewrite, name switched right after the rename"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/rewrite.tic" "$work/switch/T.TIC"
n=$(call_number rewrite renameat)
if held_run "$work/trace" renameat delay_exit "$n" "$work/switch"; then
  cp "$work/switch/T.TIC" "$work/switch/ours"
  crlf "Desc another ticket" >"$work/switch/new.tic"
  mv "$work/switch/new.tic" "$work/switch/T.TIC"
  wait "$pid"
  code=$?
  before=$failed
  [ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2"
  cmp -s "$work/switch/ours" "$work/src/rewrite.new" || fail "$name: the rename put other bytes there"
  grep -q 'Removing LDesc / Inserting LDesc.$' "$work/out" || fail "$name: no status line"
  grep -q 'right after the rename its name led to another file' "$work/err" ||
    fail "$name: the switch is not said"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi
name="rewrite, the look after the rename fails"
cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
n=$(call_number rewrite newfstatat renameat)
expect "$name" "$work/calls" rewrite 2 \
  strace -qq -o /dev/null -e trace=newfstatat -e inject=newfstatat:error=EIO:when="$n"
injected=$((injected + 1))
grep -q 'its name could not be looked at afterwards: Input/output error' "$work/err" ||
  fail "$name: the failed look is not said"

echo "== a link switched while its target is read"
# The ticket is the caller's own link; while its target is read, another
# user puts a link of theirs to a file elsewhere in its place. The target
# read must be that of the link whose owner was looked at.
name="link switched while its target is read"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/real.tic"
ln -s real.tic "$work/switch/T.TIC"
put_victim
ln -s ../victim/v.conf "$work/switch/evil"
chown -h 1:1 "$work/switch/evil"
strace -qq -o "$work/count/trace" -e trace=readlinkat "$tool" "$work/switch/T.TIC" >/dev/null
n=$(grep -c '^readlinkat(' "$work/count/trace")
cp "$work/src/insert.tic" "$work/switch/real.tic"
if held_run "$work/trace" readlinkat delay_enter "$n" "$work/switch"; then
  mv -f "$work/switch/evil" "$work/switch/T.TIC"
  wait "$pid"
  code=$?
  before=$failed
  victim_untouched "$name"
  [ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2"
  cmp -s "$work/switch/real.tic" "$work/src/insert.new" || fail "$name: the ticket lacks its lines"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

echo "== a stop signal during the append and before and after the rename"
# The append's write, the rewrite's last sync, or its rename is held back,
# and SIGTERM arrives meanwhile. During the append the signal waits until
# the lines are durable and reported; before the rename it stops the
# rewrite: old bytes, no temporary file, status line complete; after it the
# signal waits until the status line is written: new bytes.
# SIGABRT, sent from outside as a service manager's watchdog sends it, is
# held the same way.
for held in "insert write delay_exit" "rewrite fsync delay_enter" "rewrite renameat delay_exit" \
  "insert write delay_exit ABRT" "rewrite fsync delay_enter ABRT" "rewrite renameat delay_exit ABRT"; do
  read -r scenario call moment sig <<<"$held"
  sig=${sig:-TERM}
  name="SIG$sig during $call"
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  if [ "$call" = write ]; then
    n=$(ticket_write "$scenario")
  else
    n=$(call_number "$scenario" "$call")
  fi
  held_run "$work/trace" "$call" "$moment" "$n" "$work/calls" || { wait "$pid"; continue; }
  pkill "-$sig" -P "$pid"
  # strace ends as the tool did; bash would report a SIGABRT there.
  wait "$pid" 2>/dev/null
  code=$?
  before=$failed
  [ "$code" -eq $((128 + $(kill -l "$sig"))) ] || fail "$name: exit code $code, expected SIG$sig"
  compgen -G "$work/calls/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
  if [ "$call" = fsync ]; then
    cmp -s "$work/calls/T.TIC" "$work/src/rewrite.tic" || fail "$name: the ticket was changed"
    grep -q 'Removing LDesc / ticket not changed.$' "$work/out" || fail "$name: no status line"
    grep -q 'brimtal: .*: interrupted' "$work/err" || fail "$name: the reason is not given"
  else
    cmp -s "$work/calls/T.TIC" "$work/src/$scenario.new" || fail "$name: the ticket lacks its new bytes"
    grep -q 'Inserting LDesc.$' "$work/out" || fail "$name: no status line"
  fi
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
done

echo "== moments between the looks and the opens"
# The opens of the ticket, the append's read of its last bytes and the copy
# of the owner to the temporary file are held too, and meanwhile the name is
# switched, or the ticket written. Whatever the name leads to when the open
# is done is never read for ever nor written to, and the run never hangs.
read_open=$(call_matching insert openat '"T\.TIC", O_RDONLY')
write_open=$(call_matching insert openat '"T\.TIC", O_RDWR')
tail_read=$(call_number insert pread64)
for held in "read_open fifo" "read_open zero" "write_open link" "write_open truncated" \
  "tail_read appended"; do
  read -r moment switch <<<"$held"
  name="insert, $switch at the $moment"
  rm -rf "$work/switch" && mkdir "$work/switch"
  cp "$work/src/insert.tic" "$work/switch/T.TIC"
  put_victim
  case $moment in
    read_open) n=$read_open call=openat ;;
    write_open) n=$write_open call=openat ;;
    tail_read) n=$tail_read call=pread64 ;;
  esac
  held_run "$work/trace" "$call" delay_enter "$n" "$work/switch" || { wait "$pid"; continue; }
  case $switch in
    fifo) mv "$work/switch/T.TIC" "$work/switch/old.tic" && mkfifo "$work/switch/T.TIC" ;;
    zero) mv "$work/switch/T.TIC" "$work/switch/old.tic" && mknod "$work/switch/T.TIC" c 1 5 ;;
    link) mv "$work/switch/T.TIC" "$work/switch/old.tic" &&
      ln -s ../victim/v.conf "$work/switch/T.TIC" ;;
    truncated) : >"$work/switch/T.TIC" ;;
    appended) crlf "Seenby 2:5020/1" >>"$work/switch/T.TIC" ;;
  esac
  ended_within "$pid" 30
  code=$?
  before=$failed
  [ "$code" -ne 124 ] || fail "$name: the run hangs"
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  victim_untouched "$name"
  case $switch in
    fifo | zero | link) cmp -s "$work/switch/old.tic" "$work/src/insert.tic" ||
      fail "$name: the ticket read was changed" ;;
    truncated) [ ! -s "$work/switch/T.TIC" ] || fail "$name: the cut ticket was written" ;;
    appended) cmp -s "$work/switch/T.TIC" <(cat "$work/src/insert.tic"; crlf "Seenby 2:5020/1") ||
      fail "$name: the other program's line is lost, or the run's was added" ;;
  esac
  if [ "$switch" = link ] && grep -q 'openat(.*"T\.TIC", O_RDWR.* = [0-9]' "$work/trace"; then
    fail "$name: the link was opened for writing"
  fi
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
done

# Another file bind-mounted over the ticket's name while the write open is
# held, and taken away again before the run looks at the name once more:
# what was opened for writing must be the ticket, or nothing is written.
name="insert, another file at the name only while it is opened for writing"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
put_victim
: >"$work/trace"
strace -qq -o "$work/trace" -e trace=openat,pread64 \
  -e inject=openat:delay_enter=3000000:when="$write_open" \
  -e inject=pread64:delay_enter=3000000:when="$tail_read" \
  "$tool" "$work/switch/T.TIC" >"$work/out" 2>"$work/err" &
pid=$!
held_at_the_write_open() { tail -n 1 "$work/trace" | grep -q '^openat(.*"T\.TIC", O_RDWR[^=]*$'; }
# Once the run ends, or reads the last bytes of what it opened (held there).
past_the_write_open() {
  [ "$(grep -c '^pread64(' "$work/trace")" -ge "$tail_read" ] || ! kill -0 "$pid" 2>/dev/null
}
until_true 30 held_at_the_write_open
held=$?
mount --bind "$work/victim/v.conf" "$work/switch/T.TIC"
until_true 30 past_the_write_open
umount "$work/switch/T.TIC"
ended_within "$pid" 30
code=$?
before=$failed
[ "$held" -eq 0 ] || fail "$name: the write open was never reached and held"
[ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
victim_untouched "$name"
cmp -s "$work/switch/T.TIC" "$work/src/insert.tic" || fail "$name: the ticket was changed"
[ "$failed" -eq "$before" ] && passed=$((passed + 1))

# The new ticket, with the old one's Pw line, must be closed to others
# until it gets the ticket's own mode: so it is when its owner is given.
name="rewrite, the temporary file's mode while it is written"
rm -rf "$work/switch" && mkdir "$work/switch"
{ cat "$work/src/rewrite.tic"; crlf "Pw SECRET"; } >"$work/switch/T.TIC"
chmod 0644 "$work/switch/T.TIC"
n=$(call_number rewrite fchown)
if held_run "$work/trace" fchown delay_enter "$n" "$work/switch"; then
  mode=$(stat -c %a "$work/switch"/.brimtal-*)
  wait "$pid"
  [ "$mode" = 600 ] && passed=$((passed + 1)) || fail "$name: mode $mode, not 600"
else
  wait "$pid"
fi

# A lock that cannot be taken at all (every flock failing) is reported at
# once, as what it is, not waited for.
name="every flock fails"
cp "$work/src/insert.tic" "$work/calls/T.TIC"
start=$(date +%s)
run_in "$work/calls" insert strace -qq -o /dev/null -e trace=flock -e inject=flock:error=ENOLCK
code=$?
injected=$((injected + 1))
check "$name" "$work/calls" "$work/src/insert.tic" "$work/src/insert.new" "$code"
[ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
[ $(($(date +%s) - start)) -lt 30 ] || fail "$name: the run waited"
grep -q 'No locks available' "$work/err" || fail "$name: the reason is not given"

echo "== what makes a change durable fails"
# The temporary file's sync or close, or the append's sync, fails: the
# ticket keeps its old bytes and the run says so. A failed sync of the
# directory after the rename leaves the new ticket in place: exit 2, and
# the reason on standard error.
for fault in "rewrite fsync" "rewrite close .brimtal-" "insert fdatasync"; do
  read -r scenario call after <<<"$fault"
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  if [ -n "${after:-}" ]; then
    # The close of the temporary file's own descriptor, whichever close of
    # the run that is.
    n=$(temp_close "$scenario")
  else
    n=$(call_number "$scenario" "$call")
  fi
  expect "$scenario: $call fails" "$work/calls" "$scenario" 1 \
    strace -qq -o /dev/null -e trace="$call" -e inject="$call":error=EIO:when="$n"
  injected=$((injected + 1))
done
cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
n=$(call_number rewrite fsync renameat)
expect "rewrite: the directory's sync fails" "$work/calls" rewrite 2 \
  strace -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when="$n"
grep -q "brimtal: .*: the ticket was replaced, but its directory could not be synced: Input/output error" \
  "$work/err" || fail "rewrite: the directory's sync fails: the reason is not given"
injected=$((injected + 1))

# Durable before it is reported: the append's data is synced after its
# write, the new ticket before the rename, and the directory after it, all
# before the status line is completed.
for scenario in insert rewrite; do
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  strace -qq -o "$work/trace" -e trace=openat,fdatasync,fsync,renameat,write \
    "$tool" "$work/calls/T.TIC" >/dev/null
  if awk -v scenario="$scenario" '
    /\.brimtal-.*= [0-9]+$/ { temp = $NF }
    /^write\(([3-9]|[1-9][0-9]+),/ { wrote = 1 }
    /^fdatasync\(/ && wrote { data_synced = 1 }
    temp != "" && $0 ~ "^fsync\\(" temp "\\)" { synced = 1 }
    /^renameat/ { renamed = synced }
    /^fsync\(/ && renamed && $0 !~ "^fsync\\(" temp "\\)" { directory_synced = 1 }
    /^write\(1, "(Inserting|Removing)/ {
      exit !(scenario == "insert" ? data_synced : directory_synced)
    }' "$work/trace"; then
    passed=$((passed + 1))
  else
    fail "$scenario: not durable before the status line says so"
  fi
done

echo "== no /dev/null for a closed standard stream"
# Standard output or error closed and the null device missing (a chroot or
# a container without /dev): the ticket must not take the stream's place.
for stream in 1 2; do
  for scenario in exists rewrite; do
    name="stream $stream closed, no /dev/null, $scenario"
    cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
    unshare -m --propagation private bash -c \
      'mount -t tmpfs tmpfs /dev && exec "$1" "$2" 1>"$3" 2>"$4" '"$stream"'>&-' \
      - "$tool" "$work/calls/T.TIC" "$work/out" "$work/err"
    code=$?
    before=$failed
    [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
    cmp -s "$work/calls/T.TIC" "$work/src/$scenario.tic" || fail "$name: the ticket was changed"
    if [ "$stream" = 1 ]; then
      grep -q '^brimtal: standard output is closed and cannot be held on /dev/null: ' "$work/err" ||
        fail "$name: the reason is not given"
    fi
    [ "$failed" -eq "$before" ] && passed=$((passed + 1))
  done
done

echo "== full disk"
full=$work/mnt-full
mkdir "$full"
mount -t tmpfs -o size=64k tmpfs "$full"
# An append that fills the ticket's last page and then finds no page free.
{ crlf "Desc Some text"; head -c 4076 /dev/zero | tr '\0' 'a'; printf '\r\n'; } >"$work/src/page.tic"
{ cat "$work/src/page.tic"; crlf "LDesc Some text"; } >"$work/src/page.new"
cp "$work/src/page.tic" "$full/T.TIC"
cat /dev/zero >"$full/filler" 2>/dev/null
expect "full disk, append part-way" "$full" page 1
rm -f "$full/filler" "$full/T.TIC"
# A rewrite whose temporary file runs out of room part-way.
for i in {1..400}; do crlf "Path 2:5020/1042 $i Sat Jan 11 2020 UTC htick"; done >"$work/big.paths"
cat "$work/src/rewrite.tic" "$work/big.paths" >"$work/src/big.tic"
rewritten <"$work/big.paths" >"$work/src/big.new"
cp "$work/src/big.tic" "$full/T.TIC"
cat /dev/zero >"$full/filler" 2>/dev/null
truncate -s -8k "$full/filler"
expect "full disk, rewrite part-way" "$full" big 1
umount "$full"
# No inode left for the temporary file.
mount -t tmpfs -o size=64k,nr_inodes=2 tmpfs "$full"
cp "$work/src/rewrite.tic" "$full/T.TIC"
expect "no inode for the temporary file" "$full" rewrite 1
cp "$work/src/exists.tic" "$full/T.TIC"
expect "no inode, nothing to write" "$full" exists 0
umount "$full"

echo "== read-only file system"
ro=$work/mnt-ro
mkdir "$ro"
mount -t tmpfs -o size=64k tmpfs "$ro"
for scenario in exists insert rewrite; do
  mkdir "$ro/$scenario" && cp "$work/src/$scenario.tic" "$ro/$scenario/T.TIC"
done
mount --bind "$ro" "$ro" && mount -o remount,bind,ro "$ro"
expect "read-only, append" "$ro/insert" insert 1
expect "read-only, rewrite" "$ro/rewrite" rewrite 1
expect "read-only, nothing to write" "$ro/exists" exists 0
umount "$ro" && umount "$ro"

echo "== immutable ticket and directory"
for scenario in exists insert rewrite; do
  mkdir -p "$work/immutable/$scenario" "$work/frozen/$scenario"
  cp "$work/src/$scenario.tic" "$work/immutable/$scenario/T.TIC"
  cp "$work/src/$scenario.tic" "$work/frozen/$scenario/T.TIC"
  chattr +i "$work/immutable/$scenario/T.TIC" "$work/frozen/$scenario"
done
# The same reason on either path.
for scenario in insert rewrite; do
  expect "immutable ticket, $scenario" "$work/immutable/$scenario" "$scenario" 1
  grep -q ': the ticket is immutable.$' "$work/err" ||
    fail "immutable ticket, $scenario: the reason is not given"
done
expect "immutable ticket, nothing to write" "$work/immutable/exists" exists 0
# Appending to a file in an immutable directory still works.
expect "immutable directory, append" "$work/frozen/insert" insert 2
expect "immutable directory, rewrite" "$work/frozen/rewrite" rewrite 1
expect "immutable directory, nothing to write" "$work/frozen/exists" exists 0
chattr -R -i "$work/immutable" "$work/frozen"

echo "== append-only directory and ticket"
# A rewrite cannot rename over a ticket in an append-only directory, nor
# over an append-only ticket, and could not remove its temporary file
# there: it is refused, with the reason, before one is made. Appending
# works in both.
for scenario in exists insert insert-z rewrite; do
  mkdir -p "$work/append-only/$scenario" "$work/append-only-ticket/$scenario"
  cp "$work/src/$scenario.tic" "$work/append-only/$scenario/T.TIC"
  cp "$work/src/$scenario.tic" "$work/append-only-ticket/$scenario/T.TIC"
  chattr +a "$work/append-only/$scenario" "$work/append-only-ticket/$scenario/T.TIC"
done
for kind in append-only append-only-ticket; do
  expect "$kind, nothing to write" "$work/$kind/exists" exists 0
  expect "$kind, append" "$work/$kind/insert" insert 2
  for scenario in insert-z rewrite; do
    expect "$kind, $scenario" "$work/$kind/$scenario" "$scenario" 1
    grep -q 'append-only or immutable: a new ticket cannot take its place' "$work/err" ||
      fail "$kind, $scenario: the reason is not given"
  done
done
chattr -R -a "$work/append-only" "$work/append-only-ticket"

echo "== where an inbound lives"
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
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  expect "NFS lock, $scenario" "$work/calls" "$scenario" "$want" \
    strace -qq -o "$work/trace" -e trace=flock,openat "${nfs_lock[@]}"
  injected=$((injected + 1))
  if [ "$scenario" = exists ]; then
    ! opened_for_writing "$work/trace" || fail "NFS lock, exists: opened for writing"
  else
    grep -q '^flock(.*= 0$' "$work/trace" || fail "NFS lock, $scenario: no lock was taken"
  fi
done
# A caller who may only read a ticket that needs no change gets what a
# local disk gives.
name="NFS lock, exists, a caller who may only read"
box=$(mktemp -d /var/tmp/brimtal-box-XXXXXX)
chmod 0755 "$box"
cp "$tool" "$box/brimtal"
mkdir "$box/inbound"
cp "$work/src/exists.tic" "$box/inbound/T.TIC"
chmod 0644 "$box/inbound/T.TIC"
strace -qq -u nobody -o "$work/trace" -e trace=flock,openat "${nfs_lock[@]}" \
  "$box/brimtal" "$box/inbound/T.TIC" >"$work/out" 2>"$work/err"
code=$?
injected=$((injected + 1))
check "$name" "$box/inbound" "$work/src/exists.tic" "$work/src/exists.new" "$code"
[ "$code" -eq 0 ] || fail "$name: exit code $code, expected 0: $(cat "$work/err")"
! opened_for_writing "$work/trace" || fail "$name: opened for writing"
rm -rf "$box"
# What the scan saw is looked at again under the lock: another run's lines,
# added while the ticket is opened to be locked, are found, and none are
# added again.
name="NFS lock, insert, another run's lines added while the lock is taken"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
n=$(call_matching insert openat 'O_RDWR')
if held_run "$work/trace" openat delay_exit "$n" "$work/switch" flock flock:error=EBADF:when=1; then
  tail -n 2 "$work/src/insert.new" >>"$work/switch/T.TIC"
  wait "$pid"
  code=$?
  injected=$((injected + 1))
  check "$name" "$work/switch" "$work/src/insert.new" "$work/src/insert.tic" "$code"
  [ "$code" -eq 0 ] || fail "$name: exit code $code, expected 0"
else
  wait "$pid"
fi
# The name is looked at before the ticket is opened for writing: a ticket
# replaced by a device between the scan and the lock is not opened.
name="NFS lock, insert, the ticket replaced by a device before the lock"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
n=$(($(call_number insert read) + 1)) # the scan's last read, which finds the end
if held_run "$work/trace" read delay_exit "$n" "$work/switch" openat,flock flock:error=EBADF:when=1; then
  mv "$work/switch/T.TIC" "$work/switch/old.tic"
  mknod "$work/switch/T.TIC" c 1 3
  wait "$pid"
  code=$?
  injected=$((injected + 1))
  before=$failed
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'not a regular file' "$work/err" || fail "$name: the reason is not given"
  ! opened_for_writing "$work/trace" || fail "$name: the device was opened for writing"
  cmp -s "$work/switch/old.tic" "$work/src/insert.tic" || fail "$name: the ticket was changed"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

# A line another program adds while the lock is taken makes the ticket be
# scanned again under the lock, from its start: the lines appended carry
# the description all the same.
name="NFS lock, insert, another program's line added while the lock is taken"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
{ cat "$work/src/insert.tic"; crlf "Seenby 2:5020/2"; } >"$work/switch/old"
{ cat "$work/switch/old"; tail -n 2 "$work/src/insert.new"; } >"$work/switch/new"
n=$(call_matching insert openat 'O_RDWR')
if held_run "$work/trace" openat delay_exit "$n" "$work/switch" flock flock:error=EBADF:when=1; then
  crlf "Seenby 2:5020/2" >>"$work/switch/T.TIC"
  wait "$pid"
  code=$?
  injected=$((injected + 1))
  check "$name" "$work/switch" "$work/switch/old" "$work/switch/new" "$code"
  [ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2"
else
  wait "$pid"
fi
# A lock another program holds is waited for, and a wait that ends without
# it leaves the ticket as it is (the quick build waits half a second).
name="NFS lock, insert, the lock held by another program"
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

# A file system without access lists (ramfs) says so when asked for one:
# the mode alone holds there, and another user's link to their own ticket
# is followed.
ramfs=$work/mnt-ramfs
mkdir -p "$ramfs"
if mount -t ramfs ramfs "$ramfs"; then
  mkdir "$ramfs/inbound"
  chmod 1777 "$ramfs" "$ramfs/inbound"
  cp "$work/src/insert.tic" "$ramfs/theirs.tic"
  chown nobody "$ramfs/theirs.tic"
  ln -s ../theirs.tic "$ramfs/inbound/T.TIC"
  chown -h nobody "$ramfs/inbound/T.TIC"
  expect "ramfs, another user's link to their own ticket" "$ramfs/inbound" insert 2
  umount "$ramfs"
else
  fail "no ramfs could be mounted here"
fi

# An overlay whose lower layer holds the tickets, as a container image's
# does: opening one for writing copies it up, which moves its change time.
# The first run changes it all the same; another program's append is still
# seen.
# The layers lie on a tmpfs of their own, since the root file system may be
# an overlay already, which cannot be an upper layer.
overlay=$work/mnt-overlay layers=$work/mnt-layers
mkdir -p "$overlay" "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/lower" "$layers/upper" "$layers/work"
for scenario in exists insert insert-z rewrite appended; do
  mkdir "$layers/lower/$scenario"
  cp "$work/src/${scenario/appended/insert}.tic" "$layers/lower/$scenario/T.TIC"
done
if mount -t overlay overlay \
  -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$overlay"; then
  for scenario in exists insert insert-z rewrite; do
    want=2
    [ "$scenario" = exists ] && want=0
    expect "overlay, lower layer, $scenario" "$overlay/$scenario" "$scenario" "$want"
  done
  appended_during "overlay, lower layer, another program appends during the read" \
    "$overlay/appended" insert read
  umount "$overlay"
else
  fail "no overlay could be mounted here"
fi
umount "$layers"

echo "== the undo of a failed append"
# Another program appends right after the run's lines, and then the
# append's sync fails: cutting the ticket back would take that line too, so
# the run leaves both and says so.
name="insert, the sync fails after another program appended"
rm -rf "$work/switch" && mkdir "$work/switch"
cp "$work/src/insert.tic" "$work/switch/T.TIC"
n=$(ticket_write insert)
if held_run "$work/trace" write delay_exit "$n" "$work/switch" fdatasync fdatasync:error=EIO; then
  crlf "Seenby 2:5020/1" >>"$work/switch/T.TIC"
  wait "$pid"
  code=$?
  injected=$((injected + 1))
  before=$failed
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  grep -q 'could not be restored: another program wrote it meanwhile' "$work/err" ||
    fail "$name: the reason is not given"
  grep -q 'Seenby 2:5020/1' "$work/switch/T.TIC" || fail "$name: the other program's line is lost"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

echo "== a drop box: a directory the caller may not read"
# Without a handle on the directory, the rename is made durable by syncing
# its file system.
name="rewrite in a drop box, synced by its file system"
box=$(mktemp -d /var/tmp/brimtal-box-XXXXXX)
chmod 0755 "$box"
cp "$tool" "$box/brimtal"
mkdir "$box/inbound"
cp "$work/src/rewrite.tic" "$box/inbound/T.TIC"
chown -R 65534:65534 "$box/inbound"
chmod 0333 "$box/inbound"
strace -qq -u nobody -o "$work/trace" -e trace=fsync,fdatasync,syncfs,renameat \
  "$box/brimtal" "$box/inbound/T.TIC" >"$work/out" 2>"$work/err"
code=$?
before=$failed
[ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2: $(cat "$work/err")"
cmp -s "$box/inbound/T.TIC" "$work/src/rewrite.new" || fail "$name: the ticket lacks its new bytes"
awk '/^renameat/ { renamed = 1 } renamed && /^syncfs\(/ { synced = 1 } END { exit !synced }' \
  "$work/trace" || fail "$name: the file system was not synced after the rename"
[ "$failed" -eq "$before" ] && passed=$((passed + 1))
rm -rf "$box"

echo "== signals during the rewrite of a large ticket"
mkdir "$work/large"
awk 'BEGIN { for (i = 0; i < 200000; i++)
  printf "Path 2:5020/1042 %d Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0\r\n", i }' \
  >"$work/large.paths"
cat "$work/src/rewrite.tic" "$work/large.paths" >"$work/src/large.tic"
rewritten <"$work/large.paths" >"$work/src/large.new"
# How long a whole run takes, so that signals land anywhere inside one.
cp "$work/src/large.tic" "$work/large/T.TIC"
start=$(date +%s%N)
"$tool" "$work/large/T.TIC" >/dev/null
span_us=$((($(date +%s%N) - start) / 1000))

# A stop signal that arrives during the rewrite's copy ends the copy at its
# next read: the rest of the ticket is not copied, nor the copy synced.
name="SIGTERM during the rewrite's copy"
cp "$work/src/large.tic" "$work/large/T.TIC"
n=$(($(call_number large read lseek) + 1))
if held_run "$work/trace" read delay_exit "$n" "$work/large" fsync; then
  pkill "-$sig" -P "$pid"
  # strace ends as the tool did; bash would report a SIGABRT there.
  wait "$pid" 2>/dev/null
  code=$?
  before=$failed
  [ "$code" -eq $((128 + $(kill -l "$sig"))) ] || fail "$name: exit code $code, expected SIG$sig"
  cmp -s "$work/large/T.TIC" "$work/src/large.tic" || fail "$name: the ticket was changed"
  ! grep -q '^fsync(' "$work/trace" || fail "$name: the copy went on and was synced"
  compgen -G "$work/large/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
  [ "$failed" -eq "$before" ] && passed=$((passed + 1))
else
  wait "$pid"
fi

# signal_run SIGNAL: starts a rewrite, sends SIGNAL after a random delay
# within one run's span, and leaves the exit code in $code.
signal_run() {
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
  signal_run KILL
  kills=$((kills + 1))
  name="SIGKILL #$((i + 1))"
  if [ "$code" -eq 137 ]; then
    # Killed: the old or the complete new bytes; a temporary file may remain.
    if cmp -s "$work/large/T.TIC" "$work/src/large.tic"; then
      passed=$((passed + 1))
    elif cmp -s "$work/large/T.TIC" "$work/src/large.new"; then
      passed=$((passed + 1))
    else
      fail "$name: the ticket holds neither its old nor its new bytes"
    fi
    if compgen -G "$work/large/.brimtal-*" >/dev/null; then
      kill_leftovers=$((kill_leftovers + 1))
      rm -f "$work/large"/.brimtal-*
    fi
  else
    check "$name" "$work/large" "$work/src/large.tic" "$work/src/large.new" "$code"
  fi
done
signal_runs=30
for signal in INT TERM HUP; do
  for ((i = 0; i < signal_runs; i++)); do
    signal_run "$signal"
    name="SIG$signal #$((i + 1))"
    if [ "$code" -gt 128 ]; then
      signal_stops=$((signal_stops + 1))
      before=$failed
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
      [ "$failed" -eq "$before" ] && passed=$((passed + 1))
      rm -f "$work/large"/.brimtal-*
    else
      check "$name" "$work/large" "$work/src/large.tic" "$work/src/large.new" "$code"
    fi
  done
done
[ "$kill_leftovers" -gt 0 ] || fail "no SIGKILL landed inside a rewrite: the kill timing is off"
[ "$signal_stops" -gt 0 ] || fail "no SIGINT, SIGTERM or SIGHUP stopped a run: the signal timing is off"

echo "faults injected: $injected system calls; SIGKILL: $kills runs, $kill_leftovers of them inside a rewrite (temporary file left, removed here); SIGINT/SIGTERM/SIGHUP: $((3 * signal_runs)) runs, $signal_stops stopped by the signal"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
