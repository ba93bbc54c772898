#!/usr/bin/env bash
# The binkd example, examples/brimtal-binkd.inc, with the real mailer: two
# binkd nodes on the loopback interface (the one that listens does so on
# 127.0.0.1 alone, which the test checks), in a directory of the test's own.
# Node 2:5020/1 sends files and their tickets to node 2:5020/2, whose
# configuration is the example's, its programs replaced by the tool under
# test and a stand-in for the ticket processor. Afterwards:
#   - a ticket without LDesc lines has them;
#   - a ticket whose LDesc line fits is left as it was;
#   - a ticket the tool cannot change (it runs under a file-size limit that
#     this ticket is past) is left as it was, and binkd's log shows the run
#     and its failure;
#   - the ticket processor ran once, after the session, and found the long
#     description.
#
# Usage: binkd_test.sh BRIMTAL EXAMPLE SAMPLE
# Reports itself skipped (exit 77) where binkd is missing.
set -euo pipefail
if ! command -v binkd >/dev/null; then
  echo "skipped: needs binkd (apt-get install binkd)"
  exit 77
fi
tool=$(realpath "$1")
example=$(realpath "$2")
sample=$(realpath "$3")
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

crlf() { printf '%s\r\n' "$@"; }
mkdir -p "$work"/{a,b}/{out,in,tmp} "$work/files"
cp "$sample" "$work/files/GFX2D.TIC"
printf 'zip\n' >"$work/files/GFX2D.ZIP"
crlf "Area FILES" "File NOTES.TXT" "Desc Notes" "LDesc Notes for the sysop" >"$work/files/NOTES.TIC"
printf 'notes\n' >"$work/files/NOTES.TXT"
{
  crlf "Area FILES" "File BIG.ZIP" "Desc A ticket past the file-size limit"
  for i in $(seq 80); do crlf "Path 2:5020/1 $i Thu Dec 17 2026 UTC"; done
} >"$work/files/BIG.TIC"
printf 'big\n' >"$work/files/BIG.ZIP"
for ticket in GFX2D NOTES BIG; do cp "$work/files/$ticket.TIC" "$work/$ticket.before"; done

# The tool as the example runs it, but under a file-size limit of 2 KiB
# (4 blocks of 512 bytes), which only BIG.TIC is past.
cat >"$work/brimtal" <<EOF
#!/bin/sh
ulimit -f 4
exec ${BRIMTAL_LAUNCHER:-} "$tool" "\$@"
EOF
# The ticket processor's stand-in: it notes when it ran and what the
# tickets' last lines were then.
cat >"$work/ticker" <<EOF
#!/bin/sh
{ echo "ran"; tail -n 1 "$work/b/in/GFX2D.TIC"; } >>"$work/ticker.log"
EOF
chmod +x "$work/brimtal" "$work/ticker"

config() { # NAME ADDRESS PORT
  cat <<EOF
domain fidonet $work/$1/out 2
address $2@fidonet
sysname "Node $1"
sysop "Sysop $1"
location "Test"
nodeinfo 115200,TCP,BINKP
oport $3
inbound $work/$1/in
inbound-nonsecure $work/$1/in
temp-inbound $work/$1/tmp
log $work/$1/binkd.log
loglevel 4
conlog 0
EOF
}

# listening PID: the address and port of each socket on which the process
# PID listens, as HEX-ADDRESS:HEX-PORT, from the kernel's tables.
listening() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
    $4 == "0A" && ($10 in own) { print $2 }' /proc/net/tcp /proc/net/tcp6
}

