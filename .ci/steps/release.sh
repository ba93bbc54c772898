#!/usr/bin/env bash
# The release's files: a second build of the amd64 tarball and RPM
# package, from the source archive unpacked elsewhere, gives the same bytes
# as the first; SHA256SUMS is written over every file and checks them all.
set -euo pipefail
cd "$(dirname "$0")/../.."
source packaging/version.sh

elsewhere=$(mktemp -d /var/tmp/brimtal-again-XXXXXX)
trap 'rm -rf "$elsewhere"' EXIT
tar -xzf build/source/brimtal-"$version".tar.gz -C "$elsewhere"
(cd "$elsewhere/brimtal-$version" && cmake --workflow --preset package >/dev/null &&
  cmake --workflow --preset rpm >/dev/null)
for file in brimtal-"$version"-linux-x86_64.tar.gz brimtal-"$version"-1.x86_64.rpm; do
  first=$(sha256sum <"build/package/$file")
  second=$(sha256sum <"$elsewhere/brimtal-$version/build/package/$file")
  echo "release: $file, built here: ${first%% *}; built again elsewhere: ${second%% *}"
  test "$first" = "$second"
done

bash packaging/sha256sums.sh
cat build/SHA256SUMS
together=$elsewhere/together
mkdir "$together"
cp build/SHA256SUMS build/source/*.tar.gz build/windows*/brimtal-*.zip build/package*/*.deb \
  build/package*/*.rpm build/package*/brimtal-*-linux-*.tar.gz "$together/"
(cd "$together" && sha256sum -c --quiet SHA256SUMS)
