#!/usr/bin/env bash
# Start-up of the launcher against a bare WebKitGTK window, under a private
# Xvfb (1280x800), side by side in one run (STARTUP_RUNS runs each, default 5,
# alternating). Both end on the same screen, the ready state:
#   launcher  build/release/talmor-launcher, copied into a temporary folder,
#             against a small game published with the demo key and served by
#             the demo service on 127.0.0.1 (tools/demo), its game folder
#             already up to date
#   bare      bench/bare_webkit.cpp: a GTK 3 + WebKitGTK 4.1 window of
#             1100x640 with WebKit's default settings, loading the same page
#             files from page/ (custom scheme), with a stand-in page object that
#             gives the page the launcher's own answers (build/release/invoke)
# Both are watched the same way (bench/startup_bench.cpp): "page loaded" is
# the first screen frame within 10 % of the settled frame, memory is the sum
# of PSS (and of RSS) over the program's process tree, WebKit's processes
# included, after 3 s without a change on screen, and idle CPU is that tree's
# CPU time over the next 10 s (Xvfb not counted). Every run is made with
# WebKit's compositing forced off and forced on, both programs alike. Prints
# every run, the medians and the ratios launcher/bare (lower is better).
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
chmod 755 "$work"  # nginx's workers read the published files
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  tools/demo/serve stop --dir "$work/service" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY="127.0.0.1,localhost" no_proxy="127.0.0.1,localhost"

# The service: the stand-in client and a data file, published with the demo
# news and notice.
game_src="$work/game-src"
mkdir -p "$game_src/data"
cp "$build/otclient" "$game_src/otclient.exe"
head -c 200000 /dev/urandom >"$game_src/data/things.dat"
tools/demo/publish --game "$game_src" --www "$work/www" --name bench --layout plain >/dev/null
base="$(tools/demo/serve start --dir "$work/service" --www "$work/www" --manifest bench)"
manifest="$base/manifests/bench.json"

# The launcher's own answers, for the bare window's stand-in page object.
mkdir -p "$work/answers-game"
cp -R "$game_src/." "$work/answers-game/"
answer() {
  TALMOR_MANIFEST_URL="$manifest" TALMOR_GAME_DIR="$work/answers-game" "$build/invoke" "$1" |
    sed -n 's/^ok //p'
}
check="$(answer check_updates)"
[ "$(jq -r .up_to_date <<<"$check")" = true ] ||
  { echo "the published game does not check as up to date: $check" >&2; exit 1; }
jq -n --argjson check "$check" --argjson version "$(answer launcher_version)" \
  --argjson site "$(answer register_url)" \
  '{launcher_version: $version, check_launcher_update: null, check_updates: $check,
    register_url: $site, game_installed: true}' >"$work/answers.json"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

mkdir -p "$work/bin"
cp "$build/talmor-launcher" "$work/bin/"

# Runs one program under the probe with a fresh home and an up-to-date game
# folder; prints the probe's line.
probe_run() {
  local dir="$work/$1"; shift
  mkdir -p "$dir/home" "$dir/game"
  cp -R "$game_src/." "$dir/game/"
  DISPLAY="$display" HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" \
    XDG_CACHE_HOME="$dir/home/cache" XDG_CONFIG_HOME="$dir/home/config" \
    TALMOR_GAME_DIR="$dir/game" TALMOR_MANIFEST_URL="$manifest" \
    "$probe" "$dir/output.log" -- "$@" || { tail -n 20 "$dir/output.log" >&2; exit 1; }
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# The median of column $2 of file $1.
median() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
show() {
  printf 'run %d  %-8s %6.3f s loaded (first content %6.3f s)  %6.1f MiB PSS  %6.1f MiB RSS  %d processes  %5.3f cores idle\n' \
    "$1" "$2" "$3" "$4" "$(mib "$5")" "$(mib "$6")" "$7" "$8"
}

# Every run is made twice: with WebKit's compositing forced off and forced on
# (WEBKIT_DISABLE_COMPOSITING_MODE / WEBKIT_FORCE_COMPOSITING_MODE), the same
# for both programs, so each row compares like with like whatever GL the
# machine has.
for mode in off on; do
  unset WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_FORCE_COMPOSITING_MODE
  case "$mode" in
    off) export WEBKIT_DISABLE_COMPOSITING_MODE=1 ;;
    on) export WEBKIT_FORCE_COMPOSITING_MODE=1 ;;
  esac
  echo "== start-up, compositing $mode: $runs runs each on $display (service $base)"
  : >"$work/launcher-$mode.txt"
  : >"$work/bare-$mode.txt"
  for i in $(seq "$runs"); do
    read -r load content pss rss procs cpu < <(probe_run "launcher-$mode-$i" "$work/bin/talmor-launcher")
    echo "$load $pss $rss $cpu" >>"$work/launcher-$mode.txt"
    show "$i" launcher "$load" "$content" "$pss" "$rss" "$procs" "$cpu"
    read -r load content pss rss procs cpu < <(probe_run "bare-$mode-$i" "$bare" "$PWD/page/" "$work/answers.json")
    echo "$load $pss $rss $cpu" >>"$work/bare-$mode.txt"
    show "$i" bare "$load" "$content" "$pss" "$rss" "$procs" "$cpu"
  done

  l_load="$(median "$work/launcher-$mode.txt" 1)"; b_load="$(median "$work/bare-$mode.txt" 1)"
  l_pss="$(median "$work/launcher-$mode.txt" 2)"; b_pss="$(median "$work/bare-$mode.txt" 2)"
  l_rss="$(median "$work/launcher-$mode.txt" 3)"; b_rss="$(median "$work/bare-$mode.txt" 3)"
  l_cpu="$(median "$work/launcher-$mode.txt" 4)"; b_cpu="$(median "$work/bare-$mode.txt" 4)"
  printf 'median   launcher %6.3f s loaded  %6.1f MiB PSS  %6.1f MiB RSS  %5.3f cores idle\n' "$l_load" "$(mib "$l_pss")" "$(mib "$l_rss")" "$l_cpu"
  printf 'median   bare     %6.3f s loaded  %6.1f MiB PSS  %6.1f MiB RSS  %5.3f cores idle\n' "$b_load" "$(mib "$b_pss")" "$(mib "$b_rss")" "$b_cpu"
  printf 'launcher/bare: loaded %s  PSS %s  RSS %s  idle CPU %s\n' "$(ratio "$l_load" "$b_load")" \
    "$(ratio "$l_pss" "$b_pss")" "$(ratio "$l_rss" "$b_rss")" "$(ratio "$l_cpu" "$b_cpu")"

  bench_row "startup, compositing $mode: page loaded (median of $runs)" "$l_load s" "bare WebKitGTK" \
    "$b_load s" "$(ratio "$l_load" "$b_load")"
  bench_row "startup, compositing $mode: ready state idle CPU over 10 s" "$l_cpu cores" \
    "bare WebKitGTK" "$b_cpu cores" "$(ratio "$l_cpu" "$b_cpu")"
  bench_row "startup, compositing $mode: idle memory PSS" "$(mib "$l_pss") MiB" "bare WebKitGTK" \
    "$(mib "$b_pss") MiB" "$(ratio "$l_pss" "$b_pss")"
  bench_row "startup, compositing $mode: idle memory RSS" "$(mib "$l_rss") MiB" "bare WebKitGTK" \
    "$(mib "$b_rss") MiB" "$(ratio "$l_rss" "$b_rss")"
done
unset WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_FORCE_COMPOSITING_MODE
