#!/usr/bin/python3
"""An attacker on the link cannot silence or hide the daemon's services.
Truncated packets from the attacker whose known answers list the printer's
PTR take back nothing owed to a client asking for it. A goodbye
forged from the daemon's own address for the printer's PTR, SRV, TXT and A
records makes a python3-zeroconf browser drop the printer (it does so at
once), and the daemon announces the records again at once, so the browser
lists it again within a second; with one such packet a second, the printer
stays listed nearly all the time.

    lan 192.0.2.0/24: dev .10 (the daemon), browser .20, attacker .30, client .40

Needs root. VESK_DAEMON names the daemon to test.
"""

import json
import os
import select
import socket
import sys
import threading
import time
import unittest

from common import (FLAG_TC, T_A, T_PTR, T_SRV, T_TXT, Spoofer, TestBed, daemon,
                    group_socket, header, in_netns, name, parse, query, record, response,
                    srv_rdata, wait_for)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zcpeer import ZeroconfPeer  # noqa: E402

DEV, BROWSER, ATTACKER, CLIENT = "192.0.2.10", "192.0.2.20", "192.0.2.30", "192.0.2.40"
HOSTNAME = "vesk%d" % os.getpid()
TYPE = "_ipp._tcp.local."
PRINTER = "Office Printer." + TYPE
DEFINITIONS = {"printer": "DESC=Office Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp/print\n"}


def goodbye():
    """Our printer's records with TTL 0, as the daemon itself would send them."""
    host = f"{HOSTNAME}.local."
    return response([
        record(TYPE, T_PTR, name(PRINTER), ttl=0),
        record(PRINTER, T_SRV, srv_rdata(631, host), ttl=0, flush=True),
        record(PRINTER, T_TXT, b"\x0crp=ipp/print", ttl=0, flush=True),
        record(host, T_A, bytes([192, 0, 2, 10]), ttl=0, flush=True),
    ])


def listed_share(events, start, end):
    """The share of [start, end] in which the browser listed the printer,
    from its added and removed events (listed at start)."""
    listed, since, total = True, start, 0.0
    for e in events:
        if not start <= e["t"] <= end:
            continue
        if e["event"] == "removed" and listed:
            total += e["t"] - since
            listed = False
        elif e["event"] == "added" and not listed:
            listed, since = True, e["t"]
    if listed:
        total += end - since
    return total / (end - start)


class Silencing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = bed = TestBed("silence")
        try:
            lan = bed.bridge("lan")
            cls.dev = bed.host("dev", lan, DEV + "/24")
            cls.browser_host = bed.host("browser", lan, BROWSER + "/24")
            cls.attacker = bed.host("attacker", lan, ATTACKER + "/24")
            cls.client = bed.host("client", lan, CLIENT + "/24")
            cls.sb = daemon(cls.dev, DEFINITIONS, HOSTNAME).start()
            with in_netns(cls.attacker):
                cls.spoofer = Spoofer()
            with in_netns(cls.client):
                cls.group = group_socket(CLIENT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "group", None):
            cls.group.close()
        if getattr(cls, "sb", None):
            cls.sb.close()
        cls.bed.cleanup()

    def tearDown(self):
        self.assertTrue(self.sb.running(), "the daemon ended")

    def browse(self):
        b = ZeroconfPeer.browse(self.browser_host, "eth0", [TYPE], seconds=60)
        b.event("added", 15, name=PRINTER)
        return b

    def events(self, b):
        return [json.loads(l) for _, l in b.lines
                if l and json.loads(l).get("name") == PRINTER]

    def goodbyes(self, b, period, count):
        """One forged goodbye every period seconds; the share of the time the
        browser listed the printer meanwhile."""
        start = time.monotonic()
        for k in range(count):
            time.sleep(max(0.0, start + k * period - time.monotonic()))
            self.spoofer.send(ATTACKER, 5353, "224.0.0.251", 5353, goodbye())
        time.sleep(period)
        return listed_share(self.events(b), start, time.monotonic())

    def ask_printer(self, timeout=1.0):
        """A multicast question for the printer's type from the client:
        whether the daemon's answer held the PTR within the time."""
        self.group.sendto(query(TYPE, T_PTR), ("224.0.0.251", 5353))
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.group], [], [], left)[0]:
                break
            data, src = self.group.recvfrom(9000)
            got = parse(data) if src[0] == DEV else None
            if got and any(n == TYPE and d == PRINTER for n, t, d in got if t == "PTR"):
                return True
        return False

    def test_truncated_known_answers_silence_no_one(self):
        # From the attacker's own address, 100 a second: no question, the
        # printer's PTR as a known answer, more to follow (TC).
        flood = header(0, FLAG_TC, 0, 1) + record(TYPE, T_PTR, name(PRINTER), ttl=4500)
        stop = threading.Event()

        def attack():
            start, n = time.monotonic(), 0
            while not stop.is_set():
                self.spoofer.send(ATTACKER, 5353, "224.0.0.251", 5353, flood)
                n += 1
                time.sleep(max(0.0, start + n / 100 - time.monotonic()))
        t = threading.Thread(target=attack, daemon=True)
        t.start()
        try:
            answered = 0
            for _ in range(20):
                time.sleep(0.1)  # past the one-second limit of the last answer
                answered += self.ask_printer()
        finally:
            stop.set()
            t.join(2)
        print(f"truncated known-answer packets at 100/s from another address: the client's "
              f"PTR question answered {answered} of 20", file=sys.stderr)
        self.assertEqual(answered, 20)

    def test_forged_goodbye_leaves_the_printer_listed(self):
        b = self.browse()
        try:
            time.sleep(2.5)  # past the rate limit of the announcements
            sent = time.monotonic()
            self.spoofer.send(ATTACKER, 5353, "224.0.0.251", 5353, goodbye())
            removed = b.event("removed", 5, name=PRINTER)

            def listed_again():
                return next((e for e in self.events(b)
                             if e["event"] == "added" and e["t"] > removed["t"]), None)
            back = wait_for(listed_again, 5, what="the printer listed again")["t"] - sent
            print(f"one forged goodbye: the browser dropped the printer {removed['t'] - sent:.3f} s "
                  f"after it and listed it again {back:.3f} s after it", file=sys.stderr)
            self.assertLess(back, 0.1, "announced again at once")
            # One a second for 10 s, a second after the last announcement;
            # then a little faster than the daemon may announce.
            time.sleep(1.0)
            steady = self.goodbyes(b, 1.0, 10)
            time.sleep(1.0)
            faster = self.goodbyes(b, 0.95, 10)
            print(f"forged goodbyes for 10 s: one a second, the printer listed {100 * steady:.0f} % "
                  f"of the time; one every 0.95 s, {100 * faster:.0f} %", file=sys.stderr)
            self.assertGreater(steady, 0.9)
        finally:
            b.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
