#!/usr/bin/env bash
# What the real window costs: VornaBoost (GTK + WebKitGTK) under a virtual X display with
# software GL and a small window manager, fresh settings, nothing else running. Prints the CPU
# of the program and of each WebKit process as % of one core per second of wall time (median of
# --runs samples of --seconds each) for the states a user leaves the window in, with the
# engine's compositing on and off; then the same page in headless Chromium (bench/page_cost.sh)
# so the two engines can be compared.
#
#   bash bench/window_cost.sh [--seconds N] [--runs N] [--no-chromium] [--program PATH]
#
# Needs Xvfb, twm, xdotool and xmessage (scripts/deps/shell.txt) and a build of VornaBoost
# (build/default/bin/VornaBoost). Boosting in the real window runs the namespace demo
# (scripts/demo.sh: an exit, a game server and a demo game, all in namespaces of their own), so
# those rows need root and vorna-exit and vorna-testsrv built beside the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$root/build/default/bin/VornaBoost"
seconds=6
runs=3
chromium=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --no-chromium) chromium=0; shift ;;
    --program) program="$2"; shift 2 ;;
    *) echo "window_cost: неизвестный параметр $1" >&2; exit 2 ;;
  esac
done
for tool in Xvfb twm xdotool xmessage; do
  command -v "$tool" >/dev/null || { echo "window_cost: нет $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "window_cost: нет $program — соберите VornaBoost" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  # Children first, the display last: a client that loses its display mid-way only complains.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own; -displayfd picks a free number.
exec 5>"$tmp/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
pids+=($!)
exec 5>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
DISPLAY=":$(head -n1 "$tmp/display")"
export DISPLAY
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1
# twm's default fonts are not on a bare server (the server's built-in "fixed" is), and by default
# it waits for a click to place each new window.
printf 'TitleFont "fixed"\nMenuFont "fixed"\nIconFont "fixed"\nResizeFont "fixed"\nIconManagerFont "fixed"\nRandomPlacement\nUsePPosition "on"\nNoTitle\n' >"$tmp/twmrc"
LANG=C twm -f "$tmp/twmrc" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
descendants() {
  local p
  for p in $(pgrep -P "$1" 2>/dev/null); do echo "$p"; descendants "$p"; done
}
hz="$(getconf CLK_TCK)"
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# One sample: % of one core per second for the program, the web process, the network process.
sample() {
  local main="$1" before=() after=() p t0 t1 procs
  mapfile -t procs < <(echo "$main"; descendants "$main")
  for p in "${procs[@]}"; do before+=("$(cpu_ticks "$p")"); done
  t0="$(date +%s.%N)"
  sleep "$seconds"
  t1="$(date +%s.%N)"
  for p in "${procs[@]}"; do after+=("$(cpu_ticks "$p")"); done
  local prog=0 web=0 net=0 i name d
  for i in "${!procs[@]}"; do
    d=$((after[i] - before[i]))
    name="$(cat "/proc/${procs[i]}/comm" 2>/dev/null || echo gone)"
    case "$name" in
      WebKitWebProces*) web=$((web + d)) ;;
      WebKitNetworkPr*) net=$((net + d)) ;;
      *) [ "${procs[i]}" = "$main" ] && prog=$((prog + d)) ;;
    esac
  done
  awk -v p="$prog" -v w="$web" -v n="$net" -v hz="$hz" -v a="$t0" -v b="$t1" \
    'BEGIN { s = (b - a) * hz / 100; printf "%.1f %.1f %.1f %.1f\n", p / s, w / s, n / s, (p + w + n) / s }'
}
measure() {  # label
  local out=() col
  for _ in $(seq "$runs"); do out+=("$(sample "$vb")"); done
  local row=""
  for col in 1 2 3 4; do
    row+="$(printf '%s\n' "${out[@]}" | awk -v c="$col" '{ print $c }' | median | awk '{ printf "%9.1f", $1 }')"
  done
  printf '%-12s %-34s%s\n' "$mode" "$1" "$row"
}

# The page's window: GTK also makes a small leader window with the same title.
window_id() {
  local w
  for _ in $(seq 100); do
    for w in $(xdotool search --name '^Vorna Zever$' 2>/dev/null); do
      xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 1280x820' && { echo "$w"; return; }
    done
    sleep 0.2
  done
}
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.6; }
focus_window() { xdotool windowmap --sync "$wid" 2>/dev/null || true; xdotool windowfocus --sync "$wid"; xdotool mousemove --window "$wid" 640 500; }

