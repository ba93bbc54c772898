# What the fault suite's files share: the checks that the suite can run
# here, the private mount namespace, the work directory, the tickets and
# the bytes a clean run leaves in them, the invariant every run is held to,
# and the ways to make a run fail or to hold one of its calls while the
# suite acts. Each file of the suite sources it first, with its own
# arguments, and ends with `finish`.
#
# A file is a row of cases, each with a title. As a case ends, the file
# prints "ok N - TITLE", or "not ok N - TITLE" after the FAIL lines of its
# checks that failed (N counts the cases the file has run).
#
# Usage of every file: FILE.sh BRIMTAL QUICK [--case PATTERN] [--debug]
#                        [--list]
#                      FILE.sh --check
# QUICK is the tool built with a short wait for a lock.
# --case PATTERN  runs only the cases whose title matches PATTERN, a bash
#                 pattern (FILE.sh BRIMTAL QUICK --case '*moved during
#                 pread64*'); the others are passed over without a run of
#                 the tool (calls.sh still traces one run on each ticket,
#                 which tells what its cases are). A PATTERN that matches
#                 no case is an error (exit 1).
# --debug         keeps the work directory, and prints its path at the
#                 end: with --case, it holds the files of the case picked
#                 out (of the last one run, where it picks out more); what
#                 a file system mounted for the cases held is copied to it
#                 as kept-MOUNT_POINT.
# --list          prints the titles of the cases, one a line, without
#                 running them (with --case, those it picks out); calls.sh
#                 cannot, for only a run of the tool tells its cases.
#
# After every run:
#   - the ticket holds exactly its old bytes or exactly its new bytes (those
#     a run without faults leaves);
#   - exit code 2 only with the new bytes in place, 0 and 1 only with the old;
#   - every failure is reported on standard error with exit code 1;
#   - no temporary file is left behind, except after SIGKILL, which no
#     program can clean up after (those are counted and removed).
#
# Needs root: the suite mounts file systems inside a private mount
# namespace, sets immutable attributes and injects errors with strace.
# Where it cannot (no root, a command missing, no mount namespace to be had,
# as for root in a container), or where the tool runs under an emulator
# (BRIMTAL_LAUNCHER set), a file prints "skipped: REASON" and exits with 77,
# which ctest shows as a skipped test. --check only does that test, and
# exits 0 when the suite can run.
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
for command in strace unshare chattr mount cmp cc pgrep flock; do
  command -v "$command" >/dev/null || skip "needs $command"
done
if [ "${BRIMTAL_FAULTS_NAMESPACE:-}" != 1 ] && ! unshare -m --propagation private true 2>/dev/null; then
  skip "cannot make a private mount namespace here (in a chroot whose root is no mount point, make it one first, outside it: mount --rbind ROOT ROOT)"
fi
[ "$1" = --check ] && exit 0

# usage: how a file of the suite is run, on standard error; exits 1.
usage() {
  echo "usage: $0 BRIMTAL QUICK [--case PATTERN] [--debug] [--list]" >&2
  echo "       $0 --check" >&2
  exit 1
}
# read_options OPTION...: the options after BRIMTAL and QUICK: where
# --case is given, $pick_cases is set and $case_pattern holds its PATTERN;
# where --debug is, $debug is set; where --list is, $listing is.
pick_cases='' case_pattern='' debug='' listing=''
read_options() {
  while [ "$#" -gt 0 ]; do
    case $1 in
      --case)
        [ "$#" -ge 2 ] || usage
        pick_cases=1 case_pattern=$2
        shift 2
        ;;
      --debug)
        debug=1
        shift
        ;;
      --list)
        listing=1
        shift
        ;;
      *) usage ;;
    esac
  done
}
[ "$#" -ge 2 ] || usage
read_options "${@:3}"

tool=$(realpath "$1")
quick_tool=$(realpath "$2")

if [ "${BRIMTAL_FAULTS_NAMESPACE:-}" != 1 ]; then
  # Every mount made below disappears with this namespace.
  BRIMTAL_FAULTS_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

