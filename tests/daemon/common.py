"""Helpers shared by the daemon's process tests."""
import os
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

import sandbox  # noqa: E402
from wait import wait_for  # noqa: E402,F401

DAEMON = os.path.abspath(os.environ.get("VESK_DAEMON", ""))

USAGE_TEMPLATE = (
    "{name} v1.0.0\n"
    "Vesk mDNS\n"
    "Vesk Multicast DNS Daemon\n"
    "Copyright (C) 2026 Vesk Networks\n"
    "https://www.vesk.example/mdns\n"
    "\n"
    "usage: {name} [-h] [-r <log file>]\n"
    "\n"
    "options:\n"
    "   -h display this usage\n"
    "   -r log to file instead of syslog\n"
    "\n")

# A stream line: "%c" time stamp in the C locale, label, message.
STAMP = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}"
SHUTDOWN_LINE = STAMP + r" LOG_INFO    >>> Shutdown <<<\n"
START_BANNER = r"^>>> Starting Vesk mDNS v1\.0\.0 \(Built: [A-Z][a-z]{2} [ \d]\d \d{4}, \d\d:\d\d:\d\d\)<<<$"

LOG_USER = 1
NOBODY = 65534


def _others_reach(path):
    """Can a user other than root reach the file: every folder above it
    searchable by others?"""
    d = os.path.dirname(os.path.realpath(path))
    while os.stat(d).st_mode & stat.S_IXOTH:
        if d == "/":
            return True
        d = os.path.dirname(d)
    return False


def daemon_for_others(folder):
    """(argv prefix, daemon) for running the daemon as an unprivileged user.
    A checkout under a folder only root may enter (/root, a mktemp folder)
    keeps that user from the daemon and its libraries: they are copied into
    folder, opened to everyone, and found there through LD_LIBRARY_PATH.
    None when that cannot be done (a loader that ldd does not know)."""
    if _others_reach(DAEMON):
        return [], DAEMON
    found = subprocess.run(["ldd", DAEMON], capture_output=True, text=True)
    if found.returncode != 0 or "not found" in found.stdout:
        return None
    os.chmod(folder, 0o755)
    for lib in re.findall(r"=> (/\S+)", found.stdout) + re.findall(r"^\s*(/\S+) \(", found.stdout, re.M):
        if not _others_reach(lib):
            shutil.copy(lib, folder)
    daemon = shutil.copy(DAEMON, folder)
    os.chmod(daemon, 0o755)
    return ["env", "LD_LIBRARY_PATH=" + folder], daemon


def usage(name="veskmdnsd"):
    return USAGE_TEMPLATE.format(name=name).encode()


def proc_status(pid):
    """Fields of /proc/PID/status as a dict of strings."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def signal_caught(pid, sig):
    return bool(int(proc_status(pid)["SigCgt"], 16) & (1 << (sig - 1)))


def wait_running(sb, timeout=5.0):
    """Waits until the daemon has dropped its privileges and installed its
    SIGTERM handler: from then on it waits for a termination signal."""
    import signal

    def ready():
        if not sb.running():
            raise AssertionError("daemon ended early: status %r, stderr %r"
                                 % (sb.proc.poll(), sb.stderr))
        st = proc_status(sb.pid)
        return (st["Uid"].split()[0] == str(NOBODY)
                and signal_caught(sb.pid, signal.SIGTERM))
    wait_for(ready, timeout, interval=0.02, what="daemon running")
