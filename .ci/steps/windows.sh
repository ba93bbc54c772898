#!/usr/bin/env bash
# Windows: cross-built with mingw-w64, the tests under wine, the zips
# checked, and the batch example run through wine's cmd.
set -euo pipefail
cd "$(dirname "$0")/../.."
source packaging/version.sh

# wine's background services are started first, their output away from the
# test run, or ctest waits on them; a crash must not open a debugger.
export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d LANG=C.UTF-8
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 || true # already running is fine
wine wineboot --init >/dev/null 2>&1
# Our own programs run through the wrapper ctest uses, which starts again a
# program that wine failed to start.
repo=$PWD
wine_run() { bash "$repo/cmake/wine-run.sh" "$@"; }
cmake --workflow --preset windows
cmake --workflow --preset windows-i686
# Each .exe needs only system DLLs and the C runtime; each zip holds it
# with the manual as text, the license and the batch example.
for build in windows:x86_64:win64 windows-i686:i686:win32; do
  IFS=: read -r dir cpu name <<<"$build"
  file "build/$dir/brimtal.exe"
  imports=$("$cpu-w64-mingw32-objdump" -p "build/$dir/brimtal.exe" | sed -n 's/^\tDLL Name: //p' | sort)
  echo "build/$dir/brimtal.exe imports:" $imports
  if grep -viqx -e KERNEL32.dll -e ADVAPI32.dll -e msvcrt.dll <<<"$imports"; then
    echo "build/$dir/brimtal.exe needs a DLL that Windows does not bring" >&2
    exit 1
  fi
  zip_contents=$(cmake -E tar tf "build/$dir/brimtal-$version-$name.zip" | sort | tr '\n' ' ')
  echo "build/$dir/brimtal-$version-$name.zip: $zip_contents"
  test "$zip_contents" = "$(printf "brimtal-$version-$name/%s " LICENSE.txt brimtal-inbound.cmd brimtal.exe brimtal.txt)"
  # The manual in the zip is the one written for Windows.
  unpacked=$(mktemp -d)
  (cd "$unpacked" && cmake -E tar xf "$OLDPWD/build/$dir/brimtal-$version-$name.zip")
  grep -q LockFileEx "$unpacked/brimtal-$version-$name/brimtal.txt"
  if grep -q -e flock -e /dev/null -e SIGTERM "$unpacked/brimtal-$version-$name/brimtal.txt"; then
    echo "build/$dir: the zip's manual is not the Windows one" >&2
    exit 1
  fi
  rm -rf "$unpacked"
done
# A ticket on a mapped drive (in wine, a drive letter is a link in the
# prefix's dosdevices folder) is walked from where the drive leads, and its
# append and its rewrite land there, the temporary file beside the ticket.
mapped=$(mktemp -d)
printf 'Desc d\r\n' >"$mapped/A.TIC"
printf 'LDesc %s\r\nDesc r\r\n' "$(printf 'x%.0s' {1..50})" >"$mapped/R.TIC"
ln -sfn "$mapped" "$WINEPREFIX/dosdevices/x:"
for ticket in A R; do
  code=0
  wine_run build/windows/brimtal.exe "X:\\$ticket.TIC" >/dev/null || code=$?
  test "$code" -eq 2
done
rm "$WINEPREFIX/dosdevices/x:"
test "$(cat "$mapped/A.TIC")" = "$(printf 'Desc d\r\nLDesc d\r')"
test "$(cat "$mapped/R.TIC")" = "$(printf 'Desc r\r\nLDesc %s\r\nLDesc xxxxx\r' "$(printf 'x%.0s' {1..45})")"
test "$(ls -A "$mapped" | tr '\n' ' ')" = "A.TIC R.TIC "
rm -rf "$mapped"

