#!/bin/sh
# Runs the OpenWrt package's install recipe against stand-ins for the build
# system's include files, on a DESTDIR install of this build with the prefix
# OpenWrt uses (/usr), and checks the package tree it stages: every file the
# recipe names exists where the CMake install puts it.
# Usage: check_openwrt.sh BUILD_DIR PACKAGE_DIR LIBDIR
set -eu
build=$1 pkgdir=$2 libdir=$3
command -v make >/dev/null || { echo "make missing"; exit 77; }
# The package builds with CMAKE_INSTALL_LIBDIR=lib; a build with another
# library directory cannot stand in for it.
[ "$libdir" = lib ] || { echo "this build installs into $libdir, not lib"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-openwrt.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$tmp/ipkg-install cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "cmake --install"; }
mkdir "$tmp/include"
: >"$tmp/rules.mk"
: >"$tmp/include/cmake.mk"
cat >"$tmp/include/package.mk" <<'MK'
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
CP:=cp -fpR
define BuildPackage
stage:
	$$(call Package/$(1)/install,$$(STAGE))
	$$(file >$$(STAGE).conffiles,$$(Package/$(1)/conffiles))
endef
MK
(cd "$pkgdir" && make -s TOPDIR="$tmp" INCLUDE_DIR="$tmp/include" \
   PKG_INSTALL_DIR="$tmp/ipkg-install" STAGE="$tmp/stage" stage) || fail "install recipe"
root=$tmp/stage
for f in usr/sbin/veskmdnsd usr/bin/veskmdns-browse etc/init.d/veskmdnsd; do
  [ -x "$root/$f" ] || fail "package lacks executable $f"
done
[ -f "$root/usr/lib/libmdnsembed.so" ] || fail "package lacks usr/lib/libmdnsembed.so"
# The admin's configuration and definitions, kept by sysupgrade.
[ -f "$root/etc/config/veskmdnsd" ] || fail "package lacks etc/config/veskmdnsd"
[ -d "$root/etc/veskmdnsd.d" ] || fail "package lacks etc/veskmdnsd.d"
for f in /etc/config/veskmdnsd /etc/veskmdnsd.d/; do
  grep -qx "$f" "$root.conffiles" || fail "$f is not a conffile"
done
# A musl program is listed by its own loader (glibc's ldd cannot load it).
interp=$(readelf -l "$root/usr/sbin/veskmdnsd" |
         sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
case $interp in
  */ld-musl-*) list() { env -u LD_LIBRARY_PATH "$interp" --list "$1"; } ;;
  *) list() { env -u LD_LIBRARY_PATH ldd "$1"; } ;;
esac
resolved=$(list "$root/usr/sbin/veskmdnsd" | sed -n 's/.*libmdnsembed\.so => \([^ ]*\).*/\1/p')
[ "$(realpath "$resolved")" = "$(realpath "$root/usr/lib/libmdnsembed.so")" ] ||
  fail "the packaged daemon finds libmdnsembed.so at '$resolved'"
echo "OpenWrt package tree: ok"
