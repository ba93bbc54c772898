#!/usr/bin/env bash
# The source archive: made by the source preset, unpacked where there is no
# .git, and the README's test command passed there, so that the archive
# holds all that the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -rf build/source
cmake --workflow --preset source
archives=(build/source/brimtal-*.tar.gz)
unpacked=$(mktemp -d /var/tmp/brimtal-source-XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "${archives[0]}" -C "$unpacked"
tree=$(basename "${archives[0]}" .tar.gz)
cd "$unpacked/$tree"
if [ -e .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  echo "source: the archive, unpacked, lies in a git repository" >&2
  exit 1
fi
cmake --workflow --preset dev
