#!/usr/bin/env bash
# Builds a GCC 12 C/C++ toolchain for musl from Debian's own source packages:
# GCC from gcc-12-source, musl from `apt-get source musl`. The assembler and
# linker are Debian's binutils for the target (linked, not built).
#
#   tools/build-musl-toolchain.sh TARGET [DIR]
#
# TARGET is mips-linux-musl, mipsel-linux-musl (mips32r2, soft-float) or
# x86_64-linux-musl; the toolchain goes to DIR/TARGET (default build/xtc),
# with the compilers in bin/ and musl and the Linux UAPI headers in sysroot/.
# It is relocatable. About 11 minutes a target on 2 cores. Needs root for
# apt-get; the machine's apt configuration is not changed (the source entry
# for musl lives in a private apt state under the work folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
t=${1:?usage: $0 TARGET [DIR]}
out=$(mkdir -p "${2:-$vesk_xtc}" && cd "${2:-$vesk_xtc}" && pwd)
prefix=$out/$t
sysroot=$prefix/sysroot
work=$out/work-$t
jobs=${JOBS:-$(nproc)}

case $t in
  mips-linux-musl|mipsel-linux-musl)
    gnu=${t%-musl}-gnu
    musl_cflags="-O2 -msoft-float -march=mips32r2"
    gcc_opts=(--with-arch=mips32r2 --with-float=soft)
    pkgs=("binutils-$gnu" "gcc-$gnu" "linux-libc-dev-${t%%-*}-cross")
    uapi_pkg=linux-libc-dev-${t%%-*}-cross ;;
  x86_64-linux-musl)
    gnu=x86_64-linux-gnu
    musl_cflags="-O2"
    gcc_opts=()
    pkgs=(binutils gcc linux-libc-dev)
    uapi_pkg=linux-libc-dev ;;
  *) echo "unknown target $t" >&2; exit 2 ;;
esac
pkgs+=(gcc-12-source libgmp-dev libmpfr-dev libmpc-dev dpkg-dev make g++ xz-utils file)

install_packages() {
  local missing
  mapfile -t missing < <(vesk_missing_packages "${pkgs[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# deb-src entries derived from the machine's deb entries, in a private state.
fetch_musl_source() {
  local apt=$work/apt
  mkdir -p "$apt/lists/partial" "$apt/sources.list.d"
  : > "$apt/sources.list"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt/sources.list.d/$(basename "$f")"
  done
  [ -f /etc/apt/sources.list ] && sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  mkdir -p "$apt/cache/archives/partial"
  apt-get "${opts[@]}" update -q
  (cd "$work" && apt-get "${opts[@]}" source -q musl)
}

link_binutils() {
  mkdir -p "$prefix/bin" "$prefix/$t/bin"
  local tool
  for tool in addr2line ar as c++filt elfedit gprof ld ld.bfd nm objcopy objdump ranlib readelf size strings strip; do
    [ -x "/usr/bin/$gnu-$tool" ] || continue
    ln -sf "/usr/bin/$gnu-$tool" "$prefix/bin/$t-$tool"
    ln -sf "/usr/bin/$gnu-$tool" "$prefix/$t/bin/$tool"
  done
}

# Linux UAPI headers: exactly the files of the (cross) linux-libc-dev package.
copy_uapi_headers() {
  mkdir -p "$sysroot/usr/include"
  local base=/usr/$gnu/include
  [ "$t" = x86_64-linux-musl ] && base=/usr/include
  dpkg -L "$uapi_pkg" | while read -r f; do
    [ -f "$f" ] || continue
    case $f in "$base"/*) ;; *) continue ;; esac
    local rel=${f#"$base"/}
    rel=${rel#x86_64-linux-gnu/}   # the host's asm/ lives in the multiarch folder
    mkdir -p "$sysroot/usr/include/$(dirname "$rel")"
    cp "$f" "$sysroot/usr/include/$rel"
  done
}

build_musl() {
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'musl-*' | head -1)
  (cd "$src" &&
   ./configure --prefix=/usr --syslibdir=/lib --target="$t" CC="$gnu-gcc" \
               CROSS_COMPILE="$gnu-" CFLAGS="$musl_cflags" &&
   make -j "$jobs" && make DESTDIR="$sysroot" install)
  # Keep the sysroot relocatable: the loader link is relative.
  local ld
  for ld in "$sysroot"/lib/ld-musl-*.so.1; do ln -sf ../usr/lib/libc.so "$ld"; done
}

build_gcc() {
  tar -C "$work" -xf /usr/src/gcc-12/gcc-*.tar.*
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'gcc-12*' | head -1)
  mkdir -p "$work/gcc-build"
  # The dfsg tarball has no GFDL manuals: MAKEINFO=true and no BUILD_INFO skip
  # the documentation.
  (cd "$work/gcc-build" && PATH="$prefix/bin:$PATH" MAKEINFO=true \
   "$src/configure" --target="$t" --prefix="$prefix" --with-sysroot="$sysroot" \
     --enable-languages=c,c++ --disable-multilib "${gcc_opts[@]}" \
     --disable-nls --disable-bootstrap --disable-libsanitizer --disable-libgomp \
     --disable-libquadmath --disable-libitm --disable-libvtv --disable-libssp \
     --enable-libatomic --enable-threads=posix --disable-werror --disable-libstdcxx-pch &&
   PATH="$prefix/bin:$PATH" make -j "$jobs" MAKEINFO=true BUILD_INFO= &&
   # Installing would regenerate tm.texi from tm.texi.in, which the dfsg
   # tarball also lacks: mark it done.
   touch gcc/s-tm-texi &&
   PATH="$prefix/bin:$PATH" make install-strip MAKEINFO=true BUILD_INFO=)
}

if [ -x "$prefix/bin/$t-g++" ]; then echo "$prefix is already there"; exit 0; fi
rm -rf "$work" && mkdir -p "$work"
install_packages
link_binutils
copy_uapi_headers
fetch_musl_source
build_musl
build_gcc
rm -rf "$work"
echo "built $prefix"
