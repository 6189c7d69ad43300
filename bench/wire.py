"""Reading what crossed the link: nanosecond pcap files written by
`vkbench capture`, and the DNS messages inside them."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))

import dnsmsg  # noqa: E402
from dnsmsg import MDNS_PORT, T_A, T_ANY, T_PTR, T_SRV, T_TXT  # noqa: E402,F401


class Message:
    """One mDNS message seen on the wire."""

    def __init__(self, ts, mac, src, sport, dport, qr, questions, records, details=()):
        self.ts = ts              # kernel time stamp, seconds (float, CLOCK_REALTIME)
        self.mac = mac            # sender's Ethernet address, "aa:bb:..."
        self.src = src
        self.sport, self.dport = sport, dport
        self.qr = qr              # True for a response
        self.questions = questions  # [(name, type)]
        self.records = records    # [(section 0..2, name, type, ttl, rdata name or None)]
        self.details = details    # per record: (cache-flush bit, rdata text: A dotted, SRV
                                  # "port target", PTR target, else hex)

    @property
    def is_probe(self):
        """A query that proposes records in its authority section (RFC 6762 8.1)."""
        return not self.qr and any(r[0] == 1 for r in self.records)

    def answers(self, name, rtype):
        """True if the answer section holds a live record of this name and type."""
        return any(s == 0 and n == name and t == rtype and ttl > 0
                   for s, n, t, ttl, _ in self.records)


def _frames(data, off):
    """(timestamp seconds, frame bytes, offset after it) of each whole record
    of pcap data from off on."""
    while off + 16 <= len(data):
        sec, nsec, incl, _ = struct.unpack_from("<IIII", data, off)
        if off + 16 + incl > len(data):
            return
        yield sec + nsec / 1e9, data[off + 16:off + 16 + incl], off + 16 + incl
        off += 16 + incl


def read_pcap(path):
    """Yields (timestamp seconds, frame bytes) from a nanosecond pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    for ts, frame, _ in _frames(data, 24):
        yield ts, frame


def parse_dns(m):
    """(qr, questions, records, details) of a DNS message, names in lower
    case, as Message takes them; raises ValueError when malformed."""
    msg = dnsmsg.parse(m)
    records = [(r.section, r.name.lower(), r.rtype, r.ttl,
                r.target.lower() if r.target is not None else None) for r in msg.records]
    details = [(r.flush, r.text.lower() if r.target is not None else r.text) for r in msg.records]
    return msg.qr, [(q.name.lower(), q.qtype) for q in msg.questions], records, details


def messages(path):
    """Every well-formed mDNS message (IPv4 or IPv6, port 5353 on either side)."""
    return [m for m in (message(ts, fr) for ts, fr in read_pcap(path)) if m]


def message(ts, fr):
    """The mDNS message in one Ethernet frame, or None."""
    if len(fr) < 14:
        return None
    mac = ":".join("%02x" % b for b in fr[6:12])
    etype = fr[12] << 8 | fr[13]
    if etype == 0x0800 and len(fr) >= 34 and fr[23] == 17:
        ihl = (fr[14] & 15) * 4
        src = ".".join(str(b) for b in fr[26:30])
        udp = 14 + ihl
    elif etype == 0x86DD and len(fr) >= 62 and fr[20] == 17:
        src = fr[22:38].hex()
        udp = 54
    else:
        return None
    try:
        sport, dport = struct.unpack_from("!HH", fr, udp)
        if MDNS_PORT not in (sport, dport):
            return None
        qr, qs, rs, ds = parse_dns(fr[udp + 8:])
    except (ValueError, struct.error):
        return None
    return Message(ts, mac, src, sport, dport, qr, qs, rs, ds)


class PcapTail:
    """Reads a pcap file that `vkbench capture` is still writing: each call of
    new() gives the messages of the whole records added since the last one."""

    def __init__(self, path):
        self.path, self.off = path, 24

    def new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.off)
                data = f.read()
        except OSError:
            return []
        out, used = [], 0
        for ts, fr, end in _frames(data, 0):
            used = end
            m = message(ts, fr)
            if m:
                out.append(m)
        self.off += used
        return out


def first_announcements(msgs, mac, rtype=T_SRV):
    """{owner name: time of the first multicast response from mac that carries a
    live record of rtype for it}: when each name was first announced."""
    seen = {}
    for m in msgs:
        if m.mac != mac or not m.qr or m.dport != MDNS_PORT:
            continue
        for s, n, t, ttl, _ in m.records:
            if s == 0 and t == rtype and ttl > 0 and n not in seen:
                seen[n] = m.ts
    return seen


def first_probe(msgs, mac, owner=None):
    """Time of the first probe from mac (for owner, if given), or None."""
    for m in msgs:
        if m.mac == mac and m.is_probe and (
                owner is None or any(r[0] == 1 and r[1] == owner for r in m.records)):
            return m.ts
    return None


def probe_times(msgs, mac, owner):
    """Times of every probe from mac that proposes a record for owner."""
    return [m.ts for m in msgs if m.mac == mac and m.is_probe and
            any(r[0] == 1 and r[1] == owner for r in m.records)]


def announcement_times(msgs, mac, owner, rtype=T_SRV):
    """Times of every multicast response from mac with a live rtype record for owner."""
    return [m.ts for m in msgs if m.mac == mac and m.qr and m.dport == MDNS_PORT and
            m.answers(owner, rtype)]



def cache_records(m):
    """The records of a message as a listening client's cache takes them
    (linkcache.LinkCache.add), or None for a message it does not take: only
    multicast responses, and only IPv4 ones, so that each responder's packet
    counts once."""
    if not m.qr or m.dport != MDNS_PORT or "." not in m.src:
        return None
    return [(name, rtype, ttl, flush, data)
            for (section, name, rtype, ttl, _), (flush, data) in zip(m.records, m.details)
            if section != 1]
