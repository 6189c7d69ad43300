#!/bin/sh
# Runs the OpenWrt init script's start_service against stand-ins for the
# rc.common/procd helpers, UCI and netifd, and checks the instance it
# describes: the command, the interface lists mapped from
# /etc/config/veskmdnsd into the environment, and the definitions copied
# from /etc/veskmdnsd.d next to the run-time ones.
set -eu
script=$1
sh -n "$script"
. "$(dirname "$0")/definitions.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-procd.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }
out=$tmp/instance

# procd, as rc.common offers it.
procd_open_instance() { : >"$out"; echo "open" >>"$out"; }
# Arguments one '|' apart, so that their boundaries are checked too.
procd_set_param() { (IFS='|'; echo "$*") >>"$out"; }
procd_close_instance() { echo "close" >>"$out"; }
# /lib/functions.sh: append, and a UCI config given as "option value" lines
# in $uci_main (section 'main' of /etc/config/veskmdnsd).
append() { eval "$1=\"\${$1:+\$$1 }\$2\""; }
config_load() { [ "$1" = veskmdnsd ] || fail "config_load $1"; }
config_get() {
  eval "$1=\$(printf '%s\n' \"\$uci_main\" | sed -n 's/^$3 //p' | tr '\n' ' ' | sed 's/ \$//')"
}
config_list_foreach() {
  [ "$1" = main ] || fail "section $1"
  local opt=$2 fn=$3 v
  shift 3
  for v in $(printf '%s\n' "$uci_main" | sed -n "s/^$opt //p"); do "$fn" "$v" "$@"; done
}
# netifd knows lan (br-lan, up) and guest only by its configuration.
mkdir -p "$tmp/lib/functions"
cat >"$tmp/lib/functions/network.sh" <<'SH'
network_get_device() { [ "$2" = lan ] && eval "$1=br-lan"; }
SH
uci() { [ "$*" = "-q get network.guest.device" ] && echo br-guest; return 0; }
export IPKG_INSTROOT=$tmp

. "$script"
[ "${USE_PROCD:-}" = 1 ] || fail "USE_PROCD is not set"
DEFDIR=$tmp/run/veskmdnsd.d
CONFDIR=$tmp/etc/veskmdnsd.d

# start UCI-OPTIONS: runs start_service with that config ("option value"
# lines); leaves the instance in $out.
start() {
  uci_main=$1
  start_service
  [ "$(head -n1 "$out")" = open ] && [ "$(tail -n1 "$out")" = close ] ||
    fail "instance not opened and closed"
  grep -qx 'command|/usr/sbin/veskmdnsd' "$out" || fail "command is not /usr/sbin/veskmdnsd alone"
  grep -q '^respawn|' "$out" || fail "no respawn"
}
expect_env() {
  got=$(grep '^env' "$out" || true)
  [ "$got" = "$1" ] || { cat "$out"; fail "for '$uci_main': '$got', not '$1'"; }
}

# The interface lists: (config, environment) pairs.
start ""
expect_env "env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES="
start "interface lan
interface guest
interface eth0.3"
expect_env "env|VESKMDNS_INTERFACES=br-lan br-guest eth0.3|VESKMDNS_DENY_INTERFACES="
start "interface *
deny_interface wan"
expect_env "env|VESKMDNS_INTERFACES=|VESKMDNS_DENY_INTERFACES=wan"
start "interface *"
expect_env ""
start "interface iot"
expect_env "env|VESKMDNS_INTERFACES=iot|VESKMDNS_DENY_INTERFACES="
start "deny_interface lan"
expect_env "env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES=br-lan"

# Definitions from /etc next to the run-time ones.
defs_prepare "$CONFDIR" "$DEFDIR"
start ""
defs_check "$DEFDIR"
# No /etc directory at all: the start goes on.
rm -rf "$CONFDIR" "$DEFDIR"
start ""
[ -d "$DEFDIR" ] || fail "definition directory not created"
echo "procd instance: ok"
