#!/bin/sh
# Gives every ticket in an inbound directory a long description, then starts
# the ticket processor.
#
#   brimtal-inbound.sh [INBOUND [TICKER [ARGUMENTS...]]]
#
# INBOUND defaults to /var/spool/fido/inbound and TICKER to "htick toss".
# Tickets are matched as *.tic in any letter case; names with spaces are
# fine. brimtal exits 0 (long description already there) or 2 (written);
# anything else (1: not changed, 126 or 127: not runnable, above 128:
# killed by a signal) is reported for that ticket and the loop goes on. The
# count of such tickets is reported at the end; the ticket processor runs in
# any case, unless brimtal cannot be found at all or INBOUND is no directory
# whose tickets can be listed (exit code 1).
set -u
inbound=${1:-/var/spool/fido/inbound}
[ $# -gt 0 ] && shift
if ! command -v brimtal >/dev/null 2>&1; then
  echo "brimtal-inbound: brimtal not found on PATH; the ticket processor was not started" >&2
  exit 127
fi
if [ ! -d "$inbound" ] || [ ! -r "$inbound" ] || [ ! -x "$inbound" ]; then
  echo "brimtal-inbound: $inbound is not a directory whose tickets can be read; the ticket processor was not started" >&2
  exit 1
fi
tickets=0
failed=0
for ticket in "$inbound"/*.[tT][iI][cC]; do
  [ -f "$ticket" ] || continue # no ticket at all leaves the pattern itself
  tickets=$((tickets + 1))
  status=0
  brimtal "$ticket" || status=$?
  case $status in
    0 | 2) ;;
    *)
      echo "brimtal-inbound: $ticket was not changed (brimtal exit code $status)" >&2
      failed=$((failed + 1))
      ;;
  esac
done
echo "brimtal-inbound: $failed of $tickets ticket(s) not changed" >&2
if [ $# -gt 0 ]; then
  exec "$@"
fi
exec htick toss
