#!/usr/bin/env bash
# A ticket on a real Samba share, held open by an SMB client with a batch
# oplock, as a Windows ticket processor or file manager holds one. With
# "kernel oplocks = yes", smbd turns the oplock into a kernel lease on the
# ticket, which the tool's open breaks: smbd sends the break to its client
# and gives the lease up once the client acknowledges it, or after its own
# timeout. The test starts smbd itself, on the loopback interface of a
# network namespace it makes, with every file of its own in a directory of
# the test's, and stops it and all its processes at the end, and every
# client it starts, on success, failure and interruption alike; it fails
# where one of them is left.
#
#   - a client that acknowledges the break (it closes the ticket): an
#     append, a rewrite and a ticket that needs nothing each end within a
#     few seconds, with their usual exit code and bytes, and a fresh open
#     through the share reads the new bytes;
#   - a client that never acknowledges: the run ends once smbd gives up on
#     the client, said on standard error while it waits, with the right
#     bytes and nothing left behind.
#
# Usage: samba_test.sh BRIMTAL
# Reports itself skipped (exit 77), saying why, where it cannot run: not
# root, no smbd or smbpasswd, no Python module of Samba's, no network
# namespace, no ip to bring its loopback up; and where the tool runs under
# an emulator (BRIMTAL_LAUNCHER set).
set -uo pipefail
skip() {
  echo "skipped: $*"
  exit 77
}
if [ -n "${BRIMTAL_LAUNCHER:-}" ]; then
  # Its 35 s would be spent again for each processor: the lease the run
  # waits on is this machine's kernel's, which the native runs test.
  skip "the tool runs under an emulator here ($BRIMTAL_LAUNCHER); the native runs test the lease it waits on"
fi
[ "$(id -u)" -eq 0 ] || skip "needs root (a network namespace, smbd on port 445)"
for command in smbd smbpasswd ip unshare; do
  command -v "$command" >/dev/null || skip "needs $command (apt-get install samba iproute2)"
done
python=/usr/bin/python3
"$python" -c 'import samba.samba3.libsmb_samba_internal' 2>/dev/null ||
  skip "needs Samba's Python module (apt-get install python3-samba)"
tool=$(realpath "$1")
if [ "${BRIMTAL_SAMBA_NAMESPACE:-}" != 1 ]; then
  unshare -n true 2>/dev/null || skip "cannot make a network namespace here"
  # smbd listens on 445 alone, of a loopback interface no one else has.
  BRIMTAL_SAMBA_NAMESPACE=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up

