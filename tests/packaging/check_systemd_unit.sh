#!/bin/sh
# Installs into a scratch prefix (so that ExecStart names a real file) and
# runs systemd-analyze verify on the unit. Skips where systemd is missing.
set -eu
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-unit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
unit=$tmp/prefix/lib/systemd/system/veskmdnsd.service
exe=$(sed -n 's/^ExecStart=//p' "$unit")
# Before the daemon is built, stand in for it so the check still covers the unit.
[ -e "$exe" ] || { mkdir -p "$(dirname "$exe")"; printf '#!/bin/sh\n' >"$exe"; chmod +x "$exe"; }
# Documentation=man:veskmdnsd(8) must resolve to the installed page.
out=$(MANPATH=$tmp/prefix/share/man SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1) || { echo "$out"; exit 1; }
# verify exits 0 on some warnings; any line about our unit is a fault.
if printf '%s\n' "$out" | grep -q 'veskmdnsd'; then echo "$out"; exit 1; fi
echo "systemd-analyze verify: clean"
