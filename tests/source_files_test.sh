#!/usr/bin/env bash
# The list of the source's files, packaging/source-files, which the source
# archive made from a tree without git holds, is the list of the files git
# tracks: a file added to git and not to the list fails here, before the
# archive made from an unpacked archive could lack it.
#
# Usage: source_files_test.sh SOURCE_DIR
# Reports itself skipped (exit 77) where SOURCE_DIR is no git tree (an
# unpacked archive) or git is missing.
set -euo pipefail
source_dir=$1
command -v git >/dev/null || { echo "skipped: needs git"; exit 77; }
[ -e "$source_dir/.git" ] || { echo "skipped: $source_dir is no git tree (an unpacked archive?)"; exit 77; }
if ! diff <(git -C "$source_dir" -c core.quotepath=off ls-files | LC_ALL=C sort) \
  <(LC_ALL=C sort "$source_dir/packaging/source-files"); then
  echo "FAIL: packaging/source-files is not the list of the files git tracks (< git, > the list);"
  echo "      write it anew: git ls-files | LC_ALL=C sort >packaging/source-files"
  exit 1
fi
echo "source_files: the list is the files git tracks"
