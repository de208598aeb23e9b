#!/usr/bin/env bash
# The download phase of apply_updates against its peers, on files served by
# nginx on 127.0.0.1 (config and logs under build/):
#   2000x64KiB    2,000 files of 64 KiB      over HTTP/1.1, then HTTPS
#   4x256MiB      4 files of 256 MiB         over HTTP/1.1, then HTTPS
#   100000x1KiB   100,000 files of 1 KiB     over HTTP/1.1
#   1x64KiB       one file of 64 KiB         over HTTP/1.1 (the cost of one small
#   20x64KiB      20 files of 64 KiB         update, fixed waits included)
#   slow disk     2 files of 256 MiB and 2,000 of 64 KiB, apply alone, with the
#                 large files' direct writes throttled to 60 MiB/s (a blkio
#                 cgroup on the disk of the output folder): over HTTPS h2
#                 against over HTTPS HTTP/1.1 and plain HTTP/1.1, wall time and
#                 the time at which the last small file was done; and the peak
#                 RSS over HTTPS h2 against the same run unthrottled; left out,
#                 with the reason, where the machine cannot throttle
# HTTPS uses a throwaway CA (tools/tls): HTTP/2 for apply and curl (one
# multiplexed connection), HTTP/1.1 over TLS for aria2c, which has no HTTP/2.
# Every program of an HTTPS row trusts the CA the same way, through the
# system's CA bundle (each runs under tools/tls/trusting); the HTTPS rows are
# left out, with the reason, where that cannot be done.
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
#   curl+sync+hash curl+sync charged with the checks it does not make: its CPU
#                  time plus that of the CRC-32 and SHA-256 of every byte it
#                  wrote, computed after it on its output with the launcher's
#                  libraries and calls, and compared with the set's list
#                  (bench/lib/hash_peer.c; the reads are not charged). CPU rows
#                  only: the peer of the CPU target.
#   curl           the same without the sync
#   aria2c         aria2c -j24 -i LIST (no checks, no sync); not for the set of
#                  100,000 files, which it takes far too long to start
# Each is measured by bench/lib/measure.c: wall time, CPU time (user + system of
# the process tree) and peak RSS (the largest process of the tree), and every
# run is checked to have written every file. Each program runs BENCH_ROUNDS
# times (default 5; once for the set of 100,000 files), taking turns with the
# others (BENCH_ROUNDS_MANY, default 3, for the set of 100,000 files). Prints
# each program's medians and per-file times; the summary rows
# (bench/lib/rows.sh) hold wall, CPU and peak RSS of apply against each peer
# (of apply_updates against curl+sync), and the peak RSS of apply over HTTPS
# against its own over HTTP/1.1: each the median of the rounds' ratios (ours
# and the peer of the same round), with their interquartile range.
# CPU per file (set "perfile"): apply and curl+sync+hash on 1, 1,000 and
# 100,000 files of 1 KiB in turns, BENCH_ROUNDS_MANY rounds; a run's CPU time
# less that of the 1-file run of the same round (start-up, connection), over
# the files beyond the first. Rows: each program at 100,000 files against
# itself at 1,000 (1.00 is flat), and apply against curl+sync+hash at each.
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
hash_peer="$build/bench_hash_peer"
# shellcheck disable=SC2046
cc -std=c11 -O2 -Wall -Wextra -Werror $(pkg-config --cflags libdeflate libcrypto) \
  bench/lib/hash_peer.c $(pkg-config --libs libdeflate libcrypto) -o "$hash_peer"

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
tls1_port="$(nginx_free_port)"  # the same over HTTPS without HTTP/2 (slow-disk rows)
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
  server {
    listen 127.0.0.1:$tls1_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
CONF

mkdir -p "$work/www" "$work/bin"
# BENCH_SETS, when set, names the sets to run (as "small large tiny one twenty
# mixed perfile"; "mixed" is the slow-disk set, "perfile" the CPU per file):
# all of them by default.
wanted() { [ -z "${BENCH_SETS:-}" ] || [[ " $BENCH_SETS " == *" $1 "* ]]; }
if wanted small || wanted mixed; then "$bin" gen "$work/www/small" 2000 65536; fi
if wanted large || wanted mixed; then "$bin" gen "$work/www/large" 4 268435456; fi
if wanted tiny || wanted perfile; then "$bin" gen "$work/www/tiny" 100000 1024; fi
if wanted perfile; then
  "$bin" gen "$work/www/tiny1k" 1000 1024
  "$bin" gen "$work/www/tiny1" 1 1024
fi
"$bin" gen "$work/www/one" 1 65536
"$bin" gen "$work/www/twenty" 20 65536
if wanted mixed; then
  # The slow-disk set: the small set and two of the large files, as links.
  mkdir -p "$work/www/mixed"
  cp -al "$work/www/small" "$work/www/mixed/s"
  mkdir -p "$work/www/mixed/l/d/000"
  for f in f00000.dat f00001.dat; do ln "$work/www/large/d/000/$f" "$work/www/mixed/l/d/000/$f"; done
  { sed 's|^|s/|' "$work/www/small.list"; sed -n '1,2s|^|l/|p' "$work/www/large.list"; } \
    >"$work/www/mixed.list"
fi
# Bring the served files into the page cache.
find "$work/www" -type f -print0 | xargs -0 -P 8 -n 1000 cat >/dev/null

nginx_start "$state" "http://127.0.0.1:$port/one.list"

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

# Peak RSS (KiB) of apply per set over HTTP/1.1, each round's, for the
# HTTPS/HTTP rows.
declare -A http_rss

# The programs' values per round: vals[PROGRAM,wall|cpu|rss] = "v1 v2 ...".
declare -A vals
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# curl_config BASE LIST OUT: curl's configuration for fetching every file of
# LIST from BASE into OUT.
curl_config() {
  awk -F '\t' -v base="$1" -v out="$3" '{ printf "url = \"%s%s\"\noutput = \"%s/%s\"\n",
    base, $1, out, $1 }' "$2"
}

