#!/usr/bin/env bash
# Fuzzing: builds every fuzz target with clang and libFuzzer (ASan + UBSan) in
# build/fuzz and runs them side by side, each for its time (tests/fuzz/
# CMakeLists.txt). Fails on any finding; the input that caused it is kept in
# build/fuzz/findings/ (add it to the target's corpus once fixed).
# FUZZ_SECONDS=n overrides every target's time (e.g. a longer local run).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/fuzz
jobs=${VESK_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_FUZZ=ON >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target vesk_fuzz_all || exit 1

findings="$build/findings"
rm -rf "$findings" "$build/fuzz-work"
mkdir -p "$findings"
pids=(); names=()
while read -r name seconds corpus flags; do
  [ -n "$name" ] || continue
  seconds=${FUZZ_SECONDS:-$seconds}
  # New inputs go to a scratch folder; the repository's corpus is read only.
  work="$build/fuzz-work/$name"
  mkdir -p "$work"
  # shellcheck disable=SC2086  # flags are separate words
  timeout -k 10 $((seconds + 120)) "$build/fuzz-bin/$name" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" $flags "$work" "$corpus" \
    >"$build/$name.log" 2>&1 &
  pids+=($!); names+=("$name")
done <"$build/fuzz-targets.txt"

[ ${#pids[@]} -gt 0 ] || { echo "no fuzz targets"; exit 1; }
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/${names[$i]}.log")
    echo "fuzz ${names[$i]}: no finding (${runs:-?} runs)"
  else
    failed=1
    echo "fuzz ${names[$i]}: FAILED; log $build/${names[$i]}.log"
    tail -n 60 "$build/${names[$i]}.log"
  fi
done
ls "$findings" 2>/dev/null | sed 's/^/finding: /'
exit "$failed"
