#!/usr/bin/env bash
# How long the machine's other traffic waits while a boost session starts and stops: a program
# that is not selected sends 100-byte UDP datagrams at 1000/s to an echo server across the
# client → exit → server namespaces, while vorna-boostctl (UDP and TCP capture, and a second
# exit) starts or stops in the same client namespace. Its datagrams match the capture's filter,
# so any moment the diversion queue holds them without a reader shows up as a long round trip
# (or a loss).
#
#   client 10.233.1.1 ── 10.233.1.2 exit 44.233.2.1 ── 44.233.2.2 server (echo :9000)
#
# Per repetition, one 2-second echo run spans a start (vorna-boostctl launched 0.5 s in), and
# one spans a stop (SIGTERM 0.5 s in); the figures are the longest round trip of each run
# (the longest wait plus the path's own round trip), the longest run of lost datagrams and, for
# reference, the same run with no session at all and with a session running steadily.
#
# Usage (root): bench/capture_gaps.sh [BIN_DIR]      BIN_DIR defaults to build/default/bin
# Environment: REPS (repetitions, default 5).
# Everything it creates (namespaces, processes) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/lib/chain.sh
source "$root/scripts/lib/chain.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$root/scripts/lib/bench.sh"
bin="${1:-$root/build/default/bin}"
reps="${REPS:-5}"
server=44.233.2.2

die() { echo "capture_gaps: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "нужны права root (сетевые пространства имён)"
for b in vorna-exit vorna-boostctl tunnel_udp_echo; do
  [ -x "$bin/$b" ] || die "нет $bin/$b — соберите: ninja -C <build> vorna-exit vorna-boostctl tunnel_udp_echo"
done

tag="vbg$$"
C="$tag-c"; X="$tag-x"; S="$tag-s"
work="$(mktemp -d)"
chmod 700 "$work"
pids=()
boost_pid=""
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  chain_down "$C" "$X" "$S"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chain_up "$C" "$X" "$S" "$tag" 10.233.1.1 10.233.1.2 44.233.2.1 "$server"

spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server "$server:9000"
spawn "$X" "$work/exit1.log" "$bin/vorna-exit" --listen 10.233.1.2:7000 --psk "gaps main key"
spawn "$X" "$work/exit2.log" "$bin/vorna-exit" --listen 10.233.1.2:7001 --psk "gaps split key"
sleep 0.5

start_boost() {
  boost_up "$C" "$work/boost.out" "$bin/vorna-boostctl" --psk "gaps main key" \
    --path exit=10.233.1.2:7000 --process game.exe --tcp \
    --split-psk "gaps split key" --split-path split=10.233.1.2:7001 --split-only 44.0.0.0/8 \
    --stats-every 100
}

other() {  # other OUT: the unselected program's 2-second echo run, in the background
  timeout -s KILL 30 ip netns exec "$C" "$bin/tunnel_udp_echo" client "$server:9000" \
    --count 2000 --rate 1000 --size 100 --window 2000 >"$1" &
  other_pid=$!
}

row() {  # row NAME JSON
  printf '%-8s %10s %10s %6s %10s\n' "$1" "$(field max_us <"$2")" "$(field p99_us <"$2")" \
    "$(( $(field sent <"$2") - $(field received <"$2") ))" "$(field longest_loss_run <"$2")"
}

echo "capture_gaps: an unselected program's UDP at 1000/s while vorna-boostctl (UDP, TCP, second exit) starts and stops; $reps repetitions, $(nproc) CPUs"
printf '%-8s %10s %10s %6s %10s\n' "run" "max µs" "p99 µs" "lost" "loss run"
other "$work/quiet.json"; wait "$other_pid"; row quiet "$work/quiet.json"
for i in $(seq "$reps"); do
  other "$work/start-$i.json"; sleep 0.5; start_boost; wait "$other_pid"
  row "start$i" "$work/start-$i.json"
  other "$work/steady-$i.json"; wait "$other_pid"
  row "steady$i" "$work/steady-$i.json"
  other "$work/stop-$i.json"; sleep 0.5; boost_down "$C"; wait "$other_pid"
  row "stop$i" "$work/stop-$i.json"
done

median_max() {  # median_max PHASE: the median over repetitions of the longest round trip
  for i in $(seq "$reps"); do field max_us <"$work/$1-$i.json"; done | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
for p in start stop steady; do
  printf 'median of the longest round trip, %-6s %8s µs\n' "$p:" "$(median_max "$p")"
done
echo "quiet (no session): $(field max_us <"$work/quiet.json") µs; target: a start or stop adds under 20 ms"
