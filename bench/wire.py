"""Reading what crossed the link: nanosecond pcap files written by
`vkbench capture`, and the DNS messages inside them."""

import ipaddress
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))

import dnsmsg  # noqa: E402
from dnsmsg import MDNS_PORT, T_A, T_AAAA, T_ANY, T_PTR, T_SRV, T_TXT  # noqa: E402,F401

MDNS_GROUPS = ("224.0.0.251", "ff02::fb")


class Message:
    """One mDNS message seen on the wire."""

    def __init__(self, ts, mac, src, sport, dport, qr, questions, records, details=(),
                 dst=None):
        self.ts = ts              # kernel time stamp, seconds (float, CLOCK_REALTIME)
        self.mac = mac            # sender's Ethernet address, "aa:bb:..."
        self.src = src            # "192.0.2.10" or "fe80::1" (IPv6 with colons, IPv4 dots)
        self.dst = dst
        self.sport, self.dport = sport, dport
        self.qr = qr              # True for a response
        self.questions = questions  # [(name, type)]
        self.records = records    # [(section 0..2, name, type, ttl, rdata name or None)]
        self.details = details    # per record: (cache-flush bit, rdata text: A dotted, SRV
                                  # "port target", PTR target, else hex)

    @property
    def family(self):
        return 4 if "." in self.src else 6

    @property
    def multicast(self):
        """Sent to the mDNS group (224.0.0.251 or ff02::fb), so every host hears it."""
        return self.dst in MDNS_GROUPS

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
        dst = ".".join(str(b) for b in fr[30:34])
        udp = 14 + ihl
    elif etype == 0x86DD and len(fr) >= 62 and fr[20] == 17:
        src = str(ipaddress.IPv6Address(bytes(fr[22:38])))
        dst = str(ipaddress.IPv6Address(bytes(fr[38:54])))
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
    return Message(ts, mac, src, sport, dport, qr, qs, rs, ds, dst)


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


def cache_records_of(m, family):
    """cache_records for a link whose devices are told apart by their
    addresses of one family: only the copies sent over it count."""
    if m.family != family:
        return None
    if not m.qr or m.dport != MDNS_PORT:
        return None
    return [(name, rtype, ttl, flush, data)
            for (section, name, rtype, ttl, _), (flush, data) in zip(m.records, m.details)
            if section != 1]


# -- what each device multicast, against the limits of RFC 6762 -----------

# A record is multicast on an interface at most once a second (section 6),
# except in answer to a probe, and then at most once per 250 ms; probes of a
# name go 250 ms apart (8.1); after 15 conflicts within 10 s each further
# probe attempt waits 5 s (8.1). Each family is an interface of its own here:
# a copy over IPv6 after one over IPv4 is no repeat. The capture stamps frames
# as they reach the client, so each gap is allowed some slack for a busy
# machine.
REPEAT_GAP, DEFENCE_GAP, PROBE_GAP = 1.0, 0.25, 0.25
SLACK_REPEAT, SLACK_250 = 0.05, 0.025
# A response that carries a record of a name another host probed (on the
# same family) at most this long before is taken as a defence of it.
DEFENCE_WINDOW = 0.3
CONFLICT_BURST, CONFLICT_PERIOD, CONFLICT_WAIT = 15, 10.0, 5.0

VIOLATION_KINDS = ("repeat within 1 s", "defence within 250 ms", "probe within 250 ms",
                   "probe attempt within 5 s after 15 conflicts in 10 s")


def generic(name):
    """A name with its numbers as N: "printer (N)._bench._tcp.local."."""
    return re.sub(r"\d+", "N", name)


def _is_reverse(name):
    return name.endswith(".in-addr.arpa.") or name.endswith(".ip6.arpa.")


