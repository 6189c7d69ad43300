#!/usr/bin/env bash
# Sanitizer suite: builds the whole project twice with clang, build/asan with
# AddressSanitizer + UndefinedBehaviorSanitizer and build/tsan with
# ThreadSanitizer, and runs the CTest suite in each. Any report fails the
# suite, also one from a process whose output a test discards (the daemon
# points its standard streams at /dev/null): reports are written to a
# scratch folder that must stay empty, and kept in <build>/sanitizer-reports/.
#
# A test that cannot run under a sanitizer carries the CTest label no-asan or
# no-tsan, with a comment beside it saying why. No finding is suppressed.
# VESK_TIME_SCALE tells tests with a latency bound that the code runs
# several times slower than in the ordinary build.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${VESK_JOBS:-$(nproc)}
failed=0

run_kind() {  # kind (address|thread), build folder, label to exclude
  local kind=$1 build=$2 exclude=$3
  echo "--- $kind: $build"
  # clang: its UBSan honours log_path (GCC's writes only to standard error).
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVESK_SANITIZE="$kind" >/dev/null || return 1
  cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { tail -n 60 "$build/build.log"; return 1; }
  # The daemon writes its reports after dropping root: a folder that every
  # user can reach and write, whatever the parents of the build folder allow.
  local reports
  reports=$(mktemp -d "/tmp/vesk-sanitizer-$kind-$$-XXXXXX") || return 1
  chmod 1777 "$reports"
  local common="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
  local status=0
  # TSan needs the address layout that it expects; without address space
  # randomisation it works also on kernels with high mmap entropy.
  local wrap=()
  [ "$kind" = thread ] && wrap=(setarch "$(uname -m)" -R)
  ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="$common" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1" \
  VESK_TIME_SCALE=3 \
    "${wrap[@]}" ctest --test-dir "$build" -LE "$exclude" --output-on-failure \
      -j "$jobs" --timeout 300 || status=1
  local kept="$root/$build/sanitizer-reports"
  rm -rf "$kept"
  if [ -n "$(ls -A "$reports")" ]; then
    mkdir -p "$kept" && cp "$reports"/* "$kept"/
    echo "sanitizer reports, kept in $kept:"
    for f in "$kept"/*; do echo "== $f"; head -n 80 "$f"; done
    status=1
  fi
  rm -rf "$reports"
  return $status
}

run_kind address build/asan no-asan || failed=1
run_kind thread build/tsan no-tsan || failed=1
exit $failed
