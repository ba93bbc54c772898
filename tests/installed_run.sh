# What the tests that install the tool share: a run of the installed tool
# on the sample ticket, and what it must leave there. Sourced.

# The last two lines of the sample once the tool has run on it.
expected=$'LDesc Fast 2D graphics library for text mode\r\nLDesc  applications with sources\r'

# run_installed ROOT TOOL SAMPLE [EMULATOR...]: runs the tool installed at
# TOOL (its path inside ROOT) on a copy of SAMPLE, ROOT/tmp/T.TIC: with
# chroot, or, given an emulator's words, under them on the installed file.
# Sets $out to its status line; fails unless the run exits with 2 and the
# ticket ends with its LDesc lines.
run_installed() {
  local root=$1 tool=$2 sample=$3 status=0
  shift 3
  mkdir -p "$root/tmp"
  cp "$sample" "$root/tmp/T.TIC"
  if [ $# -eq 0 ]; then
    out=$(chroot "$root" "$tool" /tmp/T.TIC) || status=$?
  else
    out=$("$@" "$root$tool" "$root/tmp/T.TIC") || status=$?
  fi
  test "$status" -eq 2
  test "$(tail -n 2 "$root/tmp/T.TIC")" = "$expected"
}
