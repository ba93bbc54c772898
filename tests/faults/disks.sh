#!/usr/bin/env bash
# The fault suite: the disk and the system around the ticket: what makes a
# change durable failing, no /dev/null, a full disk, a read-only file
# system, immutable and append-only tickets and directories, and a drop box.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

echo "== what makes a change durable fails"
# The temporary file's sync or close, or the append's sync, fails: the
# ticket keeps its old bytes and the run says so. A failed sync of the
# directory after the rename leaves the new ticket in place: exit 2, and
# the reason on standard error.
for fault in "rewrite fsync" "rewrite close .brimtal-" "insert fdatasync"; do
  read -r scenario call after <<<"$fault"
  name="$scenario: $call fails"
  case_begins "$name" || continue
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  if [ -n "${after:-}" ]; then
    # The close of the temporary file's own descriptor, whichever close of
    # the run that is.
    n=$(temp_close "$scenario")
  else
    n=$(call_number "$scenario" "$call")
  fi
  expect "$name" "$work/calls" "$scenario" 1 \
    strace -qq -o /dev/null -e trace="$call" -e inject="$call":error=EIO:when="$n"
  injected=$((injected + 1))
  case_ends
done
name="rewrite: the directory's sync fails"
if case_begins "$name"; then
  cp "$work/src/rewrite.tic" "$work/calls/T.TIC"
  n=$(call_number rewrite fsync renameat)
  expect "$name" "$work/calls" rewrite 2 \
    strace -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when="$n"
  grep -q "brimtal: .*: the ticket was replaced, but its directory could not be synced: Input/output error" \
    "$work/err" || fail "$name: the reason is not given"
  injected=$((injected + 1))
  case_ends
fi

# A large rewrite asks for its copy to be written out while it is copied;
# where that fails, the run fails, and says why.
awk 'BEGIN { for (i = 0; i < 160000; i++)
  printf "Path 2:5020/1042 %d Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0\r\n", i }' \
  >"$work/huge.paths"
cat "$work/src/rewrite.tic" "$work/huge.paths" >"$work/src/huge.tic"
rewritten <"$work/huge.paths" >"$work/src/huge.new"
name="large rewrite: its early writing out fails"
if case_begins "$name"; then
  cp "$work/src/huge.tic" "$work/calls/T.TIC"
  expect "$name" "$work/calls" huge 1 \
    strace -qq -o /dev/null -e trace=sync_file_range -e inject=sync_file_range:error=EIO:when=1
  grep -q "brimtal: .*: Input/output error" "$work/err" || fail "$name: the reason is not given"
  injected=$((injected + 1))
  case_ends
fi

