#!/usr/bin/env bash
# The shell example, examples/brimtal-inbound.sh: every ticket of an inbound
# directory in any letter case and with spaces in its name gets its LDesc
# lines; a ticket that cannot be changed, or on which brimtal is killed, is
# reported without stopping the loop, and counted at the end; the ticket
# processor is started. Without brimtal on PATH, or with an inbound that does
# not exist, the example stops before the ticket processor. --diz is passed
# on to brimtal.
#
# Usage: examples_test.sh BRIMTAL EXAMPLE
# BRIMTAL_LAUNCHER, when set, is the emulator that runs BRIMTAL.
set -eu
tool=$(realpath "$1")
example=$(realpath "$2")
dir=$(mktemp -d)
trap 'chattr -i "$dir/in/locked.tic" 2>/dev/null; rm -rf "$dir"' EXIT

mkdir "$dir/in" "$dir/bin"
printf 'Desc One\r\n' >"$dir/in/first ticket.TIC"
printf 'Desc Two\r\n' >"$dir/in/second.tic"
printf 'Desc Three\r\n' >"$dir/in/locked.tic"
printf 'Desc Four\r\n' >"$dir/in/notes.txt"
printf 'Desc Five\r\n' >"$dir/in/killed.tic"
printf 'Desc Six\r\n' >"$dir/in/stopped-after.tic"
printf 'LDesc %060d\r\nDesc Six\r\n' 0 >"$dir/in/rewrite-stopped-after.tic"
# Names of tickets that are none: a directory, a FIFO, a link that leads
# nowhere.
mkdir "$dir/in/folder.tic"
mkfifo "$dir/in/fifo.TIC"
ln -s nowhere "$dir/in/dangling.tic"
printf 'Desc Nine\r\nLDesc Nine\r\n' >"$dir/in/done.tic"
# Names another system chose, which must be shown as brimtal shows them:
# dash's echo would turn a backslash's \n into a line of its own and \033
# into an escape, and the control characters themselves would forge a line
# or reach the terminal.
forged='killed\nbrimtal-inbound: 0 ticket(s)\033[2J.tic'
printf 'Desc Seven\r\n' >"$dir/in/$forged"
escapes=$(printf 'e\n\033]0;owned\a\177\302\240\302\233\377\302\237-stopped-after.tic')
shown='e\x0a\x1b]0;owned\x07\x7f'$(printf '\302\240')'\xc2\x9b'$(printf '\377')'\xc2\x9f-stopped-after.tic'
printf 'Desc Eight\r\n' >"$dir/in/$escapes"
# A ticket whose name holds the words of a status line, locked by another
# program while brimtal waits for it, and stopped then: not changed.
held='Inserting LDesc.tic'
printf 'Desc Ten\r\n' >"$dir/in/$held"
# A ticket that cannot be changed: immutable for root, read-only otherwise.
if [ "$(id -u)" -eq 0 ]; then chattr +i "$dir/in/locked.tic"; else chmod 0444 "$dir/in/locked.tic"; fi
# brimtal as found on PATH, except that it is killed before it starts on
# names with "killed" in them, stopped by SIGTERM once it has changed
# stopped-after.tic, and stopped by SIGTERM while it waits for the lock on
# the held ticket, once the kernel lists it as waiting for it.
cat >"$dir/bin/brimtal" <<EOF
#!/bin/sh
case "\$1" in
  *killed*) kill -KILL \$\$ ;;
  *stopped-after.tic) ${BRIMTAL_LAUNCHER:-} "$tool" "\$@"; kill -TERM \$\$ ;;
  *"$held")
    ${BRIMTAL_LAUNCHER:-} "$tool" "\$@" >"$dir/held.out" &
    run=\$!
    inode=\$(stat -c %i "\$1")
    until grep -q "^[0-9]*: -> FLOCK .* \$run [0-9a-f:]*:\$inode " /proc/locks; do sleep 0.01; done
    kill -TERM \$run
    status=0
    wait \$run || status=\$?
    cat "$dir/held.out"
    exit \$status
    ;;
esac
exec ${BRIMTAL_LAUNCHER:-} "$tool" "\$@"
EOF
chmod +x "$dir/bin/brimtal"

status=0
exec 9<"$dir/in/$held"
flock 9
PATH="$dir/bin:$PATH" sh "$example" "$dir/in" touch "$dir/ticker-ran" >"$dir/out" 2>"$dir/err" 9<&- ||
  status=$?
exec 9<&-

passes=0
failures=0
expect() {
  if eval "$2"; then
    passes=$((passes + 1))
  else
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}
expect "the example exits 0 (the ticker's exit code)" '[ "$status" -eq 0 ]'
expect "a ticket with a space in its name" \
  '[ "$(cat "$dir/in/first ticket.TIC")" = "$(printf "Desc One\r\nLDesc One\r")" ]'
expect "a lower-case ticket" '[ "$(cat "$dir/in/second.tic")" = "$(printf "Desc Two\r\nLDesc Two\r")" ]'
expect "a ticket that cannot be changed is left" \
  '[ "$(cat "$dir/in/locked.tic")" = "$(printf "Desc Three\r")" ]'
