# shellcheck shell=bash
# Runs scripts/demo.sh --headless for the browser tests of test.d: start it, wait for its page
# address, stop it, and check that nothing of it stayed behind. Sourced; needs root.
#
#   demo_need_root NAME                 says why the suite is skipped and fails without root
#   demo_start TMP [demo.sh options…]   sets DEMO_URL; the demo's output is in TMP/demo.log
#   demo_stop                          stops it (also from an EXIT trap; a second call does nothing)
#   demo_check_clean NAME              fails when a namespace or process of the demo is left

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

demo_stop() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid"
    wait "$demo_pid" || true
  fi
  demo_pid=""
}

demo_check_clean() {
  local name="$1" left
  left="$(ip netns list | grep -c '^vbdemo-' || true)"
  if [ "$left" -ne 0 ] || pgrep -f vornaboost-demo >/dev/null; then
    echo "$name: после остановки демо что-то осталось:" >&2
    ip netns list >&2
    pgrep -af vornaboost-demo >&2 || true
    return 1
  fi
  echo "$name: демо остановлено, ничего не осталось"
}
