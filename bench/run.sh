#!/usr/bin/env bash
# Measures brimtal beside the floors that matter and prints one table:
# medians, the ratio to the floor, the target ratio and peak memory.
#
#   cmake --workflow --preset release   # the README's build command
#   bash bench/run.sh
#
# RUNS sets the number of runs of each small case (default 300); BIG_RUNS
# that of each 100 MiB case (default 12); BLOCKS the number of turns the
# commands of a case take (default 4); BRIMTAL the tool to measure.
# Needs hyperfine, GNU time and a C compiler with a static C library, and
# Google Benchmark for the micro-benchmarks; run as root it installs those
# Debian packages when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${BRIMTAL:-$root/build/release/brimtal}
runs=${RUNS:-300}
big_runs=${BIG_RUNS:-12}

if [ ! -x "$tool" ]; then
  echo "bench: no $tool; build it first: cmake --workflow --preset release" >&2
  exit 1
fi
missing=()
for package in hyperfine time gcc libc6-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: please install: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# The work directory lies beside the build, on the disk tickets live on.
work=$(mktemp -d "$root/build/bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

rows=()
# row NAME TOOL_MS FLOOR_NAME FLOOR_MS TARGET RSS_KIB
row() {
  local ratio
  ratio=$(awk -v a="$2" -v b="$4" 'BEGIN { printf "%.2f", a / b }')
  local verdict=met
  if [ "$5" = - ]; then
    verdict=-
  else
    awk -v r="$ratio" -v t="$5" 'BEGIN { exit !(r > t) }' && verdict=MISSED
  fi
  local rss=-
  [ "$6" = - ] || rss="$6 KiB"
  local target=-
  [ "$5" = - ] || target="$5x"
  rows+=("$(printf '| %s | %.2f | %s | %.2f | %sx | %s | %s | %s |' \
    "$1" "$2" "$3" "$4" "$ratio" "$target" "$verdict" "$rss")")
}

# measure PREPARE RUNS TOOL_COMMAND FLOOR_COMMAND...: the median wall times
# in milliseconds, one a line, tool first. Every command gets the same
# preparation before each run. Commands are run without a shell in between
# (a command that needs one says "sh -c"), so that nothing is estimated away.
# The commands take turns in BLOCKS blocks of RUNS / BLOCKS runs each (4 by
# default), so that a machine that slows down or speeds up meanwhile favours
# none of them; each command's time is the median of its blocks' medians.
measure() {
  local prepare=$1 count=$2 blocks=${BLOCKS:-4}
  shift 2
  local commands=() i
  for ((i = 0; i < blocks; i++)); do commands+=("$@"); done
  hyperfine -N --style none --ignore-failure --warmup 3 --runs $(((count + blocks - 1) / blocks)) \
    --prepare "$prepare" --export-csv "$work/times.csv" "${commands[@]}" >/dev/null 2>&1
  awk -F, -v n=$# 'NR > 1 { t[(NR - 2) % n] = t[(NR - 2) % n] " " $4 * 1000 }
    END {
      for (c = 0; c < n; c++) {
        k = split(t[c], v, " ")
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
        printf "%.4f\n", k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
      }
    }' "$work/times.csv"
}

# peak_rss PREPARE COMMAND...: the tool's peak resident memory in KiB.
peak_rss() {
  bash -c "$1"
  shift
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}

# The floor of the typical paths: a static C program that does the same
# durable work and nothing else (bench/floor.c).
floor=$work/floor
cc -O2 -static -o "$floor" "$root/bench/floor.c"

# A typical ticket on each of the tool's three paths, restored before every
# run, beside that floor and beside cat of the same ticket: named by an
# absolute path of five names and more (the work directory's), and by a
# bare name in the current directory.
cp "$root/bench/typical.tic" "$work/insert.src"
{ cat "$root/bench/typical.tic"; printf 'LDesc NASA Astronomy Picture of the Day\r\n'; } \
  >"$work/exists.src"
{ printf 'LDesc %s\r\n' "$(printf 'x%.0s' $(seq 60))"; cat "$root/bench/typical.tic"; } \
  >"$work/rewrite.src"
echo "bench: the ticket's absolute path has $(tr -cd / <<<"$work/insert.tic" | wc -c) names" >&2
for path in exists insert rewrite; do
  for named in "absolute path" "bare name"; do
    src=$work/$path.src
    tic=$work/$path.tic
    [ "$named" = "bare name" ] && tic=$path.tic
    prepare="cp $src $work/$path.tic"
    mapfile -t t < <(cd "$work" &&
      BLOCKS=10 measure "$prepare" "$runs" "$tool $tic" "$floor $path $tic" "cat $tic")
    rss=$(cd "$work" && peak_rss "$prepare" "$tool" "$tic")
    row "typical ticket, $path, $named" "${t[0]}" "C floor" "${t[1]}" 1.15 "$rss"
    row "typical ticket, $path, $named" "${t[0]}" "cat" "${t[2]}" - "$rss"
  done
done

# A batch loop over 1,000 typical tickets in one shell.
mkdir "$work/inbound.src"
for i in $(seq -w 1 1000); do cp "$root/bench/typical.tic" "$work/inbound.src/T$i.tic"; done
loop='for f in '$work'/inbound/*.tic; do '
mapfile -t t < <(BLOCKS=2 measure "sh -c 'rm -rf $work/inbound && cp -r $work/inbound.src $work/inbound'" 6 \
  "sh -c '$loop $tool \"\$f\" >/dev/null; done'" \
  "sh -c '$loop cat \"\$f\" >/dev/null; done'")
row "1,000-ticket loop" "${t[0]}" "cat loop" "${t[1]}" 0.8 "-"

# 100 MiB tickets, made here: typical lines over and over.
big=$work/big.src
awk 'BEGIN { for (i = 0; i < 1200000; i++)
  printf "Path 2:5020/1042 %d Sat Jan 11 08:17:16 2020 UTC htick/lnx 1.9.0-cur 20-04-17\r\n",
    1578730636 + i }' >"$work/body"
{ head -n 3 "$root/bench/typical.tic"; cat "$work/body"; } >"$big"
truncate -s 104857600 "$big"
printf '\r\n' >>"$big"
size=$(stat -c %s "$big")

