#!/usr/bin/env bash
# Installs what is needed, builds the optimised tree and runs the program.
# For now the program's heart is the sealed-datagram codec, so this runs its benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/bin/protocol_bench "$@"
