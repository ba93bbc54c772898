#!/bin/sh
# Gives every ticket in an inbound directory a long description, then starts
# the ticket processor.
#
#   brimtal-inbound.sh [--diz] [INBOUND [TICKER [ARGUMENTS...]]]
#
# With --diz, brimtal takes the long description of a ticket without one
# from the FILE_ID.DIZ of the archive it announces, where there is one (for
# a ticket processor that takes it from there itself, such as htick with
# FileDescName). INBOUND defaults to /var/spool/fido/inbound and TICKER to
# "htick toss"; both must exist (where no ticket processor is installed
# yet, give "true").
# Tickets are matched as *.tic in any letter case; names with spaces are
# fine. brimtal exits 0 (long description already there, ticket left as it
# was) or 2 (written); anything else (1: not changed, 126 or 127: not
# runnable, above 128: stopped by a signal) is a failure of that ticket,
# reported, and the loop goes on. brimtal writes its status line whole once
# it knows how the run ends: a run stopped by a signal after a status line
# that ends in "Inserting LDesc" changed the ticket; one stopped without a
# status line did not, and counts as failed. A name matched that is no
# regular file nor a link to one (a directory, a FIFO, a link that leads
# nowhere) is no ticket: it is reported, with what it is, and counted as
# failed. The counts of tickets changed, left as they were and failed are
# reported at the end; the ticket processor runs in any case, unless
# brimtal cannot be found at all or INBOUND is no directory whose tickets
# can be listed (exit code 1).
#
# Every line ends in LF, brimtal's own lines too. A ticket's name is shown
# as brimtal shows it: its control characters as \xHH, so that a name from
# a remote system can neither forge a line of the log nor reach the
# terminal.
set -u
diz=""
if [ "${1:-}" = --diz ]; then
  diz=--diz
  shift
fi
inbound=${1:-/var/spool/fido/inbound}
[ $# -gt 0 ] && shift
if ! command -v brimtal >/dev/null 2>&1; then
  echo "brimtal-inbound: brimtal not found on PATH; the ticket processor was not started" >&2
  exit 127
fi

# NAME as brimtal shows it: the bytes 0x00 to 0x1F and 0x7F, and the
# characters U+0080 to U+009F in UTF-8 (0xC2 and a byte 0x80 to 0x9F), as
# \xHH; every other byte as it is.
shown() {
  printf '%s' "$1" | od -An -v -tx1 | LC_ALL=C awk '
    BEGIN { for (i = 0; i < 256; i++) value[sprintf("%02x", i)] = i }
    { for (i = 1; i <= NF; i++) hex[n++] = $i }
    END {
      for (i = 0; i < n; i++) {
        byte = value[hex[i]]
        if (byte < 32 || byte == 127) {
          printf "\\x%s", hex[i]
        } else if (hex[i] == "c2" && i + 1 < n && value[hex[i + 1]] >= 128 && value[hex[i + 1]] < 160) {
          printf "\\x%s\\x%s", hex[i], hex[i + 1]
          i++
        } else {
          printf "%c", byte
        }
      }
    }'
}

if [ ! -d "$inbound" ] || [ ! -r "$inbound" ] || [ ! -x "$inbound" ]; then
  printf 'brimtal-inbound: %s is not a directory whose tickets can be read; the ticket processor was not started\n' \
    "$(shown "$inbound")" >&2
  exit 1
fi
# brimtal's reasons, kept to be passed on with LF line ends.
reasons=$(mktemp) || {
  echo "brimtal-inbound: no temporary file for brimtal's reasons; the ticket processor was not started" >&2
  exit 1
}
trap 'rm -f "$reasons"' EXIT
cr=$(printf '\r')
tickets=0
changed=0
failed=0
for ticket in "$inbound"/*.[tT][iI][cC]; do
  # No name matched at all leaves the pattern itself, which names nothing.
  [ -e "$ticket" ] || [ -L "$ticket" ] || continue
  tickets=$((tickets + 1))
  if [ ! -f "$ticket" ]; then
    if [ -L "$ticket" ] && [ ! -e "$ticket" ]; then
      what="a symbolic link that leads nowhere"
    elif [ -d "$ticket" ]; then
      what="a directory"
    elif [ -p "$ticket" ]; then
      what="a FIFO"
    else
      what="no regular file"
    fi
    printf 'brimtal-inbound: %s was not changed (it is %s, no ticket)\n' "$(shown "$ticket")" \
      "$what" >&2
    failed=$((failed + 1))
    continue
  fi
  # The status line is kept, to tell whether a stopped run changed the
  # ticket, and passed on.
  status=0
  line=$(brimtal ${diz:+"$diz"} "$ticket" 2>"$reasons") || status=$?
  [ -z "$line" ] || printf '%s\n' "${line%"$cr"}"
  tr -d '\r' <"$reasons" >&2
  case $status in
    0) ;;
    2) changed=$((changed + 1)) ;;
    *)
      if [ "$status" -gt 128 ]; then
        # Only a complete status line says that the ticket was changed:
        # the name before it comes from a remote system.
        case $line in
          *": Inserting LDesc$cr" | *": Removing LDesc / Inserting LDesc$cr")
            printf 'brimtal-inbound: %s was changed, then brimtal was stopped by signal %d\n' \
              "$(shown "$ticket")" $((status - 128)) >&2
            changed=$((changed + 1))
            continue
            ;;
        esac
        printf 'brimtal-inbound: %s may not have been changed (brimtal was stopped by signal %d)\n' \
          "$(shown "$ticket")" $((status - 128)) >&2
      else
        printf 'brimtal-inbound: %s was not changed (brimtal exit code %d)\n' \
          "$(shown "$ticket")" "$status" >&2
      fi
      failed=$((failed + 1))
      ;;
  esac
done
printf 'brimtal-inbound: %d ticket(s): %d changed, %d left as they were, %d failed\n' \
  "$tickets" "$changed" $((tickets - changed - failed)) "$failed" >&2
rm -f "$reasons"
trap - EXIT
if [ $# -gt 0 ]; then
  exec "$@"
fi
exec htick toss
