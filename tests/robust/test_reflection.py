#!/usr/bin/python3
"""No reflection: the daemon answers no unicast or legacy-unicast query whose
source is not on the receiving interface's link (RFC 6762 section 11), even
when a host on the link forges that source, and a forged on-link legacy
query gets one reply of one packet: the records it asked for and those that
resolve them (RFC 6763 section 12), nothing of other services.

    lan 192.0.2.0/24: dev .10 (the daemon), client .20, victim .40, router .1
    wan 198.51.100.0/24: router .1, far .20 (the device has a route to it)

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import unittest

from common import (DEFINITIONS, SERVICES, T_A, T_ANY, T_PTR, T_SRV, Resolver, Spoofer,
                    TestBed, daemon, in_netns, listen, parse, query,
                    receive_all, udp_in, wait_for)
import dnsmsg  # noqa: E402 (tests/lib is on the path through common)

DEV = "192.0.2.10"
PRINTER = "Office Printer._ipp._tcp.local."
HOSTNAME = "vesk%d" % os.getpid()
SILENCE = 1.5  # seconds in which an answer would have come


class NoReflection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = bed = TestBed("refl")
        try:
            lan, wan = bed.bridge("lan"), bed.bridge("wan")
            cls.dev = bed.host("dev", lan, DEV + "/24")
            cls.client = bed.host("client", lan, "192.0.2.20/24")
            cls.victim = bed.host("victim", lan, "192.0.2.40/24")
            bed.router("router", lan, "192.0.2.1/24", wan, "198.51.100.1/24")
            cls.far = bed.host("far", wan, "198.51.100.20/24", gateway="198.51.100.1")
            # The device could answer the far side: it has a route there.
            cls.dev.ip("route", "add", "198.51.100.0/24", "via", "192.0.2.1")
            cls.sb = daemon(cls.dev, DEFINITIONS, HOSTNAME).start()
            with in_netns(cls.client):
                cls.resolver = Resolver(DEV)
                cls.spoofer = Spoofer()
            wait_for(cls.resolver.resolve_all, 20, interval=0.3, what="services resolvable")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "sb", None):
            cls.sb.close()
        cls.bed.cleanup()

    def tearDown(self):
        self.assertTrue(self.sb.running(), "the daemon ended")

    def test_off_link_sources_get_no_reply(self):
        # Routing works both ways, so silence is the daemon's choice.
        self.assertEqual(self.far.run(["ping", "-c1", "-W2", DEV]).returncode, 0)
        with in_netns(self.far):
            legacy = listen(40000)
            mdns = listen(5353)
            far_resolver = Resolver(DEV)
        try:
            with self.subTest("legacy query from the far side"):
                self.assertIsNone(far_resolver.ask(PRINTER, T_SRV, timeout=SILENCE, tries=1))
            with self.subTest("direct unicast query from port 5353"):
                mdns.sendto(query(PRINTER, T_SRV), (DEV, 5353))
                self.assertEqual(receive_all(mdns, SILENCE), [])
            # A host on the link forges the far host's address: the reply
            # would go to the far host, which listens on both ports.
            forged = [
                ("legacy, unicast", 40000, DEV, query(PRINTER, T_SRV, 0x1234)),
                ("legacy, to the group", 40000, "224.0.0.251", query(PRINTER, T_ANY, 0x1235)),
                ("QU to the group", 5353, "224.0.0.251", query(PRINTER, T_SRV, qu=True)),
                ("direct unicast", 5353, DEV, query(f"{HOSTNAME}.local.", T_A)),
            ]
            before = udp_in(self.dev)
            for what, sport, dst, payload in forged:
                self.spoofer.send("198.51.100.20", sport, dst, 5353, payload)
            got = receive_all(legacy, SILENCE) + receive_all(mdns, 0.2)
            self.assertEqual(got, [], "the daemon answered a forged off-link source")
            # They did reach the daemon's sockets (no filter dropped them).
            self.assertGreaterEqual(udp_in(self.dev) - before, len(forged))
        finally:
            for s in (legacy, mdns):
                s.close()
            far_resolver.close()
        # The control: the same question from the link is answered.
        self.assertIsNotNone(self.resolver.ask(PRINTER, T_SRV))

    def test_forged_on_link_legacy_query_gets_one_packet_of_what_it_asked(self):
        with in_netns(self.victim):
            victim = listen(40000)
        try:
            cases = [
                ("_ipp._tcp.local.", T_PTR),
                (PRINTER, T_SRV),
                (f"{HOSTNAME}.local.", T_A),
                (PRINTER, T_ANY),
            ]
            for qname, qtype in cases:
                with self.subTest(qname=qname, qtype=qtype):
                    ask = query(qname, qtype, 0x4321)
                    self.spoofer.send("192.0.2.40", 40000, DEV, 5353, ask)
                    got = receive_all(victim, SILENCE)
                    self.assertEqual(len(got), 1, "one reply per forged query")
                    data, src = got[0]
                    self.assertEqual(src, (DEV, 5353))
                    self.assertLess(len(data), 1472)
                    self.assertEqual(data[8:10], b"\0\0", "no authority records")
                    answers = [(r.name.lower(), r.rtype)
                               for r in dnsmsg.parse(data).section(dnsmsg.ANSWER)]
                    self.assertTrue(answers)
                    for rname, rtype in answers:
                        self.assertEqual(rname, qname.lower())
                        self.assertTrue(qtype == T_ANY or rtype == qtype, (rname, rtype))
                    # Nothing of the other service rides along.
                    names = {n.lower() for n, _, _ in parse(data)}
                    self.assertFalse({n for n in names if "router web ui" in n or "_http" in n})
        finally:
            victim.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
