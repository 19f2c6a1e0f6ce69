#!/usr/bin/env bash
# The tunnel client's tests under ThreadSanitizer: sending, receiving, path health and credential
# renewal run on many threads at once, and a data race there loses or corrupts game traffic.
# Only the tunnel's tests are built this way, which keeps the extra build to a few minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target tunnel_test tunnel_streams_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build/tsan/bin/tunnel_test
build/tsan/bin/tunnel_streams_test
