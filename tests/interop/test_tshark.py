"""Every packet the core sends, decoded by tshark without a malformed-packet
or error-level warning: probes, announcements, answers to zeroconf and dig
(legacy unicast, negative answers), goodbyes."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from common import MDNSREG, Responder, TestBed, ZeroconfPeer, dig, wait_for

TYPE = "_http._tcp.local."


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class TsharkTest(unittest.TestCase):
    def test_no_malformed_packet(self):
        with TestBed("tshark") as bed, tempfile.TemporaryDirectory() as tmp:
            lan = bed.bridge()
            dev = bed.host("dev", lan, "192.0.2.10/24")
            peer = bed.host("peer", lan, "192.0.2.11/24")
            dev_ll = dev.link_local("eth0")
            pcap = os.path.join(tmp, "dev.pcapng")
            err = open(os.path.join(tmp, "tshark.err"), "w+")
            cap = dev.popen(["tshark", "-n", "-i", "eth0", "-f", "udp port 5353", "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=err)
            wait_for(lambda: "Capturing on" in open(err.name).read(), 20, what="tshark to start")

            long_txt = ["k%02d=%s" % (i, "x" * 40) for i in range(6)]  # about 270 bytes
            resp = Responder(dev, [("Box One", "_http._tcp", 8080, ["a=1", "b=2"]),
                                   ("Box Two", "_http._tcp", 8081, []),
                                   ("Box Three", "_ipp._tcp", 631, long_txt)],
                             hostname="vesktest", exit_only=True)
            for i in range(3):
                resp.registered(i)
            browser = ZeroconfPeer.browse(peer, "eth0", [TYPE], seconds=30)
            browser.event("resolved", 10, name="Box One." + TYPE)
            browser.event("resolved", 10, name="Box Two." + TYPE)
            for name, qtype in [("_http._tcp.local.", "PTR"), ("Box\\ Three._ipp._tcp.local.", "ANY"),
                                ("vesktest.local.", "A"), ("vesktest.local.", "TXT"),
                                ("vesktest.local.", "ANY"), ("_services._dns-sd._udp.local.", "PTR")]:
                dig(peer, "192.0.2.10", name, qtype)
            resp.proc.send_signal(signal.SIGUSR1)  # deregistration goodbyes
            resp.wait(lambda l: l == "memfree 0", 3, what="MemFree")
            resp.proc.send_signal(signal.SIGTERM)  # exit goodbyes
            self.assertEqual(resp.proc.wait(5), 0)
            time.sleep(0.5)  # the last goodbyes reach the capture file
            cap.send_signal(signal.SIGINT)  # tshark then writes out what it holds
            cap.wait(20)

            def fields(filter_, *names):
                r = subprocess.run(["tshark", "-n", "-r", pcap, "-Y", filter_, "-T", "fields"] +
                                   [a for n in names for a in ("-e", n)],
                                   capture_output=True, text=True, timeout=60)
                return [l for l in r.stdout.splitlines() if l.strip()]

            ours = "(ip.src == 192.0.2.10 || ipv6.src == %s) && udp.srcport == 5353" % dev_ll
            sent = fields(ours, "frame.number")
            self.assertGreater(len(sent), 15, "probes, announcements, answers and goodbyes")
            self.assertTrue(fields(ours + " && ipv6", "frame.number"), "IPv6 traffic too")
            self.assertTrue(fields(ours + " && dns.resp.ttl == 0", "frame.number"), "goodbyes")
            self.assertTrue(fields(ours + " && udp.dstport != 5353", "frame.number"),
                            "legacy unicast replies")
            bad = fields("mdns && (_ws.malformed || _ws.expert.severity == error)",
                         "frame.number", "_ws.expert.message")
            self.assertEqual(bad, [])


if __name__ == "__main__":
    unittest.main()
