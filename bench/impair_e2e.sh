#!/usr/bin/env bash
# What the sending modes buy on a bad line: a game-like flow (128-byte datagrams each way at
# 64/s, or RATE) through two impaired paths, measured as a player would feel it.
#
#   client 10.241.1.1 ── 10.241.1.2 hop1 10.241.3.1 ── 10.241.3.2 ┐
#                                                                 exit 44.241.5.1 ── 44.241.5.2 server
#   client 10.241.2.1 ── 10.241.2.2 hop2 10.241.4.1 ── 10.241.4.2 ┘          (echo :9000)
#
# Each hop runs vorna-impair forwarders (one per measured flow, all with the path's settings)
# towards vorna-exit; the "direct" flow goes through a hop-1 forwarder straight to the server,
# without any tunnel. The server's address is from a public range because only routable
# destinations are tunnelled; it exists only inside these namespaces.
#
# Cases (path 1 / path 2):
#   clean      nothing / nothing
#   loss2      2 % random loss / the same, drawn independently
#   burst5     5 % loss in bursts of 4 on average / 5 ms delay (so that "best" keeps to path 1:
#              its rule weighs round trips, not loss, and on equal paths its pick was a coin toss)
#   jitter     30 ms ± 10 ms (order kept) / nothing
#   blackhole  dead from 25 s to 35 s / 5 ms delay (so that "best" starts on path 1)
#   mixed      2 % loss, 20 ms / 2 % loss, 35 ms
#   backloss10 10 % loss on the way back to the client only / the same, drawn independently
#              (not in the default set: it measures the exit's answers over every path)
# Columns: direct (path 1's impairment, no tunnel), one (tunnel over path 1 only), duplicate and
# best (tunnel over both). The four flows of a case run at the same time, each through its own
# forwarders, for SECONDS (60) — vorna-probe's echo test by default; with CAPTURE=1 also the
# whole capture path (vorna-boostctl capturing a real game process), one mode at a time.
#
# Printed per case and column: delivery % (echoes back / datagrams sent), datagrams the game got
# twice (must be 0), p50/p95/p99/max round trip, interarrival jitter (RFC 3550 estimator over
# the round trips), and the longest outage (longest run of datagrams without an echo, in ms).
# For "best" in the blackhole case it also prints how it came back to path 1 once that healed:
# when the first ping crossed the healed path, when the game's data did (from the path-1
# forwarder's arrival timeline), and how many datagrams were lost outside the failover gap.
#
# A shared, loaded machine: every process of the bench (echo server, exit, forwarders, probes,
# boostctl and the game) runs at real-time priority (SCHED_FIFO, RT_PRIO, 40 by default), so a
# compiler or test on the same CPUs never keeps a datagram waiting — without it the latency
# columns measured the machine's load (p99 190 ms on a clean path at load average 20), not the
# paths. The bench's processes are mostly asleep (64 datagrams/s each), so they cost the others
# little, and the kernel's real-time throttle (5 % of each second left to normal tasks) keeps a
# runaway from freezing the machine. They are not pinned: with 2 CPUs and a dozen processes that
# wake at the same moments, pinning would only make them queue behind each other, while an
# unpinned real-time task takes whichever CPU runs a normal one. RT_PRIO=0 runs them as
# normal tasks. What it cannot remove: the kernel's own network work deferred to ksoftirqd
# (a normal task) under heavy load, and CPU caches shared with the builds.
#
# Usage (root, under the machine's namespace lock):
#   flock /tmp/vb-netns.lock bash bench/impair_e2e.sh [BIN_DIR]
# Environment: SECONDS_PER_CASE (60), RATE (64), CASES (all of the above), CAPTURE=1, SEED (1),
# RT_PRIO (40; 0 = normal scheduling).
# Everything it creates (namespaces, processes) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/lib/bench.sh
source "$root/scripts/lib/bench.sh"
bin="${1:-$root/build/default/bin}"
secs="${SECONDS_PER_CASE:-60}"
rate="${RATE:-64}"
cases="${CASES:-clean loss2 burst5 jitter blackhole mixed}"
seed="${SEED:-1}"
psk="impair e2e benchmark key"
server=44.241.5.2
count=$((secs * rate))
rt_prio="${RT_PRIO:-40}"
rt=()
[ "$rt_prio" -gt 0 ] && rt=(chrt -f "$rt_prio")
# The blackhole case's dead window on path 1, in seconds from the forwarders' start.
bh_from=25
bh_to=35
# A ping on the wire: 9 bytes of payload and 48 of header and tag. Anything longer that crosses
# a path carries game data.
ping_len=57

