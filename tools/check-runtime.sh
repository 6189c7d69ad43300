#!/usr/bin/env bash
# Fails when a linked program or library carries C++ iostreams or locale code:
# the product writes with the C library's stdio and never needs either.
#
#   tools/check-runtime.sh NM FILE...
#
# NM is the nm of the files' target; the files must not be stripped yet.
set -uo pipefail
nm=$1; shift
# Mangled names only: the C library's own locale functions are expected.
pattern='^_Z.*(St4cout|St4cerr|St3cin|St4clog|St5wcout|St5wcerr|St4wcin|8ios_base|ZNS[oid]|ZNKS[oid]|basic_ios|basic_streambuf|basic_filebuf|basic_[io]?stringstream|basic_stringbuf|basic_[io]fstream|St6locale|St5ctype|St10ctype_base|St7num_put|St7num_get|St8numpunct|St7codecvt|St10moneypunct|St8time_get|St8time_put|St7collate|St8messages)'
bad=0
for f in "$@"; do
  hits=$("$nm" --defined-only "$f" 2>/dev/null | awk '{print $NF}' | grep -E "$pattern" | sort -u)
  if [ -n "$hits" ]; then
    echo "$f links C++ iostreams or locale code:"
    echo "$hits" | head -10 | sed 's/^/  /'
    bad=1
  fi
done
exit $bad
