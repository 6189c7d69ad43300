#!/usr/bin/python3
"""The daemon with the real core, end to end, on a private test network.

Two hosts on one bridge, each a network namespace of its own: "dev" runs the
daemon (in a private mount namespace with its own definitions directory and
system-log receiver), "peer" runs python3-zeroconf as an independent browser
(tools/zc_peer.py). Needs root; VESK_DAEMON names the daemon to test.
"""

import errno
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from capture import Capture  # noqa: E402
from dnsmsg import T_SRV  # noqa: E402
from netns import TestBed  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from zcpeer import PYTHON, ZeroconfPeer  # noqa: E402

DAEMON = os.path.abspath(os.environ.get("VESK_DAEMON", "build/native/src/veskmdnsd"))
LOG_ERR, LOG_WARNING, LOG_INFO = 3, 4, 6
RESTART_LINE = "New IPv4 address: withdrawing the services and restarting in 5 seconds"

DEV_ADDRESS = "192.0.2.10"
NEW_ADDRESS = "192.0.2.11"
PEER_ADDRESS = "192.0.2.20"

DEFINITIONS = {
    "printer": "DESC=Office Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp/print\nTXT=note=2nd floor\n",
    "web": "# the router's own pages\nDESC=Router Web UI\nTYPE=_http._tcp\nPORT=80\n",
}
PRINTER = "Office Printer._ipp._tcp.local."
WEB = "Router Web UI._http._tcp.local."
TYPES = ["_ipp._tcp.local.", "_http._tcp.local."]
# The services as the log gives them once they are published.
ADVERTISED = [(LOG_INFO, 'Service "Office Printer" on _ipp._tcp port 631 is advertised'),
              (LOG_INFO, 'Service "Router Web UI" on _http._tcp port 80 is advertised')]


def daemon(host, definitions, hostname, setup=""):
    return Sandbox([DAEMON], definitions=definitions, netns=host.name, hostname=hostname,
                   setup=setup)


