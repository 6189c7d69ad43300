"""Legacy unicast (RFC 6762 6.7) with dig, and the source check (section 11):
queries from off the link, through a router, get no answer."""

import signal
import unittest

from common import MDNSREG, Responder, TestBed, dig

SERVICE = "WebBox._http._tcp.local."


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class DigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = bed = TestBed("dig")
        try:
            lan, wan = bed.bridge("lan"), bed.bridge("wan")
            cls.dev = bed.host("dev", lan, "192.0.2.10/24")
            cls.client = bed.host("client", lan, "192.0.2.11/24")
            bed.router("router", lan, "192.0.2.1/24", wan, "198.51.100.1/24")
            cls.far = bed.host("far", wan, "198.51.100.20/24", gateway="198.51.100.1")
            # The device could answer the far host: it has a route back.
            cls.dev.ip("route", "add", "198.51.100.0/24", "via", "192.0.2.1")
            cls.dev_ll = cls.dev.link_local("eth0")
            cls.resp = Responder(cls.dev, [("WebBox", "_http._tcp", 8080, ["path=/index.html", "v=1"])],
                                 hostname="vesktest")
            cls.resp.registered(0)
        except BaseException:
            bed.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bed.cleanup()

    def query(self, name, qtype, host=None):
        return dig(host or self.client, "192.0.2.10", name, qtype)

    def test_answers_echo_id_and_question_with_short_ttls(self):
        cases = [
            ("_http._tcp.local.", "PTR", {("PTR", SERVICE)}),
            (SERVICE, "SRV", {("SRV", "0 0 8080 vesktest.local.")}),
            (SERVICE, "TXT", {("TXT", '"path=/index.html" "v=1"')}),
            ("vesktest.local.", "A", {("A", "192.0.2.10")}),
            ("vesktest.local.", "AAAA", {("AAAA", self.dev_ll)}),
            (SERVICE, "ANY", {("SRV", "0 0 8080 vesktest.local."),
                              ("TXT", '"path=/index.html" "v=1"')}),
            ("_services._dns-sd._udp.local.", "PTR", {("PTR", "_http._tcp.local.")}),
        ]
        for name, qtype, expected in cases:
            with self.subTest(qtype=qtype, name=name):
                query, reply = self.query(name, qtype)
                self.assertIsNotNone(reply, "no reply (dig drops one whose ID differs)")
                self.assertEqual(reply["id"], query["id"])
                self.assertEqual(reply["QUESTION"], query["QUESTION"])
                self.assertIn("qr", reply["flags"].split())
                self.assertIn("aa", reply["flags"].split())
                got = {(r[3], r[4]) for r in reply["ANSWER"]}
                self.assertTrue(expected <= got, f"{expected} not in {got}")
                for record in reply["ANSWER"] + reply["AUTHORITY"] + reply["ADDITIONAL"]:
                    self.assertLessEqual(record[1], 10, record)
                    self.assertEqual(record[2], "IN", "no cache-flush bit in legacy replies")

    def test_legacy_query_over_ipv6_link_local(self):
        self.client.link_local("eth0")
        query, reply = dig(self.client, self.dev_ll + "%eth0", SERVICE, "SRV")
        self.assertIsNotNone(reply)
        self.assertEqual(reply["id"], query["id"])
        self.assertEqual([(r[3], r[4]) for r in reply["ANSWER"]],
                         [("SRV", "0 0 8080 vesktest.local.")])
        self.assertTrue(all(r[1] <= 10 for r in reply["ANSWER"] + reply["ADDITIONAL"]))

    def test_off_subnet_queries_get_no_answer(self):
        # Routing works both ways, so silence is the responder's choice.
        self.assertEqual(self.far.run(["ping", "-c1", "-W2", "192.0.2.10"]).returncode, 0)
        _, reply = self.query("vesktest.local.", "A", host=self.far)
        self.assertIsNone(reply)
        # On the link but outside its subnet: also ignored.
        self.client.ip("addr", "add", "198.51.100.7/32", "dev", "eth0")
        self.dev.ip("route", "add", "198.51.100.7/32", "dev", "eth0")
        r = self.client.run(["dig", "@192.0.2.10", "-b", "198.51.100.7", "-p", "5353", "+notcp", "+tries=1",
                             "+time=2", "+noedns", "vesktest.local.", "A"], timeout=10)
        self.assertNotIn("ANSWER SECTION", r.stdout)
        self.assertEqual(self.client.run(["ping", "-c1", "-W2", "-I", "198.51.100.7",
                                          "192.0.2.10"]).returncode, 0)
        # The control: the same query from the subnet is answered.
        _, reply = self.query("vesktest.local.", "A")
        self.assertIsNotNone(reply)

    def test_restart_on_the_same_storage(self):
        # Deregister, exit, init again on the same storage and register, as
        # the daemon does after an address change (runs last: names sort).
        mark = self.resp.count()
        self.resp.proc.send_signal(signal.SIGHUP)
        self.resp.wait(lambda l: l == "init 0", 5, start=mark, what="init after restart")
        _, line = self.resp.wait(lambda l: l.startswith("registered 0 "), 10, start=mark,
                                 what="registration after restart")
        self.assertEqual(line, "registered 0 " + SERVICE, "no conflict with its former self")
        _, reply = self.query(SERVICE, "SRV")
        self.assertEqual([(r[3], r[4]) for r in reply["ANSWER"]],
                         [("SRV", "0 0 8080 vesktest.local.")])


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class HostTest(unittest.TestCase):
    def test_no_ipv6_on_the_link_leaves_ipv4_working(self):
        with TestBed("dig4") as bed:
            lan = bed.bridge()
            dev = bed.host("dev", lan, "192.0.2.10/24", ipv6=False)
            client = bed.host("client", lan, "192.0.2.11/24")
            resp = Responder(dev, [("Four", "_http._tcp", 80, [])], hostname="fouronly")
            self.assertEqual(resp.registered(0), "Four._http._tcp.local.")
            _, reply = dig(client, "192.0.2.10", "fouronly.local.", "A")
            self.assertEqual([(r[3], r[4]) for r in reply["ANSWER"]], [("A", "192.0.2.10")])
            # No IPv6 address: AAAA gets a negative answer (RFC 6762 6.1).
            _, reply = dig(client, "192.0.2.10", "fouronly.local.", "AAAA")
            self.assertIsNotNone(reply)
            records = reply["ANSWER"] + reply["AUTHORITY"] + reply["ADDITIONAL"]
            self.assertFalse([r for r in records if r[3] == "AAAA"])
            self.assertIn("NSEC", [r[3] for r in records])

    def test_localhost_gets_a_generated_host_name(self):
        with TestBed("diglh") as bed:
            lan = bed.bridge()
            dev = bed.host("dev", lan, "192.0.2.10/24")
            client = bed.host("client", lan, "192.0.2.11/24")
            resp = Responder(dev, [("Anon", "_http._tcp", 80, [])],
                             hostname="localhost.localdomain")
            resp.registered(0)
            _, reply = dig(client, "192.0.2.10", "Anon._http._tcp.local.", "SRV")
            target = reply["ANSWER"][0][4].split()[-1]
            self.assertRegex(target, r"^device-[0-9a-f]{6}\.local\.$")
            _, reply = dig(client, "192.0.2.10", target, "A")
            self.assertEqual([r[4] for r in reply["ANSWER"]], ["192.0.2.10"])


if __name__ == "__main__":
    unittest.main()
