#!/usr/bin/env bash
# The download phase of apply_updates against its peers, on files served by
# nginx on 127.0.0.1 (config and logs under build/):
#   small: 2,000 files of 64 KiB
#   large: 4 files of 256 MiB
# each over plain HTTP/1.1, then over HTTPS with a throwaway CA (tools/tls):
# HTTP/2 for apply and curl (one multiplexed connection), HTTP/1.1 for aria2c,
# which has no HTTP/2. apply trusts the CA through the system's CA bundle
# (tools/tls/trusting); the HTTPS rows are left out, with the reason, where that
# cannot be done.
# Side by side in one run, each into an empty folder:
#   apply  the download phase and deletion step of apply_updates (24 at a time,
#          CRC-32 and SHA-256 of every file, data synced to disk before each
#          file is moved into place)
#   aria2  aria2c -j24 -i LIST (no checks, no sync)
#   curl   curl --parallel --parallel-max 24 (no checks, no sync)
# printing wall time, CPU time (user + system) and the ratios apply/peer.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/build release >/dev/null
build=build/release
bin="$build/download_bench"
libs="$(pkg-config --libs libcurl libdeflate libcrypto zlib)"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
  -I launcher/src -I "$build/generated" bench/download_bench.cpp \
  "$build/libtalmor_updater.a" "$build/libtalmor_base.a" $libs -pthread -o "$bin"

source tools/lib/nginx.sh
state="$PWD/build/bench-download"
rm -rf "$state"
work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-download.XXXXXX")"
chmod 755 "$work"  # nginx workers run as nobody
trap 'nginx_stop; rm -rf "$work"' EXIT

port="$(nginx_free_port)"
tls_port="$(nginx_free_port)"
tools/tls/make-ca "$work/tls"
nginx_conf "$state" 4 <<CONF
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types { application/octet-stream dat; }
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

mkdir -p "$work/www"
"$bin" gen "$work/www/small" 2000 65536
"$bin" gen "$work/www/large" 4 268435456
# Bring the served files into the page cache.
cat $(find "$work/www" -type f) >/dev/null

nginx_start "$state" "http://127.0.0.1:$port/small.list"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cpu() { awk -v u="$1" -v s="$2" 'BEGIN { printf "%.2f", u + s }'; }

# Runs a command into an empty folder; prints "wall cpu".
timed() {
  local out="$1"; shift
  rm -rf "$out"; mkdir -p "$out"
  sync
  local t
  t="$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>"$work/stderr"; } 2>&1 )" || {
    cat "$work/stderr" >&2; exit 1; }
  read -r wall user sys <<<"$t"
  echo "$wall $(cpu "$user" "$sys")"
}

run_set() {  # run_set NAME http|https
  local name="$1" scheme="$2" label="$1" base="http://127.0.0.1:$port/$1/"
  local list="$work/www/$name.list"
  local count; count="$(wc -l <"$list")"
  local trust=() aria2_tls=() curl_tls=()
  if [ "$scheme" = https ]; then
    base="https://127.0.0.1:$tls_port/$name/" label="$name https"
    trust=(tools/tls/trusting "$work/tls/bundle.pem")
    aria2_tls=(--ca-certificate="$work/tls/ca.pem")
    curl_tls=(--cacert "$work/tls/ca.pem")
  fi
  echo "== $label: $count files"
  : >"$work/aria2.list"
  : >"$work/curl.cfg"
  while IFS=$'\t' read -r path _ _ _; do
    printf '%s%s\n  out=%s\n' "$base" "$path" "$path" >>"$work/aria2.list"
    printf 'url = "%s%s"\noutput = "%s"\n' "$base" "$path" "$work/out/$path" >>"$work/curl.cfg"
  done <"$list"

  read -r a_wall a_cpu < <(timed "$work/out" "${trust[@]}" "$bin" apply "$list" "$base" "$work/out")
  read -r r_wall r_cpu < <(timed "$work/out" aria2c -q -j24 -x1 --allow-overwrite=true \
    --auto-file-renaming=false --file-allocation=none "${aria2_tls[@]}" -d "$work/out" -i "$work/aria2.list")
  read -r c_wall c_cpu < <(timed "$work/out" curl -sS --fail --parallel --parallel-max 24 \
    --create-dirs "${curl_tls[@]}" -K "$work/curl.cfg")
  printf '%-12s apply %7.3f s wall %7.2f s cpu\n' "$label" "$a_wall" "$a_cpu"
  printf '%-12s aria2 %7.3f s wall %7.2f s cpu   apply/aria2 wall %s cpu %s\n' "$label" \
    "$r_wall" "$r_cpu" "$(ratio "$a_wall" "$r_wall")" "$(ratio "$a_cpu" "$r_cpu")"
  printf '%-12s curl  %7.3f s wall %7.2f s cpu   apply/curl  wall %s cpu %s\n' "$label" \
    "$c_wall" "$c_cpu" "$(ratio "$a_wall" "$c_wall")" "$(ratio "$a_cpu" "$c_cpu")"
  bench_row "download $label: wall" "$a_wall s" "aria2c -j24" "$r_wall s" "$(ratio "$a_wall" "$r_wall")"
  bench_row "download $label: cpu" "$a_cpu s" "aria2c -j24" "$r_cpu s" "$(ratio "$a_cpu" "$r_cpu")"
  bench_row "download $label: wall" "$a_wall s" "curl --parallel" "$c_wall s" "$(ratio "$a_wall" "$c_wall")"
  bench_row "download $label: cpu" "$a_cpu s" "curl --parallel" "$c_cpu s" "$(ratio "$a_cpu" "$c_cpu")"
  rm -rf "$work/out"
}

run_set small http
run_set large http
if tools/tls/trusting "$work/tls/bundle.pem" true 2>"$work/trusting.err"; then
  run_set small https
  run_set large https
else
  echo "== https: left out: $(cat "$work/trusting.err")"
fi
