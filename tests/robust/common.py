"""Shared pieces of the robustness tests: the daemon on a test link, broken
and hostile DNS messages (tests/lib/dnsmsg.py builds and reads the rest),
spoofed datagrams, a resolver that asks the daemon by legacy unicast, and the
daemon's resident memory.

The daemon runs in a private mount namespace (tests/lib/sandbox.py) inside a
host namespace of a TestBed (tests/lib/netns.py). VESK_DAEMON names the
daemon to test; VESK_DAEMON_WRAP, when set, is a command put before it (the
valgrind soak uses its own).
"""

import os
import random
import select
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from dnsmsg import (FLAG_AA, FLAG_QR, FLAG_TC, T_A, T_ANY, T_AAAA, T_NSEC, T_PTR,  # noqa: E402,F401
                    T_SRV, T_TXT, TYPE_NAMES, header, name, query, question, record,
                    response, srv_rdata)
from netns import TestBed  # noqa: E402,F401
from sandbox import Sandbox  # noqa: E402
from wait import wait_for  # noqa: E402,F401

from zeroconf import DNSIncoming  # noqa: E402  (Debian's /usr/bin/python3)

DAEMON = os.path.abspath(os.environ.get("VESK_DAEMON", "build/native/src/veskmdnsd"))

DEFINITIONS = {
    "printer": "DESC=Office Printer\nTYPE=_ipp._tcp\nPORT=631\nTXT=rp=ipp/print\n",
    "web": "DESC=Router Web UI\nTYPE=_http._tcp\nPORT=80\n",
}
SERVICES = {  # instance -> (type, port)
    "Office Printer._ipp._tcp.local.": ("_ipp._tcp.local.", 631),
    "Router Web UI._http._tcp.local.": ("_http._tcp.local.", 80),
}


# -- messages ------------------------------------------------------------------
def malformed(target_host, instance):
    """(kind, payload) pairs of broken or hostile messages, each of a kind
    the responder must drop whole or ignore. Those that would rename a
    service if they were acted on claim the daemon's own names."""
    srv_claim = record(instance, T_SRV, srv_rdata(9, "rival.local."), flush=True)
    a_claim = record(target_host, T_A, bytes([192, 0, 2, 99]), flush=True)
    q = question(instance, T_SRV)
    return [
        ("zero-length", b""),
        ("truncated header", header(0, 0, 1)[:7]),
        ("question count past the end", header(0, 0, 9) + q),
        ("answer count past the end", header(0, FLAG_QR | FLAG_AA, 0, 5) + srv_claim),
        ("compression loop", header(0, 0, 1) + b"\xc0\x0c" + struct.pack("!HH", T_SRV, 1)),
        ("two pointers to each other",
         header(0, 0, 1) + b"\xc0\x0e\xc0\x0c" + struct.pack("!HH", T_SRV, 1)),
        ("forward pointer", header(0, 0, 1) + b"\xc0\x12" + struct.pack("!HH", T_PTR, 1)
         + name("_ipp._tcp.local.")),
        ("label over 63", header(0, 0, 1) + b"\x40" + b"a" * 64 + b"\0"
         + struct.pack("!HH", T_PTR, 1)),
        ("name over 255", header(0, 0, 1) + (b"\x3f" + b"b" * 63) * 5 + b"\0"
         + struct.pack("!HH", T_PTR, 1)),
        ("name over 255 through pointers",
         header(0, 0, 1) + (b"\x3f" + b"c" * 63) * 3 + b"\xc0\x0c" + struct.pack("!HH", T_A, 1)),
        ("rdlength past the end", header(0, FLAG_QR | FLAG_AA, 0, 1) + name(instance)
         + struct.pack("!HHIH", T_SRV, 0x8001, 120, 400) + srv_rdata(9, "rival.local.")),
        ("rdata short of its rdlength",
         header(0, FLAG_QR | FLAG_AA, 0, 1) + name(instance)
         + struct.pack("!HHIH", T_SRV, 0x8001, 120, 40) + srv_rdata(9, "rival.local.")),
        ("9000-byte datagram", query(instance, T_SRV) + b"\0" * (9000 - len(query(instance, T_SRV)))),
        ("opcode 2 response claiming the name", response([srv_claim], FLAG_QR | FLAG_AA | 0x1000)),
        ("rcode 3 response claiming the name", response([srv_claim, a_claim],
                                                         FLAG_QR | FLAG_AA | 3)),
        ("opcode 5 query", header(0, 0x2800, 1) + q),
    ]


def parse(data):
    """The records of a response as (name, type name, data text) triples in
    all sections, parsed by python3-zeroconf; None when it is not a response."""
    msg = DNSIncoming(data)
    if not msg.valid or not msg.is_response():
        return None
    out = []
    for r in msg.answers:
        t = TYPE_NAMES.get(r.type, str(r.type))
        if t == "SRV":
            text = f"{r.port} {r.server}"
        elif t == "PTR":
            text = r.alias
        elif t == "A":
            text = socket.inet_ntoa(r.address)
        else:
            text = ""
        out.append((r.name, t, text))
    return out


