#!/usr/bin/env bash
# The naming rule (README, "Names") checked by clang-tidy's readability-identifier-naming.
#   scripts/check-names.sh            files changed since the commit named in scripts/lint/names-base
#   scripts/check-names.sh --all      every C++ source file (slow: a few minutes on 2 cores)
#   scripts/check-names.sh FILE...    just these
# Needs a configured build (build/default/compile_commands.json). Headers are checked through
# the sources that include them. After a clean full-tree run, write HEAD into names-base.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
db="${VB_BUILD_DIR:-build/default}"
[ -f "$db/compile_commands.json" ] || { echo "check-names: нет $db/compile_commands.json (сначала cmake --preset default)"; exit 2; }
if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files '*.cpp')
elif [ $# -gt 0 ]; then
  files=("$@")
else
  base="$(cat scripts/lint/names-base 2>/dev/null || true)"
  if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    mapfile -t files < <(git ls-files '*.cpp')
  else
    # A changed header is checked through every source of its folder.
    mapfile -t changed < <(git diff --name-only "$base" -- '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
    files=()
    for f in "${changed[@]}"; do
      case "$f" in
        *.cpp) files+=("$f") ;;
        *.h) mapfile -t -O "${#files[@]}" files < <(git ls-files "$(dirname "$f")/*.cpp") ;;
      esac
    done
  fi
fi
# Only sources the build knows (a platform file not built here cannot be parsed).
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | while read -r f; do
  [ -n "$f" ] && grep -q "\"file\": \"$root/$f\"" "$db/compile_commands.json" && echo "$f"; done)
if [ ${#files[@]} -eq 0 ]; then echo "check-names: nothing to check"; exit 0; fi
echo "check-names: ${#files[@]} files"
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet 2>/dev/null \
  | grep -E 'warning:|error:' | sort -u > /tmp/vb-check-names.$$ || true
if [ -s /tmp/vb-check-names.$$ ]; then
  echo "check-names: имена не по правилу:"
  cat /tmp/vb-check-names.$$
  rm -f /tmp/vb-check-names.$$
  exit 1
fi
rm -f /tmp/vb-check-names.$$
echo "check-names: ok"
