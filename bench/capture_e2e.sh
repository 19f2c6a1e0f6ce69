#!/usr/bin/env bash
# End-to-end capture benchmark: a game-like UDP flow (128-byte datagrams) from a "game" program
# on a client namespace to an echo server, captured by a real boost session (vorna-boostctl:
# NFQUEUE diversion, tunnel client) and carried through vorna-exit.
#
#   client 10.232.1.1 ── 10.232.1.2 exit 44.232.2.1 ── 44.232.2.2 server (echo :9000)
#
# The server's address is from a public range because only routable destinations are tunnelled;
# it exists only inside these namespaces. The exit namespace also routes, which gives the direct
# baseline over the same hops.
#
# Runs, each measured with the same echo meter (bench/tunnel_udp_echo, copied as game.exe so
# that the capture can select it by name):
#   direct   no capture at all;
#   passed   vorna-boostctl runs, the program is not selected: its packets cross the diversion
#            queue and are passed on (the cost the capture puts on every other program);
#   capture  vorna-boostctl selects game.exe: capture → tunnel → vorna-exit → server and back;
#   wg       (when wireguard-go and wg are installed) the same flow routed through a
#            wireguard-go tunnel between the client and the exit namespaces, both ends in user
#            space like ours;
#   ovpn     (when openvpn is installed) the same through OpenVPN over UDP between the same
#            namespaces (point-to-point with a shared key: no handshake to wait for, the data
#            path is the one a TLS setup uses).
# For each: p50/p99 round trip at LAT_RATE datagrams/s, and the closed-loop echo rate (64 in
# flight). For capture also the highest paced rate with no datagram lost and none slipping past
# the capture, and the CPU time of vorna-boostctl (capture and tunnel client together) per
# echoed datagram, read from the kernel's per-thread run-time counters.
#
# Usage (root): bench/capture_e2e.sh [BIN_DIR]      BIN_DIR defaults to build/default/bin
# Environment: LAT_COUNT (paced datagrams, default 5000), LAT_RATE (their rate, default 1000/s),
#              TPUT_COUNT (closed loop, 200000),
#              RATES (the paced rates tried for the lossless maximum), NO_WG=1 (skip wg),
#              NO_OVPN=1 (skip ovpn),
#              NICE=1: every program of the benchmark runs at nice -15, so that other work on
#              a shared machine (compilers) weighs less on the latencies. (Not real-time
#              priority: wireguard-go's runtime spins and would starve the machine.)
#              COMPARE_BIN=DIR: also a "compare" run, the paced capture run with DIR's
#              vorna-boostctl (an older build), so that a change is judged side by side in one
#              run on the same loaded machine. LAT_ONLY=1: paced runs only (no closed loop, no
#              rate ladder).
# Everything it creates (namespaces, processes, keys) is removed when it ends, also on Ctrl-C.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/lib/chain.sh
source "$root/scripts/lib/chain.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$root/scripts/lib/bench.sh"
bin="${1:-$root/build/default/bin}"
lat_count="${LAT_COUNT:-5000}"
lat_rate="${LAT_RATE:-1000}"
lat_only="${LAT_ONLY:-}"
compare_bin="${COMPARE_BIN:-}"
tput_count="${TPUT_COUNT:-200000}"
rates="${RATES:-2000 5000 10000 20000 30000 40000 60000 80000 100000}"
psk="capture e2e benchmark key"
server=44.232.2.2

