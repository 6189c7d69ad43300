#!/bin/sh
# Runs the OpenWrt init script's start_service, under busybox ash as on the
# device, against stand-ins for the rc.common/procd helpers, netifd and UCI
# (uci_functions.sh, with UCI's semantics: options and lists apart, anonymous
# sections), and checks the instance it describes: the command, the interface
# lists mapped from /etc/config/veskmdnsd into the environment, and the
# definitions copied from /etc/veskmdnsd.d next to the run-time ones.
# Usage: check_procd.sh INIT_SCRIPT
set -eu
# The device's shell: started by another, the check runs itself again there.
if [ -z "${VESK_UNDER_BUSYBOX:-}" ]; then
  command -v busybox >/dev/null ||
    { echo "busybox missing (bash tools/install-deps.sh --all installs it)"; exit 77; }
  VESK_UNDER_BUSYBOX=1 exec busybox ash "$0" "$@"
fi
script=$1
here=$(dirname "$0")
sh -n "$script"
. "$here/definitions.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-procd.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }
out=$tmp/instance

# procd, as rc.common offers it.
procd_open_instance() { : >"$out"; echo "open" >>"$out"; }
# Arguments one '|' apart, so that their boundaries are checked too.
procd_set_param() { (IFS='|'; echo "$*") >>"$out"; }
procd_close_instance() { echo "close" >>"$out"; }
# /lib/functions.sh: the configuration functions, read from $UCI_CONFIG_DIR.
. "$here/uci_functions.sh"
export UCI_CONFIG_DIR=$tmp/config
mkdir -p "$UCI_CONFIG_DIR"
# netifd knows lan (br-lan, up) and guest only by its configuration.
mkdir -p "$tmp/lib/functions"
cat >"$tmp/lib/functions/network.sh" <<'SH'
network_get_device() { [ "$2" = lan ] && eval "$1=br-lan"; }
SH
uci() { [ "$*" = "-q get network.guest.device" ] && echo br-guest; return 0; }
export IPKG_INSTROOT=$tmp

# The stand-in itself keeps UCI's two forms apart: the fault of treating an
# option as a list is what the old script could not be caught with.
cat >"$UCI_CONFIG_DIR/selftest" <<'UCI'
config veskmdnsd 'main'
	option interface 'wan'
	list deny_interface 'a'
	list deny_interface 'b'
config veskmdnsd
	option interface 'guest'
UCI
(
  config_load selftest
  collect() { append "$2" "$1"; }
  seen=; config_list_foreach main interface collect seen
  [ -z "$seen" ] || fail "config_list_foreach walks an option: '$seen'"
  config_list_foreach main deny_interface collect seen
  [ "$seen" = "a b" ] || fail "config_list_foreach gives '$seen', not 'a b'"
  config_get got main deny_interface; [ "$got" = "a b" ] || fail "config_get of a list: '$got'"
  config_get got main interface; [ "$got" = wan ] || fail "config_get of an option: '$got'"
  sections=; config_foreach collect veskmdnsd sections
  case $sections in "main cfg"*) ;; *) fail "sections '$sections'" ;; esac
)

. "$script"
[ "${USE_PROCD:-}" = 1 ] || fail "USE_PROCD is not set"
DEFDIR=$tmp/run/veskmdnsd.d
CONFDIR=$tmp/etc/veskmdnsd.d

# start UCI-FILE: runs start_service with that /etc/config/veskmdnsd (none
# when empty), in a shell of its own as each init script runs there (and as
# rc.common runs it: without -e or -u); leaves the instance in $out.
start() {
  rm -f "$UCI_CONFIG_DIR/veskmdnsd" "$out"
  [ -z "$1" ] || printf '%s\n' "$1" >"$UCI_CONFIG_DIR/veskmdnsd"
  (set +eu; start_service)
  [ -f "$out" ] || fail "no instance for '$1'"
  [ "$(head -n1 "$out")" = open ] && [ "$(tail -n1 "$out")" = close ] ||
    fail "instance not opened and closed"
  grep -qx 'command|/usr/sbin/veskmdnsd' "$out" || fail "command is not /usr/sbin/veskmdnsd alone"
  grep -q '^respawn|' "$out" || fail "no respawn"
}

# The configurations (the first none at all), each followed by the
# environment the daemon gets ("-" for none), one blank line apart.
cases=$tmp/cases
cat >"$cases" <<'TABLE'
env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES=

config veskmdnsd 'main'
env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES=

config veskmdnsd 'main'
	list interface 'lan'
	list interface 'guest'
	list interface 'eth0.3'
env|VESKMDNS_INTERFACES=br-lan br-guest eth0.3|VESKMDNS_DENY_INTERFACES=

config veskmdnsd 'main'
	option interface 'guest'
env|VESKMDNS_INTERFACES=br-guest|VESKMDNS_DENY_INTERFACES=

config veskmdnsd 'main'
	option interface 'lan guest'
env|VESKMDNS_INTERFACES=br-lan br-guest|VESKMDNS_DENY_INTERFACES=

config veskmdnsd 'main'
	option deny_interface 'wan'
env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES=wan

config veskmdnsd
	list interface 'guest'
	list deny_interface 'wan'
env|VESKMDNS_INTERFACES=br-guest|VESKMDNS_DENY_INTERFACES=wan

config veskmdnsd
	option interface 'iot'
config veskmdnsd 'main'
	list deny_interface 'wan'
config other 'main2'
	option interface 'eth9'
env|VESKMDNS_INTERFACES=iot|VESKMDNS_DENY_INTERFACES=wan

config veskmdnsd 'main'
	list interface '*'
	list deny_interface 'wan'
env|VESKMDNS_INTERFACES=|VESKMDNS_DENY_INTERFACES=wan

config veskmdnsd 'main'
	option interface '*'
-

config veskmdnsd 'main'
	list interface 'lan'
	list interface '*'
-

config veskmdnsd 'main'
	list deny_interface 'lan'
env|VESKMDNS_INTERFACES=br-lan|VESKMDNS_DENY_INTERFACES=br-lan
TABLE
# A file in the working directory, which a '*' taken as a pattern would name.
mkdir "$tmp/cwd" && : >"$tmp/cwd/eth-glob" && cd "$tmp/cwd"
config= n=0
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    "") config= ;;
    env\|*|-)
      start "$config"
      got=$(grep '^env' "$out" || true)
      want=$line; [ "$want" = - ] && want=
      [ "$got" = "$want" ] || { cat "$out"; fail "for '$config': '$got', not '$want'"; }
      n=$((n + 1)) ;;
    *) config=${config:+$config
}$line ;;
  esac
done <"$cases"
[ "$n" -eq "$(grep -c '^env|\|^-$' "$cases")" ] || fail "the table was not read whole"

# Definitions from /etc next to the run-time ones.
defs_prepare "$CONFDIR" "$DEFDIR"
start ""
defs_check "$DEFDIR"
# No /etc directory at all: the start goes on.
rm -rf "$CONFDIR" "$DEFDIR"
start ""
[ -d "$DEFDIR" ] || fail "definition directory not created"
echo "procd instance: ok"
