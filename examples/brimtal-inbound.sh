#!/bin/sh
# Gives every ticket in an inbound directory a long description, then starts
# the ticket processor.
#
#   brimtal-inbound.sh [INBOUND [TICKER [ARGUMENTS...]]]
#
# INBOUND defaults to /var/spool/fido/inbound and TICKER to "htick toss".
# Tickets are matched as *.tic in any letter case; names with spaces are
# fine, and a name is printed as it is, never read for escapes. brimtal
# exits 0 (long description already there) or 2 (written); anything else
# (1: not changed, 126 or 127: not runnable, above 128: stopped by a
# signal) is reported for that ticket and the loop goes on. A run stopped by
# a signal after its status line said "Inserting LDesc" changed the ticket;
# one stopped before it may or may not have. The count of tickets not seen
# changed is reported at the end; the ticket processor runs in any case,
# unless brimtal cannot be found at all or INBOUND is no directory whose
# tickets can be listed (exit code 1).
set -u
inbound=${1:-/var/spool/fido/inbound}
[ $# -gt 0 ] && shift
if ! command -v brimtal >/dev/null 2>&1; then
  echo "brimtal-inbound: brimtal not found on PATH; the ticket processor was not started" >&2
  exit 127
fi
if [ ! -d "$inbound" ] || [ ! -r "$inbound" ] || [ ! -x "$inbound" ]; then
  printf 'brimtal-inbound: %s is not a directory whose tickets can be read; the ticket processor was not started\n' \
    "$inbound" >&2
  exit 1
fi
tickets=0
failed=0
for ticket in "$inbound"/*.[tT][iI][cC]; do
  [ -f "$ticket" ] || continue # no ticket at all leaves the pattern itself
  tickets=$((tickets + 1))
  # The status line is kept, to tell whether a stopped run changed the
  # ticket, and passed on as it is.
  status=0
  line=$(brimtal "$ticket") || status=$?
  [ -z "$line" ] || printf '%s\n' "$line"
  case $status in
    0 | 2) ;;
    *)
      if [ "$status" -gt 128 ]; then
        case $line in
          *"Inserting LDesc"*)
            printf 'brimtal-inbound: %s was changed, then brimtal was stopped by signal %d\n' \
              "$ticket" $((status - 128)) >&2
            continue
            ;;
        esac
        printf 'brimtal-inbound: %s may not have been changed (brimtal was stopped by signal %d)\n' \
          "$ticket" $((status - 128)) >&2
      else
        printf 'brimtal-inbound: %s was not changed (brimtal exit code %d)\n' "$ticket" "$status" >&2
      fi
      failed=$((failed + 1))
      ;;
  esac
done
printf 'brimtal-inbound: %d of %d ticket(s) not changed\n' "$failed" "$tickets" >&2
if [ $# -gt 0 ]; then
  exec "$@"
fi
exec htick toss
