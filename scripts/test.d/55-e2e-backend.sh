#!/usr/bin/env bash
# Browser tests of sign-in and the profile against the real program and the real backend:
# tests/e2e/run.mjs --target backend starts vorna-backend (plain HTTP on 127.0.0.1, its own
# database and letter folder, a stand-in sign-in provider on loopback) and VornaBoost --headless
# naming it, both from build/default/bin, in one temporary folder it removes. Needs no root.
# Runs after the default build of scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${VB_BIN:-$root/build/default/bin}"
for p in VornaBoost vorna-backend; do
  if [ ! -x "$bin/$p" ]; then
    echo "e2e-backend: нет $bin/$p — сначала соберите программы (cmake --build --preset default)" >&2
    exit 1
  fi
done
VB_BIN="$bin" bash "$root/scripts/test.d/50-e2e.sh" --target backend
