#!/usr/bin/env bash
# Start-up of the launcher against a bare WebKitGTK window, under a private
# Xvfb (1280x800), side by side in one run (STARTUP_RUNS runs each, default 5,
# alternating):
#   launcher  build/release/talmor-launcher, copied into a temporary folder,
#             with an empty TALMOR_GAME_DIR and TALMOR_MANIFEST_URL on a closed
#             loopback port (no network)
#   bare      bench/bare_webkit.cpp: a GTK 3 + WebKitGTK 4.1 window of
#             1100x640 loading the same page files from src/ (custom scheme)
# Both are watched the same way (bench/startup_bench.cpp): "page loaded" is
# the first screen frame within 10 % of the settled frame, and memory is the
# sum of PSS (and of RSS) over the program's process tree, WebKit's processes
# included, after 3 s without a change on screen. Prints every run, the
# medians and the ratios launcher/bare (lower is better).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/build release >/dev/null
build=build/release
probe="$build/startup_bench"
bare="$build/bare_webkit"
c++ -std=c++20 -O2 -Wall -Wextra -Werror bench/startup_bench.cpp \
  $(pkg-config --cflags --libs x11) -o "$probe"
c++ -std=c++20 -O2 -Wall -Wextra -Werror bench/bare_webkit.cpp \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -o "$bare"

runs="${STARTUP_RUNS:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-startup.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

mkdir -p "$work/bin"
cp "$build/talmor-launcher" "$work/bin/"
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# Runs one program under the probe with a fresh home; prints the probe's line.
probe_run() {
  local dir="$work/$1"; shift
  mkdir -p "$dir/home" "$dir/game"
  DISPLAY="$display" HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" \
    XDG_CACHE_HOME="$dir/home/cache" XDG_CONFIG_HOME="$dir/home/config" \
    TALMOR_GAME_DIR="$dir/game" TALMOR_MANIFEST_URL="http://127.0.0.1:$closed_port/manifest.json" \
    "$probe" "$dir/output.log" -- "$@" || { tail -n 20 "$dir/output.log" >&2; exit 1; }
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The median of column $2 of file $1.
median() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
show() {
  printf 'run %d  %-8s %6.3f s loaded (first content %6.3f s)  %6.1f MiB PSS  %6.1f MiB RSS  %d processes\n' \
    "$1" "$2" "$3" "$4" "$(mib "$5")" "$(mib "$6")" "$7"
}

echo "== start-up: $runs runs each on $display"
: >"$work/launcher.txt"
: >"$work/bare.txt"
for i in $(seq "$runs"); do
  read -r load content pss rss procs < <(probe_run "launcher-$i" "$work/bin/talmor-launcher")
  echo "$load $pss $rss" >>"$work/launcher.txt"
  show "$i" launcher "$load" "$content" "$pss" "$rss" "$procs"
  read -r load content pss rss procs < <(probe_run "bare-$i" "$bare" "$PWD/src/")
  echo "$load $pss $rss" >>"$work/bare.txt"
  show "$i" bare "$load" "$content" "$pss" "$rss" "$procs"
done

l_load="$(median "$work/launcher.txt" 1)"; b_load="$(median "$work/bare.txt" 1)"
l_pss="$(median "$work/launcher.txt" 2)"; b_pss="$(median "$work/bare.txt" 2)"
l_rss="$(median "$work/launcher.txt" 3)"; b_rss="$(median "$work/bare.txt" 3)"
printf 'median   launcher %6.3f s loaded  %6.1f MiB PSS  %6.1f MiB RSS\n' "$l_load" "$(mib "$l_pss")" "$(mib "$l_rss")"
printf 'median   bare     %6.3f s loaded  %6.1f MiB PSS  %6.1f MiB RSS\n' "$b_load" "$(mib "$b_pss")" "$(mib "$b_rss")"
printf 'launcher/bare: loaded %s  PSS %s  RSS %s\n' "$(ratio "$l_load" "$b_load")" \
  "$(ratio "$l_pss" "$b_pss")" "$(ratio "$l_rss" "$b_rss")"

bench_row "startup: page loaded (median of $runs)" "$l_load s" "bare WebKitGTK" "$b_load s" \
  "$(ratio "$l_load" "$b_load")"
bench_row "startup: idle memory PSS" "$(mib "$l_pss") MiB" "bare WebKitGTK" "$(mib "$b_pss") MiB" \
  "$(ratio "$l_pss" "$b_pss")"
bench_row "startup: idle memory RSS" "$(mib "$l_rss") MiB" "bare WebKitGTK" "$(mib "$b_rss") MiB" \
  "$(ratio "$l_rss" "$b_rss")"