# Durable before it is reported: the append's data is synced after its
# write, the new ticket before the rename, and the directory after it, all
# before the status line is completed.
for scenario in insert rewrite; do
  case_begins "$scenario: durable before the status line says so" || continue
  cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
  strace -qq -o "$work/trace" -e trace=openat,fdatasync,fsync,renameat,write \
    "$tool" "$work/calls/T.TIC" >/dev/null
  awk -v scenario="$scenario" '
    /\.brimtal-.*= [0-9]+$/ { temp = $NF }
    /^write\(([3-9]|[1-9][0-9]+),/ { wrote = 1 }
    /^fdatasync\(/ && wrote { data_synced = 1 }
    temp != "" && $0 ~ "^fsync\\(" temp "\\)" { synced = 1 }
    /^renameat/ { renamed = synced }
    /^fsync\(/ && renamed && $0 !~ "^fsync\\(" temp "\\)" { directory_synced = 1 }
    /^write\(1, "(Inserting|Removing)/ {
      exit !(scenario == "insert" ? data_synced : directory_synced)
    }' "$work/trace" || fail "$scenario: not durable before the status line says so"
  case_ends
done

echo "== no /dev/null for a closed standard stream"
# Standard output or error closed and the null device missing (a chroot or
# a container without /dev): the ticket must not take the stream's place.
for stream in 1 2; do
  for scenario in exists rewrite; do
    name="stream $stream closed, no /dev/null, $scenario"
    case_begins "$name" || continue
    cp "$work/src/$scenario.tic" "$work/calls/T.TIC"
    unshare -m --propagation private bash -c \
      'mount -t tmpfs tmpfs /dev && exec "$1" "$2" 1>"$3" 2>"$4" '"$stream"'>&-' \
      - "$tool" "$work/calls/T.TIC" "$work/out" "$work/err"
    code=$?
    [ "$code" -eq 1 ] || fail "$name: exit code $code, expected 1"
    cmp -s "$work/calls/T.TIC" "$work/src/$scenario.tic" || fail "$name: the ticket was changed"
    if [ "$stream" = 1 ]; then
      grep -q '^brimtal: standard output is closed and cannot be held on /dev/null: ' "$work/err" ||
        fail "$name: the reason is not given"
    fi
    case_ends
  done
done

echo "== full disk"
full=$work/mnt-full
mkdir "$full"
mount -t tmpfs -o size=64k tmpfs "$full"
# An append that fills the ticket's last page and then finds no page free.
{ crlf "Desc Some text"; head -c 4076 /dev/zero | tr '\0' 'a'; printf '\r\n'; } >"$work/src/page.tic"
{ cat "$work/src/page.tic"; crlf "LDesc Some text"; } >"$work/src/page.new"
name="full disk, append part-way"
if case_begins "$name"; then
  cp "$work/src/page.tic" "$full/T.TIC"
  cat /dev/zero >"$full/filler" 2>/dev/null
  expect "$name" "$full" page 1
  case_ends
fi
# A rewrite whose temporary file runs out of room part-way.
for i in {1..400}; do crlf "Path 2:5020/1042 $i Sat Jan 11 2020 UTC htick"; done >"$work/big.paths"
cat "$work/src/rewrite.tic" "$work/big.paths" >"$work/src/big.tic"
rewritten <"$work/big.paths" >"$work/src/big.new"
name="full disk, rewrite part-way"
if case_begins "$name"; then
  rm -f "$full/filler" "$full/T.TIC"
  cp "$work/src/big.tic" "$full/T.TIC"
  cat /dev/zero >"$full/filler" 2>/dev/null
  truncate -s -8k "$full/filler"
  expect "$name" "$full" big 1
  case_ends
fi
unmount "$full"
# No inode left for the temporary file.
mount -t tmpfs -o size=64k,nr_inodes=2 tmpfs "$full"
name="no inode for the temporary file"
if case_begins "$name"; then
  cp "$work/src/rewrite.tic" "$full/T.TIC"
  expect "$name" "$full" rewrite 1
  case_ends
fi
name="no inode, nothing to write"
if case_begins "$name"; then
  cp "$work/src/exists.tic" "$full/T.TIC"
  expect "$name" "$full" exists 0
  case_ends
fi
unmount "$full"

echo "== read-only file system"
ro=$work/mnt-ro
mkdir "$ro"
mount -t tmpfs -o size=64k tmpfs "$ro"
for scenario in exists insert rewrite; do
  mkdir "$ro/$scenario" && cp "$work/src/$scenario.tic" "$ro/$scenario/T.TIC"
done
mount --bind "$ro" "$ro" && mount -o remount,bind,ro "$ro"
expect "read-only, append" "$ro/insert" insert 1
expect "read-only, rewrite" "$ro/rewrite" rewrite 1
expect "read-only, nothing to write" "$ro/exists" exists 0
unmount "$ro" && umount "$ro"

echo "== immutable ticket and directory"
for scenario in exists insert rewrite; do
  mkdir -p "$work/immutable/$scenario" "$work/frozen/$scenario"
  cp "$work/src/$scenario.tic" "$work/immutable/$scenario/T.TIC"
  cp "$work/src/$scenario.tic" "$work/frozen/$scenario/T.TIC"
  chattr +i "$work/immutable/$scenario/T.TIC" "$work/frozen/$scenario"
done
# The same reason on either path.
for scenario in insert rewrite; do
  name="immutable ticket, $scenario"
  case_begins "$name" || continue
  expect "$name" "$work/immutable/$scenario" "$scenario" 1
  grep -q ': the ticket is immutable.$' "$work/err" || fail "$name: the reason is not given"
  case_ends
done
expect "immutable ticket, nothing to write" "$work/immutable/exists" exists 0
# Appending to a file in an immutable directory still works.
expect "immutable directory, append" "$work/frozen/insert" insert 2
expect "immutable directory, rewrite" "$work/frozen/rewrite" rewrite 1
expect "immutable directory, nothing to write" "$work/frozen/exists" exists 0
chattr -R -i "$work/immutable" "$work/frozen"

echo "== append-only directory and ticket"
# A rewrite cannot rename over a ticket in an append-only directory, nor
# over an append-only ticket, and could not remove its temporary file
# there: it is refused, with the reason, before one is made. Appending
# works in both.
for scenario in exists insert insert-z rewrite; do
  mkdir -p "$work/append-only/$scenario" "$work/append-only-ticket/$scenario"
  cp "$work/src/$scenario.tic" "$work/append-only/$scenario/T.TIC"
  cp "$work/src/$scenario.tic" "$work/append-only-ticket/$scenario/T.TIC"
  chattr +a "$work/append-only/$scenario" "$work/append-only-ticket/$scenario/T.TIC"
done
for kind in append-only append-only-ticket; do
  expect "$kind, nothing to write" "$work/$kind/exists" exists 0
  expect "$kind, append" "$work/$kind/insert" insert 2
  for scenario in insert-z rewrite; do
    name="$kind, $scenario"
    case_begins "$name" || continue
    expect "$name" "$work/$kind/$scenario" "$scenario" 1
    grep -q 'append-only or immutable: a new ticket cannot take its place' "$work/err" ||
      fail "$name: the reason is not given"
    case_ends
  done
done
chattr -R -a "$work/append-only" "$work/append-only-ticket"

echo "== a drop box: a directory the caller may not read"
# Without a handle on the directory, the rename is made durable by syncing
# its file system.
name="rewrite in a drop box, synced by its file system"
if case_begins "$name"; then
  drop_box rewrite
  chown -R 65534:65534 "$box/inbound"
  chmod 0333 "$box/inbound"
  strace -qq -u nobody -o "$work/trace" -e trace=fsync,fdatasync,syncfs,renameat \
    "$box/brimtal" "$box/inbound/T.TIC" >"$work/out" 2>"$work/err"
  code=$?
  [ "$code" -eq 2 ] || fail "$name: exit code $code, expected 2: $(cat "$work/err")"
  cmp -s "$box/inbound/T.TIC" "$work/src/rewrite.new" || fail "$name: the ticket lacks its new bytes"
  awk '/^renameat/ { renamed = 1 } renamed && /^syncfs\(/ { synced = 1 } END { exit !synced }' \
    "$work/trace" || fail "$name: the file system was not synced after the rename"
  remove_box
  case_ends
fi

echo "faults injected: $injected system calls"
finish
