"""veskmdns-browse against python3-zeroconf responders on a private link.

Bed: bridge lan with host a (zeroconf: a printer with TXT strings, an SSH
server, a web interface whose name holds a UTF-8 character), host c
(zeroconf: a second SSH server) and host b (the browser, with a second
interface on an empty bridge). The tool is also run on host a itself, next
to the responder.

    test_browse_zeroconf.py PATH_TO_veskmdns-browse
"""

import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed  # noqa: E402
from wait import Lines  # noqa: E402
from zcpeer import ZeroconfPeer  # noqa: E402

BROWSE = None
WEB = "Router Web Interface \u00e9"
WEB_ESCAPED = "Router\\032Web\\032Interface\\032\u00e9._http._tcp.local."


class ZeroconfBed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = TestBed("browse")
        cls.responders = []
        try:
            lan, empty = cls.bed.bridge("lan"), cls.bed.bridge("empty")
            cls.a = cls.bed.host("a", lan, "192.0.2.10/24")
            cls.b = cls.bed.host("b", lan, "192.0.2.11/24")
            cls.b.attach(empty, "eth1", "198.51.100.11/24")
            cls.c = cls.bed.host("c", lan, "192.0.2.12/24")
            cls.register(cls.a, "192.0.2.10", "zca",
                         "Office Printer|_ipp._tcp|631|rp=ipp/print,ty=Office Printer",
                         "Console A|_ssh._tcp|22|",
                         f"{WEB}|_http._tcp|80|path=/,empty=")
            cls.register(cls.c, "192.0.2.12", "zcc", "Console C|_ssh._tcp|2222|")
        except BaseException:
            cls.bed.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bed.cleanup()
        for peer in cls.responders:
            peer.proc.stdin.close()
            peer.proc.stdout.close()

    @classmethod
    def register(cls, host, address, name, *services):
        peer = ZeroconfPeer.register(host, address, name, services)
        cls.responders.append(peer)
        return peer

    def follow(self, *args, host=None):
        """veskmdns-browse -f in a host, and its output lines."""
        proc = (host or self.b).popen([BROWSE, "-f", *args], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        return proc, Lines(proc)

    def next_lines(self, lines, count, timeout):
        got, deadline = [], time.monotonic() + timeout
        try:
            while len(got) < count:
                got.append(lines.next(lambda l: True, deadline - time.monotonic())[1])
        except TimeoutError:
            self.fail(f"{count} lines expected within {timeout} s; got {got}")
        return got

    def stopped(self, proc, sig=signal.SIGINT):
        """Stops a follow run as a user would; its status and standard error."""
        proc.send_signal(sig)
        status = proc.wait(timeout=5)
        return status, proc.stderr.read()

    def browse(self, *args, host=None, wait=2):
        r = (host or self.b).run([BROWSE, "-w", str(wait), *args], timeout=wait + 10)
        return r.returncode, r.stdout, r.stderr

    def test_lists_types(self):
        status, out, _ = self.browse()
        self.assertEqual(status, 0)
        # Sorted by name, whatever order the answers came in.
        self.assertEqual(out.splitlines(), ["_http._tcp", "_ipp._tcp", "_ssh._tcp"])
        status, out, _ = self.browse("-p")
        self.assertEqual(out.splitlines(),
                         [f"PTR\t_services._dns-sd._udp.local.\t_{t}._tcp.local."
                          for t in ("http", "ipp", "ssh")])

    def test_lists_instances_of_every_responder(self):
        status, out, _ = self.browse("_ssh._tcp")
        self.assertEqual((status, out.splitlines()), (0, ["Console A", "Console C"]))
        # The type may be given with its domain, with or without the final dot.
        status, out, _ = self.browse("-p", "_http._tcp.local")
        self.assertEqual((status, out), (0, f"PTR\t_http._tcp.local.\t{WEB_ESCAPED}\n"))

    def test_resolves_one_instance(self):
        start = time.monotonic()
        status, out, _ = self.browse("-r", "Office Printer", "_ipp._tcp", wait=10)
        # A resolve ends once it has SRV, TXT and an address, not at the deadline.
        self.assertLess(time.monotonic() - start, 8)
        self.assertEqual(status, 0)
        self.assertEqual(out, "Office Printer._ipp._tcp.local.\n"
                              "  host     zca.local.\n"
                              "  port     631\n"
                              "  txt      rp=ipp/print\n"
                              "  txt      ty=Office Printer\n"
                              "  address  192.0.2.10\n")
        status, out, _ = self.browse("-p", "-r", "Office Printer", "_ipp._tcp")
        self.assertEqual(out.splitlines(), [
            "SRV\tOffice\\032Printer._ipp._tcp.local.\t0\t0\t631\tzca.local.",
            "TXT\tOffice\\032Printer._ipp._tcp.local.\trp=ipp/print\tty=Office\\032Printer",
            "A\tzca.local.\t192.0.2.10"])

    def test_resolve_shows_the_name_as_advertised(self):
        # Names are matched without regard to ASCII case (RFC 6762 16); the
        # output shows the responder's own spelling.
        status, out, _ = self.browse("-r", "office PRINTER", "_ipp._tcp")
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[0], "Office Printer._ipp._tcp.local.")

    def test_follow_reports_appearance_and_removal(self):
        proc, lines = self.follow("_follow._tcp")
        # A responder that starts later announces itself; when it stops, its
        # goodbyes remove the instance. Both reach the tool by multicast.
        responder = self.register(self.c, "192.0.2.12", "zcf", "Follow Me|_follow._tcp|7000|")
        self.assertEqual(self.next_lines(lines, 1, 15), ["+ Follow Me"])
        self.assertEqual(responder.stop(), 0)
        self.assertEqual(self.next_lines(lines, 1, 10), ["- Follow Me"])
        self.assertEqual(self.stopped(proc), (0, ""))

    def test_follow_beside_the_responder_for_scripts(self):
        # On host a, where zeroconf holds port 5353: the tool shares it. What
        # is already there appears first, found by asking.
        proc, lines = self.follow("-p", "_ssh._tcp", host=self.a)
        got = self.next_lines(lines, 2, 10)
        self.assertEqual(sorted(got), [
            "+\tPTR\t_ssh._tcp.local.\tConsole\\032A._ssh._tcp.local.",
            "+\tPTR\t_ssh._tcp.local.\tConsole\\032C._ssh._tcp.local."])
        self.assertEqual(self.stopped(proc, signal.SIGTERM), (0, ""))
        self.assertEqual(lines.rest(), [])

    def test_follow_with_nothing_to_report(self):
        proc, lines = self.follow("_nothing._tcp")
        time.sleep(2)
        self.assertEqual(self.stopped(proc),
                         (1, "veskmdns-browse: no instance of _nothing._tcp appeared\n"))
        self.assertEqual(lines.rest(), [])

    def test_resolves_a_name_with_utf8(self):
        status, out, _ = self.browse("-p", "-r", WEB, "_http._tcp")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertIn(f"SRV\t{WEB_ESCAPED}\t0\t0\t80\tzca.local.", lines)
        # An empty value keeps its "=", so no TXT string here is empty.
        self.assertIn(f"TXT\t{WEB_ESCAPED}\tpath=/\tempty=", lines)

    def test_browse_with_resolve_all(self):
        status, out, _ = self.browse("-a", "-p", "_ssh._tcp")
        self.assertEqual(status, 0)
        lines = set(out.splitlines())
        for expected in ("SRV\tConsole\\032A._ssh._tcp.local.\t0\t0\t22\tzca.local.",
                         "SRV\tConsole\\032C._ssh._tcp.local.\t0\t0\t2222\tzcc.local.",
                         "A\tzca.local.\t192.0.2.10", "A\tzcc.local.\t192.0.2.12"):
            self.assertIn(expected, lines)
        status, out, _ = self.browse("-a", "_ssh._tcp")
        self.assertIn("Console C._ssh._tcp.local.\n  host     zcc.local.\n  port     2222\n", out)

    def test_runs_beside_the_responder_on_its_host(self):
        status, out, _ = self.browse("-p", "-r", "Console A", "_ssh._tcp", host=self.a)
        self.assertEqual(status, 0)
        self.assertIn("A\tzca.local.\t192.0.2.10", out.splitlines())

    def test_nothing_found(self):
        cases = [
            ("an unknown instance", ["-r", "No Such Printer", "_ipp._tcp"],
             '"No Such Printer" of _ipp._tcp did not answer within 1 s'),
            ("an unknown type", ["_nothing._tcp"], "no instance of _nothing._tcp answered within 1 s"),
            ("an interface with no responder", ["-i", "eth1", "_ssh._tcp"],
             "no instance of _ssh._tcp answered within 1 s"),
            ("no type on that interface", ["-i", "eth1"], "no service type answered within 1 s"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                self.assertEqual(self.browse(*args, wait=1),
                                 (1, "", f"veskmdns-browse: {message}\n"))
        self.assertEqual(self.browse("-i", "eth0", "_ssh._tcp", wait=1)[0], 0)

    def test_no_usable_interface(self):
        # A network namespace of the test's own with loopback alone: nothing
        # on a link can be asked, which is status 3 at once, not a wait.
        for args in ([], ["-r", "Office Printer", "_ipp._tcp"], ["-f", "_ipp._tcp"]):
            with self.subTest(args=args):
                r = subprocess.run(["unshare", "--net", "sh", "-c",
                                    'ip link set lo up && exec "$@"', "sh", BROWSE, *args],
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual((r.returncode, r.stdout), (3, ""))
                self.assertEqual(r.stderr, "veskmdns-browse: no usable interface "
                                           "(up, multicast, with an address)\n")


class CommandLine(unittest.TestCase):
    def test_usage_errors(self):
        cases = [
            ["-w", "0"], ["-w", "61"], ["-w", "2x"], ["-r", "X"], ["-a"], ["-r"],
            ["-q"], ["_a._tcp", "_b._tcp"], ["_ipp.._tcp"], ["-i", "nosuch0", "_ipp._tcp"],
            ["-r", "x" * 64, "_ipp._tcp"], ["-r", "", "_ipp._tcp"],
            ["-f", "-r", "X", "_ipp._tcp"], ["-f", "-a", "_ipp._tcp"], ["-f", "-w", "5"],
            ["--nosuch"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = subprocess.run([BROWSE, *args], capture_output=True, text=True, timeout=5)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn("usage:", r.stderr)
        for help_option in ("-h", "--help"):
            r = subprocess.run([BROWSE, help_option], capture_output=True, text=True, timeout=5)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("usage:", r.stdout)


if __name__ == "__main__":
    BROWSE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
