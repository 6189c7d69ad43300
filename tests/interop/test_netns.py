"""The namespace test bed itself: links, multicast, routing, host names, cleanup."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from netns import TestBed, run  # noqa: E402


def namespaces():
    return run(["ip", "netns", "list"]).stdout


class TestBedTest(unittest.TestCase):
    def test_bed_links_routes_and_cleans_up(self):
        with TestBed("self") as bed:
            lan, wan = bed.bridge("lan"), bed.bridge("wan")
            a = bed.host("a", lan, "192.0.2.10/24")
            b = bed.host("b", lan, "192.0.2.11/24")
            bed.router("r", lan, "192.0.2.1/24", wan, "198.51.100.1/24")
            far = bed.host("far", wan, "198.51.100.20/24", gateway="198.51.100.1")
            a.ip("route", "add", "198.51.100.0/24", "via", "192.0.2.1")
            prefix = bed.prefix
            self.assertIn(prefix, namespaces())

            self.assertEqual(b.run(["ping", "-c1", "-W2", "192.0.2.10"]).returncode, 0)
            self.assertEqual(far.run(["ping", "-c1", "-W2", "192.0.2.10"]).returncode, 0)
            # IPv6 link-local multicast works at once (no DAD wait): a answers
            # an all-nodes ping sent from b.
            a_ll = a.link_local("eth0")
            out = b.run(["ping", "-6", "-c2", "-W2", "ff02::1%eth0"]).stdout
            self.assertIn(a_ll, out)
            # The bridge namespace has no IPv6 chatter of its own.
            self.assertEqual(lan.addresses("br0", "inet6"), [])

            r = a.run(["hostname"], hostname="bedhost", check=True)
            self.assertEqual(r.stdout.strip(), "bedhost")
            self.assertNotEqual(run(["hostname"]).stdout.strip(), "bedhost")

            sleeper = b.popen(["sleep", "60"])
        self.assertIsNotNone(sleeper.poll())
        self.assertNotIn(prefix, namespaces())

    def test_cleanup_on_exception(self):
        with self.assertRaises(RuntimeError):
            with TestBed("fail") as bed:
                bed.host("x", bed.bridge(), "192.0.2.5/24")
                prefix = bed.prefix
                raise RuntimeError("test body failed")
        self.assertNotIn(prefix, namespaces())


if __name__ == "__main__":
    unittest.main()
