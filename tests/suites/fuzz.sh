#!/usr/bin/env bash
# Every fuzz target for 10 seconds from its seed corpus, and the URL parser
# against Node's. Longer runs: make fuzz (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" exec scripts/fuzz