expect "it is reported" 'grep -q "locked.tic was not changed (brimtal exit code 1)" "$dir/err"'
expect "a run killed by a signal is reported" \
  'grep -q "killed.tic may not have been changed (brimtal was stopped by signal 9)" "$dir/err"'
expect "a run stopped after its change is reported as changed" \
  'grep -q "stopped-after.tic was changed, then brimtal was stopped by signal 15" "$dir/err"'
expect "and it changed the ticket" \
  '[ "$(cat "$dir/in/stopped-after.tic")" = "$(printf "Desc Six\r\nLDesc Six\r")" ]'
expect "a rewrite stopped after its change is reported as changed" \
  'grep -q "rewrite-stopped-after.tic was changed, then brimtal was stopped by signal 15" "$dir/err"'
expect "what is no ticket is reported, with what it is" \
  'grep -q "folder.tic was not changed (it is a directory, no ticket)" "$dir/err" &&
   grep -q "fifo.TIC was not changed (it is a FIFO, no ticket)" "$dir/err" &&
   grep -q "dangling.tic was not changed (it is a symbolic link that leads nowhere, no ticket)" "$dir/err"'
expect "a run stopped while it waits is reported as failed, whatever the name holds" \
  'grep -qF "$held may not have been changed (brimtal was stopped by signal 15)" "$dir/err"'
expect "and its ticket is left as it was" \
  '[ "$(cat "$dir/in/$held")" = "$(printf "Desc Ten\r")" ]'
expect "a name is printed as it is" 'grep -qF "/$forged may not have been changed" "$dir/err"'
expect "and prints no line of its own" '! grep -q "^brimtal-inbound: 0 ticket(s)" "$dir/err"'
expect "a name's control characters are shown as escapes" \
  'grep -qF "/$shown was changed, then brimtal was stopped" "$dir/err"'
expect "as brimtal shows them" 'grep -qF "/$shown: Inserting LDesc" "$dir/out"'
expect "and reach the log no other way, nor does a CR" \
  '! LC_ALL=C grep -q "$(printf "[\001-\011\013-\037\177]\\|\302[\200-\237]")" "$dir/out" "$dir/err"'
expect "the tickets are counted" \
  'grep -q "^brimtal-inbound: 13 ticket(s): 5 changed, 1 left as they were, 7 failed$" "$dir/err"'
expect "the status lines are passed on" 'grep -q "second.tic: Inserting LDesc$" "$dir/out"'
expect "a ticket left as it was" 'grep -q "done.tic: LDesc already exists$" "$dir/out"'
expect "brimtal's reasons are passed on" 'grep -q "^brimtal: .*locked.tic: " "$dir/err"'
expect "other files are left alone" '[ "$(cat "$dir/in/notes.txt")" = "$(printf "Desc Four\r")" ]'
expect "the ticket processor ran" '[ -e "$dir/ticker-ran" ]'

# Without brimtal: an error, and no ticket processor.
rm "$dir/ticker-ran"
status=0
PATH="$dir/nothing" /bin/sh "$example" "$dir/in" touch "$dir/ticker-ran" >"$dir/out" 2>"$dir/err" ||
  status=$?
expect "without brimtal the example fails" '[ "$status" -eq 127 ]'
expect "and says why" 'grep -q "brimtal not found" "$dir/err"'
expect "and starts no ticket processor" '[ ! -e "$dir/ticker-ran" ]'

# An inbound that does not exist: an error, and no ticket processor.
status=0
PATH="$dir/bin:$PATH" sh "$example" "$dir/no-such-inbound" touch "$dir/ticker-ran" \
  >"$dir/out" 2>"$dir/err" || status=$?
expect "a missing inbound fails" '[ "$status" -eq 1 ]'
expect "and says why" 'grep -q "no-such-inbound is not a directory" "$dir/err"'
expect "and starts no ticket processor" '[ ! -e "$dir/ticker-ran" ]'

# --diz before the inbound: passed to every run, before the ticket.
mkdir "$dir/diz-in" "$dir/diz-bin"
printf 'File ONE.ZIP\r\nDesc One\r\n' >"$dir/diz-in/one.tic"
cat >"$dir/diz-bin/brimtal" <<EOF
#!/bin/sh
printf '%s|' "\$@" >>"$dir/diz-args"
exec ${BRIMTAL_LAUNCHER:-} "$tool" "\$@"
EOF
chmod +x "$dir/diz-bin/brimtal"
status=0
PATH="$dir/diz-bin:$PATH" sh "$example" --diz "$dir/diz-in" true >"$dir/out" 2>"$dir/err" ||
  status=$?
expect "with --diz the example exits 0" '[ "$status" -eq 0 ]'
expect "and passes --diz to brimtal, before the ticket" \
  '[ "$(cat "$dir/diz-args")" = "--diz|$dir/diz-in/one.tic|" ]'
expect "whose ticket, without its archive, gets its Desc line's text" \
  '[ "$(cat "$dir/diz-in/one.tic")" = "$(printf "File ONE.ZIP\r\nDesc One\r\nLDesc One\r")" ]'

echo "examples: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
