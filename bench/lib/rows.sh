# Shared by the benchmarks (sourced, not run): result rows for the summary
# table of `make bench`.
#
# bench_row BENCHMARK OURS PEER PEER_VALUE RATIO
#   appends one tab-separated row to the file named by BENCH_ROWS (nothing
#   when BENCH_ROWS is unset, as when a benchmark is run on its own). RATIO is
#   ours / peer: lower is better, 1.00 is as good as the peer.
bench_row() {
  [ -n "${BENCH_ROWS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$BENCH_ROWS"
}
