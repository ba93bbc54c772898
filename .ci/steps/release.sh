#!/usr/bin/env bash
# The release's files: a second build of the amd64 tarball and RPM
# package, from the source archive unpacked elsewhere, gives the same bytes
# as the first; SHA256SUMS is written over every file and checks them all.
set -euo pipefail
cd "$(dirname "$0")/../.."

elsewhere=$(mktemp -d /var/tmp/brimtal-again-XXXXXX)
trap 'rm -rf "$elsewhere"' EXIT
tar -xzf build/source/brimtal-1.1.0.tar.gz -C "$elsewhere"
(cd "$elsewhere/brimtal-1.1.0" && cmake --workflow --preset package >/dev/null &&
  cmake --workflow --preset rpm >/dev/null)
for file in brimtal-1.1.0-linux-x86_64.tar.gz brimtal-1.1.0-1.x86_64.rpm; do
  first=$(sha256sum <"build/package/$file")
  second=$(sha256sum <"$elsewhere/brimtal-1.1.0/build/package/$file")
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
