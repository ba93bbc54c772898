#!/usr/bin/env bash
# The shape of the code, held to ARCHITECTURE.md: its table of floors (each
# module includes only modules on floors below its own) and the invariants
# of its first section that a machine can check:
#   - the text modules include no platform header and no system header;
#   - no file outside the platform folders includes a system header that
#     calls the operating system;
#   - only command_line.cpp and run.cpp write to standard output and
#     standard error (the platform's console files define the writes).
# The table is read from ARCHITECTURE.md itself, so that the rule is stated
# once.
#
# Usage: layers_test.sh SOURCE_DIR
set -uo pipefail
root=$1
cd "$root" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The floors: "| N | `a` `b` |" rows of the table.
declare -A floor_of
while read -r number modules; do
  for module in $modules; do floor_of[$module]=$number; done
done < <(sed -n 's/^| \([0-9]\) | \(.*\) |$/\1 \2/p' ARCHITECTURE.md | tr -d '`')
[ "${#floor_of[@]}" -gt 0 ] || { echo "FAIL: no table of floors in ARCHITECTURE.md"; exit 1; }

# The module a file of src/ belongs to, or an include names.
module_of() {
  case $1 in
    src/posix/* | src/win32/* | platform.h | posix.h | win32.h | access.h) echo platform ;;
    *) basename "$1" | sed -e 's/\.in$//' -e 's/\.[^.]*$//' ;;
  esac
}

text_modules=(decision ldesc ticket description diz zip)
# System headers that reach the operating system, not the C or C++ library.
system_headers='^#include <(unistd|fcntl|signal|dirent|poll|pthread|termios|windows|aclapi|winioctl)\.h>|^#include <(sys|linux)/'

files=(src/*.h src/*.cpp src/*.h.in src/posix/* src/win32/*)
for file in "${files[@]}"; do
  [ -e "$file" ] || continue
  module=$(module_of "$file")
  floor=${floor_of[$module]:-}
  if [ -z "$floor" ]; then
    fail "$file: its module $module has no floor in ARCHITECTURE.md"
    continue
  fi
  while read -r included; do
    used=$(module_of "$included")
    [ "$used" = "$module" ] && continue
    used_floor=${floor_of[$used]:-}
    if [ -z "$used_floor" ]; then
      fail "$file includes $included, whose module $used has no floor"
    elif [ "$used_floor" -ge "$floor" ]; then
      fail "$file (floor $floor) includes $included (floor $used_floor): an include must run down a floor"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  case $file in
    src/posix/* | src/win32/*) ;;
    *)
      if grep -Eq "$system_headers" "$file"; then
        fail "$file includes a system header: only the platform folders call the operating system"
      fi
      ;;
  esac
done

for module in "${text_modules[@]}"; do
  for file in "src/$module.h" "src/$module.cpp"; do
    [ -e "$file" ] || continue
    if grep -Eq '^#include "(platform|ticket_file|posix|win32|access)\.h"' "$file"; then
      fail "$file includes a platform header: the text modules do no I/O of their own"
    fi
  done
done

# Writing to the user: the platform's writes, and the C and C++ library's.
writers='write_stdout|write_stderr|std::cout|std::cerr|std::clog|\bprintf\(|\bfprintf\(|\bputs\(|\bperror\('
for file in src/*.h src/*.cpp; do
  case $file in
    src/command_line.cpp | src/run.cpp | src/platform.h) continue ;;
  esac
  if grep -Eq "$writers" "$file"; then
    fail "$file writes to the user: only command_line.cpp and run.cpp do ($(grep -Eo "$writers" "$file" | head -n 1))"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "layers: $failures failed"
  exit 1
fi
echo "layers: every include runs down a floor, and every invariant holds"
