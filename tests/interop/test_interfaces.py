"""Interface selection (VESKMDNS_INTERFACES, VESKMDNS_DENY_INTERFACES) on a
router with a LAN and a WAN link and a browser on each: a link not in use
hears nothing from the responder, gets no answer to multicast or unicast
questions, and what comes from it is taken for neither a probe nor a
conflict; an allowed interface that appears later is used; without lists
both links are served (the control that makes the silences mean something)."""

import json
import time
import unittest

from common import MDNSREG, PYTHON, HERE, Responder, TestBed, ZeroconfPeer, dig, wait_for

QUERY = f"{HERE}/mdns_query.py"
TYPE = "_http._tcp.local."
NAME = "Office Printer"
FULL = f"{NAME}.{TYPE}"
LAN_ADDR, WAN_ADDR = "192.0.2.10", "198.51.100.10"


class Router:
    """dev: eth0 on the LAN, eth1 on the WAN; a peer on each link."""

    def __init__(self, bed):
        self.bed = bed
        self.lan, self.wan = bed.bridge("lan"), bed.bridge("wan")
        self.dev = bed.host("dev", self.lan, f"{LAN_ADDR}/24")
        self.dev.attach(self.wan, "eth1", f"{WAN_ADDR}/24")
        self.lanpeer = bed.host("lanpeer", self.lan, "192.0.2.11/24")
        self.wanpeer = bed.host("wanpeer", self.wan, "198.51.100.11/24")

    def start(self, env, browse=False):
        """The browsers first (when asked), then the responder; waits for its name."""
        self.browsers = {}
        if browse:
            for side, peer in (("lan", self.lanpeer), ("wan", self.wanpeer)):
                self.browsers[side] = ZeroconfPeer.browse(peer, "eth0", [TYPE], seconds=60)
        self.resp = Responder(self.dev, [(NAME, "_http._tcp", 8080, ["v=1"])],
                              hostname="router", env=env)
        assert self.resp.registered(0, timeout=15) == FULL, self.resp.text()

    def sources(self, peer, name=FULL, qtype="SRV", seconds=1.5):
        """The addresses that answered one multicast question from peer."""
        out = peer.run([PYTHON, QUERY, "eth0", name, qtype, str(seconds)], timeout=15,
                       check=True).stdout
        return {json.loads(l)["src"] for l in out.splitlines()}

    def unicast(self, peer, server):
        """Whether a legacy-unicast question to server:5353 got a reply."""
        _, reply = dig(peer, server, "router.local.", "A", timeout=2)
        return reply is not None and any(r[3] == "A" for r in reply["ANSWER"])


def served(router, peer, address):
    """Multicast questions answered (from address alone) and unicast too."""
    return router.sources(peer) == {address} and router.sources(peer, "router.local.", "A") \
        == {address} and router.unicast(peer, address)


def silent(router, peer, address):
    return not router.sources(peer) and not router.sources(peer, "router.local.", "A") and \
        not router.unicast(peer, address)


@unittest.skipUnless(MDNSREG, "MDNSREG (path of the mdnsreg program) is not set")
class InterfaceSelectionTest(unittest.TestCase):
    def claim_on_wan(self, router):
        """A python3-zeroconf peer on the WAN registers our instance name;
        returns the name it ended with."""
        zc = ZeroconfPeer.register(router.wanpeer, "eth0", "zcpeer",
                                   [f"{NAME}|{TYPE}|9000|peer=zeroconf"], seconds=60, rename=True)
        name = zc.names()[0]
        time.sleep(2)  # its announcements are on the wire meanwhile
        return name

    def test_without_lists_both_links_are_served(self):
        with TestBed("ifsel") as bed:
            r = Router(bed)
            r.start({"VESKMDNS_INTERFACES": "", "VESKMDNS_DENY_INTERFACES": " "})
            self.assertTrue(served(r, r.lanpeer, LAN_ADDR))
            self.assertTrue(served(r, r.wanpeer, WAN_ADDR))
            # Our name is defended on the WAN: the peer there renames.
            self.assertNotEqual(self.claim_on_wan(r), FULL)

    def start_kept_to(self, bed, env, used, unused):
        """Starts the responder with env and checks that only the `used` side
        ("lan" or "wan") sees it: resolved there with that side's address,
        answered there, silent and unannounced on the other."""
        r = Router(bed)
        r.start(env, browse=True)
        peers = {"lan": (r.lanpeer, LAN_ADDR), "wan": (r.wanpeer, WAN_ADDR)}
        seen = r.browsers[used].event("resolved", 15, name=FULL)
        self.assertEqual(seen["v4"], [peers[used][1]])
        self.assertTrue(served(r, *peers[used]))
        self.assertTrue(silent(r, *peers[unused]))
        with self.assertRaises(TimeoutError, msg=f"nothing announced on the {unused}"):
            r.browsers[unused].event("added", 0.1)
        return r

    def test_allow_list_keeps_to_the_lan(self):
        with TestBed("ifallow") as bed:
            r = self.start_kept_to(bed, {"VESKMDNS_INTERFACES": "eth0, eth9"}, "lan", "wan")
            # The WAN peer wins the same name unopposed, and its claim is no
            # conflict for us: we keep ours, and the LAN still resolves it.
            self.assertEqual(self.claim_on_wan(r), FULL)
            self.assertNotIn("conflict", r.resp.text())
            self.assertEqual(r.sources(r.lanpeer), {LAN_ADDR})

    def test_deny_list_keeps_to_the_wan(self):
        with TestBed("ifdeny") as bed:
            self.start_kept_to(bed, {"VESKMDNS_DENY_INTERFACES": "eth0"}, "wan", "lan")

    def test_allowed_interface_that_appears_later_is_used(self):
        with TestBed("iflater") as bed:
            r = Router(bed)
            r.start({"VESKMDNS_INTERFACES": "eth0 eth2"})
            self.assertTrue(silent(r, r.wanpeer, WAN_ADDR))
            r.dev.attach(r.wan, "eth2", "198.51.100.20/24")
            # Probed there before it is answered for: allow a few seconds.
            wait_for(lambda: r.sources(r.wanpeer, seconds=1) == {"198.51.100.20"}, 15,
                     what="answers from eth2")
            self.assertTrue(served(r, r.wanpeer, "198.51.100.20"), "eth1 stays unused")
            self.assertTrue(served(r, r.lanpeer, LAN_ADDR))


if __name__ == "__main__":
    unittest.main()
