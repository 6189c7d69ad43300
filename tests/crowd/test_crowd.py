#!/usr/bin/python3
"""A crowd on one link: several daemons start together with the same host
name ("node") and the same service ("Printer"), each with a service of its
own too ("Node i"), as devices do that come back from a power cut with their
factory names. A client on the link asks each daemon which instance names it
holds, and resolves each of those as any client would: the SRV record and
then the target's address, asked of the whole link (legacy unicast queries to
the group, every answer counted).

- Once the names settle, every name is distinct and every service resolves to
  its own daemon's address and to no other.
- At no moment before that does a service resolve to another daemon's
  address.

    lan 192.0.2.0/24: daemons .10 to .15, client .2

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import random
import select
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "robust"))

sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from common import (T_A, T_PTR, T_SRV, TestBed, daemon, group_socket, in_netns,  # noqa: E402
                    parse, query)
from linkcache import LinkCache  # noqa: E402
from zeroconf import DNSIncoming  # noqa: E402  (Debian's /usr/bin/python3)

COUNT = 6
CLIENT = "192.0.2.2"
SETTLE = 40.0   # seconds the names may take to settle
STABLE = 3.0    # and then stay unchanged
TYPES = ("_ipp._tcp.local.", "_ssh._tcp.local.")
GROUP = "224.0.0.251"


def address(i):
    return f"192.0.2.{10 + i}"


def definitions(i):
    return {"printer": "DESC=Printer\nTYPE=_ipp._tcp\nPORT=631\n",
            "own": f"DESC=Node {i}\nTYPE=_ssh._tcp\nPORT=22\n"}


class Client:
    """Legacy-unicast questions from one port, to a daemon or to the group,
    with every reply to each question gathered for a moment; and a cache of
    what the daemons multicast, as a client that listens to the link keeps."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((CLIENT, 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self.group = group_socket(CLIENT)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.cache = LinkCache()
        self.misled = {}  # (instance, announcer, target) -> the other addresses, when first seen

    def listen(self):
        """Takes into the cache every multicast response heard so far."""
        while select.select([self.group], [], [], 0)[0]:
            data, src = self.group.recvfrom(9000)
            msg = DNSIncoming(data)
            if src[1] != 5353 or not msg.valid or not msg.is_response():
                continue
            records = []
            for r in msg.answers:
                if r.type == T_SRV:
                    data_text = f"{r.port} {r.server.lower()}"
                elif r.type == T_A:
                    data_text = socket.inet_ntoa(r.address)
                else:
                    continue
                records.append((r.name.lower(), r.type, r.ttl, r.unique, data_text))
            self.cache.add(time.monotonic(), src[0], records)
            self.note_misleading()

    def note_misleading(self):
        """Cached services that lead to another host than the one that
        announced them, as the cache stands after each response."""
        for (name, rtype), entries in self.cache.rrs.items():
            if rtype != T_SRV:
                continue
            for data, (_, announcer) in entries.items():
                target = data.split(" ", 1)[1]
                others = self.cache.addresses(target) - {announcer}
                if others:
                    self.misled.setdefault((name, announcer, target), sorted(others))

    def ask(self, questions, wait=0.4):
        """questions: [(destination, name, type)]. Returns, per question, the
        (source, records) of every reply to it."""
        base = random.randrange(1, 0x8000)
        for k, (dst, qname, qtype) in enumerate(questions):
            self.sock.sendto(query(qname, qtype, base + k), (dst, 5353))
        replies = [[] for _ in questions]
        deadline = time.monotonic() + wait
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.sock], [], [], left)[0]:
                break
            data, src = self.sock.recvfrom(9000)
            k = struct.unpack("!H", data[:2])[0] - base if len(data) >= 12 else -1
            if 0 <= k < len(questions):
                records = parse(data)
                if records is not None:
                    replies[k].append((src[0], records))
        return replies

    def close(self):
        self.sock.close()
        self.group.close()


