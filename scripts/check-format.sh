#!/usr/bin/env bash
# The format step of the test command, over the whole tree:
#   C++           every tracked file as clang-format (.clang-format) makes it;
#   shell         every tracked script (*.sh, or a sh/bash first line) clean under shellcheck
#                 (.shellcheckrc: sourced libraries are followed);
#   JavaScript    every tracked *.js/*.mjs clean under ESLint (scripts/lint/js: its own
#                 recommended rules plus the house's, installed from npm by this script), and
#                 every imported name exported, and no modules that import each other in a circle
#                 (scripts/lint/js/imports.mjs).
# Fails on the first kind that has findings, after printing them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
# One clang-format per batch of files; each reports the files it would change.
mapfile -t bad < <(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 40 clang-format --dry-run 2>&1 \
  | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: не отформатированы (clang-format -i ФАЙЛ):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"

mapfile -t scripts < <(git ls-files | while read -r f; do
  [ -f "$f" ] || continue
  case "$f" in
    *.sh) echo "$f" ;;
    *.*) ;;
    *) head -n1 "$f" | grep -qE '^#!.*\b(ba)?sh\b' && echo "$f" ;;
  esac
done)
if ! shellcheck -f gcc "${scripts[@]}"; then
  echo "check-format: shellcheck нашёл замечания (выше)"
  exit 1
fi
echo "check-format: ${#scripts[@]} shell scripts clean (shellcheck)"

lint=scripts/lint/js
if [ ! -x "$lint/node_modules/.bin/eslint" ] || [ "$lint/package-lock.json" -nt "$lint/node_modules/.package-lock.json" ]; then
  (cd "$lint" && npm ci --no-audit --no-fund --loglevel=error)
fi
mapfile -t js < <(git ls-files '*.js' '*.mjs' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if ! "$lint/node_modules/.bin/eslint" --config "$lint/eslint.config.mjs" --max-warnings 0 "${js[@]}"; then
  echo "check-format: ESLint нашёл замечания (выше)"
  exit 1
fi
echo "check-format: ${#js[@]} JavaScript files clean (ESLint)"
node "$lint/imports.mjs" "${js[@]}"
