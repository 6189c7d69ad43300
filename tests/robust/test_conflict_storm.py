#!/usr/bin/python3
"""A conflict storm: a peer on the link claims every name the daemon probes
for its printer, one after another, at once. RFC 6762 8.1: after 15
conflicts within 10 seconds the daemon waits 5 seconds before each further
attempt, so the peer cannot make it probe faster than that; its other
service stays announced and resolvable all the while.

    lan 192.0.2.0/24: dev .10 (the daemon), peer .20, browser .30

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import select
import sys
import time
import unittest

from common import (DEFINITIONS, T_SRV, Resolver, TestBed, daemon, group_socket, in_netns,
                    record, response, srv_rdata, wait_for)
import dnsmsg  # noqa: E402 (tests/lib is on the path through common)

DEV = "192.0.2.10"
HOSTNAME = "vesk%d" % os.getpid()
WEB = "Router Web UI._http._tcp.local."
STORM = 30.0  # seconds


class ConflictStorm(unittest.TestCase):
    def test_claims_of_every_name_are_rate_limited(self):
        with TestBed("storm") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, DEV + "/24")
            peer_host = bed.host("peer", lan, "192.0.2.20/24")
            browser_host = bed.host("browser", lan, "192.0.2.30/24")
            with in_netns(peer_host):
                peer = group_socket("192.0.2.20")
            with in_netns(browser_host):
                browser = Resolver(DEV)
            attempts = {}  # printer name -> time of its first probe
            probes = 0
            web_checks = web_failures = 0
            with daemon(dev, DEFINITIONS, HOSTNAME) as sb:
                start = time.monotonic()
                next_check = start + 3
                while time.monotonic() - start < STORM and sb.running():
                    if select.select([peer], [], [], 0.05)[0]:
                        data, src = peer.recvfrom(9000)
                        msg = dnsmsg.try_parse(data)
                        if src[0] != DEV or not msg:
                            continue
                        probe = not msg.qr and msg.section(dnsmsg.AUTHORITY)
                        for n in (q.name for q in msg.questions):
                            if probe and "Office Printer" in n:
                                probes += 1
                                if n not in attempts:
                                    attempts[n] = time.monotonic() - start
                                # The claim: the same name, other data.
                                peer.sendto(response([record(n, T_SRV, srv_rdata(9, "rival.local."),
                                                             flush=True)]), ("224.0.0.251", 5353))
                    if time.monotonic() >= next_check:
                        next_check += 1
                        web_checks += 1
                        got = browser.resolve(WEB)
                        if not got or got["port"] != 80 or got["addresses"] != [DEV]:
                            web_failures += 1
                self.assertTrue(sb.running(), "the daemon ended")
                sb.signal(15)
                self.assertEqual(sb.wait(15), 0)
            peer.close()
            browser.close()
        times = sorted(attempts.values())
        print(f"{len(times)} names tried, {probes} probes, at {[round(t, 1) for t in times]}",
              file=sys.stderr)
        self.assertGreaterEqual(len(times), 16, "the peer's claims did not take")
        # After the first 15, each attempt 5 s after the one before, for as
        # long as the storm lasts (a little leeway for the peer's clock).
        gaps = [b - a for a, b in zip(times[15:], times[16:])]
        for g in gaps:
            self.assertGreaterEqual(g, 4.8, times)
        self.assertLessEqual(len(times), 15 + STORM / 5 + 1)
        self.assertLessEqual(probes, 3 * len(times))
        self.assertGreater(web_checks, STORM - 6)
        self.assertEqual(web_failures, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
