#!/usr/bin/env bash
# Browser tests against the real program: scripts/demo.sh --headless brings up VornaBoost with a
# vorna-exit, a game server and a demo game in network namespaces; the tests drive the page it
# serves; stopping the demo must leave no namespace, process or file of it behind. These tests
# boost without signing in, so the demo runs without its backend (the exit takes a key).
# Needs root (namespaces, capture) and the default build of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
# shellcheck source=scripts/lib/e2e-demo.sh
source "$root/scripts/lib/e2e-demo.sh"
demo_need_root e2e-controller || exit 0
tmp="$(mktemp -d)"
trap 'demo_stop; rm -rf "$tmp"' EXIT
demo_start "$tmp" --no-backend
demo_check_rights e2e-controller
VB_E2E_URL="$DEMO_URL" bash scripts/test.d/50-e2e.sh --target controller
demo_stop
demo_check_clean e2e-controller
