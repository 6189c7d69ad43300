#!/usr/bin/python3
"""No amplifier: a host on the link forges queries from a victim's address,
and the bytes and packets that reach the victim are counted. Sustained, the
daemon sends the victim about twice what the forger sends at most (each
address earns twice the bytes of its queries, plus 1 KiB a second), each
reply is one packet, and a probe flood for one of its names draws a defence
at most every 250 ms. Meanwhile a client asking a few questions a second
from its own address is answered in full every time. A victim that answers
for 64 addresses gets no more than one address would: the budget holds per
host (its link-layer address in the daemon's neighbour table).

    lan 192.0.2.0/24: dev .10 (the daemon), forger .20, victim .40, client .30,
                      watcher .50 (counts the multicast on the link),
                      a victim of 64 addresses .100-.163

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import socket
import struct
import sys
import threading
import time
import unittest

from common import (FLAG_TC, T_ANY, T_PTR, T_SRV, Resolver, Spoofer, TestBed, daemon,
                    group_socket, header, in_netns, name, parse, query, question, record,
                    srv_rdata, wait_for)

DEV = "192.0.2.10"
VICTIM = "192.0.2.40"
HOSTNAME = "vesk%d" % os.getpid()
PRINTER = "Office Printer._ipp._tcp.local."
MANY = 200
DEFINITIONS = {
    "printer": "DESC=Office Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp/print\n",
    "many": "".join(f"DESC=Queue {i:03d}\nTYPE=_ipp._tcp\nPORT={1000 + i}\nTXT=q={i}\n"
                    for i in range(MANY)),
    # Instance names the core refuses (RFC 6763 4.1.1): a control character,
    # bytes that are not UTF-8. The daemon logs each and goes on.
    "refused": b"DESC=Bell\x07Name\nTYPE=_http._tcp\nPORT=81\n"
               b"DESC=Not \xff\xfe UTF-8\nTYPE=_http._tcp\nPORT=82\n",
}
FLOOD_SECONDS = 6.0
RATIO = 2.5  # twice the bytes sent, with room for the allowance and one burst
MANY_ADDRESSES = [f"192.0.2.{100 + i}" for i in range(64)]
# The daemon's unicast budget (mdns/core_limits.h): earned twice the query
# bytes, 1 KiB a second, a burst of 4 KiB, and the newcomers' pool of 6 KiB
# that a host's addresses draw from before the neighbour table knows them.
EARN, ALLOWANCE, BURST, NEWCOMERS = 2, 1024, 4096, 6144
SO_RCVBUFFORCE = 33  # Linux; root may pass net.core.rmem_max


def crafted_questions():
    """30 questions, 19 of them compression pointers to one crafted 63-byte
    label, the others the daemon's own names."""
    crafted = b"\x3f" + b"x" * 63 + name("local.")
    body = crafted + struct.pack("!HH", T_ANY, 1)
    for _ in range(18):
        body += b"\xc0\x0c" + struct.pack("!HH", T_ANY, 1)
    body += b"\xc0\x0c" + struct.pack("!HH", T_PTR, 1)
    ours = [(PRINTER, T_SRV), (PRINTER, T_ANY), ("_ipp._tcp.local.", T_PTR),
            (f"{HOSTNAME}.local.", 1)]
    for i in range(11):
        body += question(*ours[i % len(ours)])
    return header(0x5151, 0, 30) + body


def owned_probe():
    """A probe claiming the printer's name with other data."""
    return (header(0, 0, 1, 0, 1) + question(PRINTER, T_ANY, qu=True)
            + record(PRINTER, T_SRV, srv_rdata(9, "rival.local.")))


class Counter:
    """Counts the datagrams and payload bytes reaching a socket, on a thread."""

    def __init__(self, sock):
        self.sock, self.packets, self.bytes, self.sizes = sock, 0, 0, []
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        self.sock.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if src[0] == DEV:
                self.packets += 1
                self.bytes += len(data)
                self.sizes.append(len(data))

    def take(self):
        got = (self.packets, self.bytes, list(self.sizes))
        self.packets, self.bytes, self.sizes = 0, 0, []
        return got

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


