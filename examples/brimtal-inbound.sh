#!/bin/sh
# Gives every ticket in an inbound directory a long description, then starts
# the ticket processor.
#
#   brimtal-inbound.sh [INBOUND [TICKER [ARGUMENTS...]]]
#
# INBOUND defaults to /var/spool/fido/inbound and TICKER to "htick toss".
# Tickets are matched as *.tic in any letter case; names with spaces are
# fine. A ticket that cannot be changed is reported and the loop goes on;
# the ticket processor runs in any case.
set -u
inbound=${1:-/var/spool/fido/inbound}
[ $# -gt 0 ] && shift
failed=0
for ticket in "$inbound"/*.[tT][iI][cC]; do
  [ -f "$ticket" ] || continue # no ticket at all leaves the pattern itself
  brimtal "$ticket"
  if [ $? -eq 1 ]; then
    echo "brimtal-inbound: $ticket was not changed" >&2
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ] || echo "brimtal-inbound: $failed ticket(s) not changed" >&2
if [ $# -gt 0 ]; then
  exec "$@"
fi
exec htick toss
