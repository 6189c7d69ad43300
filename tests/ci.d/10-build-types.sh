#!/usr/bin/env bash
# Build types besides the default one (RelWithDebInfo with GCC, built by
# tests/run-all.sh): Release with GCC, as most users build, and Release with
# clang, whose warnings differ from GCC's. Each builds the whole tree with
# -Werror, tests included, and runs the unit tests that need neither root nor
# a network (CTest labels net and root left out). At most 15 minutes; each
# step has its own time bound.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VESK_JOBS:-$(nproc)}
failed=()

build_and_test() {  # folder, C compiler, C++ compiler
  local build=$1
  echo "--- build types: $build ($2, Release)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" >/dev/null || return 1
  timeout --kill-after=10 360 cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { tail -n 60 "$build/build.log"; return 1; }
  timeout --kill-after=10 90 ctest --test-dir "$build" -LE 'net|root' -j "$jobs" \
    --timeout 60 --output-on-failure >"$build/ctest.log" 2>&1 ||
    { tail -n 60 "$build/ctest.log"; return 1; }
  grep "tests passed" "$build/ctest.log"
}

build_and_test build/release-gcc gcc g++ || failed+=(gcc)
build_and_test build/release-clang clang clang++ || failed+=(clang)
[ ${#failed[@]} -eq 0 ] || { echo "build types: failed: ${failed[*]}"; exit 1; }
echo "build types: all passed"
