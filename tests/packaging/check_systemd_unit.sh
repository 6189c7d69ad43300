#!/bin/sh
# Installs into a scratch prefix (so that ExecStart names a real file) and
# runs systemd-analyze verify on the unit. Then plays its start with
# stand-ins: the optional environment file it names, and its copy of the
# admin's definitions from the configuration directory into the run-time one
# (run as systemd would run it, on scratch directories). Skips where systemd
# is missing.
set -eu
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing"; exit 77; }
. "$(dirname "$0")/definitions.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-unit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }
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

# The settings file is optional ("-") and lies in the configuration
# directory of the prefix, beside the definitions the copy reads.
etc=$tmp/prefix/etc
grep -qx "EnvironmentFile=-$etc/default/veskmdnsd" "$unit" ||
  fail "EnvironmentFile is not the optional $etc/default/veskmdnsd"
[ -d "$etc/veskmdnsd.d" ] || fail "$etc/veskmdnsd.d not installed"

# The copy: ExecStartPre's command line with systemd's "$$" for "$", its
# target moved to a scratch run-time directory, run by sh as systemd runs it
# (no shell around it; the words and quotes are the same). Its failure fails
# the start: no "-" before it.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
case $pre in /*) ;; *) fail "ExecStartPre '$pre' is missing or its failure is ignored" ;; esac
run=$tmp/run/veskmdnsd.d
case $pre in *" /run/veskmdnsd.d/"*) ;; *) fail "ExecStartPre does not copy into /run/veskmdnsd.d/" ;; esac
cmd=$(printf '%s\n' "$pre" | sed -e 's/\$\$/$/g' -e "s|/run/veskmdnsd.d/|$run/|g")
defs_prepare "$etc/veskmdnsd.d" "$run"
eval "$cmd" || fail "the copy failed: $cmd"
defs_check "$run"
# A copy that cannot be written (the target full: /dev/full stands in for a
# full /run) fails with the reason, and leaves no empty file in its place.
ln -sf /dev/full "$run/printer"
if eval "$cmd" 2>"$tmp/err"; then fail "a failed copy let the start go on"; fi
grep -q "No space left on device" "$tmp/err" || { cat "$tmp/err"; fail "no reason given"; }
[ ! -e "$run/printer" ] && [ ! -L "$run/printer" ] || fail "the failed copy is left behind"
# No configuration directory, or an empty one: the start goes on.
rm -rf "$etc/veskmdnsd.d"
eval "$cmd" || fail "the copy fails without $etc/veskmdnsd.d"
mkdir "$etc/veskmdnsd.d"
eval "$cmd" || fail "the copy fails with an empty $etc/veskmdnsd.d"
echo "unit start with stand-ins: ok"
