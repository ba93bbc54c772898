#!/usr/bin/env bash
# The manual pages tell what the tool does and what the README tells: the
# tool is run into each of its outcomes, and every status line it prints and
# every exit code it ends with appears in the README's tables and in each
# manual page as a reader sees it (rendered by groff); none of them lists
# others. The width of an LDesc line that each of them states is the one
# the tool wraps to, and keeps a first line at. The binkd hook that the
# README and the POSIX page show is the example's.
#
# Usage: manual_test.sh BRIMTAL README MANUAL...
set -euo pipefail
tool=$(realpath "$1")
readme=$2
shift 2
if ! command -v groff >/dev/null; then
  echo "skipped: needs groff (groff-base)"
  exit 77
fi
# shellcheck disable=SC2206 # the launcher's words, under a cross build
launcher=(${BRIMTAL_LAUNCHER:-})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_on TICKET [LIMIT]: the tool on $work/T.TIC, which holds TICKET (its
# escapes expanded), with its file size limited to LIMIT blocks; sets out,
# its standard output, and status, its exit code.
run_on() {
  printf '%b' "$1" >"$work/T.TIC"
  status=0
  out=$(cd "$work" && ulimit -f "${2:-unlimited}" && "${launcher[@]}" "$tool" T.TIC 2>/dev/null) ||
    status=$?
}

# The tool's outcomes. A limit on file size of 2 KiB, below the size of the
# large tickets, makes their change fail.
large="Area $(printf '%03000d' 0)"
tool_endings=""
tool_codes=""
outcome() {
  run_on "$@"
  tool_endings+=$(sed -n 's/^\[Brimtal v1\.1\] T\.TIC: \(.*\)\r$/\1/p' <<<"$out")$'\n'
  tool_codes+="$status"$'\n'
}
ldesc="LDesc $(printf '%050d' 0)\r\n"
outcome 'LDesc d\r\n' unlimited
outcome 'Desc d\r\n' unlimited
outcome "${ldesc}Desc d\r\n" unlimited
outcome "$large\r\nDesc d\r\n" 2
outcome "$large\r\n${ldesc}Desc d\r\n" 2
status=0
"${launcher[@]}" "$tool" 2>/dev/null || status=$?
tool_codes+="$status"
tool_endings=$(sort -u <<<"$tool_endings" | sed '/^$/d')
tool_codes=$(sort -u <<<"$tool_codes")

# The width: the text of the first line wrapped from a long word, which a
# first LDesc line of that many bytes and the separator then exceeds by
# one, and one a byte shorter does not (a wider line after it makes the
# ticket another tool's, so that only the first line's width decides).
run_on "Desc $(printf '%0200d' 0)\r\n"
first=$(sed -n 's/^LDesc \(.*\)\r$/\1/p' "$work/T.TIC" | head -n 1)
tool_width=${#first}
kept() {
  run_on "Area A\r\nLDesc $(printf '%0*d' "$1" 0)\r\nLDesc $(printf '%060d' 0)\r\n"
  [ "$status" -eq 0 ]
}
if ! kept $((tool_width - 1)) || kept "$tool_width"; then
  tool_width="$tool_width, but it keeps another width"
fi
# "at most N bytes", the first the text says, its lines joined.
stated_width() { tr '\n' ' ' | tr -s ' ' | grep -o 'of at most [0-9]* bytes' | head -n 1 | tr -dc 0-9; }

# README: "| `[Brimtal v1.1] PATH: ENDING` | ..." and "| CODE | ..." rows.
readme_endings=$(sed -n 's/^| `\[Brimtal v1\.1\] PATH: \(.*\)` |.*/\1/p' "$readme" | sort)
readme_codes=$(sed -n 's/^| \([0-9]\) | .*/\1/p' "$readme" | sort)

passed=0 failed=0
same() {
  if [ -n "$2" ] && [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1 differ: ${5:-the tool} has"
    sed 's/^/  /' <<<"$2"
    echo "and $4 has"
    sed 's/^/  /' <<<"$3"
    failed=$((failed + 1))
  fi
}
same "status lines" "$tool_endings" "$readme_endings" "the README"
same "exit codes" "$tool_codes" "$readme_codes" "the README"
same "widths" "$tool_width" "$(stated_width <"$readme")" "the README"
# The binkd hook the README and the POSIX manual page show is the shipped
# example's.
hook=$(grep '^exec ' "$(dirname "$readme")/examples/brimtal-binkd.inc")
shown_hook() { grep -o 'exec "[^"]*" [^ ]*' | grep -Fx -f <(printf '%s\n' "$hook"); }
same "binkd hooks" "$hook" "$(shown_hook <"$readme")" "the README" "the example"
for manual in "$@"; do
  page=$(groff -man -Tascii -P-cbou "$manual")
  # "[Brimtal v1.1] ticket: ENDING" lines, and the codes that head the
  # paragraphs of EXIT STATUS.
  manual_endings=$(sed -n 's/^ *\[Brimtal v1\.1\] ticket: \(.*[^ ]\) *$/\1/p' <<<"$page" | sort)
  manual_codes=$(sed -n '/^EXIT STATUS/,/^[A-Z]/s/^ \{7\}\([0-9]\) \{6\}.*/\1/p' <<<"$page" | sort)
  same "status lines" "$tool_endings" "$manual_endings" "$(basename "$manual")"
  same "exit codes" "$tool_codes" "$manual_codes" "$(basename "$manual")"
  same "widths" "$tool_width" "$(stated_width <<<"$page")" "$(basename "$manual")"
  if [ "$(basename "$manual")" = brimtal.1 ]; then
    same "binkd hooks" "$hook" "$(shown_hook <<<"$page")" "$(basename "$manual")" "the example"
  fi
done
echo "manual: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
