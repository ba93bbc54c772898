#!/usr/bin/env bash
# The manual page tells what the README tells: every status line and every
# exit code in the README's tables appears in the manual as a reader sees it
# (rendered by groff), and the manual lists no others.
#
# Usage: manual_test.sh README MANUAL
set -euo pipefail
readme=$1
manual=$2
if ! command -v groff >/dev/null; then
  echo "skipped: needs groff (groff-base)"
  exit 77
fi
page=$(groff -man -Tascii -P-cbou "$manual")

# README: "| `[Brimtal v1.1] PATH: ENDING` | ..." and "| CODE | ..." rows.
readme_endings=$(sed -n 's/^| `\[Brimtal v1\.1\] PATH: \(.*\)` |.*/\1/p' "$readme" | sort)
readme_codes=$(sed -n 's/^| \([0-9]\) | .*/\1/p' "$readme" | sort)
# Manual: "[Brimtal v1.1] ticket: ENDING" lines, and the codes that head
# the paragraphs of EXIT STATUS.
manual_endings=$(sed -n 's/^ *\[Brimtal v1\.1\] ticket: \(.*[^ ]\) *$/\1/p' <<<"$page" | sort)
manual_codes=$(sed -n '/^EXIT STATUS/,/^[A-Z]/s/^ \{7\}\([0-9]\) \{6\}.*/\1/p' <<<"$page" | sort)

passed=0 failed=0
same() {
  if [ -n "$2" ] && [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1 differ: README has"
    sed 's/^/  /' <<<"$2"
    echo "the manual has"
    sed 's/^/  /' <<<"$3"
    failed=$((failed + 1))
  fi
}
same "status lines" "$readme_endings" "$manual_endings"
same "exit codes" "$readme_codes" "$manual_codes"
echo "manual: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
