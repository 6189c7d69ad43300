#!/bin/sh
# Installs the build with DESTDIR and a custom prefix and checks the layout:
# every file in its place, the unit pointing at the installed daemon, and the
# daemon finding the core library through its run path alone.
# Usage: check_install.sh BUILD_DIR LIBDIR HAVE_DAEMON HAVE_BROWSE
set -eu
build=$1 libdir=$2 have_daemon=$3 have_browse=$4
lib=$(cd "$(dirname "$0")/../lib" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
prefix=/opt/vesk-install-$$
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$tmp/dest cmake --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "cmake --install"; }
root=$tmp/dest$prefix
[ -d "$prefix" ] && fail "files were installed outside DESTDIR"

for f in "$libdir/libmdnsembed.so" share/man/man8/veskmdnsd.8 \
         share/doc/veskmdnsd/README.md share/doc/veskmdnsd/examples/printer \
         share/doc/veskmdnsd/examples/ssh share/doc/veskmdnsd/examples/web \
         lib/systemd/system/veskmdnsd.service lib/tmpfiles.d/veskmdnsd.conf; do
  [ -f "$root/$f" ] || fail "missing $f"
done
grep -qx "ExecStart=$prefix/sbin/veskmdnsd" "$root/lib/systemd/system/veskmdnsd.service" ||
  fail "ExecStart does not name $prefix/sbin/veskmdnsd"
# The configuration directory of an /opt prefix, as GNUInstallDirs makes it.
etc=/etc$prefix
[ -d "$tmp/dest$etc/veskmdnsd.d" ] || fail "missing $etc/veskmdnsd.d"
grep -q "$etc/veskmdnsd.d/\*" "$root/lib/systemd/system/veskmdnsd.service" ||
  fail "the unit does not copy from $etc/veskmdnsd.d"

if [ "$have_browse" = 1 ]; then
  [ -x "$root/bin/veskmdns-browse" ] || fail "missing bin/veskmdns-browse"
  [ -f "$root/share/man/man1/veskmdns-browse.1" ] || fail "missing veskmdns-browse.1"
fi

if [ "$have_daemon" = 1 ]; then
  daemon=$root/sbin/veskmdnsd
  [ -x "$daemon" ] || fail "missing sbin/veskmdnsd"
  runpath=$(readelf -d "$daemon" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ "$runpath" = "\$ORIGIN/../$libdir" ] || fail "run path is '$runpath'"
  # The dynamic loader must resolve the library inside the installed tree,
  # with no help from the environment.
  # A musl program is listed by its own loader (glibc's ldd cannot load it).
  interp=$(readelf -l "$daemon" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  case $interp in
    */ld-musl-*) list() { env -u LD_LIBRARY_PATH "$interp" --list "$1"; } ;;
    *) list() { env -u LD_LIBRARY_PATH ldd "$1"; } ;;
  esac
  resolved=$(list "$daemon" | sed -n 's/.*libmdnsembed\.so => \([^ ]*\).*/\1/p')
  [ -n "$resolved" ] || { list "$daemon"; fail "libmdnsembed.so not found"; }
  case $(realpath "$resolved") in
    "$(realpath "$root/$libdir")"/libmdnsembed.so) ;;
    *) fail "libmdnsembed.so resolved to $resolved" ;;
  esac
  # And it runs from there: -h in a private mount namespace (its own
  # /dev/log), with an environment of PATH alone.
  usage=$(/usr/bin/python3 - "$lib" "$daemon" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from sandbox import run
sb = run([sys.argv[2], "-h"])
print(sb.status, sb.stdout.decode().splitlines()[0] if sb.stdout else "")
PY
) || fail "could not run the installed daemon"
  [ "$usage" = "0 veskmdnsd v1.0.0" ] || fail "installed daemon -h gave '$usage'"
fi
echo "install layout under DESTDIR$prefix: ok"
