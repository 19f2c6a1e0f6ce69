#!/usr/bin/env bash
# The main job on one machine: a game's UDP carried through our tunnel to an exit and on to the
# game's server, with every host but the user's screen inside network namespaces of our own.
#
#   vbdemo-client  10.77.1.1 ── 10.77.1.2  vbdemo-exit  44.77.0.1 ── 44.77.0.2  vbdemo-server
#   VornaBoost, the demo game "cs2.exe"    vorna-exit (routes too)   vorna-testsrv (UDP/TCP echo)
#   vorna-backend on the client's 127.0.0.1
#
# 44.77.0.0/24 is a public range, because only routable destinations are tunnelled; it exists
# only inside these namespaces, nothing is added to the machine's own network. Our backend runs
# beside the program with one demo account (its e-mail and password are printed), the demo exit
# as its one route and a ticket secret shared with the exit; letters (registration codes) go to
# an outbox folder whose path is printed. The settings file names that backend and lives in a
# temporary folder, never in the user's configuration. With --no-backend there are no accounts:
# the settings name the exit itself ("Демо-выход", with a fresh random key). The window opens when a display is there (--headless forces the page
# address instead; it is forwarded to 127.0.0.1 of this machine so any browser can open it).
# Ctrl+C, closing the window or "Выход" stops everything and removes all of it.
#
# VornaBoost and the demo game run as the user who ran the demo (the one sudo names), the way an
# installed program runs for its user: with CAP_NET_ADMIN and CAP_NET_RAW handed over exactly as
# the launcher hands them (bounding set of the two, kept across the change of user, ambient, no
# new privileges; setpriv does these steps), never as root. When root runs the demo directly, a
# throw-away user "vbdemoPID" stands in and is removed at the end.
#
#   scripts/demo.sh [--headless] [--url-file FILE] [--no-backend]   (binaries from build/default/bin)
#
# --url-file: write the page address there once it answers (the browser tests wait for it).
# Needs root for the namespaces and the capture; asks sudo for it when run by a user.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib/chain.sh
source "$root/scripts/lib/chain.sh"
bin="${VB_BIN:-$root/build/default/bin}"
headless=0
url_file=""
backend=1
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --url-file) url_file="${2:?--url-file: нужен путь}"; shift ;;
    --no-backend) backend=0 ;;
    *) echo "demo: неизвестный параметр $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "demo: нужны права root (сетевые пространства и перехват пакетов), а sudo нет" >&2
    exit 1
  fi
  echo "demo: нужны права root для сетевых пространств и перехвата — спрашиваю sudo"
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
  args=()
  [ "$headless" -eq 1 ] && args+=(--headless)
  [ -n "$url_file" ] && args+=(--url-file "$url_file")
  [ "$backend" -eq 0 ] && args+=(--no-backend)
  exec sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,VB_BIN \
    bash "$0" "${args[@]}"
fi

needed=(VornaBoost vorna-exit vorna-testsrv)
[ "$backend" -eq 1 ] && needed+=(vorna-backend)
for p in "${needed[@]}"; do
  if [ ! -x "$bin/$p" ]; then
    echo "demo: нет $bin/$p — сначала соберите проект (bash scripts/run.sh делает это сам)" >&2
    exit 1
  fi
