#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs the unit and
# process tests (CTest), then every extra suite in tests/ci.d/ in name order.
# Run as root: the process and network tests use namespaces.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh || exit 1
jobs=$(nproc)
passed=0; failed=0; failures=()

run_suite() {  # name, command...
  local name=$1; shift
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
}

build_native() {
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build/native -j "$jobs"
}
run_suite build build_native
if [ "$failed" -eq 0 ]; then
  run_suite ctest ctest --test-dir build/native --output-on-failure -j "$jobs" --timeout 300
fi
for hook in tests/ci.d/*.sh; do
  [ -e "$hook" ] || continue
  run_suite "$(basename "$hook" .sh)" bash "$hook"
done
echo
[ ${#failures[@]} -eq 0 ] || echo "failed suites: ${failures[*]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
