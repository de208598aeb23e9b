#!/usr/bin/env bash
# The download phase of apply_updates against its peers, on files served by
# nginx on 127.0.0.1 (config and logs under build/):
#   2000x64KiB    2,000 files of 64 KiB      over HTTP/1.1, then HTTPS
#   4x256MiB      4 files of 256 MiB         over HTTP/1.1, then HTTPS
#   100000x1KiB   100,000 files of 1 KiB     over HTTP/1.1
# HTTPS uses a throwaway CA (tools/tls): HTTP/2 for apply and curl (one
# multiplexed connection), HTTP/1.1 for aria2c, which has no HTTP/2. apply
# trusts the CA through the system's CA bundle (tools/tls/trusting); the HTTPS
# rows are left out, with the reason, where that cannot be done.
# Side by side in one run, each into an empty folder (after a `sync`, so no
# run pays for an earlier one's dirty pages; earlier outputs are only moved
# aside, see set_aside):
#   apply          the download phase and deletion step of apply_updates
#                  (download_bench; 24 at a time, CRC-32 and SHA-256 of every
#                  file, data synced to disk before each file is moved into place)
#   apply_updates  over HTTP/1.1 for the sets of many files: the whole command as
#                  the page calls it (`invoke apply_updates @FILE` with every file
#                  of the set: the signed manifest fetched and verified, then the
#                  same download phase)
#   curl+sync      curl --parallel --parallel-max 24, then `sync -f` on the
#                  output folder: the same durability as apply (every byte on disk
#                  at the end), no checks. The peer the ratios that count are
#                  taken against.
#   curl           the same without the sync
#   aria2c         aria2c -j24 -i LIST (no checks, no sync); not for the set of
#                  100,000 files, which it takes far too long to start
# Each is measured by bench/lib/measure.c: wall time, CPU time (user + system of
# the process tree) and peak RSS (the largest process of the tree), and every
# run is checked to have written every file. Each program runs BENCH_ROUNDS
# times (default 5; once for the set of 100,000 files), taking turns with the
# others; its row holds the medians. Prints each run, per-file times,
# and the ratios ours/peer; the summary rows (bench/lib/rows.sh) hold wall, CPU
# and peak RSS of apply against each peer (of apply_updates against curl+sync),
# and the peak RSS of apply over HTTPS against its own over HTTP/1.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/build release >/dev/null
build=build/release
bin="$build/download_bench"
measure="$build/bench_measure"
libs="$(pkg-config --libs libcurl libdeflate libcrypto zlib)"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
  -I launcher/src -I "$build/generated" bench/download_bench.cpp \
  "$build/libtalmor_updater.a" "$build/libtalmor_base.a" $libs -pthread -o "$bin"
cc -std=c11 -O2 -Wall -Wextra -Werror bench/lib/measure.c -o "$measure"

source tools/lib/nginx.sh
state="$PWD/build/bench-download"
rm -rf "$state"
work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-download.XXXXXX")"
chmod 755 "$work"  # nginx workers run as nobody
# The folders made in $work go to block groups of their own: ext4's Orlov
# allocator spreads the subfolders of a top-level folder (+T), so no run lands
# in the groups where files were just deleted (by the tests, or an earlier
# bench), which set_aside's scan would make it pay for. Elsewhere a no-op.
chattr +T "$work" 2>/dev/null || true
trap 'nginx_stop; rm -rf "$work"' EXIT

