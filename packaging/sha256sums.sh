#!/usr/bin/env bash
# Writes build/SHA256SUMS: the SHA-256 sum of every file a release holds,
# each under its name alone, so that `sha256sum -c SHA256SUMS` checks them
# where they lie together. Fails, naming it, where a file has not been made:
# make each with the workflow the README's table names.
#
# Usage: packaging/sha256sums.sh
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(brimtal VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

files=(build/source/brimtal-$version.tar.gz build/windows/brimtal-$version-win64.zip
  build/windows-i686/brimtal-$version-win32.zip build/package/brimtal-$version-1.x86_64.rpm
  build/package-arm64/brimtal-$version-1.aarch64.rpm)
for build in package:amd64:x86_64 package-arm64:arm64:aarch64 package-armhf:armhf:armhf \
  package-armel:armel:armel package-i386:i386:i686; do
  IFS=: read -r dir debian processor <<<"$build"
  files+=("build/$dir/brimtal_${version}_$debian.deb" "build/$dir/brimtal-$version-linux-$processor.tar.gz")
done

missing=0
for file in "${files[@]}"; do
  if [ ! -f "$file" ]; then
    echo "sha256sums: $file has not been made" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
for file in "${files[@]}"; do
  sum=$(sha256sum <"$file")
  printf '%s  %s\n' "${sum%% *}" "$(basename "$file")"
done | sort -k 2 >build/SHA256SUMS
echo "sha256sums: build/SHA256SUMS holds the sums of ${#files[@]} files"
