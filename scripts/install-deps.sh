#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: packages already present are
# skipped, and apt is not touched at all when nothing is missing.
# Package lists live in scripts/deps/*.txt, one package per line, '#' starts a comment; each
# part of the project keeps its own list so additions do not collide.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

# Some tools arrive through another package than Debian's own: Node.js from NodeSource ships npm
# inside its nodejs package and conflicts with Debian's npm. A working command is enough there.
present_as_command() {
  case "$1" in
    npm|nodejs) command -v "${1%js}" >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${wanted[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    continue
  fi
  present_as_command "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: все пакеты уже установлены"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: устанавливаю ${missing[*]}"
# An install cut off half way (a machine stopped during apt) leaves dpkg refusing every later
# install until it is finished; finishing it is what apt itself asks for.
if [ -n "$($SUDO dpkg --audit 2>/dev/null)" ]; then
  echo "install-deps: завершаю прерванную установку пакетов (dpkg --configure -a)"
  $SUDO env DEBIAN_FRONTEND=noninteractive dpkg --configure -a || true
fi
apt_opts=(-q -o Dpkg::Lock::Timeout=300)
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