def udp_drops(host):
    lines = [l.split() for l in host.run(["cat", "/proc/net/snmp"], check=True).stdout.splitlines()
             if l.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


class Amplification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = bed = TestBed("ampl")
        try:
            lan = bed.bridge("lan")
            cls.dev = bed.host("dev", lan, DEV + "/24")
            cls.forger = bed.host("forger", lan, "192.0.2.20/24")
            cls.victim = bed.host("victim", lan, VICTIM + "/24")
            cls.client = bed.host("client", lan, "192.0.2.30/24")
            cls.watcher = bed.host("watcher", lan, "192.0.2.50/24")
            cls.many = bed.host("many", lan, [a + "/24" for a in MANY_ADDRESSES])
            cls.sb = daemon(cls.dev, DEFINITIONS, HOSTNAME).start()
            with in_netns(cls.forger):
                cls.spoofer = Spoofer()
            with in_netns(cls.client):
                cls.resolver = Resolver(DEV)
            with in_netns(cls.victim):
                legacy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                legacy.bind(("0.0.0.0", 40000))
                mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                mdns.bind(("0.0.0.0", 5353))
            with in_netns(cls.many):
                many = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                many.bind(("0.0.0.0", 40000))
            cls.legacy, cls.mdns, cls.many_in = Counter(legacy), Counter(mdns), Counter(many)
            with in_netns(cls.watcher):
                cls.link = Counter(group_socket("192.0.2.50"))

            def everything_announced():
                got = cls.resolver.ask(f"Queue {MANY - 1:03d}._ipp._tcp.local.", T_SRV)
                return got and cls.resolver.ask(PRINTER, T_SRV)
            wait_for(everything_announced, 30, interval=0.5, what="all services resolvable")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in ("legacy", "mdns", "link", "many_in"):
            if getattr(cls, c, None):
                getattr(cls, c).close()
        if getattr(cls, "sb", None):
            cls.sb.close()
        cls.bed.cleanup()

    def tearDown(self):
        self.assertTrue(self.sb.running(), "the daemon ended")

    def test_refused_instance_names_are_logged_and_passed_over(self):
        refusals = [r.raw for r in self.sb.logs
                    if b"There was an error registering service" in r.raw]
        self.assertEqual(len(refusals), 2, refusals)
        for raw in refusals:
            self.assertTrue(raw.rstrip(b"\n").endswith(b"(-65549)"), raw)
        # Everything else was registered and answers (setUpClass resolved
        # the printer and the last of the queues).
        self.assertTrue(self.resolver.ask(f"Queue 000._ipp._tcp.local.", T_SRV))

    def flood(self, sport, dst, payload, rate, seconds=FLOOD_SECONDS, src=VICTIM,
              whole=None):
        """Forged queries at a steady rate, from src or from each address of
        a list in turn; returns the bytes sent and, as the client saw it, how
        its own questions fared meanwhile (with `whole`, each reply must be
        that list of records)."""
        sent = 0
        start = time.monotonic()
        stop = threading.Event()
        asked = []
        sources = [src] if isinstance(src, str) else src

        def client():
            while not stop.is_set():
                got = self.resolver.ask(PRINTER, T_SRV, timeout=1.0, tries=1)
                if whole is not None:
                    asked.append(got is not None and sorted(got) == whole)
                else:
                    asked.append(bool(got) and any(t == "SRV" for _, t, _ in got)
                                 and any(t == "A" for _, t, _ in got))
                stop.wait(0.3)
        t = threading.Thread(target=client, daemon=True)
        t.start()
        n = 0
        while (elapsed := time.monotonic() - start) < seconds:
            while n < elapsed * rate:
                self.spoofer.send(sources[n % len(sources)], sport, dst, 5353, payload)
                sent += len(payload)
                n += 1
            time.sleep(0.005)
        stop.set()
        t.join(3)
        time.sleep(1.0)  # the last replies arrive
        return sent, asked

    def check_victim(self, what, sport, dst, payload, rate):
        self.legacy.take()
        self.mdns.take()
        drops = udp_drops(self.victim)
        sent, asked = self.flood(sport, dst, payload, rate)
        counter = self.legacy if sport != 5353 else self.mdns
        packets, got, sizes = counter.take()
        queries = round(sent / len(payload))
        print(f"{what}: {queries} forged queries, {sent} B -> victim {packets} packets, "
              f"{got} B ({got / sent:.2f}x), largest {max(sizes, default=0)} B; client "
              f"answered in full {sum(asked)} of {len(asked)}", file=sys.stderr)
        self.assertEqual(udp_drops(self.victim), drops, "the victim's count lost datagrams")
        self.assertGreater(packets, 0, "the victim's own address is not shut out")
        self.assertLessEqual(packets, queries, "one packet per query at most")
        self.assertLessEqual(max(sizes), 1472)
        self.assertLessEqual(got, RATIO * sent)
        self.assertEqual(sum(asked), len(asked), "the client's questions went unanswered")
        return got / sent

    def test_forged_legacy_queries(self):
        with self.subTest("30 questions, 19 pointers into one crafted label"):
            self.check_victim("crafted questions", 40000, DEV, crafted_questions(), 50)
        with self.subTest(f"PTR of a type with {MANY + 1} services"):
            self.check_victim("legacy PTR", 40000, DEV, query("_ipp._tcp.local.", T_PTR, 7), 200)
        with self.subTest("legacy PTR to the group"):
            self.check_victim("legacy PTR, multicast", 40000, "224.0.0.251",
                              query("_ipp._tcp.local.", T_PTR, 8), 200)

    def test_forged_unicast_from_port_5353(self):
        with self.subTest("direct unicast"):
            self.check_victim("direct unicast", 5353, DEV, query("_ipp._tcp.local.", T_PTR), 200)
        with self.subTest("QU question"):
            self.check_victim("QU", 5353, "224.0.0.251",
                              query("_ipp._tcp.local.", T_PTR, qu=True), 200)

    def test_forged_from_the_addresses_of_one_host(self):
        # Legacy PTR queries forged from 64 addresses the victim answers for,
        # in turn, 100 a second (the bytes) and 500 a second (the client).
        payload = query("_ipp._tcp.local.", T_PTR, 9)
        whole = sorted(self.resolver.ask(PRINTER, T_SRV))
        for rate in (100, 500):
            with self.subTest(rate=rate):
                self.many_in.take()
                sent, asked = self.flood(40000, DEV, payload, rate, src=MANY_ADDRESSES,
                                         whole=whole)
                packets, got, sizes = self.many_in.take()
                budget = EARN * sent + ALLOWANCE * (FLOOD_SECONDS + 1) + BURST + NEWCOMERS
                print(f"{rate}/s from 64 addresses of one host: {sent} B -> {packets} packets, "
                      f"{got} B ({got / sent:.2f}x; one destination's budget {budget:.0f} B); "
                      f"client answered whole {sum(asked)} of {len(asked)}", file=sys.stderr)
                self.assertGreater(packets, 0)
                self.assertLessEqual(got, budget)
                self.assertEqual(sum(asked), len(asked), "the client's replies lost records")

    def test_probe_flood_on_the_link(self):
        # 2,000 probes a second for the printer's name, from the forger's own
        # address: the defence is multicast at most every 250 ms.
        self.link.take()
        probe = owned_probe()
        sent, _ = self.flood(5353, "224.0.0.251", probe, 2000, seconds=5.0, src="192.0.2.20")
        packets, got, _ = self.link.take()
        print(f"probe flood: {sent} B in {round(sent / len(probe))} probes -> {packets} "
              f"multicast packets, {got} B ({got / sent:.3f}x) on the link", file=sys.stderr)
        # The defences, the client's own multicast-free questions aside: at
        # most four a second, and some announcements of other records.
        self.assertLessEqual(packets, 4 * 6 + 10)
        self.assertLess(got, 0.1 * sent)
        got = self.resolver.ask(PRINTER, T_SRV)
        self.assertTrue(got and any(d == f"631 {HOSTNAME}.local." for _, t, d in got if t == "SRV"),
                        "the daemon kept its name")


if __name__ == "__main__":
    unittest.main(verbosity=2)