# Full scan, then append: truncating restores the ticket.
cp "$big" "$work/scan.tic"
mapfile -t t < <(measure "truncate -s $size $work/scan.tic" "$big_runs" \
  "$tool $work/scan.tic" "cat $work/scan.tic" "wc -l $work/scan.tic")
rss=$(peak_rss "truncate -s $size $work/scan.tic" "$tool" "$work/scan.tic")
row "100 MiB, no LDesc (scan, append)" "${t[0]}" "cat" "${t[1]}" 4 "$rss"
row "100 MiB, no LDesc (scan, append)" "${t[0]}" "wc -l" "${t[2]}" 4 "$rss"

# Full rewrite: an over-long LDesc line first. The floor is a copy made
# durable; every run starts with the page cache written back.
{ printf 'LDesc %s\r\n' "$(printf 'x%.0s' $(seq 60))"; cat "$big"; } >"$work/rewrite-big.src"
prepare="sh -c 'cp $work/rewrite-big.src $work/rewrite.tic && sync'"
mapfile -t t < <(measure "$prepare" "$big_runs" "$tool $work/rewrite.tic" \
  "sh -c 'cp $work/rewrite.tic $work/copy.tic && sync $work/copy.tic'")
row "100 MiB, over-long LDesc (rewrite)" "${t[0]}" "cp && sync" "${t[1]}" 1.2 \
  "$(peak_rss "$prepare" "$tool" "$work/rewrite.tic")"

# 100 MiB of short lines, as real large tickets have them: Seenby lines of
# 35 bytes after Area and Desc. The scan and append against wc -l, the
# rewrite against a durable copy.
short=$work/short.src
{ printf 'Area BIG\r\nDesc a large ticket\r\n'
  head -c 104857600 < <(yes $'Seenby 2:5020/1 2:5020/2 2:5020/3\r'); } >"$short"
short_size=$(stat -c %s "$short")
cp "$short" "$work/short-scan.tic"
mapfile -t t < <(measure "truncate -s $short_size $work/short-scan.tic" "$big_runs" \
  "$tool $work/short-scan.tic" "wc -l $work/short-scan.tic")
row "100 MiB short lines, no LDesc (scan, append)" "${t[0]}" "wc -l" "${t[1]}" 2 \
  "$(peak_rss "truncate -s $short_size $work/short-scan.tic" "$tool" "$work/short-scan.tic")"
{ printf 'LDesc %s\r\n' "$(printf 'x%.0s' $(seq 60))"; cat "$short"; } >"$work/short-rewrite.src"
prepare="sh -c 'cp $work/short-rewrite.src $work/short-rewrite.tic && sync'"
mapfile -t t < <(measure "$prepare" "$big_runs" "$tool $work/short-rewrite.tic" \
  "sh -c 'cp $work/short-rewrite.tic $work/copy.tic && sync $work/copy.tic'")
row "100 MiB short lines, over-long LDesc (rewrite)" "${t[0]}" "cp && sync" "${t[1]}" 1.2 \
  "$(peak_rss "$prepare" "$tool" "$work/short-rewrite.tic")"

echo "| case | brimtal ms | floor | floor ms | ratio | target | | peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "(medians over $runs runs of each typical case, 6 loops, $big_runs runs of each 100 MiB case, taken in turns; $(nproc) cores)"

# Micro-benchmarks of the record reader, on short and on long lines, and of
# the wrap.
echo
cmake --workflow --preset bench >/dev/null
"$root/build/bench/bench/brimtal_bench" --benchmark_counters_tabular=true
