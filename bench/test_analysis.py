#!/usr/bin/python3
"""The benchmark's own judgement, on hand-made packets: what wire.audit
counts as a breach of RFC 6762's limits and what it lets pass, and the
times crowd.resolved_since gives. bench/run.sh runs this before measuring,
so that a wrong verdict in the tables shows up as a failure here."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, HERE)

import crowd  # noqa: E402
import wire  # noqa: E402
from wire import T_A, T_SRV  # noqa: E402

MACS = ["02:76:6b:00:00:00", "02:76:6b:00:00:01"]
DEVICES = {mac: i for i, mac in enumerate(MACS)}
SRC = {4: ["192.0.2.10", "192.0.2.11"], 6: ["fe80::1", "fe80::2"]}
GROUP = {4: "224.0.0.251", 6: "ff02::fb"}
HOST = "node.local."
SVC = "printer._bench._tcp.local."
ORIGINALS = [{HOST, SVC}, {HOST, SVC}]


def response(ts, dev, records, family=4):
    """records: (name, type, ttl, data) in the answer section."""
    return wire.Message(ts, MACS[dev], SRC[family][dev], 5353, 5353, True, [],
                        [(0, n, t, ttl, None) for n, t, ttl, _ in records],
                        [(True, d) for *_, d in records], GROUP[family])


def probe(ts, dev, names, family=4):
    return wire.Message(ts, MACS[dev], SRC[family][dev], 5353, 5353, False,
                        [(n, 255) for n in names],
                        [(1, n, T_A, 120, None) for n in names],
                        [(False, "192.0.2.10") for _ in names], GROUP[family])


A0 = (HOST, T_A, 120, "192.0.2.10")


class Audit(unittest.TestCase):
    def kinds(self, msgs):
        return [v[0] for v in wire.audit(msgs, DEVICES, ORIGINALS)[1]]

    def test_repeats(self):
        repeat, defence = wire.VIOLATION_KINDS[:2]
        cases = [
            ("announcements a second apart", [response(0, 0, [A0]), response(1.0, 0, [A0])],
             []),
            ("again after half a second", [response(0, 0, [A0]), response(0.5, 0, [A0])],
             [repeat]),
            ("the IPv6 copy after the IPv4 one",
             [response(0, 0, [A0]), response(0.001, 0, [A0], family=6)], []),
            ("a goodbye is no repeat",
             [response(0, 0, [A0]), response(0.2, 0, [(HOST, T_A, 0, "192.0.2.10")])], []),
            ("a defence 300 ms after the announcement",
             [response(0, 0, [A0]), probe(0.29, 1, [HOST]), response(0.3, 0, [A0])], []),
            ("one probe over both families defended twice over one",
             [response(0, 0, [A0]), probe(0.29, 1, [HOST]), probe(0.291, 1, [HOST], family=6),
              response(0.3, 0, [A0]), response(0.301, 0, [A0])], [defence]),
            ("defences of probes 250 ms apart",
             [probe(0.0, 1, [HOST]), response(0.01, 0, [A0]), probe(0.25, 1, [HOST]),
              response(0.26, 0, [A0])], []),
            ("its own probe makes no defence",
             [response(0, 0, [A0]), probe(0.29, 0, [HOST]), response(0.3, 0, [A0])],
             [repeat]),
            ("a probe of the name over the other family makes no defence",
             [response(0, 0, [A0]), probe(0.29, 1, [HOST], family=6), response(0.3, 0, [A0])],
             [repeat]),
            ("an announcement 60 ms after a defence",
             [probe(0.0, 1, [HOST]), response(0.01, 0, [A0]), response(0.07, 0, [A0])],
             [defence]),
            ("an announcement 500 ms after a defence",
             [probe(0.0, 1, [HOST]), response(0.01, 0, [A0]), response(0.51, 0, [A0])],
             [repeat]),
        ]
        for what, msgs, want in cases:
            with self.subTest(what):
                self.assertEqual(self.kinds(msgs), want)

    def test_probes(self):
        spacing, rate = wire.VIOLATION_KINDS[2:]
        # 15 renames 0.6 s apart, then a 16th after 0.6 s: too soon; after 5 s: in time.
        renames = [probe(0.6 * k, 0, [f"printer ({k + 2})._bench._tcp.local."])
                   for k in range(16)]
        late = renames[:15] + [probe(0.6 * 14 + 5, 0, ["printer (99)._bench._tcp.local."])]
        cases = [
            ("three probes 250 ms apart",
             [probe(0, 0, [HOST]), probe(0.25, 0, [HOST]), probe(0.5, 0, [HOST])], []),
            ("a probe of the name 100 ms after the last", [probe(0, 0, [HOST]),
                                                          probe(0.1, 0, [HOST])], [spacing]),
            ("a reverse name probed again with a new host name",
             [probe(0, 0, ["10.2.0.192.in-addr.arpa."]),
              probe(0.1, 0, ["10.2.0.192.in-addr.arpa.", "node-2.local."])], []),
            ("a 16th attempt 0.6 s after the 15th", renames, [rate]),
            ("a 16th attempt 5 s after the 15th", late, []),
            # Each name a conflict, each probe one attempt.
            ("nine attempts of one new name each",
             [probe(0.6 * k, 0, [f"node-{k + 2}.local."]) for k in range(9)], []),
            ("nine attempts of two new names each",
             [probe(0.6 * k, 0, [f"node-{k + 2}.local.", f"printer ({k + 2})._bench._tcp.local."])
              for k in range(9)], [rate]),
        ]
        for what, msgs, want in cases:
            with self.subTest(what):
                self.assertEqual(self.kinds(msgs), want)
        counts, _ = wire.audit(renames, DEVICES, ORIGINALS)
        self.assertEqual((counts[0]["probes"], counts[0]["renames"], counts[1]["packets"]),
                         (16, 16, 0))


class ResolvedSince(unittest.TestCase):
    def test_from_the_last_unbroken_time(self):
        srv = lambda target: (SVC, T_SRV, 120, f"9 {target}")  # noqa: E731
        addr = lambda host, ip: (host, T_A, 120, ip)  # noqa: E731
        msgs = [
            response(1.0, 0, [srv("node.local."), addr("node.local.", "192.0.2.10")]),
            # The other device claims the name too: it resolves to both.
            response(2.0, 1, [srv("node-2.local."), addr("node-2.local.", "192.0.2.11")]),
            # ... and gives it up.
            response(2.5, 1, [(SVC, T_SRV, 0, "9 node-2.local.")]),
            response(3.0, 0, [srv("node.local."), addr("node.local.", "192.0.2.10")]),
        ]
        finals = [{SVC}, set()]
        self.assertEqual(crowd.resolved_since(msgs, 4, SRC[4], finals), [2.5, None])
        self.assertEqual(crowd.resolved_since(msgs[:2], 4, SRC[4], finals), [None, None])


class Backlog(unittest.TestCase):
    """crowd.HostBacklog on a file in the place of the kernel's setting."""

    def test_overlapping_runs(self):
        with tempfile.TemporaryDirectory() as d:
            setting = os.path.join(d, "netdev_max_backlog")

            def run(n, pid):
                b = crowd.HostBacklog(n)
                b.PATH, b.STATE, b.me = setting, os.path.join(d, "state.json"), str(pid)
                return b

            def value():
                with open(setting) as f:
                    return int(f.read())
            with open(setting, "w") as f:
                f.write("16384")
            gone = subprocess.Popen(["true"])
            gone.wait()
            # A run killed outright: registered, its process gone.
            stale = run(1000, gone.pid)
            stale.__enter__()
            self.assertEqual(value(), 128000)
            a, b = run(200, os.getpid()), run(1000, os.getppid())
            for _ in range(2):
                # The stale run is dropped; the value it found is the one
                # to put back.
                with a:
                    self.assertEqual(value(), 25600)
                    with b:
                        self.assertEqual(value(), 128000)
                    self.assertEqual(value(), 25600)
                    with run(100, os.getppid()):  # wants less than is set
                        self.assertEqual(value(), 25600)
                self.assertEqual(value(), 16384)
            self.assertFalse(os.path.exists(os.path.join(d, "state.json")))


if __name__ == "__main__":
    unittest.main()
