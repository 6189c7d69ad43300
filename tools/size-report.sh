#!/usr/bin/env bash
# Stripped sizes of the daemon, libmdnsembed.so and the static daemon for each
# musl target built by tools/cross-build.sh, as a Markdown table, and whether
# the static daemon for mipsel meets its size target (150,000 bytes stripped;
# it is built as MIPS16e unless configured with VESK_MIPS16=OFF).
#
#   tools/size-report.sh [--enforce-size]
#
# Fails when a product file is missing or when any of them (or
# veskmdns-browse) links C++ iostreams or locale code (tools/check-runtime.sh);
# with --enforce-size (as in CI), also when the size target is missed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/lib.sh"
limit=150000
enforce=0
[ "${1:-}" = --enforce-size ] && enforce=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

stripped_size() {  # strip, file
  cp "$2" "$tmp/s" && "$1" --strip-all "$tmp/s" && stat -c %s "$tmp/s"
}

echo "| target | veskmdnsd | libmdnsembed.so | veskmdnsd-static |"
echo "|---|---:|---:|---:|"
for t in "${vesk_targets[@]}"; do
  b=$root/build/$t
  files=("$b/src/veskmdnsd" "$b/mdns/libmdnsembed.so" "$b/src/veskmdnsd-static")
  [ -f "${files[0]}" ] || continue
  row="| $t"
  for f in "${files[@]}"; do
    if [ -f "$f" ]; then
      s=$(stripped_size "$(vesk_xtc_tool "$t" strip)" "$f") || { status=1; s=error; }
      row+=" | $s"
    else
      row+=" | missing"; status=1
    fi
  done
  echo "$row |"
  checked=("${files[@]}")
  [ -f "$b/browse/veskmdns-browse" ] && checked+=("$b/browse/veskmdns-browse")
  bash "$root/tools/check-runtime.sh" "$(vesk_xtc_tool "$t" nm)" "${checked[@]}" >&2 || status=1
  if [ "$t" = mipsel-linux-musl ] && [ -f "${files[2]}" ]; then
    s=$(stripped_size "$(vesk_xtc_tool "$t" strip)" "${files[2]}")
    code=MIPS16e
    grep -q '^VESK_MIPS16:BOOL=ON$' "$b/CMakeCache.txt" 2>/dev/null || code=MIPS32
    if [ "$s" -le "$limit" ]; then
      verdict="The static daemon for mipsel ($code): $s bytes, within the target of $limit"
    else
      verdict="The static daemon for mipsel ($code): $s bytes, MISSES the target of $limit by $((s - limit))"
      [ "$enforce" = 1 ] && status=1
    fi
  fi
done
echo
echo "Bytes, stripped with --strip-all. ${verdict:-no mipsel static daemon built}."
exit $status
