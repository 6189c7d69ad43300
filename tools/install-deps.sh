#!/usr/bin/env bash
# Installs Debian packages listed in tools/deps.d/*.txt (one name a line, '#'
# starts a comment). Does nothing when all are present.
#
#   tools/install-deps.sh            what a build needs (deps.d/build.txt)
#   tools/install-deps.sh --all      what the whole test suite needs (every list)
#   tools/install-deps.sh LIST...    the named lists, e.g. "build demo"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/lib.sh
. "$here/lib.sh"
lists=()
case ${1:-} in
  "") lists=("$here/deps.d/build.txt") ;;
  --all) lists=("$here"/deps.d/*.txt) ;;
  -*) echo "usage: $0 [--all | LIST...]" >&2; exit 2 ;;
  *) for l in "$@"; do
       [ -f "$here/deps.d/$l.txt" ] || { echo "$0: no list tools/deps.d/$l.txt" >&2; exit 2; }
       lists+=("$here/deps.d/$l.txt")
     done ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
mapfile -t missing < <(vesk_missing_packages "${wanted[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# tshark: no setuid capture helper (no question asked during the install).
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