die() { echo "capture_e2e: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "нужны права root (сетевые пространства имён)"
for b in vorna-exit vorna-boostctl tunnel_udp_echo; do
  [ -x "$bin/$b" ] || die "нет $bin/$b — соберите: ninja -C <build> vorna-exit vorna-boostctl tunnel_udp_echo"
done
wg_ok=0
if [ -z "${NO_WG:-}" ] && command -v wireguard-go >/dev/null && command -v wg >/dev/null &&
  [ -c /dev/net/tun ]; then
  wg_ok=1
fi

ovpn_ok=0
if [ -z "${NO_OVPN:-}" ] && command -v openvpn >/dev/null && [ -c /dev/net/tun ]; then
  ovpn_ok=1
fi

rt=()
[ -n "${NICE:-}" ] && rt=(nice -n -15)

tag="vbc$$"
C="$tag-c"; X="$tag-x"; S="$tag-s"
work="$(mktemp -d)"
chmod 700 "$work"
pids=()
boost_pid=""
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for _ in $(seq 30); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  chain_down "$C" "$X" "$S"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

chain_up "$C" "$X" "$S" "$tag" 10.232.1.1 10.232.1.2 44.232.2.1 "$server"

cp "$bin/tunnel_udp_echo" "$work/game.exe"

spawn "$S" "$work/echo.log" "$bin/tunnel_udp_echo" server "$server:9000"
spawn "$X" "$work/exit.log" "$bin/vorna-exit" --listen 10.232.1.2:7000 --psk "$psk"
exit_pid="${pids[-1]}"  # ip netns exec execs the program: same process
sleep 0.5

cpu_ns() {  # on-CPU nanoseconds of every live thread of a process
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

last_tx() {  # the tx_packets of vorna-boostctl's latest figures line
  grep '^{' "$work/boost.out" | tail -n1 | field tx_packets
}

start_boost() {  # start_boost [BIN_DIR]
  boost_up "$C" "$work/boost.out" "${1:-$bin}/vorna-boostctl" --psk "$psk" \
    --path exit=10.232.1.2:7000 --process game.exe --stats-every 100
}

# echo_run OUT PROGRAM TARGET COUNT RATE: one echo-meter run from the client namespace. A run
# that does not finish in time is killed and fails (a stalled path must not hang the script).
echo_run() {
  local limit=120
  [ "$5" != 0 ] && limit=$(($4 / $5 + 30))
  timeout -s KILL "$limit" ip netns exec "$C" "${rt[@]}" "$2" client "$3" --count "$4" --size 128 \
    --rate "$5" --window 64 >"$1"
}

measure() {  # measure NAME PROGRAM TARGET: paced latency run and closed-loop run
  echo_run "$work/$1-lat.json" "$2" "$3" "$lat_count" "$lat_rate" || die "$1: замер задержки завис"
  tput_run "$work/$1-tput.json" "$2" "$3" || die "$1: замер скорости завис"
}

tput_run() {  # tput_run OUT PROGRAM TARGET: the closed loop (an empty result with LAT_ONLY)
  if [ -n "$lat_only" ]; then
    echo '{"sent": 0, "received": 0, "rate": 0}' >"$1"
    return 0
  fi
  echo_run "$1" "$2" "$3" "$tput_count" 0
}

echo "capture_e2e: 128-byte UDP echo, client → exit → server namespaces, $(nproc) CPUs${rt[*]:+, nice -15}"
echo "paced runs: $lat_count datagrams at $lat_rate/s; closed loop: $tput_count datagrams, 64 in flight"

measure direct "$work/game.exe" "$server:9000"

start_boost
# The same program under its own name is not selected: diverted, judged, passed on.
measure passed "$bin/tunnel_udp_echo" "$server:9000"

# Capture: latency at 1 kHz with the CPU it costs, then the closed loop with its CPU.
sleep 0.3
c0=$(cpu_ns "$boost_pid"); x0=$(cpu_ns "$exit_pid")
echo_run "$work/capture-lat.json" "$work/game.exe" "$server:9000" "$lat_count" "$lat_rate" ||
  die "capture: замер задержки завис"
c1=$(cpu_ns "$boost_pid"); x1=$(cpu_ns "$exit_pid")
tput_run "$work/capture-tput.json" "$work/game.exe" "$server:9000" ||
  die "capture: замер скорости завис (перехват перестал пропускать пакеты)"
c2=$(cpu_ns "$boost_pid"); x2=$(cpu_ns "$exit_pid")
sleep 0.3
tx_all=$(last_tx)

# The highest paced rate at which every datagram came back and every one went through the
# capture (a full diversion queue lets packets past it, which would look like no loss).
best_rate=0
stalled=""
: >"$work/ladder.txt"
[ -n "$lat_only" ] && rates=""
for r in $rates; do
  sleep 0.3
  t0=$(last_tx)
  if ! echo_run "$work/rate-$r.json" "$work/game.exe" "$server:9000" $((r * 2)) "$r"; then
    printf '  %7d/s asked: the run stalled and was killed (tunnelled %d since its start)\n' \
      "$r" $(($(last_tx) - t0)) >>"$work/ladder.txt"
    stalled="$r"
    break
  fi
  sleep 0.3
  t1=$(last_tx)
  sent=$(field sent <"$work/rate-$r.json"); got=$(field received <"$work/rate-$r.json")
  achieved=$(field rate <"$work/rate-$r.json")
  captured=$((t1 - t0))
  printf '  %7d/s asked, %9.0f/s echoed: sent %d, lost %d, past the capture %d\n' "$r" \
    "$achieved" "$sent" $((sent - got)) $((sent > captured ? sent - captured : 0)) >>"$work/ladder.txt"
  if [ "$got" -lt "$sent" ] || [ "$captured" -lt "$sent" ]; then break; fi
  # A paced run that could not keep its rate is the sender's limit, not a lossless rate.
  awk -v a="$achieved" -v r="$r" 'BEGIN { exit !(a >= 0.95 * r) }' || break
  best_rate="$r"
done
boost_down "$C"

if [ -n "$compare_bin" ]; then
  start_boost "$compare_bin"
  sleep 0.3
  echo_run "$work/compare-lat.json" "$work/game.exe" "$server:9000" "$lat_count" "$lat_rate" ||
    die "compare: замер задержки завис"
  echo '{"sent": 0, "received": 0, "rate": 0}' >"$work/compare-tput.json"
  boost_down "$C"
fi

if [ "$wg_ok" = 1 ]; then
  # wireguard-go on both ends, as our tunnel has user space on both ends; the route to the
  # server goes into the tunnel only for this run.
  umask 077
  for side in c x; do
    wg genkey >"$work/wg-$side.key"
    wg pubkey <"$work/wg-$side.key" >"$work/wg-$side.pub"
  done
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  # The control sockets live in /var/run/wireguard, shared by every namespace: one name each.
  wc="${tag}w"; wx="${tag}v"
  spawn "$C" "$work/wg-c.log" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wc"
  wgc_pid="${pids[-1]}"
  spawn "$X" "$work/wg-x.log" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wx"
  wgx_pid="${pids[-1]}"
  for _ in $(seq 50); do
    [ -S "/var/run/wireguard/$wc.sock" ] && [ -S "/var/run/wireguard/$wx.sock" ] && break
    sleep 0.1
  done
  ip netns exec "$X" wg set "$wx" listen-port 51820 private-key "$work/wg-x.key" \
    peer "$(cat "$work/wg-c.pub")" allowed-ips 10.99.0.1/32
  ip netns exec "$C" wg set "$wc" private-key "$work/wg-c.key" \
    peer "$(cat "$work/wg-x.pub")" allowed-ips 44.232.2.0/24 endpoint 10.232.1.2:51820
  ip -n "$X" addr add 10.99.0.2/24 dev "$wx"
  ip -n "$C" addr add 10.99.0.1/24 dev "$wc"
  ip -n "$X" link set "$wx" up
  ip -n "$C" link set "$wc" up
  ip -n "$C" route add 44.232.2.0/24 dev "$wc"
  sleep 0.3
  w0=$(cpu_ns "$wgc_pid"); v0=$(cpu_ns "$wgx_pid")
  echo_run "$work/wg-lat.json" "$work/game.exe" "$server:9000" "$lat_count" "$lat_rate" || die "wg: замер задержки завис"
  w1=$(cpu_ns "$wgc_pid"); v1=$(cpu_ns "$wgx_pid")
  tput_run "$work/wg-tput.json" "$work/game.exe" "$server:9000" || die "wg: замер скорости завис"
  w2=$(cpu_ns "$wgc_pid"); v2=$(cpu_ns "$wgx_pid")
  ip -n "$C" route del 44.232.2.0/24 dev "$wc"
fi

if [ "$ovpn_ok" = 1 ]; then
  umask 077
  openvpn --genkey secret "$work/ovpn.key" >/dev/null
  oc="${tag}o"; ox="${tag}p"
  ovpn=(openvpn --dev-type tun --proto udp --secret "$work/ovpn.key" --cipher AES-256-CBC
    --auth SHA256 --ping 1 --verb 3)
  spawn "$X" "$work/ovpn-x.log" "${ovpn[@]}" --dev "$ox" --local 10.232.1.2 --lport 1194 \
    --ifconfig 10.98.0.2 10.98.0.1
  ovx_pid="${pids[-1]}"
  spawn "$C" "$work/ovpn-c.log" "${ovpn[@]}" --dev "$oc" --nobind --remote 10.232.1.2 1194 \
    --ifconfig 10.98.0.1 10.98.0.2
  ovc_pid="${pids[-1]}"
  for _ in $(seq 100); do
    grep -q "Peer Connection Initiated" "$work/ovpn-c.log" 2>/dev/null &&
      grep -q "Peer Connection Initiated" "$work/ovpn-x.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Peer Connection Initiated" "$work/ovpn-c.log" ||
    { cat "$work/ovpn-c.log" "$work/ovpn-x.log" >&2; die "ovpn: туннель OpenVPN не поднялся"; }
  ip -n "$C" route add 44.232.2.0/24 dev "$oc"
  sleep 0.3
  o0=$(cpu_ns "$ovc_pid"); p0=$(cpu_ns "$ovx_pid")
  echo_run "$work/ovpn-lat.json" "$work/game.exe" "$server:9000" "$lat_count" "$lat_rate" ||
    die "ovpn: замер задержки завис"
  o1=$(cpu_ns "$ovc_pid"); p1=$(cpu_ns "$ovx_pid")
  tput_run "$work/ovpn-tput.json" "$work/game.exe" "$server:9000" || die "ovpn: замер скорости завис"
  o2=$(cpu_ns "$ovc_pid"); p2=$(cpu_ns "$ovx_pid")
  ip -n "$C" route del 44.232.2.0/24 dev "$oc"
fi

runs="direct passed capture"
[ -n "$compare_bin" ] && runs="$runs compare"
[ "$wg_ok" = 1 ] && runs="$runs wg"
[ "$ovpn_ok" = 1 ] && runs="$runs ovpn"
printf '\n%-8s %9s %9s %9s %7s   %12s %7s\n' "path" "p50 µs" "p99 µs" "max µs" "lost" "echo rate/s" "lost"
for name in $runs; do
  l="$work/$name-lat.json"; t="$work/$name-tput.json"
  printf '%-8s %9s %9s %9s %7s   %12s %7s\n' "$name" \
    "$(field p50_us <"$l")" "$(field p99_us <"$l")" "$(field max_us <"$l")" \
    "$(( $(field sent <"$l") - $(field received <"$l") ))" \
    "$(field rate <"$t")" "$(( $(field sent <"$t") - $(field received <"$t") ))"
done

echo
echo "paced rates through the capture (2 s each):"
cat "$work/ladder.txt"
echo "highest rate without loss: $best_rate/s"
if [ -n "$stalled" ]; then
  echo "warning: at $stalled/s the capture stopped moving packets for good (tx_packets frozen)"
fi

# cpu_row LABEL NS_PACED NS_CLOSED N_PACED N_CLOSED: CPU time per echoed datagram of one
# program, paced and in the closed loop (nothing when the paced run echoed nothing).
cpu_row() {
  awk -v l="$1" -v a="$2" -v b="$3" -v n1="$4" -v n2="$5" -v r="$lat_rate" '
  function perDatagram(ns, n) { return n > 0 ? sprintf("%.1f µs", ns / n / 1e3) : "-" }
  BEGIN { if (n1 > 0) printf "  %s at %d/s: %.1f µs   closed loop: %s\n", l, r, a / n1 / 1e3, perDatagram(b, n2) }'
}

lat_n=$(field received <"$work/capture-lat.json")
tput_n=$(field received <"$work/capture-tput.json")
printf "\nCPU per echoed datagram (one captured, one injected):\n"
cpu_row "vorna-boostctl " "$((c1 - c0))" "$((c2 - c1))" "$lat_n" "$tput_n"
cpu_row "vorna-exit     " "$((x1 - x0))" "$((x2 - x1))" "$lat_n" "$tput_n"
tput_sent=$(field sent <"$work/capture-tput.json")
if [ -n "$tx_all" ] && [ "$tx_all" -lt $((lat_count + tput_sent)) ]; then
  echo "warning: vorna-boostctl tunnelled $tx_all datagrams of $((lat_count + tput_sent)): some went past the capture"
fi

if [ "$wg_ok" = 1 ]; then
  wg_n=$(field received <"$work/wg-lat.json")
  wg_t=$(field received <"$work/wg-tput.json")
  cpu_row "wireguard-go    client" "$((w1 - w0))" "$((w2 - w1))" "$wg_n" "$wg_t"
  cpu_row "wireguard-go    exit  " "$((v1 - v0))" "$((v2 - v1))" "$wg_n" "$wg_t"
fi
if [ "$ovpn_ok" = 1 ]; then
  ov_n=$(field received <"$work/ovpn-lat.json")
  ov_t=$(field received <"$work/ovpn-tput.json")
  cpu_row "openvpn         client" "$((o1 - o0))" "$((o2 - o1))" "$ov_n" "$ov_t"
  cpu_row "openvpn         exit  " "$((p1 - p0))" "$((p2 - p1))" "$ov_n" "$ov_t"
fi

direct=$(field p50_us <"$work/direct-lat.json")
ours=$(field p50_us <"$work/capture-lat.json")
awk -v d="$direct" -v o="$ours" 'BEGIN {
  added = o - d
  printf "\nadded p50 over direct: %.0f µs (target <= 150): %s\n", added, (added <= 150 ? "met" : "NOT met")
}'
if [ "$wg_ok" = 1 ]; then
  wgp=$(field p50_us <"$work/wg-lat.json")
  awk -v d="$direct" -v o="$ours" -v w="$wgp" 'BEGIN {
    ao = o - d; aw = w - d
    if (aw > 0) printf "added p50: ours %.0f µs, wireguard-go %.0f µs, ratio %.2f (target <= 0.67): %s\n", ao, aw, ao / aw, (ao / aw <= 0.67 ? "met" : "NOT met")
  }'
else
  echo "(wireguard-go or wg not installed, or NO_WG set: no comparison)"
fi
