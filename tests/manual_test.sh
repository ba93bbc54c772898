#!/usr/bin/env bash
# The manual pages tell what the tool does and what the README tells: the
# tool is run into each of its outcomes, and every status line it prints and
# every exit code it ends with appears in the README's tables and in each
# manual page as a reader sees it (rendered by groff); none of them lists
# others. The width of an LDesc line that each of them states is the one
# the tool wraps to, and keeps a first line at.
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

# The tool's outcomes. A limit on file size of 2 KiB, below the size of the
# large tickets, makes their change fail.
large="Area $(printf '%03000d' 0)"
tool_endings=""
tool_codes=""
outcome() {
  local ticket=$1 limit=$2 out status=0
  printf '%b' "$ticket" >"$work/T.TIC"
  out=$(cd "$work" && ulimit -f "$limit" && "${launcher[@]}" "$tool" T.TIC 2>/dev/null) ||
    status=$?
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
# one, and one a byte shorter does not.
printf 'Desc %0200d\r\n' 0 >"$work/T.TIC"
(cd "$work" && "${launcher[@]}" "$tool" T.TIC >/dev/null 2>&1) || true
first=$(sed -n 's/^LDesc \(.*\)\r$/\1/p' "$work/T.TIC" | head -n 1)
tool_width=${#first}
kept() {
  printf 'Area A\r\nLDesc %0*d\r\n' "$1" 0 >"$work/T.TIC"
  local status=0
  (cd "$work" && "${launcher[@]}" "$tool" T.TIC >/dev/null 2>&1) || status=$?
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
    echo "FAIL: $1 differ: the tool has"
    sed 's/^/  /' <<<"$2"
    echo "and $4 has"
    sed 's/^/  /' <<<"$3"
    failed=$((failed + 1))
  fi
}
same "status lines" "$tool_endings" "$readme_endings" "the README"
same "exit codes" "$tool_codes" "$readme_codes" "the README"
same "widths" "$tool_width" "$(stated_width <"$readme")" "the README"
for manual in "$@"; do
  page=$(groff -man -Tascii -P-cbou "$manual")
  # "[Brimtal v1.1] ticket: ENDING" lines, and the codes that head the
  # paragraphs of EXIT STATUS.
  manual_endings=$(sed -n 's/^ *\[Brimtal v1\.1\] ticket: \(.*[^ ]\) *$/\1/p' <<<"$page" | sort)
  manual_codes=$(sed -n '/^EXIT STATUS/,/^[A-Z]/s/^ \{7\}\([0-9]\) \{6\}.*/\1/p' <<<"$page" | sort)
  same "status lines" "$tool_endings" "$manual_endings" "$(basename "$manual")"
  same "exit codes" "$tool_codes" "$manual_codes" "$(basename "$manual")"
  same "widths" "$tool_width" "$(stated_width <<<"$page")" "$(basename "$manual")"
done
echo "manual: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
