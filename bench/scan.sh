#!/usr/bin/env bash
# The file scan against its peers, on two trees in a temporary folder:
#   big:   2,000 files, 2 GiB in all
#   small: 100,000 files of 1 KiB
# For each tree, side by side in one run:
#   cold  scan_files with no check cache (file data in the page cache)
#   warm  scan_files again, the check cache matching every file (median of
#         BENCH_ROUNDS runs, default 5, taking turns with find's)
#   check_updates cold and warm through `invoke`, against the tree's manifest
#         (talmor-publish, demo key) served on loopback: the whole command
#   read+CRC  bench/scan_peer.c: 8 threads taking files from one atomic index,
#             64 KiB reads and libdeflate's CRC-32, compared with the list; timed
#             inside the process like scan_files (no process start-up)
#   cat   8 parallel `cat FILES > /dev/null` over the same files
#   find  `find -printf '%s %T@\n'` (one attribute read per file; median of
#         BENCH_ROUNDS runs)
# and the ratios cold/read+CRC, cold/cat and warm/find (1.0 = as fast as the
# peer), and the peak RSS of the cold scan against read+CRC's (each process's
# own, the file list included).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/build release >/dev/null
build=build/release
bin="$build/scan_bench"
peer="$build/scan_peer"
libs="$(pkg-config --libs libdeflate libcrypto)"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -I launcher/src -I "$build/generated" \
  bench/scan_bench.cpp "$build/libtalmor_updater.a" "$build/libtalmor_base.a" \
  $libs -pthread -o "$bin"
cc -std=c11 -O2 -Wall -Wextra -Werror bench/scan_peer.c $(pkg-config --libs libdeflate) -pthread \
  -o "$peer"

work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-scan.XXXXXX")"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A static file server on a free loopback port for the manifests (python3; the
# check_updates rows are left out without it).
mkdir -p "$work/www"
port=""
if command -v python3 >/dev/null; then
python3 - "$work/www" "$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(srv.server_address[1]))
srv.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
else
  echo "python3 not found: check_updates through invoke is not measured"
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_tree() {
  local name="$1" count="$2" total="$3" dir="$work/$1"
  mkdir -p "$dir"
  echo "== $name: $count files, $total bytes"
  "$bin" gen "$dir" "$count" "$total"
  # Bring every file into the page cache so that all runs read from memory.
  find "$dir" -type f -print0 | xargs -0 -P 8 -n 1000 cat >/dev/null

  rm -f "$dir/launcher-check.json"
  local out cold warm listed cold_rss peer_s bad peer_rss
  out="$("$bin" scan "$dir")"
  read -r cold listed cold_rss <<<"$out"
  [ "$listed" = 0 ] || { echo "cold scan listed $listed files" >&2; exit 1; }

  local t cmd_cold="" cmd_warm=""
  if [ -n "$port" ]; then
  rm -f "$dir/launcher-check.json"
  "$build/talmor-publish" publish --key tools/demo-key/DEMO-ONLY-secret-seed.hex --src "$dir" \
    --url "http://127.0.0.1:$port/files/" --manifest "$work/www/$name.json"
  check() {
    TALMOR_MANIFEST_URL="http://127.0.0.1:$port/$name.json" TALMOR_GAME_DIR="$dir" \
      "$build/invoke" check_updates | tail -n 1 | grep -q '^ok {"up_to_date":true' \
      || { echo "check_updates did not find $name up to date" >&2; exit 1; }
  }
  t="$(now)"; check; cmd_cold="$(elapsed "$t")"
  t="$(now)"; check; cmd_warm="$(elapsed "$t")"
  fi

  out="$("$peer" "$dir" 8)"
  read -r peer_s bad peer_rss <<<"$out"
  [ "$bad" = 0 ] || { echo "read+CRC found $bad files not matching the list" >&2; exit 1; }

  local per=$(( (count + 7) / 8 ))
  t="$(now)"
  find "$dir" -type f -name '*.dat' -print0 | xargs -0 -P 8 -n "$per" cat >/dev/null
  local cat_s; cat_s="$(elapsed "$t")"
  # The warm scan and find each take a fraction of a second, where one slow
  # moment of the machine weighs much: each runs BENCH_ROUNDS times (default 5),
  # taking turns, and its row holds the median.
  local round warms=() finds=()
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    out="$("$bin" scan "$dir")"
    read -r warm listed _ <<<"$out"
    [ "$listed" = 0 ] || { echo "warm scan listed $listed files" >&2; exit 1; }
    warms+=("$warm")
    t="$(now)"
    find "$dir" -type f -name '*.dat' -printf '%s %T@\n' >/dev/null
    finds+=("$(elapsed "$t")")
  done
  warm="$(median "${warms[@]}")"
  local find_s; find_s="$(median "${finds[@]}")"

  printf '%-6s cold %8.3f s   read+CRC x8 %8.3f s   cold/read+CRC %s\n' "$name" "$cold" "$peer_s" \
    "$(ratio "$cold" "$peer_s")"
  printf '%-6s cold %8.3f s   cat x8      %8.3f s   cold/cat      %s\n' "$name" "$cold" "$cat_s" \
    "$(ratio "$cold" "$cat_s")"
  printf '%-6s warm %8.3f s   find        %8.3f s   warm/find     %s\n' "$name" "$warm" "$find_s" \
    "$(ratio "$warm" "$find_s")"
  printf '%-6s cold peak RSS %6.1f MiB   read+CRC x8 %6.1f MiB   %s\n' "$name" "$(mib "$cold_rss")" \
    "$(mib "$peer_rss")" "$(ratio "$cold_rss" "$peer_rss")"
  bench_row "scan $name: scan_files cold" "$cold s" "read+CRC x8 (C)" "$peer_s s" "$(ratio "$cold" "$peer_s")"
  bench_row "scan $name: scan_files cold" "$cold s" "cat x8" "$cat_s s" "$(ratio "$cold" "$cat_s")"
  bench_row "scan $name: scan_files cold peak RSS" "$(mib "$cold_rss") MiB" "read+CRC x8 (C)" \
    "$(mib "$peer_rss") MiB" "$(ratio "$cold_rss" "$peer_rss")"
  bench_row "scan $name: scan_files warm" "$warm s" "find -printf" "$find_s s" "$(ratio "$warm" "$find_s")"
  [ -n "$cmd_cold" ] || { rm -rf "$dir" "$dir.list"; return; }
  printf '%-6s check_updates cold %8.3f s   cold/read+CRC %s   cold/cat %s\n' "$name" "$cmd_cold" \
    "$(ratio "$cmd_cold" "$peer_s")" "$(ratio "$cmd_cold" "$cat_s")"
  printf '%-6s check_updates warm %8.3f s   warm/find %s\n' "$name" "$cmd_warm" "$(ratio "$cmd_warm" "$find_s")"
  bench_row "scan $name: check_updates cold" "$cmd_cold s" "read+CRC x8 (C)" "$peer_s s" \
    "$(ratio "$cmd_cold" "$peer_s")"
  bench_row "scan $name: check_updates cold" "$cmd_cold s" "cat x8" "$cat_s s" \
    "$(ratio "$cmd_cold" "$cat_s")"
  bench_row "scan $name: check_updates warm" "$cmd_warm s" "find -printf" "$find_s s" \
    "$(ratio "$cmd_warm" "$find_s")"
  rm -rf "$dir" "$dir.list"
}

run_tree big 2000 $((2 * 1024 * 1024 * 1024))
run_tree small 100000 $((100000 * 1024))