here=$(dirname "$(realpath "$0")")
source "$here/until_true.sh"
work=$(mktemp -d /var/tmp/brimtal-samba-XXXXXX)
smbd_pid=""
client=""
smbd_gone() { ! pgrep -g "$smbd_pid" >/dev/null; }
stop_smbd() {
  [ -n "$smbd_pid" ] || return 0
  # smbd leads a process group of its own, with its helpers in it; they
  # linger a moment after SIGTERM, and are waited for.
  kill -TERM -- "-$smbd_pid" 2>/dev/null
  until_true 10 smbd_gone
  kill -KILL -- "-$smbd_pid" 2>/dev/null
  wait "$smbd_pid" 2>/dev/null
  smbd_pid=""
}
stop_client() {
  [ -n "$client" ] || return 0
  kill -KILL "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  client=""
}
cleanup() {
  stop_client
  stop_smbd
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted, it stops what it started too, and ends as interrupted.
for sig in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "cleanup; trap - EXIT $sig; kill -$sig \$\$" "$sig"
done

mkdir -p "$work"/{private,lock,state,cache,run,ncalrpc,inbound}
conf=$work/smb.conf
cat >"$conf" <<EOF
[global]
  netbios name = BRIMTALTEST
  workgroup = WORKGROUP
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  server min protocol = NT1
  client min protocol = NT1
  kernel oplocks = yes
  private dir = $work/private
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  pid directory = $work/run
  ncalrpc dir = $work/ncalrpc
  passdb backend = tdbsam:$work/private/passdb.tdb
  log file = $work/smbd.log
  log level = 1
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[inbound]
  path = $work/inbound
  read only = no
EOF
password=brimtal-test
if ! printf '%s\n%s\n' "$password" "$password" |
  smbpasswd -c "$conf" -s -a root >"$work/smbpasswd.out" 2>&1; then
  echo "FAIL: smbpasswd could not add root"
  cat "$work/smbpasswd.out"
  exit 1
fi
smbd --foreground --debug-stdout -s "$conf" >"$work/smbd.out" 2>&1 &
smbd_pid=$!

# A socket listening on 127.0.0.1:445 (01BD in hex), in this namespace.
listening() { awk '$4 == "0A" && $2 == "0100007F:01BD" { found = 1 } END { exit !found }' /proc/net/tcp; }
if ! until_true 30 listening; then
  echo "FAIL: smbd never listened on 127.0.0.1:445"
  cat "$work/smbd.out" "$work/smbd.log" 2>/dev/null
  exit 1
fi

passed=0 failed=0
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
crlf() { printf '%s\r\n' "$@"; }
client_command=("$python" "$here/samba_client.py" "$conf" inbound "$password")
smb() { "${client_command[@]}" "$@"; }
# The clients of this test still running.
clients_left() { pgrep -f "samba_client.py $conf " >/dev/null; }

# leased NAME: the kernel shows a lease on the ticket NAME of the share.
leased() {
  local inode
  inode=$(stat -c %i "$work/inbound/$1")
  grep -q "LEASE .*:$inode " /proc/locks
}

# held_by_client NAME MODE: starts a client that holds NAME with a batch
# oplock, and waits until it says so and the kernel shows its lease.
held_by_client() {
  : >"$work/client.out"
  # Started itself in the background, not through a function, so that
  # $client is the client, which stop_client stops.
  "${client_command[@]}" hold "$1" "$2" >"$work/client.out" 2>"$work/client.err" &
  client=$!
  until_true 30 client_holds && grep -qx held "$work/client.out" && until_true 30 leased "$1"
}
client_holds() { grep -qx held "$work/client.out" || ! kill -0 "$client" 2>/dev/null; }

# run_case NAME MODE BEFORE AFTER CODE ENDING: the tool on the ticket NAME,
# which holds BEFORE, while a client holds it with MODE; sets $took to the
# run's time in ms.
run_case() {
  local name=$1 mode=$2 before=$3 after=$4 code=$5 ending=$6 start status
  printf '%b' "$before" >"$work/inbound/$name"
  if ! held_by_client "$name" "$mode"; then
    fail "$name: the client got no oplock and lease: $(cat "$work/client.err")"
    return 1
  fi
  start=$(date +%s%N)
  status=0
  "$tool" "$work/inbound/$name" >"$work/out" 2>"$work/err" || status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  local errors=$failed
  [ "$status" -eq "$code" ] || fail "$name: exit code $status, expected $code: $(cat "$work/err")"
  [ "$(cat "$work/out")" = "$(printf '[Brimtal v1.1] %s: %s\r' "$work/inbound/$name" "$ending")" ] ||
    fail "$name: status line $(cat "$work/out")"
  cmp -s "$work/inbound/$name" <(printf '%b' "$after") || fail "$name: the ticket holds other bytes"
  grep -qx break "$work/client.out" || fail "$name: the client was never asked to let go"
  if compgen -G "$work/inbound/.brimtal-*" >/dev/null; then
    fail "$name: a temporary file was left behind"
  fi
  [ "$failed" -eq "$errors" ]
}

# The client closes the ticket when asked: each run ends in a few seconds,
# and a fresh open through the share reads what the run left.
desc='Desc Some text\r\n'
long="LDesc $(printf 'x%.0s' {1..60})\r\n"
rewrapped="LDesc $(printf 'x%.0s' {1..45})\r\nLDesc $(printf 'x%.0s' {1..15})\r\n"
for case in "insert.tic|${desc}|${desc}LDesc Some text\r\n|2|Inserting LDesc" \
  "rewrite.tic|${long}${desc}|${desc}${rewrapped}|2|Removing LDesc / Inserting LDesc" \
  "exists.tic|${desc}LDesc Some text\r\n|${desc}LDesc Some text\r\n|0|LDesc already exists"; do
  IFS='|' read -r name before after code ending <<<"$case"
  if run_case "$name" ack "$before" "$after" "$code" "$ending"; then
    errors=$failed
    wait "$client"
    client=""
    [ "$took" -lt 5000 ] || fail "$name: the run took $took ms with a client that lets go"
    [ ! -s "$work/err" ] || fail "$name: said $(cat "$work/err")"
    cmp -s <(smb read "$name") <(printf '%b' "$after") ||
      fail "$name: a fresh open through the share reads other bytes"
    [ "$failed" -eq "$errors" ] && passed=$((passed + 1))
    echo "$name, a client that lets go: exit $code in $took ms"
  fi
  stop_client
done

# The client never answers the break: smbd gives up on it after its own
# timeout (about 35 s in Samba 4.17), within the kernel's time to break a
# lease (45 s) and the tool's wait (60 s), and the run goes on then.
name=never.tic
if run_case "$name" never "$desc" "${desc}LDesc Some text\r\n" 2 "Inserting LDesc"; then
  errors=$failed
  [ "$took" -ge 5000 ] && [ "$took" -lt 60000 ] ||
    fail "$name: the run took $took ms, not between the server's timeout and the tool's wait"
  [ "$(cat "$work/err")" = "$(printf 'brimtal: %s: waiting for another program to let go of the ticket (at most 60 s)\r' \
    "$work/inbound/$name")" ] || fail "$name: the wait was not said once: $(cat "$work/err")"
  [ "$failed" -eq "$errors" ] && passed=$((passed + 1))
  echo "$name, a client that never lets go: exit 2 in $took ms"
fi
stop_client

stop_smbd
if pgrep -f "smbd .*$conf" >/dev/null; then
  fail "smbd's processes are left behind"
fi
if clients_left; then
  fail "clients are left behind: $(pgrep -af "samba_client.py $conf ")"
fi
echo "samba: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