# -- sending --------------------------------------------------------------------
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Spoofer:
    """Sends UDP datagrams with any IPv4 source address and port through a
    raw socket on one interface (run inside the sender's namespace)."""

    def __init__(self, ifname="eth0"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)

    def send(self, src, sport, dst, dport, payload):
        udp_len = 8 + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, random.getrandbits(16), 0,
                         255, socket.IPPROTO_UDP, 0, socket.inet_aton(src), socket.inet_aton(dst))
        pseudo = ip[12:20] + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_len)
        udp = struct.pack("!HHHH", sport, dport, udp_len, 0)
        csum = checksum(pseudo + udp + payload) or 0xFFFF
        udp = struct.pack("!HHHH", sport, dport, udp_len, csum)
        try:
            self.sock.sendto(ip + udp + payload, (dst, 0))
        except OSError:
            pass  # a full queue under a flood; the next one goes


def listen(port, address="0.0.0.0"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    return s


def receive_all(sock, seconds):
    """Every datagram that arrives on sock within the time, with its source."""
    got = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([sock], [], [], left)[0]:
            break
        got.append(sock.recvfrom(65535))
    return got


class Resolver:
    """Asks by legacy unicast (RFC 6762 6.7) from one ephemeral port, as a
    stub resolver does, retrying within a bound. Make it inside the asking
    host's namespace (`with in_netns(host)`)."""

    def __init__(self, server, via=None):
        """server: the daemon's address, or the group 224.0.0.251 with via
        naming this host's own address (the interface to send on)."""
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        if via:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(via))
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)

    def ask(self, qname, qtype, timeout=1.0, tries=3):
        """The parsed reply whose ID matches, or None."""
        for _ in range(tries):
            ident = random.randrange(1, 0xFFFF)
            self.sock.sendto(query(qname, qtype, ident), (self.server, 5353))
            deadline = time.monotonic() + timeout
            while (left := deadline - time.monotonic()) > 0:
                if not select.select([self.sock], [], [], left)[0]:
                    break
                data, _ = self.sock.recvfrom(65535)
                if len(data) >= 2 and struct.unpack("!H", data[:2])[0] == ident:
                    return parse(data)
        return None

    def resolve(self, instance):
        """SRV and the target's IPv4 addresses of one instance, or None."""
        got = self.ask(instance, T_SRV)
        srv = [d for n, t, d in got or () if t == "SRV" and n.lower() == instance.lower()]
        if not srv:
            return None
        port, target = srv[0].split()
        addresses = [d for n, t, d in got if t == "A" and n.lower() == target.lower()]
        if not addresses:
            addresses = [d for n, t, d in self.ask(target, T_A) or () if t == "A"]
        return {"port": int(port), "target": target, "addresses": sorted(addresses)}

    def resolve_all(self):
        """Every service of DEFINITIONS resolved, by instance; None if one fails."""
        out = {}
        for instance in SERVICES:
            out[instance] = self.resolve(instance)
            if out[instance] is None:
                return None
        return out

    def close(self):
        self.sock.close()


def in_netns(host):
    """Moves the calling thread into a host's network namespace for the
    block: sockets made there stay in that namespace afterwards."""
    return host.entered()


# -- the daemon -----------------------------------------------------------------
def rss_kib(pid):
    """Resident memory of a process in KiB (VmRSS), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def daemon(host, definitions=None, hostname="vesk", wrap=(), **kw):
    """The daemon in a sandbox of the host; with VESK_PEER=avahi, for figures
    taken by hand, avahi-daemon in its place with the same services."""
    definitions = DEFINITIONS if definitions is None else definitions
    if os.environ.get("VESK_PEER") == "avahi":
        return avahi(host, definitions, hostname)
    argv = list(wrap) + [DAEMON]
    return Sandbox(argv, definitions=definitions, netns=host.name, hostname=hostname, **kw)


def avahi(host, definitions, hostname):
    """avahi-daemon as a black box with the definitions' services (DESC, TYPE,
    PORT, one TXT string) as static service files; no D-Bus."""
    import tempfile
    import avahiconf
    d = tempfile.mkdtemp(prefix="vk-avahi-")
    os.chmod(d, 0o755)
    svc = os.path.join(d, "services")
    os.mkdir(svc)
    n = 0
    for content in definitions.values():
        text = content.decode(errors="replace") if isinstance(content, bytes) else content
        fields = {}
        for line in text.splitlines() + ["DESC="]:
            key, _, value = line.partition("=")
            if key == "DESC" and "TYPE" in fields:
                with open(os.path.join(svc, f"s{n:04d}.service"), "w") as f:
                    f.write(avahiconf.service(fields["DESC"], fields["TYPE"],
                                              int(fields.get("PORT", 0)), fields.get("TXT")))
                n += 1
                fields = {}
            fields[key] = value
    conf = os.path.join(d, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write(avahiconf.config(hostname, dbus=False))
    setup = f"mkdir -p /run/avahi-daemon && mount --bind '{svc}' /etc/avahi/services"
    return Sandbox(["/usr/sbin/avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                    "--no-rlimits"], netns=host.name, hostname=hostname, setup=setup)


def group_socket(host_address, ifname="eth0"):
    """A socket on port 5353 that has joined 224.0.0.251 on the interface
    holding host_address (make it inside the host's namespace)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5353))
    mreq = socket.inet_aton("224.0.0.251") + socket.inet_aton(host_address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(host_address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def udp_in(host, version=4):
    """UDP datagrams delivered to sockets in the host's namespace so far."""
    if version == 6:
        out = host.run(["cat", "/proc/net/snmp6"], check=True).stdout
        return int(next(l.split()[1] for l in out.splitlines() if l.startswith("Udp6InDatagrams")))
    lines = [l.split() for l in host.run(["cat", "/proc/net/snmp"], check=True).stdout.splitlines()
             if l.startswith("Udp:")]
    return int(lines[1][lines[0].index("InDatagrams")])
