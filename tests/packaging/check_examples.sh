#!/bin/sh
# The example definition files: the last line of each needs its newline
# (the loader ignores an unterminated last line), and no value may pass the
# loader's 63-byte limit.
set -eu
status=0
for f in "$@"; do
  [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" = '\n' ] || { echo "$f: last line has no newline"; status=1; }
  awk -v f="$f" '/^[A-Za-z0-9]+=/ { v = substr($0, index($0, "=") + 1)
       if (length(v) > 63) { print f ": value over 63 bytes: " $0; bad = 1 } }
       END { exit bad }' "$f" || status=1
done
exit $status
