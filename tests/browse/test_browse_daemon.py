"""veskmdns-browse against the daemon on a private link.

The daemon runs in host d's network namespace and in a private mount
namespace (tests/lib/sandbox.py) with the example definition files and one
whose instance name holds a dot; the tool runs on host b and on d itself.

    test_browse_daemon.py PATH_TO_veskmdnsd PATH_TO_veskmdns-browse
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from wait import wait_for  # noqa: E402

DAEMON = BROWSE = None
# Above 1 when the code runs slower (the sanitizer builds).
TIME_SCALE = float(os.environ.get("VESK_TIME_SCALE", "1"))
HOST = "veskbox"
DOTTED = "DESC=Status.Page v2\nTYPE=_http._tcp\nPORT=8080\nTXT=path=/status\n"


def examples():
    d = os.path.join(ROOT, "examples")
    result = {}
    for n in ("printer", "ssh", "web"):
        with open(os.path.join(d, n), "rb") as f:
            result[n] = f.read()
    return result


class DaemonBed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = TestBed("bdaemon")
        cls.sandbox = None
        try:
            lan = cls.bed.bridge("lan")
            cls.d = cls.bed.host("d", lan, "192.0.2.20/24")
            cls.b = cls.bed.host("b", lan, "192.0.2.21/24")
            cls.sandbox = Sandbox([DAEMON], definitions={**examples(), "status": DOTTED},
                                  netns=cls.d.name, hostname=HOST)
            cls.sandbox.start()
            # Probing and announcing take a second or two; a resolve from b
            # succeeds once the names are won.
            def printer_answers():
                if not cls.sandbox.running():
                    raise RuntimeError("the daemon ended: " + repr(cls.sandbox.messages()))
                return cls.browse(cls, "-r", "Office Printer", "_ipp._tcp", wait=2)[0] == 0
            wait_for(printer_answers, 20, what="the daemon's printer to answer")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.sandbox is not None:
            cls.sandbox.close()
        cls.bed.cleanup()

    def browse(self, *args, host=None, wait=2):
        r = (host or self.b).run([BROWSE, "-w", str(wait), *args], timeout=wait + 10)
        return r.returncode, r.stdout, r.stderr

    def test_lists_the_types_of_the_definitions(self):
        status, out, _ = self.browse()
        self.assertEqual((status, out.splitlines()),
                         (0, ["_http._tcp", "_ipp._tcp", "_ssh._tcp"]))

    def test_resolves_the_example_printer(self):
        self.assertTrue(self.ipv6_addresses())  # so the AAAA records are checked too
        status, out, _ = self.browse("-r", "Office Printer", "_ipp._tcp")
        self.assertEqual(status, 0)
        self.assertEqual(out, "Office Printer._ipp._tcp.local.\n"
                              f"  host     {HOST}.local.\n"
                              "  port     631\n"
                              "  txt      txtvers=1\n"
                              "  txt      rp=ipp/print\n"
                              "  txt      ty=Vesk Office Printer\n"
                              "  txt      pdl=application/pdf,image/urf\n"
                              "  address  192.0.2.20\n"
                              + "".join(f"  address  {a}\n" for a in self.ipv6_addresses()))
        # A link-local address is shown with the interface it was heard on.
        self.assertIn("%eth0\n", out)
        status, out, _ = self.browse("-p", "-r", "Office Printer", "_ipp._tcp")
        for a in self.ipv6_addresses():
            self.assertIn(f"AAAA\t{HOST}.local.\t{a}", out.splitlines())

    def ipv6_addresses(self):
        """The daemon's IPv6 addresses as the tool on b shows them: a
        link-local one with b's interface."""
        return [a + "%eth0" if a.startswith("fe80:") else a
                for a, _ in self.d.addresses("eth0", "inet6")]

    def test_every_instance_with_resolve_all(self):
        status, out, _ = self.browse("-a", "-p", "_http._tcp")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        web = "Router\\032Web\\032Interface._http._tcp.local."
        dotted = "Status\\.Page\\032v2._http._tcp.local."  # one label with a dot in it
        for expected in (f"PTR\t_http._tcp.local.\t{web}",
                         f"PTR\t_http._tcp.local.\t{dotted}",
                         f"SRV\t{web}\t0\t0\t80\t{HOST}.local.",
                         f"TXT\t{web}\tpath=/\tvendor=Vesk",
                         f"SRV\t{dotted}\t0\t0\t8080\t{HOST}.local.",
                         f"A\t{HOST}.local.\t192.0.2.20"):
            self.assertIn(expected, lines)
        self.assertEqual(lines.count(f"A\t{HOST}.local.\t192.0.2.20"), 1)

    def timed(self, *args, wait):
        start = time.monotonic()
        status, out, _ = self.browse(*args, wait=wait)
        return status, out, time.monotonic() - start

    def test_a_browse_ends_a_second_after_its_last_new_answer(self):
        # Not at its wait: once a second passes with nothing new (and the
        # questions have been asked twice) the list is complete.
        for args, first in ((["_ipp._tcp"], "Office Printer"),
                            (["-a", "-p", "_http._tcp"], "PTR\t"),
                            ([], "_http._tcp")):
            with self.subTest(args=args):
                status, out, elapsed = self.timed(*args, wait=10)
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(first), out)
                self.assertGreaterEqual(elapsed, 1.0)
                self.assertLess(elapsed, 1.0 + 1.5 * TIME_SCALE)
        # With nothing found it waits the whole time.
        status, out, elapsed = self.timed("_nothing._tcp", wait=2)
        self.assertEqual((status, out), (1, ""))
        self.assertGreaterEqual(elapsed, 2.0)

    def test_from_the_device_itself(self):
        status, out, _ = self.browse("-p", "-r", "Router Console", "_ssh._tcp", host=self.d)
        self.assertEqual(status, 0)
        self.assertIn(f"SRV\tRouter\\032Console._ssh._tcp.local.\t0\t0\t22\t{HOST}.local.",
                      out.splitlines())


if __name__ == "__main__":
    BROWSE = os.path.abspath(sys.argv.pop(2))
    DAEMON = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
