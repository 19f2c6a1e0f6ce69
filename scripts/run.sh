#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and shows the main job on this machine:
# a local exit relay and a game server in network namespaces of their own, VornaBoost with a
# settings file naming that server, and a demo game sending UDP to it (scripts/demo.sh tells
# the details). The window opens when a display is there, otherwise the page's address is
# printed. Ctrl+C stops everything and removes all it created.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target VornaBoost vorna-exit vorna-testsrv vorna-backend
exec bash scripts/demo.sh "$@"
