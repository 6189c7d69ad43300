#!/usr/bin/env bash
# Installs what is missing, builds, and shows the daemon at work on a
# throw-away test network: two network namespaces on a bridge, "router"
# running the daemon with the example definitions (in a private mount
# namespace with its own /dev/log, tests/lib/sandbox.py) and "laptop" running
# an independent browser (python3-zeroconf). Everything is removed at the end;
# the host's own network, /run and system log are never touched. Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh build demo
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)"

/usr/bin/python3 - "$root" "$root/build/native/src/veskmdnsd" <<'PY'
import json, os, signal, sys, time
root, daemon = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "tests", "lib"))
from netns import TestBed
from sandbox import Sandbox
from zcpeer import ZeroconfPeer  # tools/zc_peer.py in a namespace

examples = os.path.join(root, "examples")
definitions = {n: open(os.path.join(examples, n), "rb").read()
               for n in sorted(os.listdir(examples)) if n != "README"}
types = ["_ipp._tcp.local.", "_ssh._tcp.local.", "_http._tcp.local."]
expected = len(definitions)

def show(event):
    if event["event"] == "resolved":
        print("  laptop sees  %-45s %s:%d %s" % (event["name"], ",".join(event["v4"]),
                                                 event["port"], " ".join(event["txt"])))
    elif event["event"] == "removed":
        print("  laptop sees  %-45s withdrawn (goodbye)" % event["name"])

def events(peer, kind, seconds):
    """Shows the peer's events until every service was resolved or removed."""
    count, deadline = 0, time.monotonic() + seconds
    try:
        while count < expected:
            _, line = peer.next(lambda l: json.loads(l)["event"] in ("resolved", "removed"),
                                max(0.01, deadline - time.monotonic()))
            event = json.loads(line)
            show(event)
            count += event["event"] == kind
    except TimeoutError:
        pass
    return count

with TestBed("demo") as bed:
    lan = bed.bridge("lan")
    router = bed.host("router", lan, ["192.0.2.1/24"])
    laptop = bed.host("laptop", lan, ["192.0.2.50/24"])
    print("test network: router 192.0.2.1 (veskmdnsd), laptop 192.0.2.50 (python3-zeroconf)")
    peer = ZeroconfPeer.browse(laptop, "192.0.2.50", types)
    print("$ veskmdnsd            # on router, definitions: %s" % " ".join(sorted(definitions)))
    with Sandbox([daemon], definitions=definitions, netns=router.name,
                 hostname="vesk-router") as sb:
        seen = events(peer, "resolved", 20)
        print("$ kill -TERM veskmdnsd")
        sb.signal(signal.SIGTERM)
        gone = events(peer, "removed", 10)
        status = sb.wait(10)
        print("exit status %d; system log:" % status)
        for rec in sb.logs:
            print("  %s[%s] <%s> %s" % (rec.ident, rec.pid, rec.severity, rec.message))
    ok = seen == expected and gone == expected and status == 0
    print("demo %s: %d of %d services seen, %d withdrawn" % ("ok" if ok else "FAILED", seen,
                                                            expected, gone))
    sys.exit(0 if ok else 1)
PY