# Node 2:5020/2 listens on a free port of the loopback address alone: one
# port is tried after another until binkd can listen on it.
port=""
for try in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  {
    config b 2:5020/2 "$candidate"
    echo "listen 127.0.0.1:$candidate"
    echo "node 2:5020/1@fidonet - secret"
    sed -e "s|/usr/bin/brimtal|$work/brimtal|" -e "s|/usr/bin/htick toss|$work/ticker|" "$example"
  } >"$work/b/binkd.cfg"
  : >"$work/b/binkd.log"
  binkd -s "$work/b/binkd.cfg" >"$work/b/stdout" 2>&1 &
  server=$!
  for wait in $(seq 500); do
    grep -q "listen on [^ ]*:$candidate\$" "$work/b/binkd.log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.01
  done
  if grep -q "listen on [^ ]*:$candidate\$" "$work/b/binkd.log"; then
    port=$candidate
    break
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done
if [ -z "$port" ]; then
  echo "FAIL: binkd could listen on none of the ports tried"
  cat "$work/b/binkd.log"
  exit 1
fi

# It listens on the loopback address and nowhere else.
sockets=$(listening "$server")
if [ "$sockets" != "$(printf '0100007F:%04X' "$port")" ]; then
  echo "FAIL: node 2:5020/2 must listen on 127.0.0.1:$port alone; it listens on:"
  printf '%s\n' "${sockets:-nothing}"
  exit 1
fi

# Node 2:5020/1 calls once, sends what its outbound lists for 2:5020/2
# (net 5020 is 139c in hex), and ends.
{
  config a 2:5020/1 "$port"
  echo "node 2:5020/2@fidonet 127.0.0.1:$port secret"
} >"$work/a/binkd.cfg"
printf '%s\n' "$work/files/GFX2D.ZIP" "$work/files/GFX2D.TIC" "$work/files/NOTES.TXT" \
  "$work/files/NOTES.TIC" "$work/files/BIG.ZIP" "$work/files/BIG.TIC" >"$work/a/out/139c0002.flo"
if ! timeout 60 binkd -p -P 2:5020/2 "$work/a/binkd.cfg" >"$work/a/stdout" 2>&1; then
  echo "FAIL: node 2:5020/1 could not send"
  cat "$work/a/binkd.log"
  exit 1
fi
# The session is over once the server's log says that its session process
# ended, after the commands that run after the session.
for wait in $(seq 6000); do
  grep -q 'rc([0-9]*)=' "$work/b/binkd.log" && break
  sleep 0.01
done

passed=0 failed=0
expect() {
  if eval "$2"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1"
    failed=$((failed + 1))
  fi
}
received=$work/b/in
expect "the ticket without LDesc lines got them" \
  '[ "$(tail -n 2 "$received/GFX2D.TIC")" = "$(printf "LDesc Fast 2D graphics library for text mode\r\nLDesc  applications with sources\r")" ]'
expect "the rest of that ticket is as it was sent" \
  'cmp -s <(head -c "$(stat -c %s "$work/GFX2D.before")" "$received/GFX2D.TIC") "$work/GFX2D.before"'
expect "the ticket whose LDesc fits is as it was sent" 'cmp -s "$received/NOTES.TIC" "$work/NOTES.before"'
expect "the ticket the tool could not change is as it was sent" \
  'cmp -s "$received/BIG.TIC" "$work/BIG.before"'
expect "binkd logged the run that failed, and its result" \
  'grep -A1 "executing \`$work/brimtal $received/BIG.TIC'"'"'" "$work/b/binkd.log" | grep -q "rc=256"'
expect "binkd logged the runs that succeeded" \
  '[ "$(grep -c "rc=512\$" "$work/b/binkd.log")" -eq 1 ] && [ "$(grep -c "rc=0\$" "$work/b/binkd.log")" -ge 2 ]'
session_done=$(grep -n 'done (from' "$work/b/binkd.log" | cut -d: -f1)
ticker_started=$(grep -n "executing \`$work/ticker" "$work/b/binkd.log" | cut -d: -f1)
expect "the ticket processor ran once, after the session" \
  '[ "$(grep -c "^ran\$" "$work/ticker.log")" -eq 1 ] && [ "${ticker_started:-0}" -gt "${session_done:-0}" ]'
expect "the ticket processor found the long description" \
  'grep -q "^LDesc  applications with sources" "$work/ticker.log"'
if [ "$failed" -gt 0 ]; then
  echo "--- the receiving node's log:"
  cat "$work/b/binkd.log"
fi
echo "binkd: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
