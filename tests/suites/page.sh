#!/usr/bin/env bash
# The page in headless chromium: flow, functions, layout and screenshots
# (kept in build/page-shots/). Needs the npm packages (scripts/setup) and
# the fonts (scripts/page-assets, which the build runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/page-assets
exec node --test --test-concurrency=3 tests/page/