def poll(client):
    """One look at the link: the names each daemon holds (None when it did
    not answer) and, per daemon, the addresses each of its names resolves to,
    asked of the link and in the listening client's cache."""
    replies = client.ask([(address(i), t, T_PTR) for i in range(COUNT) for t in TYPES])
    held = []
    for i in range(COUNT):
        got = [r for k in range(len(TYPES)) for r in replies[i * len(TYPES) + k]]
        if len(got) < len(TYPES):
            held.append(None)
            continue
        held.append(sorted({d.lower() for _, records in got for n, t, d in records
                            if t == "PTR" and n.lower() in TYPES}))
    names = sorted({n for h in held if h for n in h})
    srv = client.ask([(GROUP, n, T_SRV) for n in names])
    targets = {n: {d.split()[1].lower() for _, records in srv[k] for rn, t, d in records
                   if t == "SRV" and rn.lower() == n}
               for k, n in enumerate(names)}
    hosts = sorted({t for ts in targets.values() for t in ts})
    a = client.ask([(GROUP, h, T_A) for h in hosts])
    addrs = {h: {d for _, records in a[k] for rn, t, d in records if t == "A" and rn.lower() == h}
             for k, h in enumerate(hosts)}
    client.listen()
    resolved = [{n: set().union(*(addrs[t] for t in targets[n])) for n in h} if h else None
                for h in held]
    cached = [{n: client.cache.resolve(n) for n in h} if h else None for h in held]
    return held, resolved, cached


class Crowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.polls = []        # (seconds since the start, held, resolved, cached)
        cls.settled_at = None
        cls.alive = True
        cls.misled = {}
        with TestBed("crowd") as bed:
            lan = bed.bridge("lan")
            client_host = bed.host("client", lan, CLIENT + "/24")
            hosts = [bed.host(f"d{i}", lan, address(i) + "/24") for i in range(COUNT)]
            with in_netns(client_host):
                client = Client()
            daemons = [daemon(h, definitions(i), "node") for i, h in enumerate(hosts)]
            try:
                for sb in daemons:
                    sb.start()
                start = time.monotonic()
                stable_since = None
                while time.monotonic() - start < SETTLE:
                    held, resolved, cached = poll(client)
                    now = time.monotonic() - start
                    cls.polls.append((now, held, resolved, cached))
                    every = [n for h in held if h for n in h]
                    done = all(h is not None and len(h) == 2 for h in held) and \
                        len(set(every)) == 2 * COUNT and \
                        all(addrs == {address(i)} for view in (resolved, cached)
                            for i, r in enumerate(view) for addrs in r.values())
                    if not done:
                        stable_since = None
                    elif stable_since is None or cls.polls[-2][1] != held:
                        stable_since = now
                    elif now - stable_since >= STABLE:
                        cls.settled_at = stable_since
                        break
                    time.sleep(0.2)
                cls.alive = all(sb.running() for sb in daemons)
                cls.misled = dict(client.misled)
            finally:
                client.close()
                for sb in daemons:
                    sb.signal(15)
                for sb in daemons:
                    try:
                        sb.wait(10)
                    except TimeoutError:
                        pass
                    sb.close()
        if cls.settled_at is not None:
            print(f"{COUNT} daemons settled after {cls.settled_at:.1f} s", file=sys.stderr)

    def test_every_service_resolves_to_its_own_daemon(self):
        self.assertTrue(self.alive, "a daemon ended")
        _, held, resolved, cached = self.polls[-1]
        self.assertIsNotNone(self.settled_at, f"not settled within {SETTLE:.0f} s; last seen: "
                                              f"{held} -> {resolved}, cached {cached}")
        for i in range(COUNT):
            self.assertEqual(len(held[i]), 2, held[i])
            self.assertIn(f"node {i}._ssh._tcp.local.", held[i])  # its own name is its own
            for view in (resolved, cached):
                for name, addrs in view[i].items():
                    self.assertEqual(addrs, {address(i)}, f"daemon {i}: {name}")

    def test_no_service_resolves_to_another_daemon_meanwhile(self):
        wrong = []
        for t, held, resolved, cached in self.polls:
            for how, view in (("asked", resolved), ("cached", cached)):
                for i, r in enumerate(view):
                    for name, addrs in (r or {}).items():
                        if addrs - {address(i)}:
                            wrong.append(f"{t:.1f} s, {how}: daemon {i} ({address(i)}): {name} "
                                         f"-> {sorted(addrs)}")
        for (name, announcer, target), others in self.misled.items():
            wrong.append(f"listening: {name} from {announcer} -> {target} -> {others}")
        if wrong:
            self.fail(f"{len(wrong)} times a service of one daemon resolved to another's "
                      f"address:\n" + "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
