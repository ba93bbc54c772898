#!/usr/bin/env bash
# The shell example, examples/brimtal-inbound.sh: every ticket of an inbound
# directory in any letter case and with spaces in its name gets its LDesc
# lines, one that cannot be changed is reported without stopping the loop,
# and the ticket processor is started.
#
# Usage: examples_test.sh BRIMTAL EXAMPLE
set -eu
tool_dir=$(dirname "$(realpath "$1")")
example=$(realpath "$2")
dir=$(mktemp -d)
trap 'chattr -i "$dir/in/locked.tic" 2>/dev/null; rm -rf "$dir"' EXIT

mkdir "$dir/in"
printf 'Desc One\r\n' >"$dir/in/first ticket.TIC"
printf 'Desc Two\r\n' >"$dir/in/second.tic"
printf 'Desc Three\r\n' >"$dir/in/locked.tic"
printf 'Desc Four\r\n' >"$dir/in/notes.txt"
# A ticket that cannot be changed: immutable for root, read-only otherwise.
if [ "$(id -u)" -eq 0 ]; then chattr +i "$dir/in/locked.tic"; else chmod 0444 "$dir/in/locked.tic"; fi

status=0
PATH="$tool_dir:$PATH" sh "$example" "$dir/in" touch "$dir/ticker-ran" >"$dir/out" 2>"$dir/err" ||
  status=$?

failures=0
expect() {
  if ! eval "$2"; then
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
expect "it is reported" 'grep -q "locked.tic was not changed" "$dir/err"'
expect "other files are left alone" '[ "$(cat "$dir/in/notes.txt")" = "$(printf "Desc Four\r")" ]'
expect "the ticket processor ran" '[ -e "$dir/ticker-ran" ]'
[ "$failures" -eq 0 ] && echo "examples: 7 passed, 0 failed"
[ "$failures" -eq 0 ]
