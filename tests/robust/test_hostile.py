#!/usr/bin/python3
"""A hostile link: while a browser resolves the daemon's services again and
again, an attacker on the same link sends a mix of malformed messages, forged
responses that would take the daemon's names if they were believed, and
floods of valid queries (truncated ones from many forged sources among them).
The daemon stays up, its resident memory stays flat, every resolve succeeds
with the names, port and address it started with, and it logs nothing but
its banners. Against a sanitizer build, the sanitizer suite checks that the
build reported nothing.

    lan 192.0.2.0/24: dev .10 (the daemon), browser .20, attacker .30

    test_hostile.py [SECONDS]      (default: VESK_HOSTILE_SECONDS or 20)

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import re
import select
import socket
import struct
import sys
import threading
import time
import unittest

from common import (DEFINITIONS, FLAG_TC, SERVICES, T_ANY, T_PTR, T_SRV,
                    Resolver, Spoofer, TestBed, daemon, in_netns, malformed, query, record,
                    response, rss_kib, srv_rdata, udp_in, wait_for)
import dnsmsg  # noqa: E402 (tests/lib is on the path through common)

DEV, BROWSER, ATTACKER = "192.0.2.10", "192.0.2.20", "192.0.2.30"
GROUP = "224.0.0.251"
HOSTNAME = "vesk%d" % os.getpid()
PRINTER = "Office Printer._ipp._tcp.local."
SECONDS = float(os.environ.get("VESK_HOSTILE_SECONDS", "20"))
RATE = 1500  # attacker's datagrams per second


def udp_socket(port, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    return s


class Attacker:
    """Sends the hostile mix on its own thread until stopped."""

    def __init__(self, host):
        with in_netns(host):
            self.mdns = udp_socket(5353, ATTACKER)
            self.other = udp_socket(12345, ATTACKER)
            self.spoofer = Spoofer()
            # The same mix over IPv6, from the link-local address.
            self.mdns6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            self.mdns6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.mdns6.bind(("::", 5353))
            self.ifindex = socket.if_nametoindex("eth0")
            self.mdns6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, self.ifindex)
            self.mdns6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        claim = record(PRINTER, T_SRV, srv_rdata(9, "rival.local."), flush=True)
        self.broken = [p for _, p in malformed(f"{HOSTNAME}.local.", PRINTER)]
        self.valid = [query("_ipp._tcp.local.", T_PTR), query(PRINTER, T_ANY),
                      query(PRINTER, T_SRV, qu=True), query("_services._dns-sd._udp.local.", T_PTR)]
        # A response claiming the name, from a port other than 5353: ignored.
        self.wrong_port = response([claim])
        self.truncated = [query("_ipp._tcp.local.", T_PTR, flags=FLAG_TC, known=[
            record("_ipp._tcp.local.", T_PTR, bytes([5]) + b"Other" + bytes([0xC0, 12]), 4500)])]
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _send(self, sock, payload, dst):
        try:
            sock.sendto(payload, (dst, 5353))
        except OSError:
            pass  # a full queue: the next one goes
        self.sent += 1

    def _run(self):
        i = 0
        start = time.monotonic()
        while not self.stop.is_set():
            for p in self.broken:
                self._send(self.mdns, p, GROUP if i % 2 else DEV)
                try:
                    self.mdns6.sendto(p, ("ff02::fb", 5353, 0, self.ifindex))
                except OSError:
                    pass
                self.sent += 1
            self._send(self.other, self.wrong_port, GROUP)
            self._send(self.other, self.wrong_port, DEV)
            for p in self.valid * 5:
                self._send(self.mdns, p, GROUP)
            for k in range(20):  # truncated queries from forged on-link sources
                self.spoofer.send(f"192.0.2.{100 + (i * 20 + k) % 150}", 5353, GROUP, 5353,
                                  self.truncated[0])
                self.sent += 1
            i += 1
            ahead = self.sent / RATE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for s in (self.mdns, self.other, self.mdns6, self.spoofer.sock):
            s.close()


class HostileLink(unittest.TestCase):
    def test_daemon_keeps_serving_a_hostile_link(self):
        with TestBed("hostile") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, DEV + "/24")
            browser_host = bed.host("browser", lan, BROWSER + "/24")
            attacker_host = bed.host("attacker", lan, ATTACKER + "/24")
            with daemon(dev, DEFINITIONS, HOSTNAME) as sb:
                with in_netns(browser_host):
                    browser = Resolver(DEV)
                first = wait_for(browser.resolve_all, 30, interval=0.3,
                                 what="services resolvable")
                for instance, (_, port) in SERVICES.items():
                    self.assertEqual(first[instance], {"port": port,
                                                       "target": f"{HOSTNAME}.local.",
                                                       "addresses": [DEV]})
                attacker = Attacker(attacker_host)
                delivered = udp_in(dev), udp_in(dev, 6)
                attacker.thread.start()
                resolves, failures, samples = 0, [], []
                try:
                    start = time.monotonic()
                    while time.monotonic() - start < SECONDS and sb.running():
                        got = browser.resolve_all()
                        resolves += 1
                        if got != first:
                            failures.append((round(time.monotonic() - start, 1), got))
                        samples.append((time.monotonic() - start, rss_kib(sb.pid)))
                        time.sleep(0.1)
                finally:
                    attacker.close()
                elapsed = time.monotonic() - start
                print(f"{attacker.sent} hostile datagrams in {elapsed:.0f} s, {resolves} "
                      f"resolves, RSS KiB {samples[0][1]} -> {samples[-1][1]}", file=sys.stderr)
                self.assertTrue(sb.running(), "the daemon ended")
                # The mix reached the daemon's sockets, over both families.
                self.assertGreater(udp_in(dev) - delivered[0], attacker.sent / 2)
                self.assertGreater(udp_in(dev, 6) - delivered[1], attacker.sent / 20)
                self.assertEqual(failures, [])
                self.assertGreater(resolves, SECONDS / 4)
                self.assertGreater(attacker.sent, RATE * SECONDS / 4)
                # Memory: flat over the second half of the attack. (A sanitizer
                # build on a loaded machine is still warming its shadow and
                # fake stacks a few seconds in; a leak per packet would show
                # over ten seconds of 1,500 datagrams a second all the same.)
                settled = [kib for t, kib in samples if t >= SECONDS / 2]
                self.assertLessEqual(max(settled) - settled[0], 256, samples)
                # And after the attack, a plain query is still answered.
                self.assertEqual(browser.resolve_all(), first)
                # The log says what is advertised, and nothing of the attack
                # beyond datagrams its load may have left unsent.
                logs = [m for m in sb.messages() if not m.startswith(">>>")
                        and not re.fullmatch(r"Not sending \d+ datagrams: no room in a send buffer", m)]
                self.assertEqual(sorted(logs), sorted(
                    [f'Host name "{HOSTNAME}.local." is advertised on eth0'] +
                    [f'Service "{instance.split(".")[0]}" on {rtype[:-len(".local.")]} '
                     f'port {port} is advertised' for instance, (rtype, port) in SERVICES.items()]))
                # The control: the same claim in a well-formed response from
                # port 5353 is believed: the daemon probes the name again
                # (RFC 6762 9), and the claim in answer to that probe makes
                # it rename the service.
                with in_netns(attacker_host):
                    sock = udp_socket(5353, ATTACKER)
                    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                    socket.inet_aton(GROUP) + socket.inet_aton(ATTACKER))
                sock.sendto(attacker.wrong_port, (GROUP, 5353))
                deadline = time.monotonic() + 5
                while (left := deadline - time.monotonic()) > 0:
                    if not select.select([sock], [], [], left)[0]:
                        break
                    data, src = sock.recvfrom(9000)
                    msg = dnsmsg.try_parse(data)
                    if src[0] == DEV and msg and not msg.qr and msg.section(dnsmsg.AUTHORITY) and \
                            any(q.name == PRINTER for q in msg.questions):
                        sock.sendto(attacker.wrong_port, (GROUP, 5353))
                        break
                sock.close()
                renamed = PRINTER.replace("Office Printer", "Office Printer (2)")
                wait_for(lambda: browser.resolve(renamed), 10, interval=0.3,
                         what="the renamed service")
                browser.close()
                sb.signal(15)
                self.assertEqual(sb.wait(10), 0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].replace(".", "").isdigit():
        SECONDS = float(sys.argv.pop(1))
    unittest.main(verbosity=2)
