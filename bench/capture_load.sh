#!/usr/bin/env bash
# Capture beside a busy desktop: the game-like flow of bench/capture_e2e.sh (128-byte UDP echo
# at 128 datagrams/s, 60 s) through a real boost session (vorna-boostctl, game.exe selected,
# TCP redirection on), measured on quiet namespaces and then while the client namespace holds a
# desktop's worth of other programs (bench/capture_load_gen):
#   - 1,000 idle processes holding 20 sockets each (10 UDP, 10 TCP listeners);
#   - 200 new UDP sockets and 200 new TCP connections per second from four other programs,
#     each socket sending to the server's address, so the capture has to judge every one.
#
#   client 10.233.1.1 ── 10.233.1.2 exit 44.233.2.1 ── 44.233.2.2 server (UDP echo :9000,
#                                                                        TCP sink :9100)
#
# Each round runs the flow four times: without a session (direct) and captured, quiet, then both
# again under the load. Prints the game's round trip p50/p99/p99.9/max for every run, and per
# round how the captured loaded run compares with the captured quiet one: p99.9 as a multiple of
# quiet (target: at most 1.5) and max above quiet (target: under 5 ms) — beside the same figures
# of the direct path, which show what the load does to this machine without us.
#
# Usage (root): bench/capture_load.sh [BIN_DIR]      BIN_DIR defaults to build/default/bin
# Environment: ROUNDS (default 1), RUN_SECONDS (60), IDLE_PROCS (1000),
#              IDLE_SOCKETS (20), UDP_RATE (200), TCP_RATE (200), NICE=1 (every program of the
#              benchmark at nice -15, as in capture_e2e.sh).
# Everything it creates (namespaces, processes) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/lib/chain.sh
source "$root/scripts/lib/chain.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$root/scripts/lib/bench.sh"
bin="${1:-$root/build/default/bin}"
rounds="${ROUNDS:-1}"
run_seconds="${RUN_SECONDS:-60}"
idle_procs="${IDLE_PROCS:-1000}"
idle_sockets="${IDLE_SOCKETS:-20}"
udp_rate="${UDP_RATE:-200}"
tcp_rate="${TCP_RATE:-200}"
game_rate=128
count=$((game_rate * run_seconds))
psk="capture load benchmark key"
server=44.233.2.2

