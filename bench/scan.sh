#!/usr/bin/env bash
# The file scan against its peers, on two trees in a temporary folder:
#   big:   2,000 files, 2 GiB in all
#   small: 100,000 files of 1 KiB
# For each tree, in BENCH_ROUNDS rounds (default 5), each round running every
# program once, taking turns, with all file data in the page cache:
#   cold  scan_files with no check cache
#   warm  scan_files again, the check cache matching every file
#   check_updates cold (no check cache) and warm through `invoke`, against the
#         tree's manifest (talmor-publish, demo key) served by nginx on
#         loopback: the whole command, process start-up included (measured by
#         bench/lib/measure.c: wall time and peak RSS)
#   read+CRC  bench/scan_peer.c: 8 threads taking files from one atomic index,
#             64 KiB reads and libdeflate's CRC-32, compared with the list; timed
#             inside the process like scan_files (no process start-up)
#   find  `find -printf '%s %T@\n'` (one attribute read per file)
# SCAN_TREES picks the trees, as SCAN_TREES=small (default: big small).
# Rows (bench/lib/rows.sh): cold/read+CRC, warm/find and the peak RSS of the
# cold scan against read+CRC's (each process's own, the file list included);
# check_updates cold/read+CRC, warm/find, and its peak RSS against the size of
# the manifest it reads. Each is the median of the rounds' ratios, with their
# interquartile range.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/build release >/dev/null
build=build/release
bin="$build/scan_bench"
peer="$build/scan_peer"
measure="$build/bench_measure"
libs="$(pkg-config --libs libdeflate libcrypto)"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -I launcher/src -I "$build/generated" \
  bench/scan_bench.cpp "$build/libtalmor_updater.a" "$build/libtalmor_base.a" \
  $libs -pthread -o "$bin"
cc -std=c11 -O2 -Wall -Wextra -Werror bench/scan_peer.c $(pkg-config --libs libdeflate) -pthread \
  -o "$peer"
cc -std=c11 -O2 -Wall -Wextra -Werror bench/lib/measure.c -o "$measure"

source tools/lib/nginx.sh
state="$PWD/build/bench-scan"
rm -rf "$state"
work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-scan.XXXXXX")"
chmod 755 "$work"  # nginx workers run as nobody
trap 'nginx_stop; rm -rf "$work"' EXIT

# A static file server on a free loopback port for the manifests.
mkdir -p "$work/www"
port="$(nginx_free_port)"
nginx_conf "$state" 1 <<CONF
  access_log off;
  sendfile on;
  types { application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
CONF
echo '{}' >"$work/www/up.json"
nginx_start "$state" "http://127.0.0.1:$port/up.json"

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

run_tree() {
  local name="$1" count="$2" total="$3" dir="$work/$1"
  mkdir -p "$dir"
  echo "== $name: $count files, $total bytes"
  "$bin" gen "$dir" "$count" "$total"
  "$build/talmor-publish" publish --key tools/demo-key/DEMO-ONLY-secret-seed.hex --src "$dir" \
    --url "http://127.0.0.1:$port/files/" --manifest "$work/www/$name.json" >/dev/null
  local manifest_kib
  manifest_kib="$(awk -v b="$(stat -c %s "$work/www/$name.json")" 'BEGIN { printf "%.1f", b / 1024 }')"
  # Bring every file into the page cache so that all runs read from memory.
  find "$dir" -type f -print0 | xargs -0 -P 8 -n 1000 cat >/dev/null

  # check COLD|WARM: the whole command; prints "wall peak_rss_kib".
  check() {
    TALMOR_MANIFEST_URL="http://127.0.0.1:$port/$name.json" TALMOR_GAME_DIR="$dir" \
      "$measure" "$work/measured" "$build/invoke" check_updates >"$work/answer" 2>/dev/null \
      || { echo "check_updates failed on $name" >&2; tail -n 3 "$work/answer" >&2; exit 1; }
    tail -n 1 "$work/answer" | grep -q '^ok {"up_to_date":true' \
      || { echo "check_updates did not find $name up to date" >&2; exit 1; }
    local wall cpu rss
    read -r wall cpu rss <"$work/measured"
    echo "$wall $rss"
  }

  local round out t listed rss wall
  local colds="" cold_rsss="" warms="" peers="" peer_rsss="" finds="" ccolds="" cwarms="" crsss=""
  local manifests=""
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    rm -f "$dir/launcher-check.json"
    read -r t listed rss <<<"$("$bin" scan "$dir")"
    [ "$listed" = 0 ] || { echo "cold scan listed $listed files" >&2; exit 1; }
    colds+=" $t"; cold_rsss+=" $rss"

    read -r t listed rss <<<"$("$peer" "$dir" 8)"
    [ "$listed" = 0 ] || { echo "read+CRC found $listed files not matching the list" >&2; exit 1; }
    peers+=" $t"; peer_rsss+=" $rss"

    read -r t listed _ <<<"$("$bin" scan "$dir")"
    [ "$listed" = 0 ] || { echo "warm scan listed $listed files" >&2; exit 1; }
    warms+=" $t"

    t="$(now)"
    find "$dir" -type f -name '*.dat' -printf '%s %T@\n' >/dev/null
    finds+=" $(elapsed "$t")"

    rm -f "$dir/launcher-check.json"
    read -r wall rss <<<"$(check)"
    ccolds+=" $wall"; crsss+=" $rss"
    read -r wall rss <<<"$(check)"
    cwarms+=" $wall"; crsss+=" $rss"
    manifests+=" $manifest_kib $manifest_kib"
  done

  bench_pair "scan $name: scan_files cold" s "$colds" "read+CRC x8 (C)" "$peers"
  bench_pair "scan $name: scan_files cold peak RSS" MiB "$cold_rsss" "read+CRC x8 (C)" \
    "$peer_rsss" 1024
  bench_pair "scan $name: scan_files warm" s "$warms" "find -printf" "$finds"
  bench_pair "scan $name: check_updates cold (invoke)" s "$ccolds" "read+CRC x8 (C)" "$peers"
  bench_pair "scan $name: check_updates warm (invoke)" s "$cwarms" "find -printf" "$finds"
  bench_pair "scan $name: check_updates peak RSS" MiB "$crsss" "the manifest's size" \
    "$manifests" 1024
  rm -rf "$dir" "$dir.list"
}

# SCAN_TREES picks the trees (default both), as SCAN_TREES=small.
for tree in ${SCAN_TREES:-big small}; do
  case "$tree" in
    big) run_tree big 2000 $((2 * 1024 * 1024 * 1024)) ;;
    small) run_tree small 100000 $((100000 * 1024)) ;;
    *) echo "bench/scan.sh: unknown tree '$tree'" >&2; exit 2 ;;
  esac
done
