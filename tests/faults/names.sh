#!/usr/bin/env bash
# The fault suite: the ticket's name, a link on its path or the temporary
# file switched while a call of the run is held, and the moments between
# the looks and the opens.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

echo "== the ticket's name switched during the run"
# A call of the run is held back and meanwhile the ticket's name is
# switched: moved away, another ticket renamed onto it, or a link to a file
# elsewhere put in its place. The run must change no file at all. The calls:
# the scan's first read, the sync of a rewrite's temporary file, and the
# look at the temporary file's name, after which nothing but the last look
# at the ticket's name comes before the rename. The held call is the first
# CALL whose line in the trace matches PATTERN, where it is given.
name_switched() {
  local scenario=$1 call=$2 switch=$3 pattern=${4:-} name="$1, name $3 during $2" n
  case_begins "$name" || return 0
  if [ -n "$pattern" ]; then
    n=$(call_matching "$scenario" "$call" "$pattern")
  else
    n=$(call_number "$scenario" "$call")
  fi
  in_switch "$scenario"
  put_victim
  held_run "$work/trace" "$call" delay_exit "$n" "$dir" || { wait "$pid"; return 0; }
  case $switch in
    moved) mv "$dir/T.TIC" "$dir/old.tic" ;;
    replaced)
      mv "$dir/T.TIC" "$dir/old.tic"
      crlf "Desc another ticket" >"$dir/new.tic"
      mv "$dir/new.tic" "$dir/T.TIC"
      ;;
    link)
      mv "$dir/T.TIC" "$dir/old.tic"
      ln -s ../victim/v.conf "$dir/T.TIC"
      ;;
  esac
  acted || return 75
  run_ended "$name" 1 'moved or replaced during the run'
  cmp -s "$dir/old.tic" "$work/src/$scenario.tic" || fail "$name: the ticket read was changed"
  victim_untouched "$name"
  if [ "$switch" = replaced ] && [ "$(cat "$dir/T.TIC")" != "$(crlf "Desc another ticket")" ]; then
    fail "$name: the other ticket was changed"
  fi
  if [ "$switch" = link ] && [ ! -L "$dir/T.TIC" ]; then
    fail "$name: the link was replaced"
  fi
  compgen -G "$dir/.brimtal-*" >/dev/null && fail "$name: a temporary file was left behind"
}
for held_call in "insert pread64" "rewrite pread64" "rewrite fsync" 'rewrite newfstatat "\.brimtal-'; do
  read -r scenario call pattern <<<"$held_call"
  for switch in moved replaced link; do
    holding name_switched "$scenario" "$call" "$switch" "$pattern"
  done
done

echo "== the temporary file replaced before the rename"
# While the rewrite syncs its temporary file, another user who may write the
# directory renames a file of their own onto its name: the run must not put
# that file in the ticket's place, nor remove it.
temp_replaced() {
  local name="rewrite, temporary file replaced during its sync" n temp
  case_begins "$name" || return 0
  in_switch rewrite
  n=$(call_number rewrite fsync)
  held_run "$work/trace" fsync delay_exit "$n" "$dir" || { wait "$pid"; return 0; }
  temp=$(compgen -G "$dir/.brimtal-*")
  printf 'not what the run wrote\r\n' >"$dir/theirs"
  mv -f "$dir/theirs" "$temp"
  acted || return 75
  run_ended "$name" 1 'the temporary file was moved or replaced during the run'
  cmp -s "$dir/T.TIC" "$work/src/rewrite.tic" || fail "$name: the ticket was changed"
  [ "$(cat "$temp" 2>/dev/null)" = "$(printf 'not what the run wrote\r')" ] ||
    fail "$name: the other user's file was removed"
}
holding temp_replaced

