#!/usr/bin/env bash
# Every fuzz target for 10 seconds from its seed corpus, and the URL parser
# against Node's on the fixed inputs (seeds, WHATWG test data, generated
# addresses). Longer runs, and the differential on what the fuzzer found:
# make fuzz (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" FUZZ_DIFF_FOUND=0 exec scripts/fuzz
