# Shared by the benchmarks (sourced, not run): result rows for the summary
# table of `make bench`.
#
# bench_row BENCHMARK OURS PEER PEER_VALUE RATIO [SPREAD]
#   appends one tab-separated row to the file named by BENCH_ROWS (nothing
#   when BENCH_ROWS is unset, as when a benchmark is run on its own). RATIO is
#   ours / peer: lower is better, 1.00 is as good as the peer. SPREAD is the
#   interquartile range of the ratio over the rounds ("1.02-1.10 (5 rounds)").
bench_row() {
  [ -n "${BENCH_ROWS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$BENCH_ROWS"
}

# paired_stats "OURS..." "PEER...": one value of ours and one of the peer per
# round, in the order of the rounds (each list separated by spaces). Prints
#   OURS_MEDIAN PEER_MEDIAN RATIO_MEDIAN RATIO_Q1 RATIO_Q3 ROUNDS
# where the ratios are those of each round (ours / peer of the same round),
# and the quartiles interpolate between the sorted values. A peer value of 0
# gives no ratio for its round.
paired_stats() {
  awk -v a="$1" -v b="$2" '
    function sort(v, n,    i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
    }
    function quantile(v, n, q,    h, lo) {
      if (n == 0) return 0
      h = (n - 1) * q + 1; lo = int(h)
      return lo >= n ? v[n] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
    }
    BEGIN {
      n = split(a, x, " "); m = split(b, y, " ")
      if (m < n) n = m
      k = 0
      for (i = 1; i <= n; i++) {
        o[i] = x[i] + 0; p[i] = y[i] + 0
        if (p[i] > 0) r[++k] = o[i] / p[i]
      }
      sort(o, n); sort(p, n); sort(r, k)
      printf "%.6g %.6g %.6g %.6g %.6g %d\n", quantile(o, n, 0.5), quantile(p, n, 0.5),
        quantile(r, k, 0.5), quantile(r, k, 0.25), quantile(r, k, 0.75), n
    }'
}

# bench_pair BENCHMARK UNIT "OURS..." PEER "PEER..." [SCALE]
#   prints and appends the row of a paired comparison: the medians of ours and
#   of the peer, and the median and interquartile range of the per-round
#   ratios (paired_stats). Values are shown divided by SCALE (default 1) with
#   UNIT after them: seconds as "s", KiB shown as MiB with SCALE 1024.
bench_pair() {
  local what="$1" unit="$2" ours="$3" peer="$4" theirs="$5" scale="${6:-1}"
  local om pm rm q1 q3 n
  read -r om pm rm q1 q3 n <<<"$(paired_stats "$ours" "$theirs")"
  local o p r spread
  o="$(awk -v v="$om" -v s="$scale" 'BEGIN { printf (s == 1 ? "%.3f" : "%.1f"), v / s }') $unit"
  p="$(awk -v v="$pm" -v s="$scale" 'BEGIN { printf (s == 1 ? "%.3f" : "%.1f"), v / s }') $unit"
  r="$(awk -v v="$rm" 'BEGIN { printf "%.2f", v }')"
  spread="$(awk -v a="$q1" -v b="$q3" -v n="$n" 'BEGIN { printf "%.2f-%.2f (%d rounds)", a, b, n }')"
  printf '%-58s %14s  %-34s %14s  %5s  IQR %s\n' "$what" "$o" "$peer" "$p" "$r" "$spread"
  bench_row "$what" "$o" "$peer" "$p" "$r" "$spread"
}