done
for c in ip iptables socat flock setpriv; do
  command -v "$c" >/dev/null 2>&1 || { echo "demo: не найдена программа $c (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# One demo at a time: the namespace names are fixed so that leftovers of a killed run can be
# found and removed.
exec 9>/run/lock/vornaboost-demo.lock
flock -n 9 || { echo "demo: другое демо уже запущено" >&2; exit 1; }
# Users of killed runs: nothing of theirs can still run, since only one demo runs at a time.
for u in $(getent passwd | cut -d: -f1 | grep -E '^vbdemo[0-9]+$' || true); do
  pkill -KILL -u "$u" 2>/dev/null || true
  userdel "$u" 2>/dev/null || true
done

NS_CLIENT=vbdemo-client
NS_EXIT=vbdemo-exit
NS_SERVER=vbdemo-server
CLIENT_IP=10.77.1.1
EXIT_IP=10.77.1.2
EXIT_OUT_IP=44.77.0.1
SERVER_IP=44.77.0.2
EXIT_PORT=7000
GAME_PORT=27015
DEMO_EMAIL=demo@example.ru

work="$(mktemp -d /tmp/vornaboost-demo.XXXXXX)"
pids=()
vb_pid=""
demo_user=""  # the throw-away user, when this run made one

# Starts a program inside a namespace in the background. `ip netns exec` becomes the program, so
# $! is the program itself and a signal to it reaches the program (a subshell's pid would not).
spawn() { local ns="$1"; shift; ip netns exec "$ns" "$@" 9>&- & }

cleanup() {
  set +e
  trap - EXIT INT TERM
  # VornaBoost first and gently: it stops its sessions and removes its diversion rules itself.
  if [ -n "$vb_pid" ] && kill -0 "$vb_pid" 2>/dev/null; then
    kill -TERM "$vb_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$vb_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$vb_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}" $vb_pid; do wait "$p" 2>/dev/null; done
  chain_down "$NS_CLIENT" "$NS_EXIT" "$NS_SERVER"
  [ -n "$url_file" ] && rm -f "$url_file"
  rm -rf "$work"
  if [ -n "$demo_user" ]; then
    pkill -KILL -u "$demo_user" 2>/dev/null
    userdel "$demo_user" 2>/dev/null
  fi
  echo "demo: остановлено, всё созданное убрано"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The desktop user: the one who asked sudo, else a throw-away one.
if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ] && getent passwd "$SUDO_UID" >/dev/null; then
  run_uid="$SUDO_UID"
  run_gid="$(getent passwd "$SUDO_UID" | cut -d: -f4)"
else
  command -v useradd >/dev/null 2>&1 || { echo "demo: нет useradd, а демо-пользователь нужен" >&2; exit 1; }
  demo_user="vbdemo$$"
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$demo_user"
  run_uid="$(id -u "$demo_user")"
  run_gid="$(id -g "$demo_user")"
fi
run_name="$(getent passwd "$run_uid" | cut -d: -f1)"
as_user=(setpriv --reuid="$run_uid" --regid="$run_gid" --init-groups)
# The launcher's hand-over: only the two capture rights, for good.
caps='-all,+net_admin,+net_raw'
with_caps=("${as_user[@]}" --bounding-set="$caps" --inh-caps="$caps" --ambient-caps="$caps"
  --no-new-privs)
# What the user's programs may reach of the demo's folder: their own corner and what is named.
chmod 0711 "$work"
mkdir -p "$work/user/cache" "$work/user/run" "$work/user/home"
chown -R "$run_uid:$run_gid" "$work/user"
chmod 0700 "$work/user/run"
echo "demo: VornaBoost и демо-игра работают от пользователя $run_name (uid $run_uid) с правами перехвата"
# Loading kernel modules is root's; the program, with the capture rights only, finds them loaded.
modprobe -q nfnetlink_queue 2>/dev/null || true
modprobe -q xt_NFQUEUE 2>/dev/null || true

echo "demo: создаю сетевые пространства $NS_CLIENT, $NS_EXIT, $NS_SERVER"
chain_up "$NS_CLIENT" "$NS_EXIT" "$NS_SERVER" vbd "$CLIENT_IP" "$EXIT_IP" "$EXIT_OUT_IP" "$SERVER_IP"

psk="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
exit_auth=(--psk "$psk")
if [ "$backend" -eq 1 ]; then
  "$bin/vorna-backend" keygen "$work/ticket.key" >/dev/null
  exit_auth=(--ticket-secret "$work/ticket.key")
fi
spawn "$NS_EXIT" "$bin/vorna-exit" --listen "$EXIT_IP:$EXIT_PORT" "${exit_auth[@]}" \
  --log "$work/exit.log" >"$work/exit.out"
pids+=($!)
spawn "$NS_SERVER" "$bin/vorna-testsrv" --udp-echo "$SERVER_IP:$GAME_PORT" \
  --tcp-echo "$SERVER_IP:$GAME_PORT" >"$work/server.log" 2>&1
pids+=($!)

mkdir -p "$work/config/VornaBooster"
umask 077
if [ "$backend" -eq 1 ]; then
  cat >"$work/routes.json" <<EOF
{"routes": [{"id": 1, "name": "Демо-выход", "group": "", "region": "de",
  "exit": "$EXIT_IP:$EXIT_PORT", "purpose": "", "load": 0.1, "entries": []}], "ruGameNets": []}
EOF
  demo_password="$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$demo_password" |
    "$bin/vorna-backend" user add "$DEMO_EMAIL" --db "$work/backend.db" >/dev/null
  # Plain HTTP is accepted for a backend on loopback only; the program runs beside it.
  spawn "$NS_CLIENT" "$bin/vorna-backend" --listen 127.0.0.1:0 --db "$work/backend.db" \
    --outbox "$work/outbox" --routes "$work/routes.json" --ticket-secret "$work/ticket.key" \
    >"$work/backend.out" 2>"$work/backend.log"
  pids+=($!)
  listen=""
  for _ in $(seq 100); do
    listen="$(sed -n 's/.*"ready":true,"listen":"\([^"]*\)".*/\1/p' "$work/backend.out" 2>/dev/null)"
    [ -n "$listen" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$listen" ]; then
    echo "demo: vorna-backend не запустился; журнал:" >&2
    tail -n 20 "$work/backend.log" >&2 || true
    exit 1
  fi
  cat >"$work/config/VornaBooster/settings.json" <<EOF
{
  "backendUrl": "http://$listen",
  "selectedGame": "cs2",
  "mode": ""
}
EOF
else
  cat >"$work/config/VornaBooster/settings.json" <<EOF
{
  "servers": [
    {
      "id": "demo",
      "name": "Демо-выход",
      "region": "DE",
      "exit": "$EXIT_IP:$EXIT_PORT",
      "psk": "$psk"
    }
  ],
  "customGames": null,
  "selectedGame": "cs2",
  "selectedServer": "demo",
  "mode": "",
  "tunnelTCP": false,
  "customApps": null,
  "enabledApps": null
}
EOF
fi
umask 022
chown -R "$run_uid:$run_gid" "$work/config"

# The demo game: our test program under the file name the catalog knows for Counter-Strike 2,
# sending small datagrams to its server like a game does between ticks; the user's, like a game.
cp "$bin/vorna-testsrv" "$work/cs2.exe"
chmod 0755 "$work/cs2.exe"
spawn "$NS_CLIENT" "${as_user[@]}" "$work/cs2.exe" --game "$SERVER_IP:$GAME_PORT" --rate 30 \
  --size 120 >"$work/game.log" 2>&1
pids+=($!)

# The program as the user can reach it: a build in a folder of root's is copied.
vb_exe="$bin/VornaBoost"
if ! "${as_user[@]}" test -x "$vb_exe"; then
  cp "$vb_exe" "$work/VornaBoost"
  chmod 0755 "$work/VornaBoost"
  vb_exe="$work/VornaBoost"
fi
# The user's session for the window (its display, bus and runtime folder); a headless page
# needs none, and then the single-instance lock lives in the demo's own runtime folder, apart
# from a VornaBoost the user may have running.
runtime="$work/user/run"
xauth=""
if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ]; then
  cp "$XAUTHORITY" "$work/user/Xauthority"
  chown "$run_uid:$run_gid" "$work/user/Xauthority"
  chmod 0600 "$work/user/Xauthority"
  xauth="$work/user/Xauthority"
fi

vb_args=()
session=()
if [ "$headless" -eq 1 ] || [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  vb_args+=(--headless)
else
  session+=("DISPLAY=${DISPLAY:-}" "WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}")
  [ -n "$xauth" ] && session+=("XAUTHORITY=$xauth")
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ "$(stat -c %u "$XDG_RUNTIME_DIR" 2>/dev/null)" = "$run_uid" ]; then
    runtime="$XDG_RUNTIME_DIR"
    [ -S "$runtime/bus" ] && session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus")
  fi
fi
echo "demo: запускаю VornaBoost (журнал: $work/vornaboost.log)"
# A clean environment, as the launcher gives one: the user's names, the demo's folders.
spawn "$NS_CLIENT" "${with_caps[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin \
  HOME="$work/user/home" USER="$run_name" LOGNAME="$run_name" LANG="${LANG:-C.UTF-8}" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/user/cache" XDG_RUNTIME_DIR="$runtime" \
  "${session[@]}" "$vb_exe" "${vb_args[@]}" >"$work/vornaboost.out" 2>"$work/vornaboost.log"
vb_pid=$!

if [ "$headless" -eq 1 ]; then
  url=""
  for _ in $(seq 200); do
    url="$(grep -m1 '^http://127.0.0.1:' "$work/vornaboost.out" 2>/dev/null || true)"
    [ -n "$url" ] && break
    kill -0 "$vb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "demo: VornaBoost не сообщил адрес страницы; журнал:" >&2
    tail -n 20 "$work/vornaboost.log" >&2 || true
    exit 1
  fi
  port="${url#http://127.0.0.1:}"
  port="${port%%/*}"
  # The page checks that it is served from 127.0.0.1 on its own port, so the forward keeps the
  # port number; only loopback of this machine listens.
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:ip netns exec $NS_CLIENT socat STDIO TCP\\:127.0.0.1\\:$port" 2>"$work/socat.log" 9>&- &
  pids+=($!)
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -n "$url_file" ]; then
    printf '%s\n' "$url" >"$url_file.tmp"
    mv "$url_file.tmp" "$url_file"
  fi
  echo
  echo "  Откройте в браузере: $url"
  echo
fi
if [ "$backend" -eq 1 ]; then
  echo "demo: войдите демо-аккаунтом: почта $DEMO_EMAIL, пароль $demo_password"
  echo "demo: письма с кодами (регистрация нового аккаунта) — в папке $work/outbox"
  echo "demo: после входа игра CS2 и сервер «Демо-выход» уже выбраны — нажмите «Погнали»."
else
  echo "demo: игра CS2 и сервер «Демо-выход» уже выбраны — нажмите «Погнали»."
fi
echo "demo: Ctrl+C — остановить демо и убрать всё созданное."
wait "$vb_pid" || true
vb_pid=""