# The batch example, through wine's cmd, on tickets in a directory with a
# space in its name; then without brimtal to be found, when every ticket is
# reported and counted; then with an inbound that cannot be entered, when
# it stops before any ticket, and before the ticket processor.
top=$(mktemp -d)
inbound=$top/"in bound"
mkdir -p "$inbound"
example=$(winepath -w examples/brimtal-inbound.cmd)
# batch WINEPATH [INBOUND [OPTION]]: runs the example from $top, OPTION
# before the inbound; its standard error in $said, its exit code in $code.
batch() {
  code=0
  (cd "$top" && WINEPATH="$1" wine_run cmd /c "$example" ${3:+"$3"} \
    "$(winepath -w "${2:-$inbound}")" >/dev/null 2>"$top/err") || code=$?
  said=$(cat "$top/err")
}
# Names with ^ and ! reach brimtal as they are, and notes.ticket, which
# wine's *.tic matches by its short name as Windows does, is no ticket.
# (Wine's cmd expands % in the value of a loop's variable, where Windows'
# cmd does not, so a name with % cannot be tried here.)
printf 'Desc One\r\n' >"$inbound/first ticket.TIC"
printf 'Desc Two\r\n' >"$inbound/second.tic"
printf 'Desc Caret\r\n' >"$inbound/a^b.tic"
printf 'Desc Bang\r\n' >"$inbound/a!b.tic"
printf 'Desc Notes\r\n' >"$inbound/notes.ticket"
batch "$(winepath -w build/windows)"
grep -q '4 ticket(s): 4 changed, 0 left as they were, 0 failed' <<<"$said"
test "$(cat "$inbound/first ticket.TIC")" = "$(printf 'Desc One\r\nLDesc One\r')"
test "$(cat "$inbound/second.tic")" = "$(printf 'Desc Two\r\nLDesc Two\r')"
test "$(cat "$inbound/a^b.tic")" = "$(printf 'Desc Caret\r\nLDesc Caret\r')"
test "$(cat "$inbound/a!b.tic")" = "$(printf 'Desc Bang\r\nLDesc Bang\r')"
test "$(cat "$inbound/notes.ticket")" = "$(printf 'Desc Notes\r')"
# --diz before the inbound is passed on to every run: a ticket takes its
# LDesc line from the FILE_ID.DIZ of its archive, which lies there in
# lower case; one whose archive is not there gets its Desc line's text.
diz_inbound=$top/diz
mkdir "$diz_inbound"
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("FILE_ID.DIZ", "From the archive\r\n\x1a")' "$diz_inbound/one.zip"
printf 'File ONE.ZIP\r\nDesc One\r\n' >"$diz_inbound/one.tic"
printf 'File NONE.ZIP\r\nDesc None\r\n' >"$diz_inbound/none.tic"
batch "$(winepath -w build/windows)" "$diz_inbound" --diz
grep -q '2 ticket(s): 2 changed, 0 left as they were, 0 failed' <<<"$said"
test "$(cat "$diz_inbound/one.tic")" = "$(printf 'File ONE.ZIP\r\nDesc One\r\nLDesc From the archive\r')"
test "$(cat "$diz_inbound/none.tic")" = "$(printf 'File NONE.ZIP\r\nDesc None\r\nLDesc None\r')"
printf 'Desc Three\r\n' >"$inbound/third.tic"
batch 'C:\nothing'
grep -q 'third.tic" was not changed (brimtal exit code 9009)' <<<"$said"
grep -q 'a^b.tic" was not changed (brimtal exit code 9009)' <<<"$said"
grep -q '5 ticket(s): 0 changed, 0 left as they were, 5 failed' <<<"$said"
test "$(cat "$inbound/third.tic")" = "$(printf 'Desc Three\r')"
# The example starts in $top: a ticket there is left alone.
printf 'Desc Here\r\n' >"$top/here.tic"
batch "$(winepath -w build/windows)" "$top/no such inbound"
test "$code" -eq 1
grep -q 'no such inbound" cannot be entered; the ticket processor was not started' <<<"$said"
if grep -q -e MyTicker -e here.tic <<<"$said"; then
  echo "a missing inbound ran the loop or the ticket processor: $said" >&2
  exit 1
fi
test "$(cat "$top/here.tic")" = "$(printf 'Desc Here\r')"
rm -rf "$top"
wineserver -k || true
