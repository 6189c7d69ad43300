"""veskmdns-browse fed crafted responses on a private link: junk that would
fill its table, records that expire, answers from off the link, and names
and TXT strings that would act on a terminal.

Bed: bridge lan with host b (the tool, 192.0.2.21/24) and host p
(192.0.2.30/24), where the test hears the tool's queries and answers them as
each case says: from p's own address, or through a raw socket from an
address off the link (198.51.100.20).

    test_browse_crafted.py PATH_TO_veskmdns-browse
"""

import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "robust"))
import dnsmsg  # noqa: E402
from common import Spoofer, group_socket, in_netns  # noqa: E402
from netns import TestBed  # noqa: E402
from wait import Lines  # noqa: E402

BROWSE = None
# Above 1 when the code runs slower (the sanitizer builds).
TIME_SCALE = float(os.environ.get("VESK_TIME_SCALE", "1"))
P_ADDRESS, OFF_LINK = "192.0.2.30", "198.51.100.20"
TYPE = ("_ipp", "_tcp", "local")


# -- records, built label by label (a label may hold a dot or any byte) --------
def wire(*labels):
    out = b""
    for label in labels:
        raw = label.encode() if isinstance(label, str) else label
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def rr(owner, rtype, rdata, ttl):
    return owner + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def ptr(label, ttl=4500):
    return rr(wire(*TYPE), dnsmsg.T_PTR, wire(label, *TYPE), ttl)


def txt(*strings):
    data = b"".join(bytes([len(s)]) + s for s in (x.encode() if isinstance(x, str) else x
                                                      for x in strings))
    return data


def answer(records, ident=0):
    return dnsmsg.header(ident, dnsmsg.FLAG_QR | dnsmsg.FLAG_AA, 0, len(records)) + b"".join(records)


def junk_flood(ident=0, count=256, ttl=1):
    """One packet of count junk instances of _ipp._tcp, names compressed
    (about 5.6 KB for 256: a datagram the tool reads whole)."""
    owner = wire(*TYPE)  # at offset 12, the first record's owner
    first = owner + struct.pack("!HHIH", dnsmsg.T_PTR, 1, ttl, 10) + b"\x07junk000\xc0\x0c"
    rest = b"".join(b"\xc0\x0c" + struct.pack("!HHIH", dnsmsg.T_PTR, 1, ttl, 10)
                    + b"\x07junk%03d\xc0\x0c" % i for i in range(1, count))
    return dnsmsg.header(ident, dnsmsg.FLAG_QR | dnsmsg.FLAG_AA, 0, count) + first + rest


