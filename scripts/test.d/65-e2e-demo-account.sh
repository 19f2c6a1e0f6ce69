#!/usr/bin/env bash
# Browser tests of the signed-in demonstration: scripts/demo.sh --headless with its backend (one
# demo account, the demo exit as its route, the exit opening only the backend's tickets). The
# page signs in with the account the demo prints, boosts the demo game through the backend's
# route, and is signed out when the account signs in on another computer (the test calls the
# backend's login inside the demo's client namespace, where the backend listens on loopback).
# Stopping the demo must leave nothing behind. Needs root and the default build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
# shellcheck source=scripts/lib/e2e-demo.sh
source "$root/scripts/lib/e2e-demo.sh"
demo_need_root e2e-demo-account || exit 0
tmp="$(mktemp -d)"
trap 'demo_stop; rm -rf "$tmp"' EXIT
demo_start "$tmp"
demo_check_rights e2e-demo-account
# The account is printed right after the page address.
account=""
for _ in $(seq 50); do
  account="$(sed -n 's/^demo: войдите демо-аккаунтом: почта \(.*\), пароль \(.*\)$/\1 \2/p' "$tmp/demo.log")"
  [ -n "$account" ] && break
  sleep 0.1
done
outbox="$(sed -n 's/^demo: письма с кодами .* — в папке \(.*\)$/\1/p' "$tmp/demo.log")"
if [ -z "$account" ] || [ -z "$outbox" ]; then
  echo "e2e-demo-account: демо не напечатало аккаунт или папку писем:" >&2
  cat "$tmp/demo.log" >&2
  exit 1
fi
backend="$(sed -n 's/.*"backendUrl": "\([^"]*\)".*/\1/p' "$(dirname "$outbox")/config/VornaBooster/settings.json")"
VB_E2E_URL="$DEMO_URL" VB_E2E_EMAIL="${account%% *}" VB_E2E_PASSWORD="${account#* }" \
  VB_E2E_BACKEND="$backend" VB_E2E_NETNS=vbdemo-client \
  bash scripts/test.d/50-e2e.sh --target demo-account
demo_stop
demo_check_clean e2e-demo-account
