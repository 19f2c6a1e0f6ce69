#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and runs VornaBoost: its window when a
# display is there, otherwise headless with the page's address printed (open it in a browser).
# Boosting needs root (CAP_NET_ADMIN and CAP_NET_RAW) and iptables with NFQUEUE.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target VornaBoost vorna-exit vorna-probe
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/default/bin/VornaBoost "$@"
fi
exec build/default/bin/VornaBoost --headless "$@"
