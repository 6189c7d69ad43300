#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs the unit and
# process tests (CTest), then every extra suite in tests/ci.d/ in name order.
# Run as root: the process and network tests use namespaces.
#
# A hook's exit status: 0 passed, 77 skipped (it cannot run here and has said
# why in its last line, with what provides the missing piece), anything else
# failed. Skipped suites are counted apart, and the summary repeats why. VESK_MUST_RUN names suites (as "50-cross", space
# separated) that may not be skipped: a skip of one of them counts as failed.
# VESK_JOBS caps the parallel jobs of the builds and test runs (default: one
# per CPU).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh --all || exit 1
jobs=${VESK_JOBS:-$(nproc)}
readonly skip_status=77
passed=0; failed=0; skipped=0; failures=(); skips=()

must_run() {  # name
  case " ${VESK_MUST_RUN:-} " in *" $1 "*) return 0 ;; esac
  return 1
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_suite() {  # name, command...
  local name=$1 status=0 log; shift
  log=$logs/$name
  echo "=== $name"
  # The output is kept too, for the reason of a skip: its last line.
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  elif [ "$status" -eq "$skip_status" ] && ! must_run "$name"; then
    skipped=$((skipped + 1))
    skips+=("$name: $(sed '/^[[:space:]]*$/d' "$log" | tail -n 1)")
  else
    [ "$status" -eq "$skip_status" ] && echo "$name was skipped, but it must run here (VESK_MUST_RUN)"
    failed=$((failed + 1)); failures+=("$name")
  fi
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
[ ${#skips[@]} -eq 0 ] || { echo "skipped suites:"; printf '  %s\n' "${skips[@]}"; }
[ ${#failures[@]} -eq 0 ] || echo "failed suites: ${failures[*]}"
echo "suites: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
