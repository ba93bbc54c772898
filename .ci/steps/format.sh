#!/usr/bin/env bash
# Every source file is formatted as .clang-format says; with -i, formats
# them so. CI runs Debian 12's clang-format (14); Debian 13's (19) gives the
# same verdict on these files, which avoid the two things the versions
# format differently (see doc/development.md).
set -euo pipefail
cd "$(dirname "$0")/../.."

files=(src/*.cpp src/*.h src/*/*.cpp src/*/*.h tests/*.cpp tests/*.h bench/*.cpp fuzz/*.cpp fuzz/*.h)
if [ "${1:-}" = -i ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