# Once the rename is done, the ticket holds the run's bytes: a name switched
# right after it, or a look at the name that fails, is said on standard
# error, and the exit code stays 2.
switched_after_rename() {
  local name="rewrite, name switched right after the rename" n
  case_begins "$name" || return 0
  in_switch rewrite
  n=$(call_number rewrite renameat)
  held_run "$work/trace" renameat delay_exit "$n" "$dir" || { wait "$pid"; return 0; }
  cp "$dir/T.TIC" "$dir/ours"
  crlf "Desc another ticket" >"$dir/new.tic"
  mv "$dir/new.tic" "$dir/T.TIC"
  acted || return 75
  run_ended "$name" 2
  cmp -s "$dir/ours" "$work/src/rewrite.new" || fail "$name: the rename put other bytes there"
  grep -q 'Removing LDesc / Inserting LDesc.$' "$work/out" || fail "$name: no status line"
  grep -q 'right after the rename its name led to another file' "$work/err" ||
    fail "$name: the switch is not said"
}
holding switched_after_rename
name="rewrite, the look after the rename fails"
if case_begins "$name"; then
  cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
  n=$(call_number rewrite newfstatat renameat)
  expect "$name" "$work/calls" rewrite 2 \
    strace -qq -o /dev/null -e trace=newfstatat -e inject=newfstatat:error=EIO:when="$n"
  injected=$((injected + 1))
  grep -q 'its name could not be looked at afterwards: Input/output error' "$work/err" ||
    fail "$name: the failed look is not said"
  case_ends
fi

echo "== a link switched while its target is read"
# The ticket is the caller's own link; while its target is read, another
# user puts a link of theirs to a file elsewhere in its place. The target
# read must be that of the link whose owner was looked at.
link_switched() {
  local name="link switched while its target is read" n
  case_begins "$name" || return 0
  dir=$work/switch
  rm -rf "$dir" && mkdir "$dir"
  cp "$work/src/insert.tic" "$dir/real.tic"
  ln -s real.tic "$dir/T.TIC"
  put_victim
  ln -s ../victim/v.conf "$dir/evil"
  chown -h 1:1 "$dir/evil"
  strace -qq -o "$work/count/trace" -e trace=readlinkat "$tool" "$dir/T.TIC" >/dev/null
  n=$(grep -c '^readlinkat(' "$work/count/trace")
  cp "$work/src/insert.tic" "$dir/real.tic"
  held_run "$work/trace" readlinkat delay_enter "$n" "$dir" || { wait "$pid"; return 0; }
  mv -f "$dir/evil" "$dir/T.TIC"
  acted || return 75
  run_ended "$name" 2
  victim_untouched "$name"
  cmp -s "$dir/real.tic" "$work/src/insert.new" || fail "$name: the ticket lacks its lines"
}
holding link_switched

