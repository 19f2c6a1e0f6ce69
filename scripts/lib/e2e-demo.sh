# shellcheck shell=bash
# Runs scripts/demo.sh --headless for the browser tests of test.d: start it, wait for its page
# address, stop it, and check that nothing of it stayed behind. Sourced; needs root.
#
#   demo_need_root NAME                 says why the suite is skipped and fails without root
#   demo_start TMP [demo.sh options…]   sets DEMO_URL; the demo's output is in TMP/demo.log
#   demo_check_rights NAME             fails unless VornaBoost runs as the demo's user (the sudo
#                                      caller, else a throw-away vbdemoN) with only the capture rights
#   demo_stop                          stops it (also from an EXIT trap; a second call does nothing)
#   demo_check_clean NAME              fails when a namespace, process or user of the demo is left

demo_pid=""
demo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

demo_need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$1: ПРОПУЩЕНО — нужны права root (сетевые пространства и перехват)" >&2
  return 1
}

demo_start() {
  local tmp="$1"
  shift
  local url_file="$tmp/url"
  bash "$demo_root/scripts/demo.sh" --headless --url-file "$url_file" "$@" >"$tmp/demo.log" 2>&1 &
  demo_pid=$!
  for _ in $(seq 300); do
    [ -s "$url_file" ] && break
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$url_file" ]; then
    echo "демо не запустилось:" >&2
    cat "$tmp/demo.log" >&2
    return 1
  fi
  # shellcheck disable=SC2034 # read by the sourcing script
  DEMO_URL="$(cat "$url_file")"
}

demo_check_rights() {
  local name="$1" pid="" p uid user field want
  for p in $(ip netns pids vbdemo-client); do
    [ "$(basename "$(readlink "/proc/$p/exe" 2>/dev/null)")" = VornaBoost ] && pid="$p" && break
  done
  if [ -z "$pid" ]; then
    echo "$name: VornaBoost не найден в vbdemo-client" >&2
    return 1
  fi
  uid="$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")"
  user="$(getent passwd "$uid" | cut -d: -f1)"
  if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    want="$SUDO_UID"
  else
    want="$(getent passwd | awk -F: '$1 ~ /^vbdemo[0-9]+$/ {print $3}' | head -1)"
  fi
  if [ "$uid" = 0 ] || [ "$uid" != "$want" ]; then
    echo "$name: VornaBoost работает от uid $uid ($user), а должен от ${want:-демо-пользователя}" >&2
    return 1
  fi
  # CAP_NET_ADMIN and CAP_NET_RAW (bits 12 and 13) everywhere, nothing else, for good.
  for field in CapPrm CapEff CapBnd CapAmb; do
    if [ "$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status")" != 0000000000003000 ]; then
      echo "$name: у VornaBoost $field не только права перехвата:" >&2
      grep -E '^(Cap|NoNewPrivs)' "/proc/$pid/status" >&2
      return 1
    fi
  done
  if [ "$(awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status")" != 1 ]; then
    echo "$name: VornaBoost может получить новые права (NoNewPrivs 0)" >&2
    return 1
  fi
  echo "$name: VornaBoost работает от $user (uid $uid) только с правами перехвата"
}

demo_stop() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid"
    wait "$demo_pid" || true
  fi
  demo_pid=""
}

demo_check_clean() {
  local name="$1" left users
  left="$(ip netns list | grep -c '^vbdemo-' || true)"
  users="$(getent passwd | cut -d: -f1 | grep -E '^vbdemo[0-9]+$' || true)"
  if [ "$left" -ne 0 ] || [ -n "$users" ] || pgrep -f vornaboost-demo >/dev/null; then
    echo "$name: после остановки демо что-то осталось:" >&2
    ip netns list >&2
    [ -n "$users" ] && echo "пользователи: $users" >&2
    pgrep -af vornaboost-demo >&2 || true
    return 1
  fi
  echo "$name: демо остановлено, ничего не осталось"
}
