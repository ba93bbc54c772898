#!/usr/bin/env bash
# Static analysis: clang-tidy on the POSIX build, cppcheck on every file.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The Windows code is checked by the cross build's -Werror, not here.
clang-tidy -p build/dev-clang --quiet src/*.cpp src/posix/*.cpp
cppcheck --quiet --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++17 --language=c++ -I src src
