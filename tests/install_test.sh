#!/usr/bin/env bash
# Installs Debian packages and tarballs of the tool into a minimal root of
# another release and runs them there: they must install and run on every
# release a node may have, whatever C library it has.
#
# Usage: install_test.sh ROOT SUITE MIRROR SAMPLE PACKAGE...
# Makes ROOT with `debootstrap --variant=minbase SUITE ROOT MIRROR` unless it
# holds a system already. Then, for each PACKAGE (a .deb or a tarball of
# any processor): dpkg inside ROOT installs a .deb, adding its architecture
# when foreign; a tarball is installed by the README's lines for it, as they
# stand but for the processor in its name; the installed tool runs on a
# copy of SAMPLE inside ROOT (amd64 with chroot; the others under this
# machine's qemu, on the installed file); the ticket must get its LDesc
# lines and the run exit with 2. The amd64 package also runs its batch
# example as the README shows it for package users: the README's lines, as
# they stand, on the empty inbound they make, then on one holding the
# sample. Each package is purged again before the next; each tarball is
# removed by the README's line for that, which must leave nothing of it.
# Needs root.
set -euo pipefail
root=$1 suite=$2 mirror=$3 sample=$4
shift 4
readme=$(dirname "$0")/../README.md
source "$(dirname "$0")/installed_run.sh"
source "$(dirname "$0")/../packaging/version.sh"
mapfile -t readme_lines < <(grep -E '^(mkdir -p /var/spool/fido/inbound|sh /usr/share/doc/brimtal/examples/brimtal-inbound\.sh )' \
  "$readme" | awk '!seen[$0]++')
if [ "${#readme_lines[@]}" -ne 2 ]; then
  echo "install_test: the README's two lines for the package's batch example are not there" >&2
  exit 1
fi

mapfile -t tarball_lines < <(grep -E '^(tar -xzf brimtal-|cp -r brimtal-|rm -r /usr/local/bin/brimtal )' \
  "$readme" | awk '!seen[$0]++')
if [ "${#tarball_lines[@]}" -ne 3 ]; then
  echo "install_test: the README's three lines that install and remove a tarball are not there" >&2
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

# tarball FILE: installs the tarball FILE by the README's lines, runs the
# installed tool, and removes it again by the README's line.
tarball() {
  local file=$1 name processor arch words line
  name=$(basename "$file" .tar.gz)
  processor=${name##*-linux-}
  case $processor in
    x86_64) arch=amd64 ;;
    aarch64) arch=arm64 ;;
    i686) arch=i386 ;;
    *) arch=$processor ;;
  esac
  words=$(launcher "$arch")
  cp "$file" "$root/tmp/"
  for line in "${tarball_lines[@]:0:2}"; do
    chroot "$root" sh -c "cd /tmp && ${line//x86_64/$processor}"
  done
  test -f "$root/usr/local/share/man/man1/brimtal.1"
  test -f "$root/usr/local/share/doc/brimtal/examples/brimtal-inbound.sh"
  # shellcheck disable=SC2086 # the launcher's words
  run_installed "$root" /usr/local/bin/brimtal "$sample" $words
  chroot "$root" sh -c "${tarball_lines[2]}"
  if [ -n "$(find "$root/usr/local" -name '*brimtal*')" ]; then
    echo "install_test: the README's line leaves some of $name in /usr/local" >&2
    exit 1
  fi
  rm -rf "$root/tmp/$name" "$root/tmp/$name.tar.gz" "$root/tmp/T.TIC"
  echo "install_test: $name installs by the README's lines and runs on $release${words:+ (under $words)}: ${out%$'\r'}"
}

for package in "$@"; do
  if [[ $package == *.tar.gz ]]; then
    tarball "$package"
    continue
  fi
  arch=$(dpkg-deb -f "$package" Architecture)
  words=$(launcher "$arch")
  cp "$package" "$root/tmp/brimtal.deb"
  if [ "$arch" != "$(chroot "$root" dpkg --print-architecture)" ]; then
    chroot "$root" dpkg --add-architecture "$arch"
  fi
  chroot "$root" dpkg -i /tmp/brimtal.deb >/dev/null
  chroot "$root" dpkg-query -W -f='${Status} ${Version} ${Architecture}\n' brimtal |
    grep -qx "install ok installed $version $arch"
  # shellcheck disable=SC2086 # the launcher's words
  run_installed "$root" /usr/bin/brimtal "$sample" $words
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
