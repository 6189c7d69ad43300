"""Shared pieces of the interop tests: the responder under test (mdnsreg) and
the peers, each running in a namespace of a TestBed, with bounded waits on
the lines they print."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed  # noqa: E402,F401
from wait import Lines, wait_for  # noqa: E402,F401
from zcpeer import PYTHON, ZeroconfPeer  # noqa: E402,F401

MDNSREG = os.environ.get("MDNSREG", "")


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
