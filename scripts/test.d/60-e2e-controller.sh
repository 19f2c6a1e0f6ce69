#!/usr/bin/env bash
# Browser tests against the real program: scripts/demo.sh --headless brings up VornaBoost with a
# vorna-exit, a game server and a demo game in network namespaces; the tests drive the page it
# serves; stopping the demo must leave no namespace, process or file of it behind. These tests
# boost without signing in, so the demo runs without its backend (the exit takes a key).
# Needs root (namespaces, capture) and the default build of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "e2e-controller: ПРОПУЩЕНО — нужны права root (сетевые пространства и перехват)" >&2
  exit 0
fi
tmp="$(mktemp -d)"
url_file="$tmp/url"
bash scripts/demo.sh --headless --no-backend --url-file "$url_file" >"$tmp/demo.log" 2>&1 &
demo=$!
stop_demo() {
  if kill -0 "$demo" 2>/dev/null; then
    kill -TERM "$demo"
    wait "$demo" || true
  fi
}
trap 'stop_demo; rm -rf "$tmp"' EXIT
for _ in $(seq 300); do
  [ -s "$url_file" ] && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$url_file" ]; then
  echo "e2e-controller: демо не запустилось" >&2
  cat "$tmp/demo.log" >&2
  exit 1
fi
VB_E2E_URL="$(cat "$url_file")" bash scripts/test.d/50-e2e.sh --target controller
stop_demo
left="$(ip netns list | grep -c '^vbdemo-' || true)"
if [ "$left" -ne 0 ] || pgrep -f vornaboost-demo >/dev/null; then
  echo "e2e-controller: после остановки демо что-то осталось:" >&2
  ip netns list >&2
  pgrep -af vornaboost-demo >&2 || true
  exit 1
fi
echo "e2e-controller: демо остановлено, ничего не осталось"
