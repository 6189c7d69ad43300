#!/usr/bin/python3
"""What repeated multicast questions cost the link. A host asks, over IPv4
only, for all the daemon's names every 1.05 s (just past the one-second
limit of RFC 6762 section 6, so each is answered in full), and with 200
services for `_ipp._tcp` PTR; then the same questions with one Authority
record claiming the daemon's host name every 0.26 s (just past the 250 ms
a probe defence may take). Counted from an AF_PACKET capture on the
asker's interface once the daemon's start has gone quiet:

  - nothing goes out over IPv6: a multicast answer takes the family its
    question came on. The defence of the claimed name still goes out over
    both families, marked as an expected failure until the core answers a
    probe over its own family alone;
  - each record the Authority record does not claim is multicast no more
    often (within 1.3 times) than for the questions alone: only the records
    it claims are defended faster than once a second, not every answer of
    the packet. The bytes a second are printed beside it: with few names
    the defence of the host's addresses every 250 ms is a fair share of them.

    lan 192.0.2.0/24: dev .10 (the daemon), asker .20

Needs root. VESK_DAEMON names the daemon to test; VESK_PEER=avahi runs
avahi-daemon in its place, for figures by hand.
"""

import collections
import ipaddress
import os
import socket
import sys
import time
import unittest

from common import (T_A, T_ANY, T_PTR, T_SRV, Resolver, TestBed, daemon, header, in_netns,
                    question, record, wait_for)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from capture import Capture  # noqa: E402

DEV, ASKER = "192.0.2.10", "192.0.2.20"
HOSTNAME = "vesk%d" % os.getpid()
HOST = f"{HOSTNAME}.local."
FEW = {
    "printer": "DESC=Office Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp/print\n",
    "web": "DESC=Router Web UI\nTYPE=_http._tcp\nPORT=80\n",
}
MANY = {"many": "".join(f"DESC=Queue {i:03d}\nTYPE=_ipp._tcp\nPORT={1000 + i}\nTXT=q={i}\n"
                        for i in range(200))}
SECONDS = 10.0
PLAIN, PROBE = 1.05, 0.26  # seconds between the questions
QUIET = 2.0                # the start is over once the link is this long without a response
MARGIN = 1.3
CASES = {  # name -> (definitions, an instance to wait for, questions), given the daemon's IPv6
    "all names": lambda v6: (FEW, "Office Printer._ipp._tcp.local.", [(n, T_ANY) for n in (
        HOST, "_services._dns-sd._udp.local.", "_ipp._tcp.local.", "_http._tcp.local.",
        "Office Printer._ipp._tcp.local.", "Router Web UI._http._tcp.local.",
        ipaddress.ip_address(DEV).reverse_pointer + ".",
        ipaddress.ip_address(v6).reverse_pointer + ".")]),
    "_ipp._tcp PTR, 200 services": lambda v6: (MANY, "Queue 199._ipp._tcp.local.",
                                               [("_ipp._tcp.local.", T_PTR)]),
}


def message(questions, claim):
    """A QM query of (name, type) questions; with claim, an Authority record
    for the daemon's host name with an address of someone else's."""
    authority = [record(HOST, T_A, bytes([192, 0, 2, 99]))] if claim else []
    return (header(0, 0, len(questions), 0, len(authority))
            + b"".join(question(n, t) for n, t in questions) + b"".join(authority))


def tally(cap, family):
    """(payload bytes, records by (name, type, data) -> times multicast) of
    the responses captured over one family."""
    size, records = 0, collections.Counter()
    for _, m, n in cap.datagrams(family):
        if m.qr:
            size += n
            records.update((r.name.lower(), r.rtype, r.text) for r in m.records)
    return size, records


