#!/usr/bin/python3
"""The daemon against the Go hashicorp/mdns client (Debian's
golang-github-hashicorp-mdns-dev), a black box: a small Go program
(hashicorp_browse.go) built at test time, offline, from Debian's packaged
sources, asks each example service type and prints what it found. The
client asks by legacy unicast and needs the SRV, TXT and address records in
the reply to the PTR question (RFC 6763 section 12): it must find every
example service with its host, port, address and TXT strings.

    lan 192.0.2.0/24: dev .10 (the daemon with examples/), peer .11 (the client)

Needs root and golang-go. VESK_DAEMON names the daemon to test.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed  # noqa: E402
from wait import wait_for  # noqa: E402
from sandbox import Sandbox  # noqa: E402

DAEMON = os.path.abspath(os.environ.get("VESK_DAEMON", "build/native/src/veskmdnsd"))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
GO = shutil.which("go") or "/usr/lib/go/bin/go"
GOCODE = "/usr/share/gocode"  # Debian's packaged Go sources
HOSTNAME = "veskhc%d" % os.getpid()


def definitions():
    """The example definition files, as the daemon would find them installed."""
    out = {}
    for f in sorted(os.listdir(EXAMPLES)):
        if f != "README":
            with open(os.path.join(EXAMPLES, f)) as fh:
                out[f] = fh.read()
    return out


def expected():
    """(instance, type) -> (port, [TXT strings]) from the example files."""
    want = {}
    for text in definitions().values():
        d = dict(txt=[])
        for line in text.splitlines():
            key, _, value = line.partition("=")
            if key == "TXT":
                d["txt"].append(value)
            elif key in ("DESC", "TYPE", "PORT"):
                d[key] = value
        want[(d["DESC"], d["TYPE"])] = (int(d["PORT"]), d["txt"])
    return want


def build(work):
    """The client, built offline in GOPATH mode from Debian's sources."""
    env = dict(os.environ, GO111MODULE="off", GOPATH=f"{work}/gopath:{GOCODE}",
               GOCACHE=f"{work}/cache", GOPROXY="off", GOFLAGS="", CGO_ENABLED="0")
    out = f"{work}/hashicorp_browse"
    subprocess.run([GO, "build", "-o", out, os.path.join(HERE, "hashicorp_browse.go")],
                   env=env, check=True, timeout=240, cwd=work)
    return out


@unittest.skipUnless(os.path.exists(GO) and os.path.isdir(f"{GOCODE}/src/github.com/hashicorp/mdns"),
                     "golang-go and golang-github-hashicorp-mdns-dev are not installed")
class Hashicorp(unittest.TestCase):
    def test_finds_every_example_service(self):
        work = tempfile.mkdtemp(prefix="vesk-hc-")
        try:
            client = build(work)
            with TestBed("hcmdns") as bed:
                lan = bed.bridge()
                dev = bed.host("dev", lan, "192.0.2.10/24")
                peer = bed.host("peer", lan, "192.0.2.11/24")
                # The client opens its multicast socket on the host's route to
                # the group before it picks the interface.
                peer.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
                with Sandbox([DAEMON], definitions=definitions(), netns=dev.name,
                             hostname=HOSTNAME) as sb:
                    want = expected()
                    found = {}

                    def browse_all():
                        for (instance, type_), (port, txt) in want.items():
                            if (instance, type_) in found:
                                continue
                            r = peer.run([client, "eth0", type_], timeout=20)
                            for line in r.stdout.splitlines():
                                e = json.loads(line)
                                # miekg/dns presents names with escapes ("\\ ").
                                inst = e["name"].replace("\\", "").split("." + type_)[0]
                                if inst == instance:
                                    found[(instance, type_)] = e
                        return len(found) == len(want)
                    wait_for(browse_all, 45, interval=0.5, what="every example service")
                    self.assertTrue(sb.running())
            for (instance, type_), (port, txt) in want.items():
                with self.subTest(instance=instance):
                    e = found[(instance, type_)]
                    self.assertEqual(e["port"], port)
                    self.assertEqual(e["host"].rstrip(".").lower(), f"{HOSTNAME}.local")
                    self.assertEqual(e["v4"], "192.0.2.10")
                    # No TXT strings: the record holds one empty string (RFC 6763 6.1).
                    self.assertEqual(e["txt"], txt or [""])
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
