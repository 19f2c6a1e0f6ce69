#!/usr/bin/env bash
# End-to-end tunnel benchmark: 100-byte UDP echo round trips between network namespaces
#
#   client 10.220.1.1 ── 10.220.1.2 exit 10.220.2.1 ── 10.220.2.2 server (echo :9000)
#
# measured three ways in the same run:
#   direct  the client talks to the echo server through the exit namespace's kernel routing;
#   socat   through a plain userspace UDP relay (socat) in the exit namespace;
#   tunnel  vorna-probe (a real tunnel client) → vorna-exit → echo server.
# For each: p50/p99/max round trip at a paced rate, and the closed-loop echo rate (a fixed
# number of datagrams in flight, the next sent as soon as an echo returns).
#
# Usage (root): bench/tunnel_e2e.sh [BIN_DIR]      BIN_DIR defaults to build/default/bin
# Environment: LAT_COUNT, LAT_RATE (paced run), TPUT_COUNT, TPUT_WINDOW (closed loop).
# Everything it creates (namespaces, processes) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/default/bin}"
lat_count="${LAT_COUNT:-10000}"
lat_rate="${LAT_RATE:-2000}"
tput_count="${TPUT_COUNT:-300000}"
tput_window="${TPUT_WINDOW:-64}"
psk="tunnel e2e benchmark key"

die() { echo "tunnel_e2e: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "нужны права root (сетевые пространства имён)"
command -v socat >/dev/null || die "нужен socat (apt-get install socat)"
for b in vorna-exit vorna-probe tunnel_udp_echo; do
  [ -x "$bin/$b" ] || die "нет $bin/$b — соберите: ninja -C <build> vorna-exit vorna-probe tunnel_udp_echo"
done

tag="vbe$$"
C="$tag-c"; X="$tag-x"; S="$tag-s"
work="$(mktemp -d)"
pids=()
cleanup() {
  set +e
  # Each helper runs in its own process group (setsid), so socat's forked children go too.
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in "$C" "$X" "$S"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for n in "$C" "$X" "$S"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$C"
ip link set "${tag}b" netns "$X"
ip link add "${tag}c" type veth peer name "${tag}d"
ip link set "${tag}c" netns "$X"
ip link set "${tag}d" netns "$S"
ip -n "$C" addr add 10.220.1.1/24 dev "${tag}a"
ip -n "$X" addr add 10.220.1.2/24 dev "${tag}b"
ip -n "$X" addr add 10.220.2.1/24 dev "${tag}c"
ip -n "$S" addr add 10.220.2.2/24 dev "${tag}d"
for pair in "$C ${tag}a" "$X ${tag}b" "$X ${tag}c" "$S ${tag}d"; do
  set -- $pair
  ip -n "$1" link set "$2" up
done
ip -n "$C" route add 10.220.2.0/24 via 10.220.1.2
ip -n "$S" route add 10.220.1.0/24 via 10.220.2.1
ip netns exec "$X" sysctl -qw net.ipv4.ip_forward=1

spawn() {  # spawn NS LOG CMD...: a background helper in its own process group
  local ns="$1" log="$2"
  shift 2
  setsid ip netns exec "$ns" "$@" >"$log" 2>&1 &
  pids+=("$!")
}
spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server 10.220.2.2:9000
spawn "$X" "$work/socat.log" socat -b 65536 UDP4-LISTEN:9001,bind=10.220.1.2,reuseaddr,fork \
  UDP4:10.220.2.2:9000
spawn "$X" "$work/exit.log" "$bin/vorna-exit" --listen 10.220.1.2:7000 --psk "$psk" --allow-private
exit_pid="${pids[-1]}"  # ip netns exec execs the program: same process
sleep 0.5

cpu_ticks() {  # user + system clock ticks of a process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

field() {  # field NAME < json
  grep -o "\"$1\": *[0-9.e+-]*" | head -n1 | sed 's/.*: *//'
}

# measure NAME MODE(lat|tput) TARGET: one run, output kept in $work/NAME-MODE.json
measure() {
  local name="$1" mode="$2" count rate window
  if [ "$mode" = lat ]; then
    count="$lat_count"; rate="$lat_rate"; window=64
  else
    count="$tput_count"; rate=0; window="$tput_window"
  fi
  local out="$work/$name-$mode.json"
  case "$name" in
    direct) ip netns exec "$C" "$bin/tunnel_udp_echo" client 10.220.2.2:9000 --count "$count" \
              --size 100 --rate "$rate" --window "$window" >"$out" ;;
    socat)  ip netns exec "$C" "$bin/tunnel_udp_echo" client 10.220.1.2:9001 --count "$count" \
              --size 100 --rate "$rate" --window "$window" >"$out" ;;
    tunnel) ip netns exec "$C" "$bin/vorna-probe" --psk "$psk" --path exit=10.220.1.2:7000 \
              --echo 10.220.2.2:9000 --count "$count" --size 100 --rate "$rate" \
              --window "$window" --seconds 0 >"$out" ;;
  esac
}

echo "tunnel_e2e: 100-byte UDP echo, client → exit → server namespaces, $(nproc) CPUs"
echo "paced runs: $lat_count datagrams at $lat_rate/s; closed loop: $tput_count datagrams, $tput_window in flight"
for name in direct socat tunnel; do
  measure "$name" lat
  [ "$name" = tunnel ] && before=$(cpu_ticks "$exit_pid")
  measure "$name" tput
  [ "$name" = tunnel ] && after=$(cpu_ticks "$exit_pid")
done

printf '\n%-8s %9s %9s %9s %9s   %12s %9s\n' "path" "p50 µs" "p99 µs" "max µs" "lost" "echo rate/s" "lost"
for name in direct socat tunnel; do
  l="$work/$name-lat.json"; t="$work/$name-tput.json"
  printf '%-8s %9s %9s %9s %9s   %12s %9s\n' "$name" \
    "$(field p50_us <"$l")" "$(field p99_us <"$l")" "$(field max_us <"$l")" \
    "$(( $(field sent <"$l") - $(field received <"$l") ))" \
    "$(field rate <"$t")" "$(( $(field sent <"$t") - $(field received <"$t") ))"
done

echoed=$(field received <"$work/tunnel-tput.json")
awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$echoed" 'BEGIN {
  if (n > 0) printf "\nvorna-exit CPU per echoed datagram (both directions, closed loop): %.1f µs\n", t / hz * 1e6 / n
}'
ours=$(field p50_us <"$work/tunnel-lat.json")
plain=$(field p50_us <"$work/socat-lat.json")
rate=$(field rate <"$work/tunnel-tput.json")
awk -v o="$ours" -v p="$plain" -v r="$rate" 'BEGIN {
  ratio = (p > 0) ? o / p : 0
  printf "p50 tunnel / socat = %.2f (target <= 1.40): %s\n", ratio, (ratio <= 1.40 ? "met" : "NOT met")
  printf "tunnel echo rate = %d/s (target >= 150000): %s\n", r, (r >= 150000 ? "met" : "NOT met")
}'