die() { echo "impair_e2e: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "нужны права root (сетевые пространства имён)"
for b in vorna-exit vorna-probe vorna-impair tunnel_udp_echo; do
  [ -x "$bin/$b" ] || die "нет $bin/$b — соберите: cmake --build build/default --target vorna-exit vorna-probe vorna-impair tunnel_udp_echo"
done
if [ -n "${CAPTURE:-}" ]; then
  [ -x "$bin/vorna-boostctl" ] || die "нет $bin/vorna-boostctl"
fi

tag="vbi$$"
C="$tag-c"; H1="$tag-1"; H2="$tag-2"; X="$tag-x"; S="$tag-s"
work="$(mktemp -d)"
chmod 700 "$work"
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$C" "$H1" "$H2" "$X" "$S"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a /24 veth pair created straight inside the namespaces.
link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$4" addr add "$6/24" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
for ns in "$C" "$H1" "$H2" "$X" "$S"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
link "$C" "$tag-a" 10.241.1.1 "$H1" "$tag-b" 10.241.1.2
link "$C" "$tag-c" 10.241.2.1 "$H2" "$tag-d" 10.241.2.2
link "$H1" "$tag-e" 10.241.3.1 "$X" "$tag-f" 10.241.3.2
link "$H2" "$tag-g" 10.241.4.1 "$X" "$tag-h" 10.241.4.2
link "$X" "$tag-i" 44.241.5.1 "$S" "$tag-j" "$server"
# The client needs a route for the game's packets to exist at all (the capture takes them
# before they leave); the direct flow's forwarder on hop 1 reaches the server through the exit.
ip -n "$C" route add default via 10.241.1.2
ip -n "$H1" route add default via 10.241.3.2
ip -n "$H2" route add default via 10.241.4.2
ip -n "$S" route add default via 44.241.5.1
ip netns exec "$X" sysctl -qw net.ipv4.ip_forward=1

stop() {  # stop PID...: SIGTERM and wait (vorna-impair prints its counters then)
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server "$server:9000"
spawn "$X" "$work/exit.log" "$bin/vorna-exit" --listen 0.0.0.0:7000 --psk "$psk"
exit_pid="${pids[-1]}"
sleep 0.5

spec1() {
  case "$1" in
    clean) echo "" ;;
    loss2) echo "loss=0.02" ;;
    burst5) echo "burst-loss=0.05,burst-len=4" ;;
    jitter) echo "delay=30ms,jitter=10ms" ;;
    blackhole) echo "blackhole=${bh_from}s-${bh_to}s" ;;
    mixed) echo "loss=0.02,delay=20ms" ;;
    backloss10) echo "down:loss=0.1" ;;
    *) die "неизвестный случай $1" ;;
  esac
}
spec2() {
  case "$1" in
    blackhole | burst5) echo "delay=5ms" ;;
    loss2 | mixed | backloss10) spec1 "$1" | sed 's/delay=20ms/delay=35ms/' ;;
    *) echo "" ;;
  esac
}

# forwarder HOP_NS LISTEN TO PROFILE SEED LOG [TIMELINE]: one vorna-impair; its pid is in
# $fpid. A PROFILE that starts with "up:" or "down:" impairs only that direction.
forwarder() {
  local dir=--both profile="$4" tl=()
  case "$profile" in
    up:*) dir=--up; profile="${profile#up:}" ;;
    down:*) dir=--down; profile="${profile#down:}" ;;
  esac
  [ -n "${7:-}" ] && tl=(--timeline "$7")
  spawn "$1" "$6" "$bin/vorna-impair" --listen "$2" --to "$3" "$dir" "$profile" --seed "$5" \
    "${tl[@]}"
  fpid="${pids[-1]}"
}

probe() {  # probe OUT MODE PATH...: vorna-probe's echo test over the given paths
  local out="$1" mode="$2"
  shift 2
  local args=()
  for p in "$@"; do args+=(--path "$p"); done
  timeout -s KILL $((secs + 60)) ip netns exec "$C" "${rt[@]}" "$bin/vorna-probe" --psk "$psk" "${args[@]}" \
    --mode "$mode" --ping-interval 1000 --seconds 0 --echo "$server:9000" --count "$count" \
    --size 128 --rate "$rate" >"$out" 2>"$out.err" || true
}

