#!/usr/bin/env bash
# The musl targets: cross builds for mips-linux-musl, mipsel-linux-musl and
# x86_64-linux-musl; the unit tests of both MIPS builds under qemu-user; the
# whole test suite on the x86_64 musl build; the little-endian daemons (with
# libmdnsembed.so and static) under qemu advertising to python3-zeroconf in a
# network namespace, and the big-endian ones starting; the size report and
# the check that nothing links iostreams or locale code, and the size target
# of the mipsel static daemon.
# At most 12 minutes; every step has its own time bound. Without the
# toolchains (unpacked in build/xtc/ or archives beside the checkout) it says
# how to get them and exits 77: skipped (tests/run-all.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. tools/lib.sh
jobs=${VESK_JOBS:-$(nproc)}
failed=()

# The whole hook stays within 12 minutes: each step gets its own bound, cut
# to what is left of that budget.
deadline=$((SECONDS + 720))

step() {  # name, seconds, command...
  local name=$1 secs=$2 left; shift 2
  left=$((deadline - SECONDS))
  [ "$secs" -le "$left" ] || secs=$left
  echo "--- cross: $name"
  if [ "$secs" -le 0 ]; then
    echo "--- cross: $name FAILED (no time left)"
    failed+=("$name")
    return
  fi
  if ! timeout --kill-after=10 "$secs" "$@"; then
    echo "--- cross: $name FAILED"
    failed+=("$name")
  fi
}

unit_tests_under_qemu() {  # target
  local b=build/$1 regex
  regex=$(/usr/bin/python3 tests/cross/select-units.py "$b") || return 1
  if [ -z "$regex" ]; then
    echo "no unit tests in $b"
    return 0
  fi
  ctest --test-dir "$b" -j "$jobs" --timeout 120 --output-on-failure -R "$regex"
}

# The check must reject a program that does link iostreams.
runtime_check_rejects_iostreams() {
  local t=x86_64-linux-musl tmp rc
  tmp=$(mktemp -d)
  printf '#include <iostream>\nint main() { std::cout << 1; }\n' > "$tmp/io.cpp"
  "$(vesk_xtc_tool "$t" g++)" -static "$tmp/io.cpp" -o "$tmp/io" || { rm -rf "$tmp"; return 1; }
  bash tools/check-runtime.sh "$(vesk_xtc_tool "$t" nm)" "$tmp/io" >/dev/null
  rc=$?
  rm -rf "$tmp"
  [ "$rc" -ne 0 ]
}

# "50-cross.sh --run FUNCTION ARGS" runs one of the functions above, so that
# each can run under timeout(1).
if [ "${1:-}" = --run ]; then shift; "$@"; exit; fi

# Building the toolchains takes far longer than this suite's bound.
if ! missing=$(bash tools/cross-build.sh --check); then
  echo "cross: skipped: no musl toolchain for $missing; run \`bash tools/cross-build.sh\` first (builds them from Debian's sources, about 30 minutes on 16 cores) or put the ready-built archives in ../shared/xtc/"
  exit 77
fi
step build 420 bash tools/cross-build.sh
if [ ${#failed[@]} -eq 0 ]; then
  step "unit tests mips (qemu)" 120 bash "$0" --run unit_tests_under_qemu mips-linux-musl
  step "unit tests mipsel (qemu)" 120 bash "$0" --run unit_tests_under_qemu mipsel-linux-musl
  step "test suite x86_64-linux-musl" 300 \
    ctest --test-dir build/x86_64-linux-musl -j "$jobs" --timeout 240 --output-on-failure
  step "runtime check rejects iostreams" 60 bash "$0" --run runtime_check_rejects_iostreams
  step "size report" 60 bash tools/size-report.sh --enforce-size
  step "mipsel daemons under qemu, resolved by zeroconf" 150 /usr/bin/python3 \
    tests/cross/smoke_mipsel.py build/mipsel-linux-musl "$vesk_xtc/mipsel-linux-musl/sysroot"
  step "mips daemons start under qemu" 60 /usr/bin/python3 \
    tests/cross/start_mips.py build/mips-linux-musl "$vesk_xtc/mips-linux-musl/sysroot"
fi
[ ${#failed[@]} -eq 0 ] || { echo "cross: failed: ${failed[*]}"; exit 1; }
echo "cross: all passed"
