#!/usr/bin/env bash
# Installs what is missing, builds, and shows the daemon at work. The daemon
# runs in a private mount namespace (tests/lib/sandbox.py) with the example
# definitions and a /dev/log of its own, so the host is left untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)"

/usr/bin/python3 - "$root" <<'PY'
import os, sys
root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "lib"))
import sandbox

daemon = os.path.join(root, "build", "native", "src", "veskmdnsd")
examples = os.path.join(root, "examples")
definitions = {n: open(os.path.join(examples, n), "rb").read()
               for n in sorted(os.listdir(examples)) if n != "README"}

print("$ veskmdnsd -h")
sb = sandbox.run([daemon, "-h"], definitions=definitions)
sys.stdout.write(sb.stdout.decode())
print("exit status %d; system log:" % sb.status)
for rec in sb.logs:
    print("  %s[%s] <%s> %s" % (rec.ident, rec.pid, rec.severity, rec.message))
PY
