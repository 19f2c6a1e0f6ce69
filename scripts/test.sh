#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   0. every C++ file formatted (clang-format), every shell script clean under shellcheck, every
#      JavaScript file clean under ESLint with no import circle, and the naming rule on what
#      changed since the last full naming check (clang-tidy);
#   1. default build (optimised + debug info) and all ctest tests, the root-only network
#      namespace tests included (they skip loudly without root);
#   2. the same unit tests under ASan + UBSan;
#   3. the tunnel's and the controller's tests under ThreadSanitizer (credentials renewed while
#      other threads send and the paths receive; the controller's parts, their locks and races;
#      the rest of the tree is covered by ASan + UBSan);
#   4. short libFuzzer runs of every fuzz target over its checked-in corpus;
#   5. every extra suite in scripts/test.d/*.sh (browser tests and the like), in name order.
# Set VB_FUZZ_SECONDS to change the length of each fuzz run (default 10).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

step "format"
bash scripts/check-format.sh

step "default build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
step "names"
bash scripts/check-names.sh
step "tests (default build)"
ctest --test-dir build/default --output-on-failure -j "$jobs" --timeout 600

step "ASan + UBSan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
step "tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 -LE netns

step "ThreadSanitizer build (tunnel, controller)"
# The tunnel's threads, and the controller's parts with their locks (its race tests among them).
tsan_tests=(tunnel_test tunnel_streams_test gui_test)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}"
step "tunnel and controller tests under ThreadSanitizer"
# A reported race fails the binary (exit 66) even when every assertion held.
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 900 "build/tsan/bin/$t"
done

step "fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
secs="${VB_FUZZ_SECONDS:-10}"
for f in build/fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name="$(basename "$f")"
  corpus="fuzz/corpus/$name"
  work="$(mktemp -d)"
  echo "fuzz: $name for ${secs}s"
  "$f" -max_total_time="$secs" -print_final_stats=0 "$work" "$corpus" 2>&1 | tail -n 2
  rm -rf "$work"
done

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra")"
  bash "$extra"
done
step "all test suites passed"