# curl_sync_hash OUT COUNT LIST [TRUST...]: runs curl+sync into OUT with
# $work/curl.cfg (timed), then the checks of hash_peer on what it wrote; prints
# "wall cpu peak_rss_kib hash_cpu".
curl_sync_hash() {
  local out="$1" count="$2" list="$3" m h; shift 3
  m="$(timed "$out" "$count" "$@" bash -c 'curl -sS --fail --parallel \
    --parallel-max 24 --create-dirs -K "$1" && sync -f "$2"' curl+sync "$work/curl.cfg" "$out")"
  if ! h="$("$hash_peer" "$list" "$out" 2>"$work/stderr")"; then
    { echo "hash_peer failed on $list"; tail -n 20 "$work/stderr"; } >&2
    exit 1
  fi
  echo "$m $h"
}

# The CPU per file of 1 KiB files at 1,000 and at 100,000 files, for apply and
# for curl+sync+hash (see the top).
run_per_file() {
  wanted perfile || return 0
  local label="download cpu per file (1KiB files) http/1.1" out="$work/out"
  local sets=(tiny1 tiny1k tiny) counts=(1 1000 100000) round i name count base m
  local wall cpu rss hash
  echo "== $label: 1, 1000 and 100000 files"
  declare -A cpu_of
  for round in $(seq "${BENCH_ROUNDS_MANY:-3}"); do
    for i in 0 1 2; do
      name="${sets[$i]}" count="${counts[$i]}" base="http://127.0.0.1:$port/${sets[$i]}/"
      m="$(timed "$out" "$count" "$bin" apply "$work/www/$name.list" "$base" "$out")"
      read -r wall cpu rss <<<"$m"
      cpu_of[apply,$name,$round]="$cpu"
      curl_config "$base" "$work/www/$name.list" "$out" >"$work/curl.cfg"
      m="$(curl_sync_hash "$out" "$count" "$work/www/$name.list")"
      read -r wall cpu rss hash <<<"$m"
      cpu_of[peer,$name,$round]="$(awk -v a="$cpu" -v b="$hash" 'BEGIN { printf "%.6f", a + b }')"
    done
  done
  set_aside "$out"
  # Microseconds per file beyond the first, each round's.
  local p n per
  declare -A us
  for p in apply peer; do
    for i in 1 2; do
      name="${sets[$i]}" n="${counts[$i]}"
      us[$p,$name]=""
      for round in $(seq "${BENCH_ROUNDS_MANY:-3}"); do
        per="$(awk -v c="${cpu_of[$p,$name,$round]}" -v one="${cpu_of[$p,tiny1,$round]}" -v n="$n" \
          'BEGIN { printf "%.3f", (c - one) * 1e6 / (n - 1) }')"
        us[$p,$name]+=" $per"
      done
      printf '%-38s %-15s %6s files %8.1f us cpu per file\n' "$label" \
        "$([ "$p" = apply ] && echo apply || echo curl+sync+hash)" "$n" "$(median "${us[$p,$name]}")"
    done
  done
  bench_pair "$label: apply, 100000 against 1000 files" us "${us[apply,tiny]}" \
    "apply at 1000 files" "${us[apply,tiny1k]}"
  bench_pair "$label: curl+sync+hash, 100000 against 1000 files" us "${us[peer,tiny]}" \
    "curl+sync+hash at 1000 files" "${us[peer,tiny1k]}"
  bench_pair "$label: apply at 1000 files" us "${us[apply,tiny1k]}" \
    "curl --parallel + sync -f + hashing" "${us[peer,tiny1k]}"
  bench_pair "$label: apply at 100000 files" us "${us[apply,tiny]}" \
    "curl --parallel + sync -f + hashing" "${us[peer,tiny]}"
}

