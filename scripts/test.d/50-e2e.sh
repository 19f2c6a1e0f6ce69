#!/usr/bin/env bash
# Browser tests of the page (tests/e2e): Playwright from npm driving Debian's chromium against
# the page's demo mode served on 127.0.0.1. Prints "N passed, N failed". Set VB_E2E_URL and pass
# --target controller to run them against the program. What the page costs is measured by
# bench/page_cost.sh and bench/window_cost.sh, not here.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root/tests/e2e"
if ! command -v chromium >/dev/null 2>&1; then
  echo "e2e: chromium не установлен (scripts/install-deps.sh ставит его из scripts/deps/e2e.txt)" >&2
  exit 1
fi
# playwright-core never downloads a browser; the flag only keeps npm quiet about it.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
node run.mjs "$@"
