"""A host with two interfaces on one bridge (RFC 6762 section 15): it wins its
names without a false conflict (it hears its own probes on the other
interface), and answers on each interface with that interface's addresses."""

import json
import subprocess
import time
import unittest

from common import MDNSREG, PYTHON, HERE, Responder, TestBed

QUERY = f"{HERE}/mdns_query.py"


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class MultihomeTest(unittest.TestCase):
    def test_two_interfaces_one_link(self):
        with TestBed("multi") as bed:
            lan = bed.bridge()
            dev = bed.host("dev", lan, "192.0.2.10/24")
            dev.attach(lan, "eth1", "192.0.2.20/24")
            peer = bed.host("peer", lan, "192.0.2.11/24")
            ll = {dev.link_local("eth0"): "192.0.2.10", dev.link_local("eth1"): "192.0.2.20"}

            resp = Responder(dev, [("Twin", "_http._tcp", 8080, ["v=1"])], hostname="twin")
            self.assertEqual(resp.registered(0), "Twin._http._tcp.local.")
            time.sleep(2)  # announcements cross between the interfaces meanwhile
            self.assertNotIn("conflict", resp.text())

            for name, qtype in [("twin.local.", "A"), ("Twin._http._tcp.local.", "SRV")]:
                with self.subTest(qtype=qtype):
                    out = peer.run([PYTHON, QUERY, "eth0", name, qtype, "1.5"], timeout=15,
                                   check=True).stdout
                    replies = [json.loads(l) for l in out.splitlines()]
                    sources = {r["src"] for r in replies}
                    self.assertEqual(sources, {"192.0.2.10", "192.0.2.20"},
                                     "one answer per interface")
                    for r in replies:
                        v4 = {d for n, t, d in r["records"] if t == "A"}
                        v6 = {d for n, t, d in r["records"] if t == "AAAA"}
                        self.assertEqual(v4, {r["src"]}, r)
                        self.assertTrue(all(ll.get(a) == r["src"] for a in v6), r)
                        targets = {d for n, t, d in r["records"] if t == "SRV"}
                        self.assertTrue(targets <= {"8080 twin.local."}, "host name kept")
            resp.proc.terminate()
            self.assertEqual(resp.proc.wait(5), 0)


if __name__ == "__main__":
    unittest.main()