port="$(nginx_free_port)"
tls_port="$(nginx_free_port)"
tools/tls/make-ca "$work/tls"
nginx_conf "$state" 4 <<CONF
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { application/octet-stream dat; application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$tls_port ssl http2;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
CONF

mkdir -p "$work/www" "$work/bin"
"$bin" gen "$work/www/small" 2000 65536
"$bin" gen "$work/www/large" 4 268435456
"$bin" gen "$work/www/tiny" 100000 1024
# Bring the served files into the page cache.
find "$work/www" -type f -print0 | xargs -0 -P 8 -n 1000 cat >/dev/null

nginx_start "$state" "http://127.0.0.1:$port/small.list"

# The whole command runs from a copy of invoke, so its log stays in $work/bin.
cp "$build/invoke" "$work/bin/invoke"
key=tools/demo-key/DEMO-ONLY-secret-seed.hex

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
per_file() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.0f", s * 1e6 / n }'; }

# set_aside DIR: moves an earlier run's output out of the way, to be deleted
# with $work at the end. Deleting thousands of files just before a run would
# make that run pay for them: ext4 without a journal skips inodes freed in the
# last seconds (minutes, while their inode block is dirty) when it allocates
# new ones, scanning past every one of them on each file it creates.
# A folder of a few large files is deleted at once (it frees few inodes, and
# keeping every run's output of the large set would take tens of GB).
set_aside() {
  [ -e "$1" ] || return 0
  if [ "$(find "$1" -type f | head -n 101 | wc -l)" -le 100 ]; then
    rm -rf "$1"
    return 0
  fi
  mkdir -p "$work/old"
  mv "$1" "$(mktemp -d "$work/old/run.XXXXXX")/"
}

# timed OUT COUNT COMMAND...: runs COMMAND into the empty folder OUT and checks
# that it wrote COUNT files there; prints "wall cpu peak_rss_kib".
timed() {
  local out="$1" count="$2"; shift 2
  set_aside "$out"; mkdir -p "$out"
  sync
  if ! "$measure" "$work/measured" "$@" >/dev/null 2>"$work/stderr"; then
    { echo "failed: $*"; tail -n 20 "$work/stderr"; } >&2
    exit 1
  fi
  local written
  written="$(find "$out" -type f -name '*.dat' | wc -l)"
  [ "$written" -eq "$count" ] || { echo "$1 wrote $written of $count files" >&2; exit 1; }
  cat "$work/measured"
}

# Peak RSS (KiB) of apply per set over HTTP/1.1, for the HTTPS/HTTP rows.
declare -A http_rss

run_set() {  # run_set NAME COUNT SET_LABEL http|https
  local name="$1" count="$2" set_label="$3" scheme="$4"
  local base="http://127.0.0.1:$port/$name/" proto="http/1.1"
  local list="$work/www/$name.list" out="$work/out"
  local trust=() aria2_tls=() curl_tls=()
  if [ "$scheme" = https ]; then
    base="https://127.0.0.1:$tls_port/$name/" proto="https h2"
    trust=(tools/tls/trusting "$work/tls/bundle.pem")
    aria2_tls=(--ca-certificate="$work/tls/ca.pem")
    curl_tls=(--cacert "$work/tls/ca.pem")
  fi
  local label="download $set_label $proto"
  echo "== $label: $count files"
  awk -F '\t' -v base="$base" '{ printf "%s%s\n  out=%s\n", base, $1, $1 }' "$list" \
    >"$work/aria2.list"
  awk -F '\t' -v base="$base" -v out="$out" '{ printf "url = \"%s%s\"\noutput = \"%s/%s\"\n",
    base, $1, out, $1 }' "$list" >"$work/curl.cfg"

  # Every program runs BENCH_ROUNDS times (default 5), the programs taking
  # turns, so that a slow moment of the machine does not fall on one of them
  # only; each one's row holds the medians of its runs.
  local runs=() round m
  if [ "$scheme" = http ] && [ "$count" -gt 1000 ]; then
    # The whole command, with the file list in a file: far too long for one
    # command-line argument.
    "$build/talmor-publish" publish --key "$key" --src "$work/www/$name" --url "$base" \
      --manifest "$work/www/$name.json" >/dev/null
    awk -F '\t' 'BEGIN { printf "{\"files\":[" } { printf "%s\"%s\"", (NR > 1 ? "," : ""), $1 }
      END { print "]}" }' "$list" >"$work/files.json"
  fi
  # The set of 100,000 files runs once: each of its runs takes seconds, and
  # every run's output is kept until the end.
  local rounds="${BENCH_ROUNDS:-5}"
  if [ "$count" -gt 10000 ]; then rounds=1; fi
  for round in $(seq "$rounds"); do
    m="$(timed "$out" "$count" "${trust[@]}" "$bin" apply "$list" "$base" "$out")"
    runs+=("apply $m")
    if [ "$scheme" = http ] && [ "$count" -gt 1000 ]; then
      # invoke exits 1 when the call answers an error, which stops the bench.
      m="$(timed "$out" "$count" env TALMOR_MANIFEST_URL="http://127.0.0.1:$port/$name.json" \
        TALMOR_GAME_DIR="$out" "$work/bin/invoke" apply_updates "@$work/files.json")"
      runs+=("apply_updates $m")
    fi
    m="$(timed "$out" "$count" bash -c 'curl -sS --fail --parallel --parallel-max 24 --create-dirs \
      "${@:3}" -K "$1" && sync -f "$2"' curl+sync "$work/curl.cfg" "$out" "${curl_tls[@]}")"
    runs+=("curl+sync $m")
    m="$(timed "$out" "$count" curl -sS --fail --parallel --parallel-max 24 --create-dirs \
      "${curl_tls[@]}" -K "$work/curl.cfg")"
    runs+=("curl $m")
    if [ "$count" -le 10000 ]; then
      m="$(timed "$out" "$count" aria2c -q -j24 -x1 --allow-overwrite=true \
        --auto-file-renaming=false --file-allocation=none "${aria2_tls[@]}" -d "$out" \
        -i "$work/aria2.list")"
      runs+=("aria2c $m")
    fi
  done
  if [ "$count" -gt 10000 ]; then
    # aria2c starts queued downloads in small batches (about 15 ms a file at
    # 2,000 files): this set would take it half an hour.
    echo "$label: aria2c left out for $count files"
  fi
  # name wall cpu rss: the medians of each program's runs, in the order they ran
  local results=()
  mapfile -t results < <(printf '%s\n' "${runs[@]}" | awk '
    !($1 in n) { order[++k] = $1 }
    { i = ++n[$1]; w[$1, i] = $2; c[$1, i] = $3; r[$1, i] = $4 }
    function median(a, name, cnt,    i, j, t, v) {
      for (i = 1; i <= cnt; i++) v[i] = a[name, i]
      for (i = 2; i <= cnt; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
      return cnt % 2 ? v[(cnt + 1) / 2] : (v[cnt / 2] + v[cnt / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= k; i++) {
        p = order[i]
        print p, median(w, p, n[p]), median(c, p, n[p]), median(r, p, n[p])
      }
    }')
  local a_wall a_cpu a_rss
  read -r _ a_wall a_cpu a_rss <<<"${results[0]}"
  if [ "$scheme" = http ]; then http_rss[$name]="$a_rss"; fi
  set_aside "$out"

  local r who wall cpu rss
  for r in "${results[@]}"; do
    read -r who wall cpu rss <<<"$r"
    printf '%-38s %-13s %8.3f s wall %8.2f s cpu %8.1f MiB peak RSS %7s us/file\n' "$label" "$who" \
      "$wall" "$cpu" "$(mib "$rss")" "$(per_file "$wall" "$count")"
  done

  local o p ours o_wall o_cpu o_rss peer p_wall p_cpu p_rss what shown
  for o in "${results[@]}"; do
    read -r ours o_wall o_cpu o_rss <<<"$o"
    case "$ours" in
      apply) what="$label" ;;
      apply_updates) what="$label: apply_updates (invoke)" ;;
      *) continue ;;
    esac
    for p in "${results[@]}"; do
      read -r peer p_wall p_cpu p_rss <<<"$p"
      # The whole command is held against the peer that counts only.
      [ "$ours" = apply ] || [ "$peer" = curl+sync ] || continue
      case "$peer" in
        curl+sync) shown="curl --parallel + sync -f" ;;
        curl) shown="curl --parallel" ;;
        aria2c) shown="aria2c -j24" ;;
        *) continue ;;
      esac
      printf '%-38s %s/%s: wall %s  cpu %s  peak RSS %s\n' "$label" "$ours" "$peer" \
        "$(ratio "$o_wall" "$p_wall")" "$(ratio "$o_cpu" "$p_cpu")" "$(ratio "$o_rss" "$p_rss")"
      bench_row "$what: wall" "$o_wall s" "$shown" "$p_wall s" "$(ratio "$o_wall" "$p_wall")"
      bench_row "$what: cpu" "$o_cpu s" "$shown" "$p_cpu s" "$(ratio "$o_cpu" "$p_cpu")"
      bench_row "$what: peak RSS" "$(mib "$o_rss") MiB" "$shown" "$(mib "$p_rss") MiB" \
        "$(ratio "$o_rss" "$p_rss")"
    done
  done
  if [ "$scheme" = https ] && [ -n "${http_rss[$name]:-}" ]; then
    local h="${http_rss[$name]}"
    printf '%-38s apply peak RSS https/http: %s\n' "$label" "$(ratio "$a_rss" "$h")"
    bench_row "download $set_label: apply peak RSS https h2" "$(mib "$a_rss") MiB" \
      "apply over http/1.1" "$(mib "$h") MiB" "$(ratio "$a_rss" "$h")"
  fi
}

run_set small 2000 2000x64KiB http
run_set large 4 4x256MiB http
run_set tiny 100000 100000x1KiB http
if tools/tls/trusting "$work/tls/bundle.pem" true 2>"$work/trusting.err"; then
  run_set small 2000 2000x64KiB https
  run_set large 4 4x256MiB https
else
  echo "== https: left out: $(cat "$work/trusting.err")"
fi
