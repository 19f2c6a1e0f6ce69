# shellcheck shell=bash
# Helpers of the namespace benchmarks (sourced, not run).
#
#   spawn NS LOG CMD...   a background helper in its own process group, inside NS, with the
#                         array `rt` (nice, chrt… — empty by default) in front of CMD; its pid
#                         is added to the array `pids` for the script's cleanup
#   field NAME < json     the first number under that key

[ -n "${rt+x}" ] || rt=()
[ -n "${pids+x}" ] || pids=()

spawn() {
  local ns="$1" log="$2"
  shift 2
  setsid ip netns exec "$ns" "${rt[@]}" "$@" >"$log" 2>&1 &
  pids+=("$!")
}

field() {
  grep -o "\"$1\": *[0-9.e+-]*" | head -n1 | sed 's/.*: *//'
}