class Link:
    """Host p: hears the multicast queries on the link and answers each as
    the handler says, handler(query, source) giving (from, packet) pairs
    (from: None for p's own address, else an address to forge); announces
    to the group likewise."""

    def __init__(self, host):
        with in_netns(host):
            self.sock = group_socket(P_ADDRESS)
            self.spoofer = Spoofer("eth0")
        self.handler = None
        self.queries = []
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            data, src = self.sock.recvfrom(9000)
            msg = dnsmsg.try_parse(data)
            if msg is None or msg.qr or src[1] == dnsmsg.MDNS_PORT:
                continue
            with self._lock:
                self.queries.append((time.monotonic(), src, msg))
                handler = self.handler
            for source, packet in (handler(msg, src) if handler else ()):
                self.send(packet, src, source)

    def send(self, packet, dst, source=None):
        if source is None:
            self.sock.sendto(packet, dst)
        else:
            self.spoofer.send(source, dnsmsg.MDNS_PORT, dst[0], dst[1], packet)

    def announce(self, packet, source=None):
        self.send(packet, (dnsmsg.GROUP4, dnsmsg.MDNS_PORT), source)

    def serve(self, handler):
        with self._lock:
            self.handler = handler
            self.queries = []

    def wait_for_query(self, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self.queries:
                    return self.queries[0]
            time.sleep(0.02)
        raise TimeoutError("no query from the tool")

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()
        self.spoofer.sock.close()


def replying(*packets_of_query):
    """A handler that answers each query with the packets that the given
    functions make of its ID; each function gives (from, packet), or None
    for no packet."""
    def handler(msg, _src):
        return [got for got in (make(msg.ident) for make in packets_of_query) if got]
    return handler


def once(make):
    """make, for the first query only."""
    calls = []

    def first(ident):
        calls.append(ident)
        return make(ident) if len(calls) == 1 else None
    return first


class CraftedBed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = TestBed("bcraft")
        cls.link = None
        try:
            lan = cls.bed.bridge("lan")
            cls.b = cls.bed.host("b", lan, "192.0.2.21/24")
            cls.p = cls.bed.host("p", lan, P_ADDRESS + "/24")
            # The source check is the tool's, not the kernel's: b has no route
            # to 198.51.100.0/24, which reverse-path filtering would drop.
            cls.b.sysctl("net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.eth0.rp_filter=0")
            cls.link = Link(cls.p)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.link is not None:
            cls.link.close()
        cls.bed.cleanup()

    def setUp(self):
        self.link.serve(None)

    def browse(self, *args, wait=3):
        r = self.b.run([BROWSE, "-w", str(wait), *args], timeout=wait + 10)
        return r.returncode, r.stdout, r.stderr

    def follow(self, *args):
        proc = self.b.popen([BROWSE, "-f", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
        self.link.wait_for_query()  # its sockets are open once it asks
        return proc, Lines(proc)

    def stop(self, proc):
        proc.send_signal(2)
        return proc.wait(timeout=5), proc.stderr.read()

    def test_forged_sources_reach_the_tool(self):
        # The off-link cases below mean something only if the forged
        # datagrams arrive: a plain socket on b hears one, unicast and
        # multicast.
        with in_netns(self.b):
            plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            plain.bind(("0.0.0.0", 4000))
            group = group_socket("192.0.2.21")
        try:
            self.link.send(b"unicast", ("192.0.2.21", 4000), OFF_LINK)
            self.link.announce(b"multicast", OFF_LINK)
            for sock, payload in ((plain, b"unicast"), (group, b"multicast")):
                self.assertTrue(select.select([sock], [], [], 2)[0], payload)
                data, src = sock.recvfrom(100)
                self.assertEqual((data, src), (payload, (OFF_LINK, 5353)))
        finally:
            plain.close()
            group.close()

    def test_what_a_browse_shows(self):
        printer = lambda i: (None, answer([ptr("Office Printer")], i))  # noqa: E731
        cases = [
            # One packet of 256 junk instances with a TTL of 1 s, then the
            # real printer: the printer is listed, and the junk has expired
            # before the list is printed.
            ("a flood of junk ahead of the printer", ["_ipp._tcp"],
             [once(lambda i: (None, junk_flood(i))), printer], "Office Printer\n"),
            # RFC 6762 11: an answer from a source off the link is not taken.
            ("an answer from off the link", ["_ipp._tcp"],
             [lambda i: (OFF_LINK, answer([ptr("Far Printer")], i)), printer],
             "Office Printer\n"),
            ("names that would act on a terminal", ["_ipp._tcp"],
             [lambda i: (None, answer([ptr("Evil\u202etxt.exe"), ptr("CSI\u009b31m"),
                                       ptr("ESC\x1b[2J"), ptr(b"Raw\x9b"),
                                       ptr("Caf\u00e9")], i))],
             "Caf\u00e9\nCSI\\194\\15531m\nESC\\027[2J\nEvil\\226\\128\\174txt.exe\n"
             "Raw\\155\n"),
            ("the same for scripts", ["-p", "_ipp._tcp"],
             [lambda i: (None, answer([ptr("Evil\u202etxt.exe")], i))],
             "PTR\t_ipp._tcp.local.\tEvil\\226\\128\\174txt\\.exe._ipp._tcp.local.\n"),
        ]
        for what, args, makers, expected in cases:
            with self.subTest(what):
                self.link.serve(replying(*makers))
                self.assertEqual(self.browse(*args)[:2], (0, expected))

    def test_a_resolve_escapes_txt(self):
        instance = wire("Evil\u202etxt.exe", *TYPE)
        host = wire("p", "local")
        records = [
            rr(instance, dnsmsg.T_SRV, struct.pack("!HHH", 0, 0, 631) + host, 120),
            rr(instance, dnsmsg.T_TXT, txt("note=\u202eabc", "title=\x1b]0;pwned\x07",
                                           b"raw=\x9b"), 4500),
            rr(host, dnsmsg.T_A, socket.inet_aton(P_ADDRESS), 120),
        ]
        self.link.serve(replying(lambda i: (None, answer(records, i))))
        status, out, _ = self.browse("-r", "Evil\u202etxt.exe", "_ipp._tcp")
        self.assertEqual((status, out), (0, "Evil\\226\\128\\174txt.exe._ipp._tcp.local.\n"
                                            "  host     p.local.\n"
                                            "  port     631\n"
                                            "  txt      note=\\226\\128\\174abc\n"
                                            "  txt      title=\\027]0;pwned\\007\n"
                                            "  txt      raw=\\155\n"
                                            "  address  192.0.2.30\n"))
        status, out, _ = self.browse("-p", "-r", "Evil\u202etxt.exe", "_ipp._tcp")
        self.assertIn("TXT\tEvil\\226\\128\\174txt\\.exe._ipp._tcp.local.\t"
                      "note=\\226\\128\\174abc\ttitle=\\027]0;pwned\\007\traw=\\155",
                      out.splitlines())

    def test_the_wait_bounds_a_browse_that_keeps_hearing_news(self):
        # A new instance every 0.3 s: the browse would never fall quiet, and
        # ends at its wait with what it heard.
        def handler(msg, src):
            if len(self.link.queries) == 1:
                def trickle():
                    for n in range(12):
                        self.link.send(answer([ptr(f"Printer {n:02}")], msg.ident), src)
                        time.sleep(0.3)
                threading.Thread(target=trickle, daemon=True).start()
            return []
        self.link.serve(handler)
        start = time.monotonic()
        status, out, _ = self.browse("_ipp._tcp", wait=2)
        elapsed = time.monotonic() - start
        self.assertEqual(status, 0)
        self.assertGreaterEqual(elapsed, 2)
        self.assertLess(elapsed, 2 + 0.9 * TIME_SCALE)
        self.assertGreaterEqual(len(out.splitlines()), 6)

    def test_follow_through_a_flood_of_junk(self):
        self.link.serve(replying(lambda i: (None, answer([ptr("Office Printer")], i))))
        proc, lines = self.follow("_ipp._tcp")
        self.assertEqual(lines.next(lambda l: True, 5)[1], "+ Office Printer")

        def seen():
            return [l for _, l in list(lines.lines) if l is not None]
        sent = time.monotonic()
        self.link.announce(junk_flood())
        self.link.announce(answer([ptr("Second Printer")]))
        lines.wait(lambda l: l == "+ Second Printer", 5)
        before = seen()[:seen().index("+ Second Printer")]
        # The junk takes what is left of its name's share of the table; the
        # second printer pushes out one of it at once rather than waiting for
        # it to expire.
        added = {l[2:] for l in before if l.startswith("+ junk")}
        self.assertEqual(len(added), 127)
        self.assertEqual(len([l for l in before if l.startswith("- junk")]), 1)
        # The rest of the junk goes when its TTL of 1 s has run out.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and {l[2:] for l in seen() if l.startswith("- ")} != added:
            time.sleep(0.1)
        self.assertEqual({l[2:] for l in seen() if l.startswith("- ")}, added)
        self.assertLess(lines.lines[-1][0] - sent, 1 + 2 * TIME_SCALE)
        time.sleep(1)  # the printers stay
        self.assertEqual(self.stop(proc),
                         (0, "veskmdns-browse: too many records; some are not shown\n"))
        self.assertEqual(sorted(l for l in seen() if not l[2:].startswith("junk")),
                         ["+ Office Printer", "+ Second Printer"])

    def test_follow_ignores_announcements_from_off_the_link(self):
        proc, lines = self.follow("_ipp._tcp")
        self.link.announce(answer([ptr("Far Printer")]), OFF_LINK)
        self.link.announce(answer([ptr("Near Printer")]))
        # The same socket delivers both in order: once the second is listed,
        # the first has been read.
        self.assertEqual(lines.next(lambda l: True, 5)[1], "+ Near Printer")
        self.assertEqual(self.stop(proc), (0, ""))
        self.assertEqual(lines.rest(), [])

    def test_follow_keeps_a_short_lived_record_that_is_answered(self):
        # A TTL of 2 s, answered each time it is asked for: the tool asks
        # again before it would expire (RFC 6762 5.2), so it is never shown
        # as removed. Announced once with TTL 2 and never answered, another
        # one goes.
        self.link.serve(replying(lambda i: (None, answer([ptr("Short Lived", ttl=2)], i))))
        proc, lines = self.follow("_ipp._tcp")
        self.assertEqual(lines.next(lambda l: True, 5)[1], "+ Short Lived")
        self.link.announce(answer([ptr("Once", ttl=2)]))
        self.assertEqual(lines.next(lambda l: True, 5)[1], "+ Once")
        t, gone = lines.next(lambda l: True, 5)
        self.assertEqual(gone, "- Once")
        time.sleep(4)
        self.assertEqual(self.stop(proc), (0, ""))
        self.assertEqual(lines.rest(), [])


if __name__ == "__main__":
    BROWSE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