def log_text(sb):
    return [m if isinstance(m, str) else m.decode() for m in sb.messages()]


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.bed = TestBed("srv")
        self.bed.__enter__()
        self.addCleanup(self.bed.__exit__, None, None, None)
        self.bed_lan = lan = self.bed.bridge("lan")
        self.dev = self.bed.host("dev", lan, [DEV_ADDRESS + "/24"])
        self.peer_host = self.bed.host("peer", lan, [PEER_ADDRESS + "/24"])
        self.hostname = "vesk%d" % os.getpid()

    @staticmethod
    def advertised_host(label):
        # The dev host's only interface, eth0, is the one in use.
        return f'Host name "{label}.local." is advertised on eth0'

    def test_advertise_follow_new_address_and_withdraw(self):
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        with daemon(self.dev, DEFINITIONS, self.hostname) as sb:
            first = peer.collect("resolved", [PRINTER, WEB], 20)
            printer, web = first[PRINTER], first[WEB]
            self.assertEqual(printer["port"], 631)
            self.assertEqual(printer["txt"], ["rp=ipp/print", "note=2nd floor"])
            self.assertEqual(printer["v4"], [DEV_ADDRESS])
            self.assertEqual(printer["server"], self.hostname + ".local.")
            self.assertEqual(web["port"], 80)
            self.assertEqual(web["v4"], [DEV_ADDRESS])

            # A renewal of the address held (new lifetimes, as a DHCP client
            # gets it) and a re-add of it change nothing: no goodbye, no
            # restart.
            self.assertNoGoodbyeAfter(peer, [
                ["addr", "change", DEV_ADDRESS + "/24", "dev", "eth0",
                 "valid_lft", "3600", "preferred_lft", "3600"],
                ["addr", "replace", DEV_ADDRESS + "/24", "dev", "eth0"]])

            # A new IPv4 address: every service is withdrawn (goodbyes), the
            # core is shut down, and after the pause announced again.
            self.dev.ip("addr", "add", NEW_ADDRESS + "/24", "dev", "eth0")
            added_at = time.monotonic()
            gone = peer.collect("removed", [PRINTER, WEB], 6)
            again = peer.collect("resolved", [PRINTER, WEB], 20)
            for name in (PRINTER, WEB):
                self.assertIn(NEW_ADDRESS, again[name]["v4"], name)
                self.assertGreaterEqual(again[name]["t"] - gone[name]["t"], 4.0,
                                        "announced again before the five-second pause")
            self.assertLess(max(e["t"] for e in gone.values()) - added_at, 6)
            self.assertEqual(again[PRINTER]["port"], 631)
            self.assertEqual(again[WEB]["port"], 80)

            # SIGTERM withdraws everything; the peer sees the goodbyes, and
            # they are on the link within 50 ms of the signal (the serving
            # loop does not wait out its one-second timeout).
            with Capture(self.peer_host) as link:
                signalled = time.time()
                sb.signal(signal.SIGTERM)
                peer.collect("removed", [PRINTER, WEB], 5)
                self.assertEqual(sb.wait(10), 0)
            goodbyes = {}
            for t, message in link.messages():
                for r in message.records:
                    if r.rtype == T_SRV and r.ttl == 0 and t >= signalled:
                        goodbyes.setdefault(r.name, t)
            for name in (PRINTER, WEB):
                self.assertIn(name, goodbyes)
                self.assertLess(goodbyes[name] - signalled, 0.05, name)
            logs = log_text(sb)
            self.assertIn(">>> Shutdown <<<", logs)
            # Nothing went wrong on the way: banners, once the restart, and
            # at each start of the core what it advertises, the host name
            # (with the interfaces in use) before the services.
            lines = [(r.severity, r.message) for r in sb.logs if not r.message.startswith(">>>")]
            self.assertIn((LOG_INFO, RESTART_LINE), lines)
            restart = lines.index((LOG_INFO, RESTART_LINE))
            for start in (lines[:restart], lines[restart + 1:]):
                self.assertEqual(start[:1], [(LOG_INFO, self.advertised_host(self.hostname))])
                self.assertEqual(sorted(start[1:]), sorted(ADVERTISED))

    def assertNoGoodbyeAfter(self, peer, commands, seconds=7):
        """Runs the ip commands on the daemon's host; for the time after
        (longer than a restart's withdrawal takes) no goodbye crosses the
        link and the browser loses no service."""
        with Capture(self.peer_host) as link:
            for command in commands:
                self.dev.ip(*command)
            with self.assertRaises(TimeoutError):
                peer.next_event("removed", seconds)
        goodbyes = [r for _, m in link.messages() for r in m.records if r.ttl == 0]
        self.assertEqual(goodbyes, [])

    def test_addresses_on_a_denied_interface_change_nothing(self):
        # A second link that VESKMDNS_DENY_INTERFACES leaves out: a renewal
        # of its address, and a new address on it, are no change; nor is a
        # renewal on the LAN. The services stay on the LAN throughout.
        wan = self.bed.bridge("wan")
        self.dev.attach(wan, "eth1", ["198.51.100.10/24"])
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        with daemon(self.dev, DEFINITIONS, self.hostname,
                    setup="export VESKMDNS_DENY_INTERFACES=eth1") as sb:
            found = peer.collect("resolved", [PRINTER, WEB], 20)
            self.assertEqual(found[PRINTER]["v4"], [DEV_ADDRESS])
            self.assertNoGoodbyeAfter(peer, [
                ["addr", "change", "198.51.100.10/24", "dev", "eth1",
                 "valid_lft", "3600", "preferred_lft", "3600"],
                ["addr", "add", "198.51.100.11/24", "dev", "eth1"],
                ["addr", "change", DEV_ADDRESS + "/24", "dev", "eth0",
                 "valid_lft", "3600", "preferred_lft", "3600"]])
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait(10), 0)
            self.assertNotIn(RESTART_LINE, log_text(sb))

    def test_names_held_by_a_peer_are_renamed_and_logged(self):
        # The peer holds the printer's instance name and, for the A record of
        # its service's host, the daemon's host name: the core renames both,
        # and the log says so once each.
        holder = ZeroconfPeer.register(self.peer_host, PEER_ADDRESS, self.hostname,
                                       ["Office Printer|_ipp._tcp|9631|"])
        self.addCleanup(holder.stop)
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        tail = ": the name is taken on the link"
        service_line = 'Service "Office Printer" is now "Office Printer (2)"' + tail
        host_line = f'Host name "{self.hostname}.local." is now "{self.hostname}-2.local."' + tail
        with daemon(self.dev, DEFINITIONS, self.hostname) as sb:
            renamed = "Office Printer (2)._ipp._tcp.local."
            found = peer.collect("resolved", [renamed, WEB], 30)
            self.assertEqual(found[renamed]["server"], self.hostname + "-2.local.")
            self.assertEqual(found[renamed]["port"], 631)
            sb.wait_log(re.escape(service_line), 10)
            sb.wait_log(re.escape(host_line), 10)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait(10), 0)
            # What is advertised, as it is published: the host and the
            # printer under their new names.
            lines = [(r.severity, r.message) for r in sb.logs if not r.message.startswith(">>>")]
            self.assertEqual(lines[:2], [(LOG_INFO, host_line),
                                         (LOG_INFO, self.advertised_host(self.hostname + "-2"))])
            self.assertEqual(sorted(lines[2:]), sorted([
                (LOG_INFO, service_line),
                (LOG_INFO, 'Service "Office Printer (2)" on _ipp._tcp port 631 is advertised'),
                ADVERTISED[1]]))

    def test_interface_lists_reach_the_core_and_are_logged(self):
        # The daemon passes its environment on to the core: with an allow list
        # naming an interface that is not there yet, nothing is advertised and
        # the log says why, once; the interface that appears is used alone.
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        line = ('No usable interface for VESKMDNS_INTERFACES="eth9" '
                'VESKMDNS_DENY_INTERFACES=""; advertising on none until one appears')
        with daemon(self.dev, DEFINITIONS, self.hostname,
                    setup="export VESKMDNS_INTERFACES=eth9") as sb:
            sb.wait_log(re.escape(line), 10)
            with self.assertRaises(TimeoutError):
                peer.next_event("added", 3)
            self.dev.attach(self.bed_lan, "eth9", ["192.0.2.12/24"])
            found = peer.collect("resolved", [PRINTER, WEB], 25)
            self.assertEqual(found[PRINTER]["v4"], ["192.0.2.12"], "eth0 stays unused")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait(10), 0)
            self.assertEqual([(r.severity, r.message) for r in sb.logs
                              if r.severity == LOG_WARNING], [(LOG_WARNING, line)])

    def hold_port(self, *families):
        """Another program holding UDP port 5353 without sharing it, for the
        families given, until the returned function is called."""
        holder = self.dev.popen(
            [PYTHON, "-c", "import socket, sys\n"
             "held = []\n"
             "for f in sys.argv[1:]:\n"
             "    s = socket.socket(int(f), socket.SOCK_DGRAM)\n"
             "    if int(f) == socket.AF_INET6:\n"
             "        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
             "    s.bind(('', 5353))\n"
             "    held.append(s)\n"
             "print('ready', flush=True)\nsys.stdin.read()", *[str(int(f)) for f in families]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "ready")

        def release():
            if holder.poll() is None:
                holder.stdin.close()
                holder.wait(10)
        self.addCleanup(release)
        return release

    def test_port_held_for_ipv6_leaves_ipv4_served(self):
        # The core starts on IPv4 alone, logs why IPv6 is left out, and
        # answers over IPv4; once the port is free the services are
        # announced over IPv6 too, at the next read of the interfaces.
        release = self.hold_port(socket.AF_INET6)
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        with daemon(self.dev, DEFINITIONS, self.hostname) as sb:
            found = peer.collect("resolved", [PRINTER, WEB], 20)
            self.assertEqual(found[PRINTER]["v4"], [DEV_ADDRESS])
            with Capture(self.peer_host) as link:
                release()
                deadline = time.time() + 20
                announced = set()
                while time.time() < deadline and announced != {PRINTER, WEB}:
                    time.sleep(0.5)
                    announced = {r.name for _, m in link.messages(6) for r in m.records
                                 if r.rtype == T_SRV and r.ttl > 0}
            self.assertEqual(announced, {PRINTER, WEB}, "not announced over IPv6")
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait(10), 0)
            lines = [(r.severity, r.message) for r in sb.logs if not r.message.startswith(">>>")]
            # The reason in parentheses is the daemon's C library's text
            # (glibc and musl word it apart).
            self.assertEqual(lines[0][0], LOG_WARNING)
            self.assertRegex(lines[0][1], r"^Could not open UDP port 5353 for IPv6, %d \([^)]+\)$"
                             % errno.EADDRINUSE)
            self.assertEqual(lines[1], (LOG_INFO, self.advertised_host(self.hostname)))
            self.assertEqual(sorted(lines[2:]), sorted(ADVERTISED))

    def test_port_held_for_both_is_tried_until_free(self):
        # No socket at all: the start fails, is logged once and tried again
        # after each pause; the services are advertised soon after the port
        # is free (within the pause and the probes).
        release = self.hold_port(socket.AF_INET, socket.AF_INET6)
        peer = ZeroconfPeer.browse(self.peer_host, PEER_ADDRESS, TYPES)
        with daemon(self.dev, DEFINITIONS, self.hostname) as sb:
            sb.wait_log(re.escape("Error -65560 initializing the mDNS system"), 10)
            time.sleep(3)
            self.assertTrue(sb.running())
            release()
            freed = time.monotonic()
            found = peer.collect("resolved", [PRINTER, WEB], 15)
            for name in (PRINTER, WEB):
                self.assertLess(found[name]["t"] - freed, 10, name)
            sb.signal(signal.SIGTERM)
            self.assertEqual(sb.wait(10), 0)
            lines = [(r.severity, r.message) for r in sb.logs if not r.message.startswith(">>>")]
            self.assertEqual(lines[:2], [(LOG_ERR, "Error -65560 initializing the mDNS system"),
                                         (LOG_INFO, self.advertised_host(self.hostname))])
            self.assertEqual(sorted(lines[2:]), sorted(ADVERTISED))

    def test_empty_directory_keeps_cycling_and_stops(self):
        # With nothing to register the core is started and shut down again at
        # once, so nothing reaches the link; the cycles show in the daemon's
        # own system calls: each start binds the mDNS port afresh.
        with daemon(self.dev, {}, self.hostname) as sb:
            sb.wait_log(r">>> Starting", 5)
            trace = os.path.join(sb.tmp, "bind.trace")
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-e", "trace=bind",
                                       "-o", trace, "-p", str(sb.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(12)
            finally:
                tracer.terminate()
                tracer.wait(10)
            self.assertTrue(sb.running())
            sb.signal(signal.SIGTERM)
            stopped = time.monotonic()
            self.assertEqual(sb.wait(10), 0)
            self.assertLess(time.monotonic() - stopped, 4)
            self.assertEqual(log_text(sb)[-1], ">>> Shutdown <<<")
            with open(trace) as f:
                times = [float(line.split()[1]) for line in f if "5353" in line]
        starts = [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > 1.0]
        self.assertGreaterEqual(len(starts), 2, f"binds of port 5353 at {times}")
        for a, b in zip(starts, starts[1:]):
            self.assertGreaterEqual(b - a, 4.5, f"core started at {starts}")
            self.assertLess(b - a, 7.0, f"core started at {starts}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
