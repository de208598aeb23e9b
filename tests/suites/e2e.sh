#!/usr/bin/env bash
# End-to-end tests: the real launcher in a real window (Xvfb) against the demo service
# (nginx), driven with clicks like a player. Scenarios whose pieces are not in this
# build are skipped with the reason. Ends with the line "N passed, N failed".
# Screenshots, the launchers' logs and nginx's access logs stay under build/e2e/.
set -uo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build/e2e
rm -f build/e2e/*.png

# The demo content is made once here, before the scenarios run side by side.
if [ -x build/release/otclient ] && [ -x build/release/talmor-publish ]; then
  tools/demo/prepare || { echo "e2e: could not prepare the demo service's content"; echo "0 passed, 1 failed"; exit 1; }
fi

report=build/e2e/report.tap
node --test --test-reporter=tap --test-concurrency="${TALMOR_E2E_JOBS:-3}" tests/e2e/*.test.mjs >"$report" 2>&1
status=$?
# Skipped scenarios and failures, with their reasons.
grep -E '^ *(not ok|ok) .*# SKIP|^ *not ok ' "$report" | sed 's/^ */  /'
grep -E '^# (tests|pass|fail|skipped|cancelled) ' "$report"

count() { sed -n "s/^# $1 \([0-9]*\)\$/\1/p" "$report" | tail -n1; }
passed="$(count pass)" failed="$(count fail)" cancelled="$(count cancelled)"
passed="${passed:-0}" failed=$((${failed:-0} + ${cancelled:-0}))
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "e2e: the test runner failed (exit $status); see $report"
  failed=1
fi
[ "$failed" -eq 0 ] || echo "e2e: details in $report; screenshots in build/e2e/"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