run_mode() {  # compositing: on | off
  mode="compositing-$1"
  local cfg="$tmp/$1"
  mkdir -p "$cfg/config" "$cfg/runtime"
  chmod 700 "$cfg/runtime"
  (
    export XDG_CONFIG_HOME="$cfg/config" XDG_RUNTIME_DIR="$cfg/runtime"
    [ "$1" = off ] && export WEBKIT_DISABLE_COMPOSITING_MODE=1
    exec "$program" >"$cfg/log" 2>&1
  ) &
  vb=$!
  pids+=("$vb")
  wid="$(window_id)"
  focus_window
  sleep 4 # the page loads and settles
  measure "home idle, visible, focused"
  unfocus
  measure "home idle, visible, not focused"
  refocus
  xdotool windowminimize --sync "$wid"
  sleep 1
  measure "home idle, minimised"
  focus_window
  sleep 1
  click "$NAV_SETTINGS_X" "$NAV_Y"
  measure "settings shown"
  click "$ANIM_TOGGLE_X" "$ANIM_TOGGLE_Y"
  click "$NAV_HOME_X" "$NAV_Y"
  measure "home idle, animation off"
  click "$NAV_SETTINGS_X" "$NAV_Y"
  click "$ANIM_TOGGLE_X" "$ANIM_TOGGLE_Y"
  click "$NAV_HOME_X" "$NAV_Y"
  click "$CLOSE_X" "$NAV_Y" # the page's own close button: hides to the tray
  sleep 1
  if kill -0 "$vb" 2>/dev/null; then
    measure "hidden to the tray"
  else
    printf '%-12s %-34s%s\n' "$mode" "hidden to the tray" "   (the program quit instead)"
  fi
  kill -TERM "$vb" 2>/dev/null || true
  wait "$vb" 2>/dev/null || true
}

unfocus() {  # a game in front: another window takes the focus
  xmessage -geometry 300x80+10+10 "игра на переднем плане" 2>/dev/null &
  game=$!
  sleep 0.5
  xdotool windowfocus --sync "$(xdotool search --sync --class xmessage | head -n1)"
  sleep 1
}
refocus() {
  kill "$game" 2>/dev/null || true
  wait "$game" 2>/dev/null || true
  focus_window
}

run_boost() {  # boosting in the real window: the demo chain, started with "Погнали"
  mode="boosting"
  if [ "$(id -u)" -ne 0 ]; then
    printf '%-12s %-34s%s\n' "$mode" "(демо)" "   нужны права root — пропущено"
    return
  fi
  local cfg="$tmp/boost"
  mkdir -p "$cfg/runtime"
  chmod 700 "$cfg/runtime"
  XDG_RUNTIME_DIR="$cfg/runtime" VB_BIN="$(dirname "$program")" bash "$root/scripts/demo.sh" \
    >"$cfg/demo.log" 2>&1 &
  local demo=$!
  pids+=("$demo")
  wid="$(window_id)"
  vb="$(pgrep -n -x VornaBoost || true)"
  if [ -z "$wid" ] || [ -z "$vb" ]; then
    printf '%-12s %-34s%s\n' "$mode" "(демо)" "   не запустилось: $(tail -n1 "$cfg/demo.log")"
  else
    focus_window
    sleep 4
    click "$START_X" "$START_Y"
    xdotool mousemove --window "$wid" 640 100
    sleep 6 # the session starts and the first figures arrive
    measure "home boosting, visible, focused"
    unfocus
    measure "home boosting, not focused"
    refocus
    xdotool windowminimize --sync "$wid"
    sleep 1
    measure "home boosting, minimised"
  fi
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
}

# Where the page's controls are in the 1280 × 820 window (its layout at that size).
NAV_Y=27
NAV_HOME_X=247
NAV_SETTINGS_X=585
CLOSE_X=1251
START_X=316 # "Погнали" with the demo's game and server chosen
START_Y=454
ANIM_TOGGLE_X=1170
ANIM_TOGGLE_Y=730
echo "window cost: % of one core per second of wall time, median of $runs × ${seconds} s, $(nproc) cores"
printf '%-12s %-34s%9s%9s%9s%9s\n' mode scenario program web network total
run_mode on
run_mode off
run_boost

if [ "$chromium" = 1 ]; then
  echo
  bash "$root/bench/page_cost.sh" --seconds "$seconds"
fi
