#!/usr/bin/python3
"""Conflicts after the names are won (RFC 6762 9): one unsolicited response
with a conflicting record, as a stale cache or a forger sends it, sends the
name back to probing under the same name, and nobody answering those probes
it is announced again and kept. A peer that answers the probes with its claim
(a defence) takes the name: the service or the host is renamed.

    lan 192.0.2.0/24: dev .10 (the daemon), peer .20

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import select
import time
import unittest

from common import (DEFINITIONS, T_A, T_SRV, Resolver, TestBed, daemon, group_socket, in_netns,
                    record, response, srv_rdata, wait_for)
import dnsmsg  # noqa: E402 (tests/lib is on the path through common)

DEV = "192.0.2.10"
HOSTNAME = "vesk%d" % os.getpid()
HOST = HOSTNAME + ".local."
PRINTER = "Office Printer._ipp._tcp.local."
GROUP = ("224.0.0.251", 5353)


class Watcher:
    """The daemon's packets as the peer hears them, with their times."""

    def __init__(self, sock):
        self.sock = sock

    def collect(self, seconds, on_probe=None):
        """[(time, Message)] from the daemon for `seconds`; on_probe(msg) is
        called for each probe as it arrives."""
        got, end = [], time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if not select.select([self.sock], [], [], left)[0]:
                continue
            data, src = self.sock.recvfrom(9000)
            msg = dnsmsg.try_parse(data)
            if src[0] != DEV or not msg:
                continue
            got.append((time.monotonic(), msg))
            if on_probe and is_probe(msg):
                on_probe(msg)
        return got


def is_probe(msg):
    return not msg.qr and bool(msg.section(dnsmsg.AUTHORITY))


def probes_of(got, name):
    return [t for t, m in got if is_probe(m) and any(q.name.lower() == name.lower() for q in m.questions)]


def announced(got, name, text):
    """Times of the responses that give name with the record text."""
    return [t for t, m in got if m.qr and any(r.name.lower() == name.lower() and r.text == text
                                              for r in m.section(dnsmsg.ANSWER))]


class ForgedConflict(unittest.TestCase):
    def test_one_forged_record_renames_nothing_a_defence_does(self):
        with TestBed("forged") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, DEV + "/24")
            peer_host = bed.host("peer", lan, "192.0.2.20/24")
            with in_netns(peer_host):
                peer = group_socket("192.0.2.20")
                resolver = Resolver(DEV)
            watch = Watcher(peer)
            srv_claim = response([record(PRINTER, T_SRV, srv_rdata(9, "rival.local."), flush=True)])
            a_claim = response([record(HOST, T_A, bytes([192, 0, 2, 99]), flush=True)])
            with daemon(dev, DEFINITIONS, HOSTNAME) as sb:
                wait_for(lambda: resolver.resolve(PRINTER), 10, what="the printer resolved")
                watch.collect(3)  # the announcements end
                ours_srv = "631 " + HOST
                # One forged record each: probed again, announced again, kept.
                for what, name, claim, text in (("SRV", PRINTER, srv_claim, ours_srv),
                                                ("host A", HOST, a_claim, DEV)):
                    with self.subTest(forged=what):
                        t0 = time.monotonic()
                        peer.sendto(claim, GROUP)
                        got = watch.collect(3)
                        again = probes_of(got, name)
                        self.assertEqual(len(again), 3, f"probes of {name} after the forged {what}")
                        self.assertLess(again[0] - t0, 0.5)
                        self.assertTrue([t for t in announced(got, name, text) if t > again[-1]],
                                        f"{name} was not announced after its probes")
                        renamed = [m for _, m in got if is_probe(m) and any(
                            "(2)" in q.name or HOSTNAME + "-" in q.name for q in m.questions)]
                        self.assertEqual(renamed, [])
                        got = resolver.resolve(PRINTER)
                        self.assertEqual((got or {}).get("target"), HOST)
                        self.assertEqual(got["addresses"], [DEV])
                self.assertFalse([m for m in sb.messages() if "is now" in m])

                # A peer that defends what it claims: the names are given up.
                for what, name, claim in (("SRV", PRINTER, srv_claim), ("host A", HOST, a_claim)):
                    with self.subTest(defended=what):
                        def defend(msg, name=name, claim=claim):
                            if any(q.name.lower() == name.lower() for q in msg.questions):
                                peer.sendto(claim, GROUP)
                        peer.sendto(claim, GROUP)
                        watch.collect(4, on_probe=defend)
                renamed_printer = "Office Printer (2)._ipp._tcp.local."
                renamed_host = HOSTNAME + "-2.local."
                got = wait_for(lambda: resolver.resolve(renamed_printer), 10, what="the renamed printer")
                self.assertEqual(got["target"], renamed_host)
                self.assertEqual(got["addresses"], [DEV])
                self.assertIsNone(resolver.resolve(PRINTER))
                sb.wait_log(r'"Office Printer" is now "Office Printer \(2\)"')
                sb.signal(15)
                self.assertEqual(sb.wait(15), 0)
            peer.close()
            resolver.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
