"""The core against python3-zeroconf on one bridge: browse and resolve every
field, goodbyes of a deregistration and of an exit, name conflicts either way."""

import json
import os
import signal
import time
import unittest

from common import MDNSREG, Responder, TestBed, ZeroconfPeer

# Sanitizer builds run several times slower; latency bounds scale with them.
TIME_SCALE = float(os.environ.get("VESK_TIME_SCALE", "1"))

TYPE = "_http._tcp.local."


def lan_bed(tag):
    bed = TestBed(tag)
    lan = bed.bridge()
    dev = bed.host("dev", lan, "192.0.2.10/24")
    peer = bed.host("peer", lan, "192.0.2.11/24")
    return bed, lan, dev, peer


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class ZeroconfTest(unittest.TestCase):
    def test_resolves_every_field_and_sees_goodbyes(self):
        bed, _, dev, peer = lan_bed("zcres")
        with bed:
            dev_ll = dev.link_local("eth0")
            browser = ZeroconfPeer.browse(peer, "eth0", [TYPE], seconds=40)
            resp = Responder(dev, [("Kitchen Printer", "_http._tcp", 8080, ["path=/x", "a=1", ""]),
                                   ("Plain", "_http._tcp", 81, [])],
                             hostname="vesktest", exit_only=True)
            self.assertEqual(resp.registered(0), "Kitchen Printer._http._tcp.local.")
            self.assertEqual(resp.registered(1), "Plain._http._tcp.local.")

            first = browser.event("resolved", 10, name="Kitchen Printer." + TYPE)
            self.assertEqual(first["server"], "vesktest.local.")
            self.assertEqual(first["port"], 8080)
            self.assertEqual(first["txt"], ["path=/x", "a=1", ""])
            self.assertEqual(first["v4"], ["192.0.2.10"])
            self.assertEqual(first["v6"], [dev_ll])
            plain = browser.event("resolved", 10, name="Plain." + TYPE)
            self.assertEqual(plain["port"], 81)
            self.assertEqual(plain["txt"], [""], "no TXT data: one empty string (RFC 6763 6.1)")

            # Deregistration: its goodbye removes the service at once.
            mark = browser.count()
            sent = time.monotonic()
            resp.proc.send_signal(signal.SIGUSR1)
            gone = browser.event("removed", 5, name="Kitchen Printer." + TYPE, start=mark)
            self.assertLess(gone["t"] - sent, 1.0 * TIME_SCALE)
            resp.wait(lambda l: l == "memfree 0", 2, what="MemFree after deregistration")

            # Exit without deregistering first: mDNS_StartExit says goodbye.
            sent = time.monotonic()
            resp.proc.send_signal(signal.SIGTERM)
            gone = browser.event("removed", 5, name="Plain." + TYPE, start=mark)
            self.assertLess(gone["t"] - sent, 1.0 * TIME_SCALE)
            resp.wait(lambda l: l == "exit", 5, what="exit")
            self.assertEqual(resp.proc.wait(5), 0)

    def test_browses_a_subtype(self):
        # RFC 6763 7.1: a browser of "_printer._sub" that starts after the
        # announcements finds the services with that subtype alone by asking,
        # resolves them, and sees their goodbyes.
        bed, _, dev, peer = lan_bed("zcsub")
        with bed:
            sub = "_printer._sub." + TYPE
            resp = Responder(dev, [("Office", "_http._tcp,_printer,_scanner", 8080, ["v=1"]),
                                   ("Plain", "_http._tcp", 81, []),
                                   ("Copier", "_http._tcp,_printer", 82, [])],
                             hostname="vesktest", exit_only=True)
            for i in range(3):
                resp.registered(i)
            time.sleep(2.5)  # the two announcements, a second apart, are over
            browser = ZeroconfPeer.browse(peer, "eth0", [sub], seconds=40)
            office = browser.event("resolved", 10, name="Office." + TYPE)
            self.assertEqual((office["type"], office["server"], office["port"], office["txt"]),
                             (sub, "vesktest.local.", 8080, ["v=1"]))
            self.assertEqual(browser.event("resolved", 10, name="Copier." + TYPE)["port"], 82)
            # Plain has no subtype: not found under it, however long one waits.
            time.sleep(2)
            added = [json.loads(l)["name"] for _, l in list(browser.lines)
                     if l and json.loads(l)["event"] == "added"]
            self.assertEqual(sorted(added), ["Copier." + TYPE, "Office." + TYPE])

            mark = browser.count()
            resp.proc.send_signal(signal.SIGUSR1)  # withdraws Office, the first
            browser.event("removed", 5, name="Office." + TYPE, start=mark)
            resp.proc.send_signal(signal.SIGTERM)
            browser.event("removed", 5, name="Copier." + TYPE, start=mark)
            self.assertEqual(resp.proc.wait(5), 0)

    def test_second_to_probe_renames_and_both_stay_visible(self):
        bed, lan, dev, peer = lan_bed("zccon")
        with bed:
            watch = bed.host("watch", lan, "192.0.2.12/24")
            # zeroconf holds "Shared Name" first; the core probes second and renames.
            zc = ZeroconfPeer.register(peer, "eth0", "zcpeer",
                                       [f"Shared Name|{TYPE}|8000|peer=zeroconf"], seconds=60,
                                       rename=True)
            self.assertEqual(zc.names(), ["Shared Name." + TYPE])
            resp = Responder(dev, [("Shared Name", "_http._tcp", 8080, ["v=1"]),
                                   ("Solo", "_http._tcp", 8081, ["v=2"])], hostname="vesktest")
            self.assertEqual(resp.registered(0, timeout=15), "Shared Name (2)." + TYPE)
            self.assertEqual(resp.registered(1, timeout=15), "Solo." + TYPE)
            self.assertIn("conflict 0", resp.text())

            # The core holds "Solo" first; zeroconf probes second and renames.
            # (A host of its own: two zeroconf peers on one address would share
            # the unicast replies to their probes between them.)
            zc2 = ZeroconfPeer.register(watch, "eth0", "zcpeer",
                                        [f"Solo|{TYPE}|8001|peer=zeroconf"], seconds=60,
                                        rename=True)
            zc2_name = zc2.names()[0]
            self.assertNotEqual(zc2_name, "Solo." + TYPE)

            browser = ZeroconfPeer.browse(bed.host("browse", lan, "192.0.2.13/24"), "eth0", [TYPE],
                                          seconds=30)
            ports = {}
            for name in ("Shared Name." + TYPE, "Shared Name (2)." + TYPE, "Solo." + TYPE,
                         zc2_name):
                ports[name] = browser.event("resolved", 15, name=name)["port"]
            self.assertEqual(ports, {"Shared Name." + TYPE: 8000,
                                     "Shared Name (2)." + TYPE: 8080,
                                     "Solo." + TYPE: 8081, zc2_name: 8001})
            self.assertNotIn("conflict 1", resp.text(), "the core keeps the name it won")
            resp.proc.send_signal(signal.SIGTERM)
            self.assertEqual(resp.proc.wait(5), 0)

if __name__ == "__main__":
    unittest.main()
