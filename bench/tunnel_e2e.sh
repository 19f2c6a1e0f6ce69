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
# The three are measured in alternating rounds and each figure is the median over the rounds,
# so that a burst of load from elsewhere on the machine does not land on one of them only.
#
# Usage (root): bench/tunnel_e2e.sh [BIN_DIR]      BIN_DIR defaults to build/default/bin
# Environment: ROUNDS; LAT_COUNT, LAT_RATE (paced run, per round); TPUT_COUNT, TPUT_WINDOW
# (closed loop, per round).
# Everything it creates (namespaces, processes) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/lib/chain.sh
source "$root/scripts/lib/chain.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$root/scripts/lib/bench.sh"
bin="${1:-$root/build/default/bin}"
rounds="${ROUNDS:-5}"
lat_count="${LAT_COUNT:-3000}"
lat_rate="${LAT_RATE:-2000}"
tput_count="${TPUT_COUNT:-100000}"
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
  chain_down "$C" "$X" "$S"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chain_up "$C" "$X" "$S" "$tag" 10.220.1.1 10.220.1.2 10.220.2.1 10.220.2.2

spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server 10.220.2.2:9000
spawn "$X" "$work/exit.log" "$bin/vorna-exit" --listen 10.220.1.2:7000 --psk "$psk" --allow-private
exit_pid="${pids[-1]}"  # ip netns exec execs the program: same process
sleep 0.5

cpu_ticks() {  # user + system clock ticks of a process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

median() {  # median of the numbers on stdin
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure NAME MODE(lat|tput) ROUND: one run, output kept in $work/NAME-MODE-ROUND.json
measure() {
  local name="$1" mode="$2" round="$3" count rate window
  if [ "$mode" = lat ]; then
    count="$lat_count"; rate="$lat_rate"; window=64
  else
    count="$tput_count"; rate=0; window="$tput_window"
  fi
  local out="$work/$name-$mode-$round.json"
  case "$name" in
    direct) ip netns exec "$C" "$bin/tunnel_udp_echo" client 10.220.2.2:9000 --count "$count" \
              --size 100 --rate "$rate" --window "$window" >"$out" ;;
    socat)
      # A fresh relay for each run: without fork, socat serves the first client that speaks
      # (its fork mode forks again for every datagram that queued up before the first child
      # took over, and a burst then goes astray).
      spawn "$X" "$work/socat.log" socat -b 65536 UDP4-LISTEN:9001,bind=10.220.1.2,reuseaddr \
        UDP4:10.220.2.2:9000
      local sp="${pids[-1]}"
      sleep 0.2
      ip netns exec "$C" "$bin/tunnel_udp_echo" client 10.220.1.2:9001 --count "$count" \
        --size 100 --rate "$rate" --window "$window" >"$out"
      kill -TERM -- "-$sp" 2>/dev/null || true
      wait "$sp" 2>/dev/null || true ;;
    tunnel) ip netns exec "$C" "$bin/vorna-probe" --psk "$psk" --path exit=10.220.1.2:7000 \
              --echo 10.220.2.2:9000 --count "$count" --size 100 --rate "$rate" \
              --window "$window" --seconds 0 >"$out" ;;
  esac
}

echo "tunnel_e2e: 100-byte UDP echo, client → exit → server namespaces, $(nproc) CPUs," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$rounds rounds of: paced $lat_count datagrams at $lat_rate/s; closed loop $tput_count datagrams," \
  "$tput_window in flight"
exit_ticks=0
for round in $(seq "$rounds"); do
  for name in direct socat tunnel; do
    measure "$name" lat "$round"
    [ "$name" = tunnel ] && before=$(cpu_ticks "$exit_pid")
    measure "$name" tput "$round"
    [ "$name" = tunnel ] && exit_ticks=$((exit_ticks + $(cpu_ticks "$exit_pid") - before))
  done
done

stat() {  # stat NAME MODE FIELD: median over the rounds
  for f in "$work/$1-$2-"*.json; do field "$3" <"$f"; done | median
}
lost() {  # lost NAME MODE: datagrams without an echo, all rounds together
  local total=0
  for f in "$work/$1-$2-"*.json; do total=$((total + $(field sent <"$f") - $(field received <"$f"))); done
  echo "$total"
}
printf '\n%-8s %9s %9s %9s %7s   %12s %7s\n' "path" "p50 µs" "p99 µs" "max µs" "lost" "echo rate/s" "lost"
for name in direct socat tunnel; do
  printf '%-8s %9s %9s %9s %7s   %12s %7s\n' "$name" \
    "$(stat "$name" lat p50_us)" "$(stat "$name" lat p99_us)" "$(stat "$name" lat max_us)" \
    "$(lost "$name" lat)" "$(stat "$name" tput rate)" "$(lost "$name" tput)"
done
echo "(each figure: median over $rounds rounds; lost: sum over the rounds)"

echoed=0
for f in "$work/tunnel-tput-"*.json; do echoed=$((echoed + $(field received <"$f"))); done
awk -v t="$exit_ticks" -v hz="$(getconf CLK_TCK)" -v n="$echoed" 'BEGIN {
  if (n > 0) printf "\nvorna-exit CPU per echoed datagram (both directions, closed loop): %.1f µs\n", t / hz * 1e6 / n
}'
ours=$(stat tunnel lat p50_us)
plain=$(stat socat lat p50_us)
rate=$(stat tunnel tput rate)
awk -v o="$ours" -v p="$plain" -v r="$rate" 'BEGIN {
  ratio = (p > 0) ? o / p : 0
  printf "p50 tunnel / socat = %.2f (target <= 1.40): %s\n", ratio, (ratio <= 1.40 ? "met" : "NOT met")
  printf "tunnel echo rate = %d/s (target >= 150000): %s\n", r, (r >= 150000 ? "met" : "NOT met")
}'
