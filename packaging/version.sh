# The release, read from where CMakeLists.txt sets it (project(brimtal
# VERSION ...)), the one place it is written: sourced by the scripts that
# name the release's files, it sets $version.
version=$(sed -n 's/^project(brimtal VERSION \([0-9.]*\) .*/\1/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")
if [ -z "$version" ]; then
  echo "packaging/version.sh: no version in CMakeLists.txt" >&2
  exit 1
fi