run_set() {  # run_set NAME COUNT SET_LABEL http|https
  local name="$1" count="$2" set_label="$3" scheme="$4"
  wanted "$name" || return 0
  local base="http://127.0.0.1:$port/$name/" proto="http/1.1"
  local list="$work/www/$name.list" out="$work/out"
  local trust=()
  if [ "$scheme" = https ]; then
    base="https://127.0.0.1:$tls_port/$name/" proto="https h2"
    trust=(tools/tls/trusting "$work/tls/bundle.pem")
  fi
  local label="download $set_label $proto"
  echo "== $label: $count files"
  awk -F '\t' -v base="$base" '{ printf "%s%s\n  out=%s\n", base, $1, $1 }' "$list" \
    >"$work/aria2.list"
  curl_config "$base" "$list" "$out" >"$work/curl.cfg"

  # Every program runs BENCH_ROUNDS times (default 5), the programs taking
  # turns, so that a slow moment of the machine does not fall on one of them
  # only; the rows pair each round's runs.
  local programs=(apply) round m p wall cpu rss hash
  if [ "$scheme" = http ] && [ "$count" -gt 1000 ]; then
    # The whole command, with the file list in a file: far too long for one
    # command-line argument.
    "$build/talmor-publish" publish --key "$key" --src "$work/www/$name" --url "$base" \
      --manifest "$work/www/$name.json" >/dev/null
    awk -F '\t' 'BEGIN { printf "{\"files\":[" } { printf "%s\"%s\"", (NR > 1 ? "," : ""), $1 }
      END { print "]}" }' "$list" >"$work/files.json"
    programs+=(apply_updates)
  fi
  programs+=(curl+sync curl)
  # aria2c starts queued downloads in small batches (about 15 ms a file at
  # 2,000 files): the set of 100,000 files would take it half an hour.
  if [ "$count" -le 10000 ]; then programs+=(aria2c); else
    echo "$label: aria2c left out for $count files"; fi
  for p in "${programs[@]}"; do vals[$p,wall]=""; vals[$p,cpu]=""; vals[$p,rss]=""; done
  vals[curl+sync+hash,cpu]=""
  # The set of 100,000 files runs fewer rounds: each of its runs takes seconds,
  # and every run's output is kept until the end.
  local rounds="${BENCH_ROUNDS:-5}"
  if [ "$count" -gt 10000 ]; then rounds="${BENCH_ROUNDS_MANY:-3}"; fi
  for round in $(seq "$rounds"); do
    for p in "${programs[@]}"; do
      case "$p" in
        apply) m="$(timed "$out" "$count" "${trust[@]}" "$bin" apply "$list" "$base" "$out")" ;;
        # invoke exits 1 when the call answers an error, which stops the bench.
        apply_updates) m="$(timed "$out" "$count" env \
          TALMOR_MANIFEST_URL="http://127.0.0.1:$port/$name.json" TALMOR_GAME_DIR="$out" \
          "$work/bin/invoke" apply_updates "@$work/files.json")" ;;
        curl+sync) m="$(curl_sync_hash "$out" "$count" "$list" "${trust[@]}")"
          read -r wall cpu rss hash <<<"$m"
          m="$wall $cpu $rss"
          vals[curl+sync+hash,cpu]+=" $(awk -v a="$cpu" -v b="$hash" 'BEGIN { printf "%.6f", a + b }')"
          ;;
        curl) m="$(timed "$out" "$count" "${trust[@]}" curl -sS --fail --parallel \
          --parallel-max 24 --create-dirs -K "$work/curl.cfg")" ;;
        aria2c) m="$(timed "$out" "$count" "${trust[@]}" aria2c -q -j24 -x1 \
          --allow-overwrite=true --auto-file-renaming=false --file-allocation=none -d "$out" \
          -i "$work/aria2.list")" ;;
      esac
      read -r wall cpu rss <<<"$m"
      vals[$p,wall]+=" $wall"; vals[$p,cpu]+=" $cpu"; vals[$p,rss]+=" $rss"
    done
  done
  if [ "$scheme" = http ]; then http_rss[$name]="${vals[apply,rss]}"; fi
  set_aside "$out"

  for p in "${programs[@]}"; do
    wall="$(median "${vals[$p,wall]}")"
    printf '%-38s %-13s %8.3f s wall %8.2f s cpu %8.1f MiB peak RSS %7s us/file\n' "$label" "$p" \
      "$wall" "$(median "${vals[$p,cpu]}")" "$(mib "$(median "${vals[$p,rss]}")")" \
      "$(per_file "$wall" "$count")"
  done
  printf '%-38s %-13s %8s   %8s %8.2f s cpu\n' "$label" curl+sync+hash "" "" \
    "$(median "${vals[curl+sync+hash,cpu]}")"

  local ours peer what shown
  for ours in apply apply_updates; do
    [[ " ${programs[*]} " == *" $ours "* ]] || continue
    case "$ours" in
      apply) what="$label" ;;
      apply_updates) what="$label: apply_updates (invoke)" ;;
    esac
    for peer in "${programs[@]}"; do
      # The whole command is held against the peer that counts only.
      [ "$ours" = apply ] || [ "$peer" = curl+sync ] || continue
      case "$peer" in
        curl+sync) shown="curl --parallel + sync -f" ;;
        curl) shown="curl --parallel" ;;
        aria2c) shown="aria2c -j24"
          [ "$scheme" = http ] || shown="aria2c -j24 (http/1.1 over TLS)" ;;
        *) continue ;;
      esac
      bench_pair "$what: wall" s "${vals[$ours,wall]}" "$shown" "${vals[$peer,wall]}"
      bench_pair "$what: cpu" s "${vals[$ours,cpu]}" "$shown" "${vals[$peer,cpu]}"
      bench_pair "$what: peak RSS" MiB "${vals[$ours,rss]}" "$shown" "${vals[$peer,rss]}" 1024
    done
    # The CPU target: the same durability and the same checks as ours.
    bench_pair "$what: cpu" s "${vals[$ours,cpu]}" "curl --parallel + sync -f + hashing" \
      "${vals[curl+sync+hash,cpu]}"
  done
  if [ "$scheme" = https ] && [ -n "${http_rss[$name]:-}" ]; then
    bench_pair "download $set_label: apply peak RSS https h2" MiB "${vals[apply,rss]}" \
      "apply over http/1.1" "${http_rss[$name]}" 1024
  fi
}

