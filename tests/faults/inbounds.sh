#!/usr/bin/env bash
# The fault suite: where an inbound lives: a file system without access
# lists, and an overlay whose lower layer holds the tickets.
# See lib.sh for what every run is held to, and for the usage.
source "$(dirname "$0")/lib.sh" "$@"

echo "== where an inbound lives"
# A file system without access lists (ramfs) says so when asked for one:
# the mode alone holds there, and another user's link to their own ticket
# is followed.
ramfs=$work/mnt-ramfs
mkdir -p "$ramfs"
name="ramfs, another user's link to their own ticket"
if case_begins "$name"; then
  if mount -t ramfs ramfs "$ramfs"; then
    mkdir "$ramfs/inbound"
    chmod 1777 "$ramfs" "$ramfs/inbound"
    cp "$work/src/insert.tic" "$ramfs/theirs.tic"
    chown nobody "$ramfs/theirs.tic"
    ln -s ../theirs.tic "$ramfs/inbound/T.TIC"
    chown -h nobody "$ramfs/inbound/T.TIC"
    expect "$name" "$ramfs/inbound" insert 2
    unmount "$ramfs"
  else
    fail "no ramfs could be mounted here"
  fi
  case_ends
fi

# An overlay whose lower layer holds the tickets, as a container image's
# does: opening one for writing copies it up, which moves its change time.
# The first run changes it all the same; another program's append is still
# seen.
# The layers lie on a tmpfs of their own, since the root file system may be
# an overlay already, which cannot be an upper layer.
overlay=$work/mnt-overlay layers=$work/mnt-layers
mkdir -p "$overlay" "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/lower" "$layers/upper" "$layers/work"
for scenario in exists insert insert-z rewrite; do
  mkdir "$layers/lower/$scenario"
  cp "$work/src/$scenario.tic" "$layers/lower/$scenario/T.TIC"
done
# A ticket for each hold that `holding` may try, untouched in the lower
# layer until its try.
for ((try = 1; try <= ${#holds_us[@]}; try++)); do
  mkdir "$layers/lower/appended-$try"
  cp "$work/src/insert.tic" "$layers/lower/appended-$try/T.TIC"
done
lower_tries=0
# in_lower SCENARIO: sets $dir to the next of those tickets.
in_lower() { dir=$overlay/appended-$((lower_tries += 1)); }
if mount -t overlay overlay \
  -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$overlay"; then
  for scenario in exists insert insert-z rewrite; do
    want=2
    [ "$scenario" = exists ] && want=0
    expect "overlay, lower layer, $scenario" "$overlay/$scenario" "$scenario" "$want"
  done
  holding appended_during "overlay, lower layer, another program appends during the read" \
    in_lower insert pread64
  unmount "$overlay"
else
  fail "no overlay could be mounted here"
fi
unmount "$layers"

finish