# A listing (--list) is the titles alone (and the path of a work directory
# kept), on standard output as it was given, and the report goes nowhere;
# otherwise the titles go with the report.
if [ -n "$listing" ]; then
  exec {titles}>&1 >/dev/null
else
  titles=1
fi

# On the root file system, which keeps immutable attributes.
work=$(mktemp -d /var/tmp/brimtal-faults-XXXXXX)
cleanup() {
  # Only the suite's own shell cleans up: a forked shell that a signal meant
  # for the tool reaches before it runs the tool must not.
  [ "$BASHPID" = "$$" ] || return
  chattr -R -i "$work" 2>/dev/null
  for mount_point in "$work"/mnt-*; do umount "$mount_point" 2>/dev/null; done
  if [ -n "$debug" ]; then
    echo "the work directory is kept: $work" >&"$titles"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir "$work/calls" "$work/count" "$work/victim"

# The cases that passed, the checks that failed, the faults injected.
passed=0 failed=0 injected=0
# The cases begun, the title of the one begun and not yet ended, and the
# checks that had failed when it began.
cases=0 case_title='' case_failed=0

fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

# case_begins TITLE: begins the case TITLE, whose preparation and checks
# follow, up to `case_ends`; false, and the case is passed over, where
# --case leaves it out or --list only prints its title. Where the case
# TITLE is begun already (`holding` runs its case again, `expect` runs
# inside its case), goes on with it. A case begun inside another is a
# fault of the suite, and ends the file.
case_begins() {
  [ "$case_title" = "$1" ] && return 0
  if [ -n "$case_title" ]; then
    echo "the case \"$1\" is begun inside the case \"$case_title\"" >&2
    exit 1
  fi
  # shellcheck disable=SC2053 # PATTERN is matched as a pattern
  [ -z "$pick_cases" ] || [[ $1 == $case_pattern ]] || return 1
  cases=$((cases + 1))
  if [ -n "$listing" ]; then
    echo "$1" >&"$titles"
    return 1
  fi
  case_title=$1 case_failed=$failed
}

# case_ends: ends the case begun: "ok N - TITLE" where none of its checks
# failed, "not ok N - TITLE" where one did.
case_ends() {
  if [ "$failed" -eq "$case_failed" ]; then
    passed=$((passed + 1))
    echo "ok $cases - $case_title"
  else
    echo "not ok $cases - $case_title"
  fi
  case_title=
}

# finish: the file's tally, and its exit code.
finish() {
  if [ -n "$case_title" ]; then
    echo "the case \"$case_title\" is not ended" >&2
    exit 1
  fi
  if [ -n "$pick_cases" ] && [ "$cases" -eq 0 ]; then
    echo "$(basename "$0"): no case matches --case '$case_pattern'" >&2
    exit 1
  fi
  [ -z "$listing" ] || exit 0
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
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
# The rewrite keeps its LDesc lines' texts, cut to the width, after its
# other lines.
rewrapped() { crlf "LDesc $(printf 'x%.0s' {1..45})" "LDesc $(printf 'x%.0s' {1..15})" "LDesc second"; }
{ crlf "Area FILES" "Desc Some text to wrap"; rewrapped; } >"$work/src/rewrite.new"
crlf "Desc d" "LDesc short" "Crc 1234" >"$work/src/exists.tic"
cp "$work/src/exists.tic" "$work/src/exists.new"
scenarios=(exists insert insert-z rewrite)

# rewritten LINES...: the ticket rewrite.tic becomes once the lines are put
# after its Desc line: its LDesc lines dropped, and their texts at the end.
rewritten() {
  crlf "Area FILES" "Desc Some text to wrap"
  cat
  rewrapped
}

# check NAME DIR OLD NEW CODE: the invariant, for the ticket DIR/T.TIC after
# a run that exited with CODE and wrote $work/out and $work/err. Checks of
# the case NAME, which is begun.
check() {
  local name=$1 dir=$2 old=$3 new=$4 code=$5 now=other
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
}

# run_in DIR SCENARIO [COMMAND PREFIX...]: runs the tool on DIR/T.TIC. A
# run that hangs is killed after a while and fails the check.
run_in() {
  local dir=$1
  shift 2
  timeout -s KILL 60 "$@" "$tool" "$dir/T.TIC" >"$work/out" 2>"$work/err"
}

# drop_box SCENARIO: a copy of the tool, and SCENARIO's ticket as
# $box/inbound/T.TIC, in a new directory $box that every user may reach,
# for a run as another user (the work directory is root's alone).
drop_box() {
  box=$(mktemp -d /var/tmp/brimtal-box-XXXXXX)
  chmod 0755 "$box"
  cp "$tool" "$box/brimtal"
  mkdir "$box/inbound"
  cp "$work/src/$1.tic" "$box/inbound/T.TIC"
}

# remove_box: removes the directory that drop_box made; with --debug, it
# is moved into the work directory as box instead.
remove_box() {
  if [ -n "$debug" ]; then
    rm -rf "$work/box"
    mv "$box" "$work/box"
  else
    rm -rf "$box"
  fi
}

# unmount MOUNT_POINT: takes away the file system mounted there. With
# --debug, what it holds is first copied to the work directory as
# kept-NAME (NAME the mount point's last part), for it would go with the
# mount namespace; where it holds nothing, an earlier copy stays.
unmount() {
  if [ -n "$debug" ] && [ -n "$(ls -A "$1")" ]; then
    rm -rf "$work/kept-${1##*/}"
    cp -a "$1" "$work/kept-${1##*/}"
  fi
  umount "$1"
}

# expect NAME DIR SCENARIO CODE [PREFIX...]: a run whose outcome is known:
# the case NAME, or part of it where it is begun already (for checks of
# its own that follow).
expect() {
  local name=$1 dir=$2 scenario=$3 want=$4 code whole=
  shift 4
  if [ "$case_title" != "$name" ]; then
    case_begins "$name" || return 0
    whole=1
  fi
  run_in "$dir" "$scenario" "$@"
  code=$?
  check "$name" "$dir" "$work/src/$scenario.tic" "$work/src/$scenario.new" "$code"
  [ "$code" -eq "$want" ] || fail "$name: exit code $code, expected $want"
  [ -z "$whole" ] || case_ends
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

source "$(dirname "${BASH_SOURCE[0]}")/../until_true.sh"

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

# run_ended NAME CODE [REASON]: waits for the run that held_run started,
# and fails the case unless it exited with CODE and, where REASON is given,
# said it on standard error. Sets $code.
run_ended() {
  wait "$pid" 2>/dev/null
  code=$?
  [ "$code" -eq "$2" ] || fail "$1: exit code $code, expected $2"
  [ -z "${3:-}" ] || grep -q -- "$3" "$work/err" || fail "$1: the reason is not given"
}

# in_switch SCENARIO: sets $dir to a fresh directory that holds SCENARIO's
# ticket as T.TIC, for a run whose name or bytes the suite changes.
in_switch() {
  dir=$work/switch
  rm -rf "$dir" && mkdir "$dir" && cp "$work/src/$1.tic" "$dir/T.TIC"
}

# appended_during NAME READY SCENARIO CALL: the case NAME: readies a
# directory with the function READY SCENARIO, which sets $dir to one that
# holds SCENARIO's ticket, holds the CALL of a run on it, appends a line
# meanwhile, and checks the run. For `holding`.
appended_during() {
  local name=$1 ready=$2 scenario=$3 call=$4 n
  case_begins "$name" || return 0
  "$ready" "$scenario" || return
  n=$(call_number "$scenario" "$call")
  held_run "$work/trace" "$call" delay_exit "$n" "$dir" || { wait "$pid"; return; }
  crlf "Seenby 2:5020/1" >>"$dir/T.TIC"
  acted || return 75
  run_ended "$name" 1 'the ticket changed during the run'
  cmp -s "$dir/T.TIC" <(cat "$work/src/$scenario.tic"; crlf "Seenby 2:5020/1") ||
    fail "$name: the other program's line is lost"
  compgen -G "$dir/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
}

# syscall_number CALL: the number by which this machine's kernel knows CALL.
syscall_number() { printf '#include <sys/syscall.h>\n__NR_%s\n' "$1" | cc -E -P - | tail -n 1; }

# in_call PID NUMBER: the process PID is inside system call NUMBER now.
in_call() {
  local number rest
  read -r number rest 2>/dev/null <"/proc/$1/syscall" && [ "$number" = "$2" ]
}

# How long a held call is held, in microseconds: short, so that a check
# costs little; `holding` tries again with a longer one where the suite
# could not act within it on a loaded machine.
holds_us=(300000 3000000 30000000)
hold_us=${holds_us[0]}

# held_run TRACE CALL MOMENT WHEN SCENARIO-DIR [ALSO [INJECT]]: starts the
# tool on DIR/T.TIC under strace with the WHEN-th CALL held back at MOMENT
# (delay_enter or delay_exit) for $hold_us, standard output and error to
# $work/out and $work/err (the calls ALSO, comma-separated, traced too, and
# INJECT, one more injection, made too), and returns once the run is held
# there: the tool is inside that call, and the trace ends with that call's
# line (its first half, the WHEN-th of its name, at its entry; the whole of
# it, marked DELAYED, at its exit). A line that any call shows for a moment
# while it runs is not enough, nor is a later call of the same name once
# the hold is over. Leaves the strace process in $pid.
held_run() {
  local trace=$1 call=$2 moment=$3 when=$4 dir=$5 also=${6:-} inject=${7:-} waited=0
  held=("$trace" "$call" "$moment" "$when" "$(syscall_number "$call")")
  : >"$trace"
  strace -qq -o "$trace" -e trace="$call${also:+,$also}" \
    -e inject="$call:$moment=$hold_us:when=$when" ${inject:+-e inject="$inject"} \
    "$tool" "$dir/T.TIC" >"$work/out" 2>"$work/err" &
  pid=$!
  until still_held; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -gt 6000 ]; then
      fail "$call #$when was never reached and held"
      return 1
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
}

# still_held: the call held_run holds is held now.
still_held() {
  local trace=${held[0]} call=${held[1]} moment=${held[2]} when=${held[3]} tracee last
  tracee=$(pgrep -P "$pid") && in_call "$tracee" "${held[4]}" || return 1
  last=$(tail -n 1 "$trace")
  if [ "$moment" = delay_enter ]; then
    [ "$(grep -c "^$call(" "$trace")" -eq "$when" ] && [[ $last == "$call("* && $last != *") = "* ]]
  else
    [[ $last == "$call("*"(DELAYED)" ]]
  fi
}

# holding CASE [ARGUMENTS...]: runs the function CASE, which begins its case
# (case_begins), starts a run with a call held (held_run), acts while it is
# held, and then calls `acted` before it waits for the run. Where the hold
# ended before the suite had acted, `acted` waits for the run and CASE
# returns 75 at once: it is run again with a longer hold. Nothing a run of
# too short a hold did is checked. Ends the case.
holding() {
  local status
  for hold_us in "${holds_us[@]}"; do
    "$@"
    status=$?
    [ "$status" -eq 75 ] || break
    echo "$1: the hold of $((hold_us / 1000)) ms ended before the suite had acted"
  done
  hold_us=${holds_us[0]}
  [ "$status" -ne 75 ] || fail "$1: the suite could not act within the longest hold"
  [ -z "$case_title" ] || case_ends
}

# acted: what the suite did while the call was held came before the call
# ended, for the call is held still. Where it is not, waits for the run and
# fails.
acted() {
  still_held && return 0
  wait "$pid" 2>/dev/null
  return 1
}
