"""Shared pieces of the interop tests: the responder under test (mdnsreg) and
the peers, each running in a namespace of a TestBed, with bounded waits on
the lines they print."""

import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed, wait_for  # noqa: E402,F401

PYTHON = "/usr/bin/python3"
MDNSREG = os.environ.get("MDNSREG", "")
ZC_PEER = os.path.join(HERE, "zc_peer.py")


class Lines:
    """Collects a process's output lines (with the monotonic time each was
    read) on a thread; waits on them with a bound."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                with self._cond:
                    self.lines.append((time.monotonic(), line.rstrip("\n")))
                    self._cond.notify_all()
        except (OSError, ValueError):  # the bed closed the pipe at cleanup
            pass
        with self._cond:
            self.lines.append((time.monotonic(), None))  # end of output
            self._cond.notify_all()

    def wait(self, predicate, timeout, start=0, what="line"):
        """The first (time, line) at index >= start for which predicate(line)
        holds; raises TimeoutError after timeout seconds."""
        deadline = time.monotonic() + timeout
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    t, line = self.lines[i]
                    if line is None:
                        raise EOFError(f"output ended while waiting for {what}: {self.text()}")
                    if predicate(line):
                        return t, line
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what} within {timeout}s; output: {self.text()}")
                self._cond.wait(left)

    def text(self):
        return "\n".join(l for _, l in self.lines if l is not None)

    def count(self):
        with self._cond:
            return len(self.lines)


class Responder(Lines):
    """mdnsreg in a host: services given as (name, type, port, [txt...]);
    env: variables added to its environment."""

    def __init__(self, host, services, hostname, exit_only=False, env=None):
        args = [MDNSREG] + (["-x"] if exit_only else [])
        for i, (name, type_, port, txt) in enumerate(services):
            args += (["--"] if i else []) + [name, type_, str(port)] + list(txt)
        super().__init__(host.popen(args, hostname=hostname, stdout=subprocess.PIPE,
                                    text=True, bufsize=1, env=dict(os.environ, **(env or {}))))
        self.host = host

    def registered(self, index, timeout=10):
        """The full name of service `index` once the core has won it."""
        _, line = self.wait(lambda l: l.startswith(f"registered {index} "), timeout,
                            what=f"registration of service {index}")
        return line.split(" ", 2)[2]


class ZeroconfPeer(Lines):
    """zc_peer.py in a host; its JSON events in .events()."""

    def __init__(self, host, *args):
        super().__init__(host.popen([PYTHON, ZC_PEER, *args], stdout=subprocess.PIPE,
                                    text=True, bufsize=1))

    def event(self, kind, timeout, name=None, start=0):
        def match(line):
            e = json.loads(line)
            return e["event"] == kind and (name is None or e.get("name") == name)
        t, line = self.wait(match, timeout, start, what=f"zeroconf event {kind} {name or ''}")
        return json.loads(line)


def dig(host, server, name, qtype, timeout=3):
    """A legacy-unicast query (dig from an ephemeral port to port 5353), with
    the query printed too (+qr). Returns (query, reply) as parsed by
    parse_dig; reply is None when nothing came back in time."""
    r = host.run(["dig", f"@{server}", "-p", "5353", "+qr", "+notcp", "+tries=1", f"+time={timeout}",
                  "+norecurse", "+nocookie", "+noedns", name, qtype], timeout=timeout + 5)
    messages = parse_dig(r.stdout)
    return (messages[0] if messages else None), (messages[1] if len(messages) > 1 else None)


def parse_dig(output):
    """dig's output as messages: {"id", "flags", "QUESTION": [...], "ANSWER": [...],
    "AUTHORITY": [...], "ADDITIONAL": [...]}, records as (name, ttl, class, type, data)
    (questions as (name, class, type))."""
    messages, section = [], None
    for line in output.splitlines():
        if "->>HEADER<<-" in line:
            messages.append({"id": int(line.rsplit("id:", 1)[1]), "flags": "",
                             "QUESTION": [], "ANSWER": [], "AUTHORITY": [], "ADDITIONAL": []})
            section = None
        elif line.startswith(";; flags:") and messages:
            messages[-1]["flags"] = line.split(";")[2].split(":", 1)[1].strip()
        elif line.startswith(";; ") and line.endswith(" SECTION:"):
            section = line[3:-len(" SECTION:")]
        elif not line.strip():
            section = None
        elif section == "QUESTION" and messages:
            parts = line.lstrip(";").split()
            messages[-1]["QUESTION"].append(tuple(parts))
        elif section in ("ANSWER", "AUTHORITY", "ADDITIONAL") and messages and \
                not line.startswith(";"):
            parts = line.split(None, 4)
            messages[-1][section].append((parts[0], int(parts[1]), parts[2], parts[3],
                                          parts[4] if len(parts) > 4 else ""))
    return messages
