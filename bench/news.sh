#!/usr/bin/env bash
# The page with many news (bench/news_bench.js): renderNews with 10,000 items
# against the same page with 10, in headless chromium. Their ratio should stay
# near 1: the side list makes only the rows that fit. NEWS_RUNS runs each
# (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/rows.sh

scripts/page-assets >/dev/null
out="$(node bench/news_bench.js)"
echo "$out"
m10="$(sed -n 's/^median10 //p' <<<"$out")"
m10000="$(sed -n 's/^median10000 //p' <<<"$out")"
ratio="$(awk -v a="$m10000" -v b="$m10" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
bench_row "page: renderNews with 10,000 news (median of ${NEWS_RUNS:-5})" "$m10000 ms" \
  "the same page with 10 news" "$m10 ms" "$ratio"
