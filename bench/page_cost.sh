#!/usr/bin/env bash
# The page's CPU cost in headless Chromium (see bench/page_cost.mjs); uses the browser tests'
# Playwright install.
#   bash bench/page_cost.sh [--seconds N] [--gpu] [URL]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd "$root/tests/e2e" && { [ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --loglevel=error; })
exec node "$root/bench/page_cost.mjs" "$@"