die() { echo "capture_load: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "нужны права root (сетевые пространства имён)"
for b in vorna-exit vorna-boostctl tunnel_udp_echo capture_load_gen; do
  [ -x "$bin/$b" ] || die "нет $bin/$b — соберите: cmake --build <build> --target vorna-exit vorna-boostctl tunnel_udp_echo capture_load_gen"
done

rt=()
[ -n "${NICE:-}" ] && rt=(nice -n -15)

tag="vbl$$"
C="$tag-c"; X="$tag-x"; S="$tag-s"
work="$(mktemp -d)"
chmod 700 "$work"
pids=()
load_pids=()
boost_pid=""
cleanup() {
  set +e
  for p in "${load_pids[@]}" "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for _ in $(seq 50); do
    alive=0
    for p in "${load_pids[@]}" "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${load_pids[@]}" "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  for p in "${load_pids[@]}" "${pids[@]}"; do wait "$p" 2>/dev/null; done
  chain_down "$C" "$X" "$S"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chain_up "$C" "$X" "$S" "$tag" 10.233.1.1 10.233.1.2 44.233.2.1 "$server"
cp "$bin/tunnel_udp_echo" "$work/game.exe"

spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server "$server:9000"
spawn "$S" "$work/sink.log" "$bin/capture_load_gen" sink "$server:9100"
spawn "$X" "$work/exit.log" "$bin/vorna-exit" --listen 10.233.1.2:7000 --psk "$psk"
sleep 0.5

last_tx() {  # the tx_packets of vorna-boostctl's latest figures line
  grep '^{' "$work/boost.out" | tail -n1 | field tx_packets
}

start_boost() {
  boost_up "$C" "$work/boost.out" "$bin/vorna-boostctl" --psk "$psk" \
    --path exit=10.233.1.2:7000 --process game.exe --tcp --stats-every 500
}

wait_ready() {  # wait_ready LOG: until a generator has printed "ready" (60 s at most)
  for _ in $(seq 600); do
    grep -q '^ready' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" >&2
  die "генератор нагрузки не запустился"
}

load_up() {
  load_pids=()
  setsid ip netns exec "$C" "$bin/capture_load_gen" idle "$idle_procs" "$idle_sockets" \
    >"$work/idle.log" 2>&1 &
  load_pids+=("$!")
  setsid ip netns exec "$C" "$bin/capture_load_gen" churn "$server" 9001 9100 "$udp_rate" \
    "$tcp_rate" >"$work/churn.log" 2>&1 &
  load_pids+=("$!")
  wait_ready "$work/idle.log"
  wait_ready "$work/churn.log"
  sleep 2  # past the burst of starting a thousand processes
}

load_down() {
  for p in "${load_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
  sleep 1
}

run_game() {  # run_game NAME: the game's paced echo run and how many datagrams the capture took
  local t0=0 t1=0 limit=$((run_seconds + 30))
  [ -n "$boost_pid" ] && t0=$(last_tx)
  # A run that cannot finish (the capture no longer moves the game's packets) is cut off and
  # reported as stalled rather than ending the benchmark.
  if ! timeout -s KILL "$limit" ip netns exec "$C" "${rt[@]}" "$work/game.exe" client "$server:9000" \
    --count "$count" --size 128 --rate "$game_rate" --window 64 >"$work/$1.json" 2>/dev/null; then
    echo '{"stalled": 1}' >"$work/$1.json"
  fi
  if [ -n "$boost_pid" ]; then
    sleep 0.6
    t1=$(last_tx)
    echo $((t1 - t0)) >"$work/$1.tx"
  else
    echo "-" >"$work/$1.tx"
  fi
}

echo "capture_load: 128-byte UDP echo at $game_rate/s for $run_seconds s, client → exit → server namespaces, $(nproc) CPUs${rt[*]:+, nice -15}"
echo "load: $idle_procs idle processes × $idle_sockets sockets; $udp_rate new UDP sockets/s and $tcp_rate new TCP connections/s"
echo "each round: direct (no session) and capture, quiet, then the same under load"
for r in $(seq "$rounds"); do
  run_game "direct-quiet-$r"
  start_boost
  run_game "quiet-$r"
  load_up
  run_game "loaded-$r"
  boost_down "$C"
  boost_pid=""
  run_game "direct-loaded-$r"
  load_down
done

printf '\n%-16s %9s %9s %9s %9s %6s %9s\n' "run" "p50 µs" "p99 µs" "p99.9 µs" "max µs" "lost" "captured"
for r in $(seq "$rounds"); do
  for kind in direct-quiet quiet loaded direct-loaded; do
    f="$work/$kind-$r.json"
    if grep -q stalled "$f"; then
      printf '%-16s %9s   stalled: not finished within %d s; the capture took %s of %d datagrams\n' \
        "$kind-$r" "-" $((run_seconds + 30)) "$(cat "$work/$kind-$r.tx")" "$count"
      continue
    fi
    printf '%-16s %9s %9s %9s %9s %6s %9s\n' "$kind-$r" "$(field p50_us <"$f")" \
      "$(field p99_us <"$f")" "$(field p999_us <"$f")" "$(field max_us <"$f")" \
      "$(( $(field sent <"$f") - $(field received <"$f") ))" "$(cat "$work/$kind-$r.tx")"
  done
done
echo
# The targets judge the capture's loaded run against its quiet one. The direct path's own ratio
# under the same load says what the machine itself adds (the kernel's network stack, the CPUs the
# load takes); a capture that meets the targets only where the direct path does is as good as
# this machine allows.
for r in $(seq "$rounds"); do
  if grep -q stalled "$work/quiet-$r.json" "$work/loaded-$r.json"; then
    echo "round $r: a run stalled: targets NOT met"
    continue
  fi
  awk -v q9="$(field p999_us <"$work/quiet-$r.json")" -v l9="$(field p999_us <"$work/loaded-$r.json")" \
    -v qm="$(field max_us <"$work/quiet-$r.json")" -v lm="$(field max_us <"$work/loaded-$r.json")" \
    -v dq9="$(field p999_us <"$work/direct-quiet-$r.json")" \
    -v dl9="$(field p999_us <"$work/direct-loaded-$r.json")" \
    -v dqm="$(field max_us <"$work/direct-quiet-$r.json")" \
    -v dlm="$(field max_us <"$work/direct-loaded-$r.json")" -v r="$r" 'BEGIN {
    ratio = (q9 > 0) ? l9 / q9 : 0
    printf "round %d: loaded p99.9 = %.2f × quiet (target <= 1.5): %s; loaded max - quiet max = %.0f µs (target < 5000): %s\n",
      r, ratio, (ratio <= 1.5 ? "met" : "NOT met"), lm - qm, (lm - qm < 5000 ? "met" : "NOT met")
    printf "         direct path on the same load: p99.9 = %.2f × quiet, max - quiet max = %.0f µs; capture loaded p99.9 = %.2f × direct loaded\n",
      (dq9 > 0 ? dl9 / dq9 : 0), dlm - dqm, (dl9 > 0 ? l9 / dl9 : 0)
  }'
done
for r in $(seq "$rounds"); do
  for kind in quiet loaded; do
    [ "$(cat "$work/$kind-$r.tx")" -ge "$count" ] ||
      echo "warning: $kind-$r: the capture took $(cat "$work/$kind-$r.tx") of $count datagrams"
  done
done
if grep -q '^warning' <(for r in $(seq "$rounds"); do for kind in quiet loaded; do
  [ "$(cat "$work/$kind-$r.tx")" -ge "$count" ] || echo warning; done; done); then
  echo "vorna-boostctl's journal (last lines) and figures lines counted:"
  grep -v '^{' "$work/boost.out" | tail -n 5
  grep -c '^{' "$work/boost.out"
fi
