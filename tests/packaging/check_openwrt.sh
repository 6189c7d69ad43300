#!/bin/sh
# Runs the OpenWrt package's recipes against stand-ins for the build
# system's include files: Build/Prepare, which copies the sources, from the
# package folder in this checkout and from a copy of it in an OpenWrt tree;
# and the install recipe, on a DESTDIR install of this build with the prefix
# OpenWrt uses (/usr), checking the package tree it stages: every file the
# recipe names exists where the CMake install puts it.
# Usage: check_openwrt.sh BUILD_DIR PACKAGE_DIR LIBDIR
set -eu
build=$1 pkgdir=$2 libdir=$3
command -v make >/dev/null || { echo "make missing"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-openwrt.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$tmp/include"
: >"$tmp/rules.mk"
: >"$tmp/include/cmake.mk"
cat >"$tmp/include/package.mk" <<'MK'
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
CP:=cp -fpR
define BuildPackage
prepare:
	$$(call Build/Prepare)
stage:
	$$(call Package/$(1)/install,$$(STAGE))
	$$(file >$$(STAGE).conffiles,$$(Package/$(1)/conffiles))
endef
MK

# prepare DIR [VESK_SOURCE_DIR]: Build/Prepare run in package folder DIR into
# $tmp/build-dir; its output in $tmp/prepare.log, its status returned.
prepare() {
  rm -rf "$tmp/build-dir"
  (cd "$1" && make -s TOPDIR="$tmp" INCLUDE_DIR="$tmp/include" PKG_BUILD_DIR="$tmp/build-dir" \
     ${2:+VESK_SOURCE_DIR="$2"} prepare) >"$tmp/prepare.log" 2>&1
}
checkout=$(cd "$pkgdir/../.." && pwd)
# In this checkout the sources are two levels up: copied, without build/.
prepare "$pkgdir" || { cat "$tmp/prepare.log"; fail "Build/Prepare in the checkout"; }
[ -f "$tmp/build-dir/include/mdnsembed.h" ] && [ -f "$tmp/build-dir/src/main.cpp" ] ||
  fail "Build/Prepare did not copy the sources"
[ ! -e "$tmp/build-dir/build" ] || fail "Build/Prepare copied build/"
# Copied into an OpenWrt tree without VESK_SOURCE_DIR, or with one that holds
# no sources: it stops at once, naming the variable, and copies nothing.
mkdir -p "$tmp/openwrt/package" "$tmp/openwrt/dl"
cp -R "$pkgdir" "$tmp/openwrt/package/veskmdnsd"
for source in "" "$tmp/nowhere"; do
  if prepare "$tmp/openwrt/package/veskmdnsd" "$source"; then
    fail "Build/Prepare went on without the sources (VESK_SOURCE_DIR='$source')"
  fi
  grep -q 'set VESK_SOURCE_DIR' "$tmp/prepare.log" ||
    { cat "$tmp/prepare.log"; fail "the failure does not name VESK_SOURCE_DIR"; }
  [ ! -e "$tmp/build-dir" ] || fail "Build/Prepare copied something (VESK_SOURCE_DIR='$source')"
done
# With VESK_SOURCE_DIR set, the copy builds from the checkout.
prepare "$tmp/openwrt/package/veskmdnsd" "$checkout" ||
  { cat "$tmp/prepare.log"; fail "Build/Prepare with VESK_SOURCE_DIR"; }
[ -f "$tmp/build-dir/include/mdnsembed.h" ] || fail "VESK_SOURCE_DIR was not copied"
rm -rf "$tmp/build-dir" "$tmp/openwrt"

# The package builds with CMAKE_INSTALL_LIBDIR=lib; a build with another
# library directory cannot stand in for it.
[ "$libdir" = lib ] || { echo "this build installs into $libdir, not lib"; exit 77; }
DESTDIR=$tmp/ipkg-install cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; fail "cmake --install"; }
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
