#!/bin/sh
# Runs the OpenWrt init script's start_service against stand-ins for the
# rc.common/procd helpers and checks the instance it describes.
set -eu
script=$1
sh -n "$script"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-procd.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
out=$tmp/instance
procd_open_instance() { echo "open" >>"$out"; }
procd_set_param() { echo "$*" >>"$out"; }
procd_close_instance() { echo "close" >>"$out"; }
. "$script"
[ "${USE_PROCD:-}" = 1 ] || { echo "USE_PROCD is not set"; exit 1; }
DEFDIR=$tmp/run/veskmdnsd.d
start_service
cat "$out"
fail() { echo "FAIL: $*"; exit 1; }
[ -d "$DEFDIR" ] || fail "definition directory not created"
[ "$(head -n1 "$out")" = open ] && [ "$(tail -n1 "$out")" = close ] || fail "instance not opened and closed"
grep -qx 'command /usr/sbin/veskmdnsd' "$out" || fail "command is not /usr/sbin/veskmdnsd alone"
grep -q '^respawn' "$out" || fail "no respawn"
echo "procd instance: ok"
