#!/usr/bin/env bash
# Installs Debian packages of the tool into a minimal root of another
# release and runs them there: the packages must install and run on every
# release a node may have, whatever C library it has.
#
# Usage: install_test.sh ROOT SUITE MIRROR SAMPLE PACKAGE...
# Makes ROOT with `debootstrap --variant=minbase SUITE ROOT MIRROR` unless it
# holds a system already. Then, for each PACKAGE (a .deb of any
# architecture): dpkg inside ROOT installs it, adding its architecture when
# foreign; the installed tool runs on a copy of SAMPLE inside ROOT (amd64
# with chroot; the others under this machine's qemu, on the installed file);
# the ticket must get its LDesc lines and the run exit with 2. The amd64
# package also runs its batch example as the README shows it for package
# users: the README's lines, as they stand, on the empty inbound they make,
# then on one holding the sample. Each package is purged again before the
# next. Needs root.
set -euo pipefail
root=$1 suite=$2 mirror=$3 sample=$4
shift 4
readme=$(dirname "$0")/../README.md
mapfile -t readme_lines < <(grep -E '^(mkdir -p /var/spool/fido/inbound|sh /usr/share/doc/brimtal/examples/brimtal-inbound\.sh )' \
  "$readme" | awk '!seen[$0]++')
if [ "${#readme_lines[@]}" -ne 2 ]; then
  echo "install_test: the README's two lines for the package's batch example are not there" >&2
  exit 1
fi

if [ ! -x "$root/usr/bin/dpkg" ]; then
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -n 20 "$root.log" >&2
    echo "install_test: debootstrap $suite failed" >&2
    exit 1
  }
fi
release=$(. "$root/etc/os-release" && echo "$PRETTY_NAME")
echo "install_test: $suite root ($release) in $root"

# The last two lines of the sample once the tool has run on it.
expected=$'LDesc Fast 2D graphics library for text mode\r\nLDesc  applications with sources\r'

# qemu for a Debian architecture; empty where this machine runs it itself.
launcher() {
  case $1 in
    amd64) ;;
    i386) echo qemu-i386 ;;
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
    armel) echo qemu-arm -cpu arm1176 ;;
    *)
      echo "install_test: no way to run $1 here" >&2
      return 1
      ;;
  esac
}

for package in "$@"; do
  arch=$(dpkg-deb -f "$package" Architecture)
  words=$(launcher "$arch")
  cp "$package" "$root/tmp/brimtal.deb"
  if [ "$arch" != "$(chroot "$root" dpkg --print-architecture)" ]; then
    chroot "$root" dpkg --add-architecture "$arch"
  fi
  chroot "$root" dpkg -i /tmp/brimtal.deb >/dev/null
  chroot "$root" dpkg-query -W -f='${Status} ${Version} ${Architecture}\n' brimtal |
    grep -qx "install ok installed 1.1.0 $arch"
  cp "$sample" "$root/tmp/T.TIC"
  status=0
  if [ -z "$words" ]; then
    out=$(chroot "$root" /usr/bin/brimtal /tmp/T.TIC) || status=$?
  else
    # shellcheck disable=SC2086 # the launcher's words
    out=$($words "$root/usr/bin/brimtal" "$root/tmp/T.TIC") || status=$?
  fi
  test "$status" -eq 2
  test "$(tail -n 2 "$root/tmp/T.TIC")" = "$expected"
  if [ -z "$words" ]; then
    for line in "${readme_lines[@]}"; do
      chroot "$root" sh -c "$line" >/dev/null 2>"$root/tmp/inbound.err"
    done
    grep -qx 'brimtal-inbound: 0 ticket(s): 0 changed, 0 left as they were, 0 failed' \
      "$root/tmp/inbound.err"
    cp "$sample" "$root/var/spool/fido/inbound/GFX2D.TIC"
    chroot "$root" sh -c "${readme_lines[1]}" >/dev/null 2>"$root/tmp/inbound.err"
    grep -qx 'brimtal-inbound: 1 ticket(s): 1 changed, 0 left as they were, 0 failed' \
      "$root/tmp/inbound.err"
    test "$(tail -n 2 "$root/var/spool/fido/inbound/GFX2D.TIC")" = "$expected"
    rm -rf "$root/var/spool/fido" "$root/tmp/inbound.err"
  fi
  chroot "$root" dpkg --purge brimtal >/dev/null
  rm -f "$root/tmp/brimtal.deb" "$root/tmp/T.TIC"
  echo "install_test: $(basename "$package") installs and runs on $release${words:+ (under $words)}: ${out%$'\r'}"
done
