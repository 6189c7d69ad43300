#!/bin/sh
# Renders each manual page given and fails on any warning of man or groff.
set -eu
command -v man >/dev/null && command -v groff >/dev/null || { echo "man/groff missing"; exit 77; }
status=0
for page in "$@"; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  out=$out$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$out" ]; then echo "$page:"; echo "$out"; status=1; fi
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^SYNOPSIS' ||
    { echo "$page: no SYNOPSIS rendered"; status=1; }
done
exit $status
