#!/usr/bin/env bash
# Installs each RPM package of the tool into an empty root of its own with
# rpm, runs the installed tool there on a sample ticket, and removes it
# again: the package needs nothing of the system it is installed on.
#
# Usage: rpm_test.sh SAMPLE PACKAGE...
# For each PACKAGE (an .rpm of x86_64 or aarch64): `rpm --root ROOT --nodeps
# -i` installs it into an empty ROOT; it must hold the tool, its manual page,
# the examples and the licence; the installed tool runs on a copy of SAMPLE
# (x86_64 with chroot, in the root alone; aarch64 under this machine's qemu)
# and must give the ticket its LDesc lines and exit with 2; `rpm -e` must
# leave none of its files behind. Needs root and rpm.
set -euo pipefail
sample=$(realpath "$1")
shift
source "$(dirname "$0")/installed_run.sh"
source "$(dirname "$0")/../packaging/version.sh"
files=(/usr/bin/brimtal /usr/share/man/man1/brimtal.1.gz /usr/share/licenses/brimtal/LICENSE
  /usr/share/doc/brimtal/examples/brimtal-inbound.sh /usr/share/doc/brimtal/examples/brimtal-inbound.cmd
  /usr/share/doc/brimtal/examples/brimtal-binkd.inc)

for package in "$@"; do
  arch=$(rpm -qp --qf '%{ARCH}' "$package" 2>/dev/null)
  case $arch in
    x86_64) words="" ;;
    aarch64) words=qemu-aarch64 ;;
    *)
      echo "rpm_test: no way to run $arch here" >&2
      exit 1
      ;;
  esac
  root=$(mktemp -d /var/tmp/brimtal-rpm-XXXXXX)
  trap 'rm -rf "$root"' EXIT
  # Debian's rpm warns that it is no way to install packages on Debian:
  # here it installs into a root of the test's own.
  rpm --root "$root" --initdb 2>/dev/null
  rpm --root "$root" --nodeps --ignorearch -i "$package" 2>/dev/null
  test "$(rpm --root "$root" -q brimtal 2>/dev/null)" = "brimtal-$version-1.$arch"
  for file in "${files[@]}"; do
    test -f "$root$file" || { echo "rpm_test: $(basename "$package") installs no $file" >&2; exit 1; }
  done
  # shellcheck disable=SC2086 # the emulator's words
  run_installed "$root" /usr/bin/brimtal "$sample" $words
  rpm --root "$root" -e brimtal 2>/dev/null
  for file in "${files[@]}"; do
    test ! -e "$root$file" || { echo "rpm_test: rpm -e leaves $file" >&2; exit 1; }
  done
  rm -rf "$root"
  trap - EXIT
  echo "rpm_test: $(basename "$package") installs into an empty root and runs there${words:+ (under $words)}: ${out%$'\r'}"
done
