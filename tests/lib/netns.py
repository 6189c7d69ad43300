"""Test beds of network namespaces, for tests that need a real link.

Everything a bed makes lives in namespaces of its own; nothing is added to the
machine's own network namespace. Each bridge sits in a namespace of its own
(multicast snooping off, so group traffic reaches every port); each host is a
namespace joined to a bridge by a veth pair. Names carry the PID and a counter,
so parallel test runs never meet. Hosts get IPv6 link-local addresses with
duplicate-address detection off, so multicast from them works at once.

    import sys; sys.path.insert(0, "tests/lib")
    from netns import TestBed

    with TestBed("dig") as bed:
        lan = bed.bridge("lan")
        a = bed.host("a", lan, "192.0.2.10/24")
        b = bed.host("b", lan, "192.0.2.11/24")
        b.run(["ping", "-c1", "-W1", "192.0.2.10"], check=True)
        proc = a.popen(["some-daemon"])        # killed and reaped at cleanup

    # two subnets joined by a router:
    #   wan = bed.bridge("wan")
    #   r = bed.router("r", lan, "192.0.2.1/24", wan, "198.51.100.1/24")
    #   far = bed.host("far", wan, "198.51.100.20/24", gateway="198.51.100.1")

Leaving the `with` block (also on an exception) stops every process the bed
started (SIGTERM, then SIGKILL, always reaped) and deletes every namespace.
Cleanup also runs at interpreter exit and on SIGTERM/SIGINT of the test.
Only 192.0.2.0/24, 198.51.100.0/24 and link-local IPv6 belong in these beds
(an on-link source outside the subnet: a 198.51.100.x/32 on a 192.0.2.0/24 link).
"""

import atexit
import contextlib
import ctypes
import itertools
import json
import os
import signal
import subprocess

from wait import wait_for

_counter = itertools.count()
_live_beds = []
_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def run(args, timeout=20, check=True, **kw):
    """Runs a command in the machine's namespace, bounded in time."""
    return subprocess.run(args, timeout=timeout, check=check, capture_output=True,
                          text=True, **kw)


class Namespace:
    """One network namespace of a bed."""

    def __init__(self, bed, name):
        self.bed = bed
        self.name = name
        run(["ip", "netns", "add", name])
        bed._namespaces.append(name)
        self.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        self.ip("link", "set", "lo", "up")

    def prefix(self):
        """The command prefix that runs a program inside this namespace."""
        return ["ip", "netns", "exec", self.name]

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into this namespace for the block:
        sockets made there stay in it afterwards."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(home, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
            os.close(home)

    def ip(self, *args, check=True):
        return run(["ip", "-n", self.name, *args], check=check)

    def sysctl(self, *settings):
        run(self.prefix() + ["sysctl", "-q", "-w", *settings])

    def run(self, args, timeout=20, check=False, hostname=None, **kw):
        """Runs a command inside the namespace and waits (at most timeout s)."""
        return run(self._wrap(args, hostname), timeout=timeout, check=check, **kw)

    def popen(self, args, hostname=None, **kw):
        """Starts a command inside the namespace; the bed stops it at cleanup.
        With hostname, it runs in a UTS namespace of its own with that name."""
        proc = subprocess.Popen(self._wrap(args, hostname), **kw)
        self.bed._processes.append(proc)
        return proc

    def _wrap(self, args, hostname):
        args = [str(a) for a in args]
        if hostname is not None:
            args = ["unshare", "--uts", "--", "sh", "-c", 'hostname "$0" && exec "$@"',
                    hostname] + args
        return self.prefix() + args

    def addresses(self, ifname, family=None):
        """Addresses on an interface as (address, prefix length) pairs."""
        out = self.ip("-j", "addr", "show", "dev", ifname).stdout
        result = []
        for link in json.loads(out or "[]"):
            for a in link.get("addr_info", []):
                if family in (None, a["family"]):
                    result.append((a["local"], a["prefixlen"]))
        return result

    def link_local(self, ifname, timeout=5):
        """The IPv6 link-local address of an interface, once it is usable."""
        def find():
            out = self.ip("-j", "-6", "addr", "show", "dev", ifname).stdout
            for link in json.loads(out or "[]"):
                for a in link.get("addr_info", []):
                    if a["local"].startswith("fe80:") and not a.get("tentative"):
                        return a["local"]
            return None
        return wait_for(find, timeout, what=f"link-local address on {ifname}")

    def mac(self, ifname):
        out = self.ip("-j", "link", "show", "dev", ifname).stdout
        return json.loads(out)[0]["address"]