# The slow-disk rows: apply over HTTPS h2, over HTTPS HTTP/1.1 (a server that
# offers no HTTP/2, so only the protocol differs: the row of the target) and
# over plain HTTP/1.1 in turns, in a
# blkio cgroup that holds direct writes to the output folder's disk to
# 60 MiB/s (the large files go to disk directly; the small ones through the
# page cache, which the throttle does not see).
run_slow_disk() {
  local name=mixed count=2002 label="download slow disk (2x256MiB + 2000x64KiB, 60 MiB/s)"
  wanted "$name" || return 0
  local cg=/sys/fs/cgroup/blkio dev why="" disk parent
  # The throttle names a whole disk: the output folder's file system's, or
  # the disk that holds its partition.
  dev="$(stat -c '%Hd:%Ld' "$work")"
  disk="$(findmnt -no SOURCE -T "$work" 2>/dev/null || true)"
  parent="$(lsblk -no PKNAME "$disk" 2>/dev/null | head -n 1 || true)"
  if [ -n "$parent" ] && [ -b "/dev/$parent" ]; then dev="$(stat -Lc '%Hr:%Lr' "/dev/$parent")"; fi
  if [ ! -w "$cg/cgroup.procs" ] || [ ! -e "$cg/blkio.throttle.write_bps_device" ]; then
    why="no writable cgroup v1 blkio hierarchy at $cg"
  elif ! tools/tls/trusting "$work/tls/bundle.pem" true 2>/dev/null; then
    why="the HTTPS run cannot trust the test CA here"
  fi
  local group="$cg/talmor-bench-$$"
  if [ -z "$why" ] && { ! mkdir "$group" 2>/dev/null ||
      ! echo "$dev $((60 * 1024 * 1024))" >"$group/blkio.throttle.write_bps_device" 2>/dev/null; }; then
    why="cannot throttle device $dev in $group"
    rmdir "$group" 2>/dev/null || true
  fi
  if [ -n "$why" ]; then
    echo "== $label: left out: $why"
    return 0
  fi
  echo "== $label: $count files"
  local list="$work/www/$name.list" out="$work/out" round scheme base m wall rss where
  local h2_wall="" h1_wall="" h2_small="" h1_small="" t1_wall="" t1_small=""
  local h2_rss="" fast_rss=""
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    # "fast": the same HTTPS h2 run outside the throttled group, for the
    # memory row (peak RSS with a slow disk against with the disk's own speed).
    for scheme in https https1 http fast; do
      case "$scheme" in
        https | fast) base="https://127.0.0.1:$tls_port/$name/" ;;
        https1) base="https://127.0.0.1:$tls1_port/$name/" ;;
        http) base="http://127.0.0.1:$port/$name/" ;;
      esac
      where="$group"
      [ "$scheme" = fast ] && where="$cg"
      m="$(DOWNLOAD_BENCH_SMALL="$work/small-done" timed "$out" "$count" \
        tools/tls/trusting "$work/tls/bundle.pem" \
        sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$where" \
        "$bin" apply "$list" "$base" "$out")"
      read -r wall _ rss <<<"$m"
      case "$scheme" in
        https) h2_wall+=" $wall"; h2_small+=" $(cat "$work/small-done")"; h2_rss+=" $rss" ;;
        https1) t1_wall+=" $wall"; t1_small+=" $(cat "$work/small-done")" ;;
        http) h1_wall+=" $wall"; h1_small+=" $(cat "$work/small-done")" ;;
        fast) fast_rss+=" $rss" ;;
      esac
      set_aside "$out"
    done
  done
  rmdir "$group" 2>/dev/null || true
  bench_pair "$label: apply https h2, peak RSS" MiB "$h2_rss" "the same, disk not throttled" \
    "$fast_rss" 1024
  bench_pair "$label: apply https h2, small files done" s "$h2_small" \
    "apply over https http/1.1" "$t1_small"
  bench_pair "$label: apply https h2, wall" s "$h2_wall" "apply over https http/1.1" "$t1_wall"
  bench_pair "$label: apply https h2, small files done" s "$h2_small" "apply over http/1.1" \
    "$h1_small"
  bench_pair "$label: apply https h2, wall" s "$h2_wall" "apply over http/1.1" "$h1_wall"
}

run_set small 2000 2000x64KiB http
run_set large 4 4x256MiB http
run_set tiny 100000 100000x1KiB http
run_set one 1 1x64KiB http
run_set twenty 20 20x64KiB http
run_per_file
if tools/tls/trusting "$work/tls/bundle.pem" true 2>"$work/trusting.err"; then
  run_set small 2000 2000x64KiB https
  run_set large 4 4x256MiB https
  run_slow_disk
else
  echo "== https: left out: $(cat "$work/trusting.err")"
fi
