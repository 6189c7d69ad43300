#!/usr/bin/python3
"""A stalled neighbour: a host on the link forges legacy queries from unused
addresses of the link, IPv4 and IPv6 link-local, 500 a second per family.
Nobody answers the daemon's address resolution for them, so each reply waits
in the kernel for about 3 s, charged to the daemon's socket. Meanwhile four
clients ask for the printer's SRV once a second: by legacy unicast and by
multicast, over IPv4 and over IPv6. Each must get at least 9 answers in 10.

    lan 192.0.2.0/24: dev .10 (the daemon), forger .20, client .30
    forged sources: 192.0.2.100-.249, fe80::ff:100-fe80::ff:195

    test_stalled_neighbour.py [SECONDS]   (default: VESK_STALLED_SECONDS or 10)

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

from common import T_SRV, TestBed, daemon, in_netns, parse, query, wait_for

DEV, FORGER, CLIENT = "192.0.2.10", "192.0.2.20", "192.0.2.30"
PRINTER = "Office Printer._ipp._tcp.local."
RATE = 500  # forged queries a second per family
SECONDS = float(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VESK_STALLED_SECONDS", 10))
IP_PKTINFO, IP_TRANSPARENT, IPV6_TRANSPARENT = 8, 19, 75


class Forger:
    """Sends legacy queries from forged sources on a thread of its own:
    UDP sockets with the transparent option may send from any address."""

    def __init__(self, host):
        with in_netns(host):
            self.ifindex = socket.if_nametoindex("eth0")
            self.v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.v4.setsockopt(socket.IPPROTO_IP, IP_TRANSPARENT, 1)
            self.v4.bind(("0.0.0.0", 40000))
            self.v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            self.v6.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
            self.v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.v6.bind(("::", 40000))
        self.sent = 0
        self.stop = threading.Event()

    def start(self, dev6):
        self.thread = threading.Thread(target=self._run, args=(dev6,), daemon=True)
        self.thread.start()

    def _run(self, dev6):
        start = time.monotonic()
        while not self.stop.is_set():
            i = self.sent
            q = query(PRINTER, T_SRV, 1 + i % 0xFFFE)
            src4 = socket.inet_aton(f"192.0.2.{100 + i % 150}")
            src6 = socket.inet_pton(socket.AF_INET6, f"fe80::ff:{0x100 + i % 150:x}")
            try:
                self.v4.sendmsg([q], [(socket.IPPROTO_IP, IP_PKTINFO,
                                       struct.pack("=i4s4s", 0, src4, bytes(4)))], 0, (DEV, 5353))
                self.v6.sendmsg([q], [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO,
                                       struct.pack("=16sI", src6, self.ifindex))],
                                0, (dev6, 5353, 0, self.ifindex))
            except OSError:
                pass  # a full queue here: the next one goes
            self.sent += 1
            ahead = self.sent / RATE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.v4.close()
        self.v6.close()


class Client:
    """Asks for the printer's SRV once a second, on a thread of its own, and
    counts the questions answered within the second. Legacy: from an
    ephemeral port to the daemon's address. Multicast: from port 5353 to the
    group, the answer coming by multicast."""

    def __init__(self, host, family, multicast, dev):
        self.what = f"IPv{4 if family == socket.AF_INET else 6} " + \
            ("multicast" if multicast else "legacy")
        with in_netns(host):
            ifindex = socket.if_nametoindex("eth0")
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            if family == socket.AF_INET:
                s.bind(("0.0.0.0", 5353 if multicast else 0))
                if multicast:
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton("224.0.0.251") + socket.inet_aton(CLIENT))
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                                 socket.inet_aton(CLIENT))
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
                self.to = ("224.0.0.251" if multicast else DEV, 5353)
            else:
                s.bind(("::", 5353 if multicast else 0))
                if multicast:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                                 socket.inet_pton(socket.AF_INET6, "ff02::fb")
                                 + struct.pack("=I", ifindex))
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, ifindex)
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
                self.to = ("ff02::fb" if multicast else dev, 5353, 0, ifindex)
        self.sock, self.multicast = s, multicast
        self.asked = self.answered = 0

    def ask(self, timeout=1.0):
        """One question; True when the daemon's answer came within the time."""
        ident = 0 if self.multicast else 1 + self.asked % 0xFFFE
        self.sock.sendto(query(PRINTER, T_SRV, ident), self.to)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.sock], [], [], left)[0]:
                break
            data, src = self.sock.recvfrom(65535)
            if struct.unpack("!H", data[:2])[0] != ident:
                continue
            if any(t == "SRV" and n == PRINTER for n, t, _ in parse(data) or ()):
                return True
        return False

    def run(self, seconds):
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            self.asked += 1
            self.answered += self.ask()
            # One question a second: a record is multicast at most once a second.
            time.sleep(max(0.0, self.asked * 1.05 - (time.monotonic() - start)))


def unresolved(host, family):
    """Neighbour entries of one family (-4, -6) waiting for or failed at
    resolution."""
    return sum(len(host.ip(family, "neigh", "show", "nud", nud).stdout.splitlines())
               for nud in ("incomplete", "failed"))


class StalledNeighbour(unittest.TestCase):
    def test_clients_answered_while_replies_wait_on_resolution(self):
        with TestBed("stalled") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, DEV + "/24")
            forger_host = bed.host("forger", lan, FORGER + "/24")
            client_host = bed.host("client", lan, CLIENT + "/24")
            dev6 = dev.link_local("eth0")
            with daemon(dev, hostname="vesk%d" % os.getpid()) as sb:
                clients = [Client(client_host, f, m, dev6)
                           for f in (socket.AF_INET, socket.AF_INET6) for m in (False, True)]
                try:
                    stalled = self.flood_while_asking(dev, forger_host, dev6, clients)
                finally:
                    for c in clients:
                        c.sock.close()
                self.assertTrue(sb.running(), "the daemon ended")
                # The bed really stalls replies: the forged sources of both
                # families wait for resolution in the daemon's neighbour table.
                self.assertGreater(min(stalled), 50)
                for c in clients:
                    with self.subTest(c.what):
                        self.assertGreaterEqual(c.answered, 0.9 * c.asked)

    def flood_while_asking(self, dev, forger_host, dev6, clients):
        """Runs the clients for SECONDS under the flood; returns the daemon's
        unresolved neighbours of each family 3 s into it."""
        wait_for(lambda: all(c.ask() for c in clients), 20, interval=0.5,
                 what="the printer resolvable by every client")
        forger = Forger(forger_host)
        forger.start(dev6)
        try:
            time.sleep(3)  # replies to the first forged sources wait by now
            stalled = [unresolved(dev, "-4"), unresolved(dev, "-6")]
            threads = [threading.Thread(target=c.run, args=(SECONDS,)) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join(SECONDS + 10)
        finally:
            forger.close()
        print(f"{forger.sent} forged queries a family in {SECONDS + 3:.0f} s, "
              f"unresolved neighbours {stalled[0]} IPv4, {stalled[1]} IPv6:", file=sys.stderr)
        for c in clients:
            print(f"  {c.what}: {c.answered} of {c.asked} answered", file=sys.stderr)
        return stalled

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