class Bridge(Namespace):
    """A namespace holding one bridge, br0; hosts attach to it by veth."""

    def __init__(self, bed, name):
        super().__init__(bed, name)
        # The bridge only switches; keep IPv6 (and its own chatter) off here.
        self.sysctl("net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
        self.ip("link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        self.ip("link", "set", "br0", "up")
        self._ports = itertools.count()


class Host(Namespace):
    """A namespace with interfaces on bridges."""

    def attach(self, bridge, ifname="eth0", addresses=(), ipv6=True, mtu=None):
        """Adds an interface joined to a bridge, with the given IPv4 addresses
        ("192.0.2.10/24"); IPv6 gets its link-local address unless ipv6=False."""
        port = f"p{next(bridge._ports)}"
        bridge.ip("link", "add", port, "type", "veth", "peer", "name", ifname,
                  "netns", self.name)
        bridge.ip("link", "set", port, "master", "br0")
        bridge.ip("link", "set", port, "up")
        if not ipv6:
            self.sysctl(f"net.ipv6.conf.{ifname}.disable_ipv6=1")
        if mtu:
            self.ip("link", "set", ifname, "mtu", str(mtu))
        for a in ([addresses] if isinstance(addresses, str) else addresses):
            self.ip("addr", "add", a, "dev", ifname)
        self.ip("link", "set", ifname, "up")
        return ifname


class TestBed:
    """A set of namespaces and processes that is always cleaned up."""

    def __init__(self, tag="bed"):
        self.prefix = f"vk{os.getpid()}-{next(_counter)}-{tag}"[:40]
        self._namespaces = []
        self._processes = []
        _live_beds.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def _name(self, name):
        return f"{self.prefix}-{name}"

    def bridge(self, name="lan"):
        return Bridge(self, self._name(name))

    def host(self, name, bridge=None, addresses=(), ifname="eth0", ipv6=True, gateway=None,
             mtu=None):
        """A host namespace, joined to bridge (if given) through ifname."""
        h = Host(self, self._name(name))
        if bridge is not None:
            h.attach(bridge, ifname, addresses, ipv6=ipv6, mtu=mtu)
        if gateway:
            h.ip("route", "add", "default", "via", gateway)
        return h

    def router(self, name, bridge_a, address_a, bridge_b, address_b):
        """A host on two bridges (eth0, eth1) that forwards IPv4 between them."""
        r = self.host(name, bridge_a, address_a, ifname="eth0")
        r.attach(bridge_b, "eth1", address_b)
        r.sysctl("net.ipv4.ip_forward=1")
        return r

    def stop(self, proc, timeout=5):
        """Stops one process of the bed by its pid and reaps it."""
        if proc.poll() is None:
            try:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=timeout)
        return proc.returncode

    def cleanup(self):
        while self._processes:
            proc = self._processes.pop()
            try:
                self.stop(proc, timeout=3)
            except (OSError, subprocess.TimeoutExpired):
                pass
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()
        while self._namespaces:
            subprocess.run(["ip", "netns", "delete", self._namespaces.pop()],
                           capture_output=True, timeout=20)
        if self in _live_beds:
            _live_beds.remove(self)


def _cleanup_all():
    for bed in list(_live_beds):
        bed.cleanup()


def _on_signal(signum, _frame):
    _cleanup_all()
    raise SystemExit(128 + signum)


atexit.register(_cleanup_all)
for _sig in (signal.SIGTERM, signal.SIGINT):
    if signal.getsignal(_sig) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_sig, _on_signal)