def audit(msgs, devices, originals):
    """Per device, what it multicast, and every breach of the limits above.

    devices maps a device's Ethernet address to its index; originals[i] is
    the set of names device i was configured with (its host name and
    instance names, lower case, with the final dot): a name it probes beyond
    those (reverse-mapping names apart) is a rename, the result of a
    conflict. Returns (counts, violations): counts[i] a dict of packets,
    probes, answers (answer records), additional (records), goodbyes and
    renames; violations a list of (kind, time, device, text, group), in
    time order, where group names the record or name with its numbers
    generalised ("v6 printer (N)._bench._tcp.local. SRV after a defence"),
    so that like breaches can be counted together.
    """
    n = len(originals)
    counts = [dict(packets=0, probes=0, answers=0, additional=0, goodbyes=0, renames=0)
              for _ in range(n)]
    violations = []
    last_sent = {}       # (device, family, name, type, data) -> (time, was a defence)
    recent_probes = {}   # (family, name) -> [(time, device)] within DEFENCE_WINDOW
    last_probe = {}      # (device, family, name) -> time
    probed = [set() for _ in range(n)]
    attempts = [[] for _ in range(n)]   # (time, renamed names) of each probe that brought some

    def flag(kind, ts, dev, text, group):
        violations.append((kind, ts, dev, text, group))

    for m in sorted(msgs, key=lambda x: x.ts):
        dev = devices.get(m.mac)
        if dev is None or not m.multicast:
            continue
        c = counts[dev]
        c["packets"] += 1
        fam = m.family
        if m.is_probe:
            c["probes"] += 1
            names = {r[1] for r in m.records if r[0] == 1}
            renamed = []
            for name in sorted(names):
                prev = last_probe.get((dev, fam, name))
                # A reverse-mapping name is probed again with the host name
                # after a rename: a new sequence, not a faster one.
                if prev is not None and m.ts - prev < PROBE_GAP - SLACK_250 and \
                        not _is_reverse(name):
                    flag(VIOLATION_KINDS[2], m.ts, dev,
                         f"v{fam} {name} probed again {1000 * (m.ts - prev):.0f} ms after "
                         f"its last probe", f"v{fam} {generic(name)}")
                last_probe[(dev, fam, name)] = m.ts
                q = recent_probes.setdefault((fam, name), [])
                q.append((m.ts, dev))
                if name in probed[dev]:
                    continue
                probed[dev].add(name)
                if name not in originals[dev] and not _is_reverse(name):
                    renamed.append(name)
            if renamed:
                c["renames"] += len(renamed)
                a = attempts[dev]
                # RFC 6762 8.1: once 15 conflicts fell within 10 s, each
                # further attempt waits 5 s after the one before. A probe
                # that brings new names is one attempt, each name a conflict.
                recent = sum(k for t, k in a if m.ts - t <= CONFLICT_PERIOD)
                if a and recent >= CONFLICT_BURST and \
                        m.ts - a[-1][0] < CONFLICT_WAIT - SLACK_REPEAT:
                    flag(VIOLATION_KINDS[3], m.ts, dev,
                         f"{' and '.join(renamed)} probed "
                         f"{m.ts - a[-1][0]:.2f} s after the attempt before, with {recent} "
                         f"conflicts in the {CONFLICT_PERIOD:g} s before",
                         " and ".join(generic(x) for x in renamed))
                a.append((m.ts, len(renamed)))
            continue
        if not m.qr:
            continue
        for (section, name, rtype, ttl, _), (_, data) in zip(m.records, m.details):
            if section == 2:
                c["additional"] += 1
                continue
            if section != 0:
                continue
            c["answers"] += 1
            if ttl == 0:
                c["goodbyes"] += 1
                continue
            q = recent_probes.get((fam, name), [])
            while q and q[0][0] < m.ts - DEFENCE_WINDOW:
                q.pop(0)
            probe = next((p for p in reversed(q) if p[1] != dev), None)
            defence = probe is not None
            key = (dev, fam, name, rtype, data)
            prev = last_sent.get(key)
            last_sent[key] = (m.ts, defence)
            if prev is None:
                continue
            gap = m.ts - prev[0]
            tname = dnsmsg.TYPE_NAMES.get(rtype, str(rtype))
            what = f"v{fam} {name} {tname}"
            before = "a defence" if prev[1] else "an announcement or answer"
            group = f"v{fam} {generic(name)} {tname} after {before}"
            if not defence and gap < REPEAT_GAP - SLACK_REPEAT:
                flag(VIOLATION_KINDS[0], m.ts, dev,
                     f"{what} multicast again {1000 * gap:.0f} ms after {before}", group)
            elif defence and gap < DEFENCE_GAP - SLACK_250:
                flag(VIOLATION_KINDS[1], m.ts, dev,
                     f"{what} multicast again {1000 * gap:.0f} ms after {before}, "
                     f"{1000 * (m.ts - probe[0]):.0f} ms after device {probe[1]}'s probe",
                     group)
    return counts, violations
