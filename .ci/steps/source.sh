#!/usr/bin/env bash
# The source archive: made by the source preset, unpacked where there is no
# .git, and the README's test command passed there, so that the archive
# holds all that the build and the tests need. It holds exactly the files
# git tracks, and an archive made again from the unpacked one, with a file
# of a sysop's own added to it, exactly the same files.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -rf build/source
cmake --workflow --preset source
archives=(build/source/brimtal-*.tar.gz)
# The files an archive holds, without the folder they lie in.
files_of() { tar -tzf "$1" | sed 's|^[^/]*/||' | grep -v -e '/$' -e '^$' | LC_ALL=C sort; }
if ! diff <(git -c core.quotepath=off ls-files | LC_ALL=C sort) <(files_of "${archives[0]}"); then
  echo "source: the archive holds other files than git tracks (< git, > the archive)" >&2
  exit 1
fi
first=$(realpath "${archives[0]}")
unpacked=$(mktemp -d /var/tmp/brimtal-source-XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "${archives[0]}" -C "$unpacked"
tree=$(basename "${archives[0]}" .tar.gz)
cd "$unpacked/$tree"
if [ -e .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  echo "source: the archive, unpacked, lies in a git repository" >&2
  exit 1
fi
printf 'Area OWN\r\nPw SECRET\r\n' >samples/OWN.TIC
cmake --workflow --preset source
if ! diff <(files_of "$first") <(files_of build/source/"$tree".tar.gz); then
  echo "source: the archive made from the unpacked one holds other files (< first, > second)" >&2
  exit 1
fi
rm -rf samples/OWN.TIC build/source
cmake --workflow --preset dev
