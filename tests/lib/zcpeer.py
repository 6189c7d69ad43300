"""tools/zc_peer.py, the python3-zeroconf peer, run in a host namespace of a
TestBed, with bounded waits on the JSON events it prints.

    browser = ZeroconfPeer.browse(host, "eth0", ["_http._tcp.local."], seconds=60)
    seen = browser.event("resolved", 15, name="Box._http._tcp.local.")
    holder = ZeroconfPeer.register(host, "192.0.2.20", "zchost", ["Box|_http._tcp|80|"])
"""

import json
import os
import subprocess

from wait import Lines

PYTHON = "/usr/bin/python3"  # Debian's, with python3-zeroconf
ZC_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                       "zc_peer.py")


class ZeroconfPeer(Lines):
    """zc_peer.py in a host, started with the given arguments; standard
    input is a pipe, so closing it (stop()) ends a peer run --until-eof."""

    def __init__(self, host, *args):
        super().__init__(host.popen([PYTHON, ZC_PEER, *map(str, args)], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, bufsize=1))

    @classmethod
    def browse(cls, host, where, types, seconds=None):
        """A browser of the types on an interface (or an IPv4 address); it
        has started browsing when this returns."""
        peer = cls(host, "browse", *cls._options(seconds), where, *types)
        peer.event("browsing", 15)
        return peer

    @classmethod
    def register(cls, host, where, hostname, services, seconds=None, rename=False):
        """A responder of the services ("NAME|TYPE|PORT|k=v,..."), registered
        (probing done) when this returns; stop() withdraws them."""
        peer = cls(host, "register", *cls._options(seconds), *(["--rename"] if rename else []),
                   where, hostname, *services)
        peer.event("ready", 30)  # zeroconf probes first: about two seconds each
        return peer

    @staticmethod
    def _options(seconds):
        return ["--until-eof"] + (["--seconds", seconds] if seconds is not None else [])

    def names(self):
        """The names the peer registered, in order."""
        return [json.loads(l)["name"] for _, l in self.lines
                if l and json.loads(l)["event"] == "registered"]

    def event(self, kind, timeout, name=None, start=0):
        """The first event of the kind (for the name) at index >= start."""
        t, line = self.wait(self._match(kind, name), timeout, start,
                            what=f"zeroconf event {kind} {name or ''}")
        return json.loads(line)

    def next_event(self, kind, timeout, names=None):
        """The next event of the kind (for one of the names) after the last
        one next_event() returned."""
        t, line = self.next(self._match(kind, None, names), timeout,
                            what=f"zeroconf event {kind} {sorted(names or ())}")
        return json.loads(line)

    def collect(self, kind, names, timeout):
        """One next event of the kind for each of the names, by name."""
        found = {}
        while set(found) != set(names):
            e = self.next_event(kind, timeout, set(names) - set(found))
            found[e["name"]] = e
        return found

    @staticmethod
    def _match(kind, name, names=None):
        def match(line):
            e = json.loads(line)
            return e["event"] == kind and (name is None or e.get("name") == name) and \
                (names is None or e.get("name") in names)
        return match

    def stop(self, timeout=10):
        """Closes its standard input and waits: a registered peer sends its
        goodbyes first. Its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        return self.proc.wait(timeout)