class MulticastCost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = {}
        cls.bed = bed = TestBed("mcost")
        try:
            lan = bed.bridge("lan")
            cls.dev = bed.host("dev", lan, DEV + "/24")
            cls.asker = bed.host("asker", lan, ASKER + "/24")
            cls.dev_v6 = cls.dev.link_local("eth0")
            with in_netns(cls.asker):
                # QM questions come from port 5353 (RFC 6762 6.7).
                cls.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                cls.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                cls.sock.bind((ASKER, 5353))
                cls.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                    socket.inet_aton(ASKER))
                cls.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
                cls.resolver = Resolver("224.0.0.251", via=ASKER)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in ("sock", "resolver"):
            if getattr(cls, c, None):
                getattr(cls, c).close()
        cls.bed.cleanup()

    @classmethod
    def settled(cls, instance):
        """Once the daemon answers for instance and its start has gone quiet
        on the link."""
        wait_for(lambda: cls.resolver.ask(instance, T_SRV), 30, interval=0.5,
                 what=f"{instance} resolvable")
        with Capture(cls.asker) as cap:
            begun = time.time()

            def quiet():
                last = max((t for t, m in cap.messages() if m.qr), default=begun)
                return time.time() - last >= QUIET
            wait_for(quiet, 30, interval=0.2, what="the start announcements over")

    @classmethod
    def cost(cls, what, payload, interval):
        """Sends payload every interval for SECONDS; what it drew over IPv4
        and IPv6 as (bytes, records) pairs."""
        sent = n = 0
        with Capture(cls.asker) as cap:
            start = time.monotonic()
            while (elapsed := time.monotonic() - start) < SECONDS:
                if n * interval <= elapsed:
                    cls.sock.sendto(payload, ("224.0.0.251", 5353))
                    sent += len(payload)
                    n += 1
                time.sleep(0.005)
            time.sleep(1.0)  # the answers to the last question
        v4, v6 = tally(cap, 4), tally(cap, 6)
        print(f"{what}: {n} queries, {sent} B -> IPv4 {v4[0]} B ({v4[0] / sent:.2f}x, "
              f"{v4[0] / SECONDS:.0f} B/s), IPv6 {v6[0]} B", file=sys.stderr)
        return v4, v6

    @classmethod
    def measured(cls, case):
        """The plain and the claiming questions of one case, each measured
        once for all the tests: {"plain"/"probe": (IPv4, IPv6)}."""
        if case not in cls.results:
            definitions, instance, questions = CASES[case](cls.dev_v6)
            sb = daemon(cls.dev, definitions, HOSTNAME).start()
            try:
                cls.settled(instance)
                cls.results[case] = {
                    "plain": cls.cost(case, message(questions, False), PLAIN),
                    "probe": cls.cost(case + ", one Authority record",
                                      message(questions, True), PROBE)}
                assert sb.running(), "the daemon ended"
            finally:
                sb.close()
        return cls.results[case]

    def test_answers_take_the_family_of_their_question(self):
        for case in CASES:
            with self.subTest(case):
                got = self.measured(case)
                self.assertGreater(got["plain"][0][0], 0, "the questions went unanswered")
                self.assertEqual(got["plain"][1][0], 0, "answered over IPv6")
                # The claimed name's defence aside (the next test).
                others = {k: v for k, v in got["probe"][1][1].items() if k[0] != HOST}
                self.assertEqual(others, {}, "answered over IPv6")

    def test_probe_defended_over_its_family(self):
        got = self.measured("all names")
        self.assertEqual(got["probe"][1][0], 0, "defended over IPv6")

    def test_authority_record_lifts_only_what_it_claims(self):
        # Each record the Authority record does not claim is multicast about
        # as often as for the questions alone; the claimed name's own may go
        # out every 250 ms.
        for case in CASES:
            with self.subTest(case):
                got = self.measured(case)
                plain, probe = got["plain"][0][1], got["probe"][0][1]
                worst = max((probe[k] / max(plain[k], 1), k) for k in probe if k[0] != HOST)
                print(f"{case}: an unclaimed record multicast {worst[0]:.2f} times as often "
                      f"with the Authority record ({worst[1][0]} type {worst[1][1]}); "
                      f"bytes {got['probe'][0][0] / got['plain'][0][0]:.2f} times",
                      file=sys.stderr)
                self.assertLessEqual(worst[0], MARGIN)


if __name__ == "__main__":
    unittest.main(verbosity=2)