# Ports: 71xx path 1, 72xx path 2 (tunnel flows), 7150 the direct flow.
run_probe_case() {
  local c="$1" s1 s2 fp=()
  s1="$(spec1 "$c")"; s2="$(spec2 "$c")"
  local p1="10.241.3.2:7000" p2="10.241.4.2:7000"
  forwarder "$H1" 10.241.1.2:7150 "$server:9000" "$s1" "$seed" "$work/$c-direct-f1.json"; fp+=("$fpid")
  forwarder "$H1" 10.241.1.2:7101 "$p1" "$s1" "$seed" "$work/$c-one-f1.json"; fp+=("$fpid")
  forwarder "$H1" 10.241.1.2:7102 "$p1" "$s1" "$seed" "$work/$c-duplicate-f1.json"; fp+=("$fpid")
  forwarder "$H2" 10.241.2.2:7202 "$p2" "$s2" "$((seed + 1))" "$work/$c-duplicate-f2.json"; fp+=("$fpid")
  forwarder "$H1" 10.241.1.2:7103 "$p1" "$s1" "$seed" "$work/$c-best-f1.json" "$work/$c-best.tl"
  fp+=("$fpid")
  forwarder "$H2" 10.241.2.2:7203 "$p2" "$s2" "$((seed + 1))" "$work/$c-best-f2.json"; fp+=("$fpid")
  sleep 0.3
  local jobs=()
  timeout -s KILL $((secs + 60)) ip netns exec "$C" "${rt[@]}" "$bin/tunnel_udp_echo" client 10.241.1.2:7150 \
    --count "$count" --size 128 --rate "$rate" >"$work/$c-direct.json" 2>/dev/null &
  jobs+=("$!")
  probe "$work/$c-one.json" duplicate p1=10.241.1.2:7101 &
  jobs+=("$!")
  probe "$work/$c-duplicate.json" duplicate p1=10.241.1.2:7102 p2=10.241.2.2:7202 &
  jobs+=("$!")
  probe "$work/$c-best.json" best p1=10.241.1.2:7103 p2=10.241.2.2:7203 &
  jobs+=("$!")
  for j in "${jobs[@]}"; do wait "$j" || true; done
  stop "${fp[@]}"
}

# The same flows through the whole capture path: vorna-boostctl captures a real game process
# (the echo meter under the name game.exe). One session at a time: sessions share the
# namespace's diversion rules.
run_capture_case() {
  local c="$1" s1 s2 mode fp boost
  s1="$(spec1 "$c")"; s2="$(spec2 "$c")"
  for mode in one duplicate best; do
    fp=()
    local paths=(--path p1=10.241.1.2:7301)
    forwarder "$H1" 10.241.1.2:7301 10.241.3.2:7000 "$s1" "$seed" "$work/$c-cap-$mode-f1.json" \
      "$work/$c-cap-$mode.tl"
    fp+=("$fpid")
    if [ "$mode" != one ]; then
      paths+=(--path p2=10.241.2.2:7302)
      forwarder "$H2" 10.241.2.2:7302 10.241.4.2:7000 "$s2" "$((seed + 1))" "$work/$c-cap-$mode-f2.json"; fp+=("$fpid")
    fi
    local m="$mode"
    [ "$m" = one ] && m=duplicate
    spawn "$C" "$work/$c-cap-$mode-boost.out" "$bin/vorna-boostctl" --psk "$psk" "${paths[@]}" \
      --mode "$m" --process game.exe --stats-every 1000
    boost="${pids[-1]}"
    for _ in $(seq 50); do
      grep -q uptime_ms "$work/$c-cap-$mode-boost.out" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1.5  # the first pongs, so that the mode's choice applies from the first datagram
    timeout -s KILL $((secs + 60)) ip netns exec "$C" "${rt[@]}" "$work/game.exe" client "$server:9000" \
      --count "$count" --size 128 --rate "$rate" >"$work/$c-cap-$mode.json" 2>/dev/null || true
    stop "$boost"
    stop "${fp[@]}"
  done
}

sched="real-time priority $rt_prio (SCHED_FIFO)"
[ "$rt_prio" -gt 0 ] || sched="normal scheduling"
echo "impair_e2e: $rate datagrams/s of 128 bytes each way, $secs s per case, seed $seed," \
  "$(nproc) CPUs, $sched, load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "${CAPTURE:-}" ] && cp "$bin/tunnel_udp_echo" "$work/game.exe"
for c in $cases; do
  echo "  $c …" >&2
  run_probe_case "$c"
  [ -n "${CAPTURE:-}" ] && run_capture_case "$c"
done

