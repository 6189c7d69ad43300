#!/usr/bin/env bash
# The benchmark suite: veskmdnsd against avahi-daemon, one table.
#   bash bench/run.sh            full run (about two hours, 100 minutes of them figure 6)
#   bash bench/run.sh --smoke    short run (under 2 minutes), as tests/ci.d does
# Other options go to bench/bench.py (--only ours|avahi, --reps N, --json FILE,
# --figures single,scale,conv, --crowd 20,50 --crowd-hosts same --crowd-wait S,
# --crowd-net v4|v6, --stagger 200 --stagger-order address,random --stagger-wait S).
# The crowd cases alone, quickly:
#   bash bench/run.sh --figures conv --only ours --crowd 400 --crowd-hosts same \
#     --stagger 200 --crowd-wait 60
# Needs root (namespaces) and the packages of tools/deps.d/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
build=$root/build/bench
mkdir -p "$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
cmake --build "$build" -j "${VESK_JOBS:-$(nproc)}" >>"$build.log" 2>&1 || { tail -40 "$build.log"; exit 1; }
mkdir -p "$build/client"
cc -O2 -Wall -Wextra -Werror -o "$build/client/vkbench" "$root/bench/vkbench.c" -lpthread
# The analysis that gives the verdicts, checked on packets made by hand first.
/usr/bin/python3 "$root/bench/test_analysis.py" >"$build-analysis.log" 2>&1 ||
  { cat "$build-analysis.log"; exit 1; }
work=$(mktemp -d "/tmp/veskbench-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
limit=10800
static_wanted=1
prev=
for a in "$@"; do
  [ "$a" = --smoke ] && limit=240
  # The static build serves figures 1-4 only.
  if [ "$prev" = --figures ] && [[ "$a" != *single* ]]; then static_wanted=; fi
  prev=$a
done
daemon=$build/src/veskmdnsd
extra=()
if [ ! -x "$daemon" ]; then
  echo "note: veskmdnsd is not built yet; measuring avahi-daemon only" >&2
  extra=(--only avahi)
fi
# The fully static musl build (the form a device runs), for its memory and
# size; measured when the x86_64 musl toolchain is at hand.
# Only with a toolchain or its ready-built archive at hand: building one from
# source takes minutes.
static=$root/build/x86_64-linux-musl/src/veskmdnsd-static
if [ -z "$static_wanted" ]; then
  :
elif vesk_xtc_at_hand x86_64-linux-musl &&
   bash "$root/tools/cross-build.sh" --no-tests x86_64-linux-musl >"$build-static.log" 2>&1 &&
   [ -x "$static" ]; then
  extra+=(--static-daemon "$static")
else
  echo "note: no static musl build (see $build-static.log); its rows stay empty" >&2
fi
timeout --signal=TERM --kill-after=20 "$limit" /usr/bin/python3 "$root/bench/bench.py" \
  --daemon "$daemon" --vkbench "$build/client/vkbench" --work "$work" "${extra[@]}" "$@"
