#!/usr/bin/env bash
# Builds the daemon, libmdnsembed.so and the static daemon for the musl
# targets: mips-linux-musl, mipsel-linux-musl (mips32r2, soft-float) and
# x86_64-linux-musl, each in build/<target>/.
#
#   tools/cross-build.sh [--no-tests] [TARGET...]
#   tools/cross-build.sh --check [TARGET...]
#
# --check builds nothing: it exits 0 when every target's toolchain is at hand
# (unpacked, or an archive to unpack), else it names the targets without one
# and exits 1.
#
# The toolchains live in build/xtc/<target>/ (VESK_XTC_DIR overrides). A
# missing one is unpacked from a ready-built archive <target>.tar.xz, looked
# for in VESK_XTC_ARCHIVES, in ../shared/xtc/ beside this repository and
# beside its main worktree; without an archive it is built from Debian's
# source packages by tools/build-musl-toolchain.sh (about 11 minutes a
# target on 2 cores). Unless --no-tests is given, GoogleTest is built for each
# target from /usr/src/googletest and the test programs are built too.
# VESK_MIPS16=OFF in the environment builds the MIPS static daemons without
# MIPS16e, for cores that lack it (VESK_MIPS16 in CMakeLists.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. tools/lib.sh
xtc=$vesk_xtc
jobs=${VESK_JOBS:-$(nproc)}
tests=ON
check=0
targets=()
for a in "$@"; do
  case $a in
    --no-tests) tests=OFF ;;
    --check) check=1 ;;
    *) vesk_is_target "$a" && { targets+=("$a"); continue; }
       list=${vesk_targets[*]}
       echo "usage: $0 [--no-tests|--check] [${list// /|}...]" >&2
       exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${vesk_targets[@]}")

ensure_toolchain() {  # target
  local t=$1 a
  [ -x "$(vesk_xtc_tool "$t" g++)" ] && return 0
  if a=$(vesk_xtc_archive "$t"); then
    echo "unpacking $a"
    rm -rf "$xtc/$t.part" && mkdir -p "$xtc/$t.part"
    tar -C "$xtc/$t.part" -xJf "$a"
    mv "$xtc/$t.part/$t" "$xtc/$t" && rmdir "$xtc/$t.part"
    return 0
  fi
  echo "no archive for $t: building it from Debian's sources"
  bash "$root/tools/build-musl-toolchain.sh" "$t" "$xtc"
}

if [ "$check" = 1 ]; then
  missing=()
  for t in "${targets[@]}"; do
    vesk_xtc_at_hand "$t" || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] || { echo "${missing[*]}"; exit 1; }
  exit 0
fi
mkdir -p "$xtc"

# GoogleTest for the target, installed into build/xtc/gtest-<target>.
ensure_gtest() {  # target
  local t=$1 prefix=$xtc/gtest-$1
  [ -f "$prefix/.done-pic" ] && return 0
  # Position-independent like the test programs' own code: on MIPS, a
  # non-PIC caller in the library reaching a PIC copy of a shared inline
  # function (std::vector<std::string> members) crashes.
  rm -rf "$xtc/gtest-build-$t" "$prefix"
  cmake -S /usr/src/googletest -B "$xtc/gtest-build-$t" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$t.cmake" -DVESK_XTC_DIR="$xtc" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$xtc/gtest-build-$t" -j "$jobs" >/dev/null
  cmake --install "$xtc/gtest-build-$t" >/dev/null
  touch "$prefix/.done-pic"
}

for t in "${targets[@]}"; do
  echo "=== $t"
  ensure_toolchain "$t"
  extra=()
  if [ "$tests" = ON ]; then
    ensure_gtest "$t"
    extra+=(-DGTest_DIR="$xtc/gtest-$t/lib/cmake/GTest")
  fi
  # The static daemon's own code is MIPS16e on the MIPS targets; VESK_MIPS16=OFF
  # in the environment builds it as plain MIPS32 for cores without MIPS16e.
  case $t in mips*) extra+=(-DVESK_MIPS16="${VESK_MIPS16:-ON}") ;; esac
  # Size matters on the devices: the product is built for size.
  cmake -S . -B "build/$t" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$t.cmake" \
    -DVESK_XTC_DIR="$xtc" -DCMAKE_BUILD_TYPE=MinSizeRel -DVESK_STATIC_DAEMON=ON \
    -DVESK_BUILD_TESTS="$tests" "${extra[@]}" >/dev/null
  cmake --build "build/$t" -j "$jobs"
done