# The exit's closing counters: what it dropped and why (overflow: its receive queues were full).
stop "$exit_pid"
exit_drops="$(grep 'релей остановлен' "$work/exit.log" | grep -o 'drop_[a-z]*=[0-9]*' | tr '\n' ' ')"

row() {  # row CASE COLUMN FILE
  local f="$3"
  if [ ! -s "$f" ] || ! grep -q '"sent"' "$f"; then
    printf '%-10s %-13s %s\n' "$1" "$2" "(no result: $(head -c 200 "$f.err" 2>/dev/null | tr '\n' ' '))"
    return
  fi
  local sent got rep p50 p95 p99 mx jit run
  sent=$(field sent <"$f"); got=$(field received <"$f"); rep=$(field repeated <"$f")
  p50=$(field p50_us <"$f"); p95=$(field p95_us <"$f"); p99=$(field p99_us <"$f")
  mx=$(field max_us <"$f"); jit=$(field jitter_us <"$f"); run=$(field longest_loss_run <"$f")
  awk -v c="$1" -v col="$2" -v s="$sent" -v g="$got" -v r="$rep" -v a="$p50" -v b="$p95" \
    -v d="$p99" -v m="$mx" -v j="$jit" -v n="$run" -v rate="$rate" 'BEGIN {
    printf "%-10s %-13s %8.2f %5d %8.1f %8.1f %8.1f %8.1f %8.2f %8.0f\n", c, col,
      (s > 0 ? 100 * g / s : 0), r, a / 1000, b / 1000, d / 1000, m / 1000, j / 1000, n * 1000 / rate
  }'
}

printf '\n%-10s %-13s %8s %5s %8s %8s %8s %8s %8s %8s\n' case column "deliv %" dup "p50 ms" \
  "p95 ms" "p99 ms" "max ms" "jit ms" "gap ms"
for c in $cases; do
  for col in direct one duplicate best; do row "$c" "$col" "$work/$c-$col.json"; done
  if [ -n "${CAPTURE:-}" ]; then
    for col in one duplicate best; do row "$c" "cap-$col" "$work/$c-cap-$col.json"; done
  fi
done
echo "(deliv: echoes back of datagrams sent; dup: echoes the game got twice; gap: longest run"
echo " of datagrams without an echo × the sending gap; jit: RFC 3550 interarrival estimator)"

# back_to_path1 COLUMN JSON TIMELINE: how "best" returned to path 1 after its dead window. The
# path is live again with its first answered ping (at most one ping interval after it healed),
# so the game's data should follow within a round trip of that ping plus the wait for the
# game's next datagram (one sending gap), with nothing lost.
back_to_path1() {
  local f="$2" timeline="$3"
  if [ ! -s "$f" ] || [ ! -s "$timeline" ] || ! grep -q '"sent"' "$f"; then
    echo "  $1: (no result)"
    return
  fi
  local sent got run p50
  sent=$(field sent <"$f"); got=$(field received <"$f"); run=$(field longest_loss_run <"$f")
  p50=$(field p50_us <"$f")
  awk -v col="$1" -v heal=$((bh_to * 1000000)) -v ping="$ping_len" -v s="$sent" -v g="$got" \
    -v n="$run" -v rate="$rate" -v rtt="$p50" '
    $1 == "up" && $2 >= heal && $4 == "passed" {
      if (first == "") first = $2
      if ($3 > ping && data == "") data = $2
    }
    END {
      if (first == "" || data == "") {
        printf "  %s: path 1 carried no game data after it healed\n", col
        exit
      }
      printf "  %s: failover gap %.0f ms; path 1 healed at %d s, first ping over it +%.0f ms, game data back on it +%.0f ms (%.1f ms after that ping; allowed: a round trip, %.1f ms, plus a sending gap, %.1f ms); lost outside the failover gap: %d\n",
        col, n * 1000 / rate, heal / 1000000, (first - heal) / 1000, (data - heal) / 1000,
        (data - first) / 1000, rtt / 1000, 1000 / rate, s - g - n
    }' "$timeline"
}
if [[ " $cases " == *" blackhole "* ]]; then
  echo
  echo "best after path 1's dead window (${bh_from}–${bh_to} s):"
  back_to_path1 best "$work/blackhole-best.json" "$work/blackhole-best.tl"
  [ -n "${CAPTURE:-}" ] && back_to_path1 cap-best "$work/blackhole-cap-best.json" \
    "$work/blackhole-cap-best.tl"
fi
echo "exit: ${exit_drops:-(no closing line)}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
