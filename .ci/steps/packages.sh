#!/usr/bin/env bash
# Installs the release build, checks its manual, and builds and checks the
# Debian package and the tarball of every architecture, and the RPM
# packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
source packaging/version.sh

rm -rf build/install
cmake --install build/release --prefix "$PWD/build/install"
test -x build/install/bin/brimtal
test -f build/install/share/man/man1/brimtal.1
for example in brimtal-inbound.sh brimtal-inbound.cmd brimtal-binkd.inc; do
  test -f "build/install/share/doc/brimtal/examples/$example"
done
groff -ww -z -man build/install/share/man/man1/brimtal.1
mandoc -T lint build/install/share/man/man1/brimtal.1
# check_deb ARCH: the package for ARCH holds the tool (for that processor,
# linked statically), its manual, copyright and examples, depends on
# nothing, and lintian finds no error or warning. install_test.sh then
# installs and runs it in a Debian 11 root.
check_deb() {
  local arch=$1
  local deb=build/package$([ "$arch" = amd64 ] || echo "-$arch")/brimtal_${version}_${arch}.deb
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
# check_tarball DIR PROCESSOR: the tarball for PROCESSOR holds one folder
# with the tool (for that processor, linked statically), its manual page,
# the examples, the README and the licence, and nothing else.
check_tarball() {
  local dir=$1 processor=$2 name contents extracted
  name=brimtal-$version-linux-$processor
  contents=$(tar -tzf "build/$dir/$name.tar.gz" | grep -v '/$' | sort)
  test "$contents" = "$(printf "$name/%s\n" LICENSE README.md bin/brimtal \
    share/doc/brimtal/examples/brimtal-binkd.inc share/doc/brimtal/examples/brimtal-inbound.cmd \
    share/doc/brimtal/examples/brimtal-inbound.sh share/man/man1/brimtal.1)" ||
    { echo "build/$dir/$name.tar.gz holds: $contents" >&2; return 1; }
  extracted=$(mktemp -d)
  tar -xzf "build/$dir/$name.tar.gz" -C "$extracted"
  file "$extracted/$name/bin/brimtal" | tee /dev/stderr | grep -Eq 'static-pie linked|statically linked'
  rm -rf "$extracted"
}
rm -rf build/package build/package-*
cmake --workflow --preset package
check_deb amd64
check_tarball package x86_64
for build in arm64:aarch64 armhf:armhf armel:armel i386:i686; do
  IFS=: read -r arch processor <<<"$build"
  cmake --workflow --preset "package-$arch"
  check_deb "$arch"
  check_tarball "package-$arch" "$processor"
done
# The RPM packages: rpmlint finds no error (packaging/rpmlint.toml says
# which it is told to pass over, and why), and each installs into an empty
# root and runs there.
cmake --workflow --preset rpm
cmake --workflow --preset rpm-arm64
rpms=(build/package/brimtal-"$version"-1.x86_64.rpm build/package-arm64/brimtal-"$version"-1.aarch64.rpm)
rpmlint -c packaging/rpmlint.toml "${rpms[@]}"
for rpm in "${rpms[@]}"; do
  rpm -qlp "$rpm" 2>/dev/null
  test -z "$(rpm -qp --requires "$rpm" 2>/dev/null | grep -v '^rpmlib(')"
done
bash tests/rpm_test.sh samples/GFX2D.TIC "${rpms[@]}"
