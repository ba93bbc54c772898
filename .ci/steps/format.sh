#!/usr/bin/env bash
# Every source file is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/../.."

clang-format --dry-run --Werror src/*.cpp src/*.h src/*/*.cpp src/*/*.h tests/*.cpp tests/*.h bench/*.cpp \
  fuzz/*.cpp fuzz/*.h
