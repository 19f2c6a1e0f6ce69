# shellcheck shell=bash
# Helpers of the namespace benchmarks (sourced, not run).
#
#   spawn NS LOG CMD...   a background helper in its own process group, inside NS, with the
#                         array `rt` (nice, chrt… — empty by default) in front of CMD; its pid
#                         is added to the array `pids` for the script's cleanup
#   field NAME < json     the first number under that key
#   boost_up NS LOG PROGRAM ARGS...
#                         starts vorna-boostctl (PROGRAM) like spawn and waits for its first
#                         figures line in LOG; sets boost_pid. The caller defines die.
#   boost_down NS         stops it (SIGTERM, 10 s at most), and fails when it exited with an
#                         error or left diversion rules behind in NS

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

boost_up() {
  local ns="$1" log="$2"
  shift 2
  : >"$log"
  spawn "$ns" "$log" "$@"
  boost_pid="${pids[-1]}"
  for _ in $(seq 100); do
    grep -q uptime_ms "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$log" >&2
  die "vorna-boostctl не запустился"
}

boost_down() {
  kill -TERM "$boost_pid"
  for _ in $(seq 200); do
    kill -0 "$boost_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$boost_pid" 2>/dev/null; then
    kill -KILL "$boost_pid"
    die "vorna-boostctl не остановился за 10 с после SIGTERM"
  fi
  wait "$boost_pid" || die "vorna-boostctl завершился с ошибкой"
  if ip netns exec "$1" iptables -w 5 -t mangle -S | grep -q VB-DIVERT; then
    die "после остановки остались правила перехвата"
  fi
}
