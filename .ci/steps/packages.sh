#!/usr/bin/env bash
# Installs the release build, checks its manual, and builds and checks the
# Debian package of every architecture.
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -rf build/install
cmake --install build/release --prefix "$PWD/build/install"
test -x build/install/bin/brimtal
test -f build/install/share/man/man1/brimtal.1
groff -ww -z -man build/install/share/man/man1/brimtal.1
mandoc -T lint build/install/share/man/man1/brimtal.1
# check_deb ARCH: the package for ARCH holds the tool (for that processor,
# linked statically), its manual, copyright and examples, depends on
# nothing, and lintian finds no error or warning. install_test.sh then
# installs and runs it in a Debian 11 root.
check_deb() {
  local arch=$1
  local deb=build/package$([ "$arch" = amd64 ] || echo "-$arch")/brimtal_1.1.0_${arch}.deb
  local contents extracted
  contents=$(dpkg-deb -c "$deb")
  for path in ./usr/bin/brimtal ./usr/share/man/man1/brimtal.1.gz ./usr/share/doc/brimtal/copyright \
    ./usr/share/doc/brimtal/examples/brimtal-inbound.sh ./usr/share/doc/brimtal/examples/brimtal-inbound.cmd \
    ./usr/share/doc/brimtal/examples/brimtal-binkd.inc; do
    grep -q " $path\$" <<<"$contents" || { echo "$deb lacks $path" >&2; return 1; }
  done
  test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  test -z "$(dpkg-deb -f "$deb" Depends)"
  extracted=$(mktemp -d)
  dpkg-deb -x "$deb" "$extracted"
  file "$extracted/usr/bin/brimtal" | tee /dev/stderr | grep -Eq 'static-pie linked|statically linked'
  rm -rf "$extracted"
  lintian --fail-on error,warning --display-level '>=warning' "$deb"
}
rm -rf build/package build/package-*
cmake --workflow --preset package
check_deb amd64
for arch in arm64 armhf armel i386; do
  cmake --workflow --preset "package-$arch"
  check_deb "$arch"
done