echo "== moments between the looks and the opens"
# The opens of the ticket and the copy of the owner to the temporary file
# are held too, and meanwhile the name is switched, or the ticket written.
# Whatever the name leads to when the open is done is never read for ever
# nor written to, and the run never hangs.
# ticket_write_open: the number, counting from the start of the process,
# of the ticket's open for writing, in a run on insert's ticket.
ticket_write_open() { call_matching insert openat '"T\.TIC", O_RDWR'; }
# name_look_after_write_open: the run's look at the ticket's name once the
# write open is done, counted among all its newfstatat calls: a run that
# takes what it opened for the ticket looks there next.
name_look_after_write_open() {
  mkdir -p "$work/count"
  cp "$work/src/insert.tic" "$work/count/T.TIC"
  strace -qq -o "$work/count/trace" -e trace=openat,newfstatat "$tool" "$work/count/T.TIC" >/dev/null
  awk '/^newfstatat\(/ { count++; if (opened && /"T\.TIC"/) { print count; exit } }
    /^openat\(.*"T\.TIC", O_RDWR/ { opened = 1 }' "$work/count/trace"
}
switched_at() {
  local moment=$1 switch=$2 name="insert, $2 at the $1" n call
  case_begins "$name" || return 0
  case $moment in
    read_open) n=$(call_matching insert openat '"T\.TIC", O_RDONLY') call=openat ;;
    write_open) n=$(ticket_write_open) call=openat ;;
  esac
  in_switch insert
  put_victim
  held_run "$work/trace" "$call" delay_enter "$n" "$dir" || { wait "$pid"; return 0; }
  case $switch in
    fifo) mv "$dir/T.TIC" "$dir/old.tic" && mkfifo "$dir/T.TIC" ;;
    zero) mv "$dir/T.TIC" "$dir/old.tic" && mknod "$dir/T.TIC" c 1 5 ;;
    link) mv "$dir/T.TIC" "$dir/old.tic" && ln -s ../victim/v.conf "$dir/T.TIC" ;;
    truncated) : >"$dir/T.TIC" ;;
    appended) crlf "Seenby 2:5020/1" >>"$dir/T.TIC" ;;
  esac
  acted || return 75
  ended_within "$pid" 30
  code=$?
  [ "$code" -ne 124 ] || fail "$name: the run hangs"
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  victim_untouched "$name"
  case $switch in
    fifo | zero | link) cmp -s "$dir/old.tic" "$work/src/insert.tic" ||
      fail "$name: the ticket read was changed" ;;
    truncated) [ ! -s "$dir/T.TIC" ] || fail "$name: the cut ticket was written" ;;
    appended) cmp -s "$dir/T.TIC" <(cat "$work/src/insert.tic"; crlf "Seenby 2:5020/1") ||
      fail "$name: the other program's line is lost, or the run's was added" ;;
  esac
  if [ "$switch" = link ] && grep -q 'openat(.*"T\.TIC", O_RDWR.* = [0-9]' "$work/trace"; then
    fail "$name: the link was opened for writing"
  fi
}
for moment_switch in "read_open fifo" "read_open zero" "write_open link" "write_open truncated" \
  "write_open appended"; do
  holding switched_at $moment_switch
done

# Another file bind-mounted over the ticket's name while the write open is
# held, and taken away again (lazily: the run may hold it open) before the
# run looks at the name once more, held there: what was opened for writing
# must be the ticket, or nothing is written. A run that knows the open's
# file for another never looks at the name again.
mounted_while_opened() {
  local name="insert, another file at the name only while it is opened for writing" write_open \
    name_look
  case_begins "$name" || return 0
  write_open=$(ticket_write_open) name_look=$(name_look_after_write_open)
  in_switch insert
  put_victim
  held_run "$work/trace" openat delay_enter "$write_open" "$dir" newfstatat \
    "newfstatat:delay_enter=$hold_us:when=$name_look" || { wait "$pid"; return 0; }
  mount --bind "$work/victim/v.conf" "$dir/T.TIC"
  if ! acted; then
    umount "$dir/T.TIC"
    return 75
  fi
  # Once the run ends, or looks at the name once more.
  looks() { [ "$(grep -c '^newfstatat(' "$work/trace")" -ge "$name_look" ]; }
  past_the_write_open() { looks || ended "$pid"; }
  until_true 30 past_the_write_open
  umount -l "$dir/T.TIC"
  if looks; then
    held=("$work/trace" newfstatat delay_enter "$name_look" "$(syscall_number newfstatat)")
    acted || return 75
  fi
  ended_within "$pid" 30
  code=$?
  [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
  victim_untouched "$name"
  cmp -s "$dir/T.TIC" "$work/src/insert.tic" || fail "$name: the ticket was changed"
}
holding mounted_while_opened

# The new ticket, with the old one's Pw line, must be closed to others
# until it gets the ticket's own mode: so it is when its owner is given.
temp_mode() {
  local name="rewrite, the temporary file's mode while it is written" n mode
  case_begins "$name" || return 0
  in_switch rewrite
  crlf "Pw SECRET" >>"$dir/T.TIC"
  chmod 0644 "$dir/T.TIC"
  n=$(call_number rewrite fchown)
  held_run "$work/trace" fchown delay_enter "$n" "$dir" || { wait "$pid"; return 0; }
  mode=$(stat -c %a "$dir"/.brimtal-*)
  acted || return 75
  wait "$pid"
  [ "$mode" = 600 ] || fail "$name: mode $mode, not 600"
}
holding temp_mode

finish
