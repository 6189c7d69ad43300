"""DNS messages for the tests and the benchmark: built by hand (valid or
deliberately broken) and read back with a bounded reader.

    import sys; sys.path.insert(0, "tests/lib")
    import dnsmsg

    packet = dnsmsg.query("_ipp._tcp.local.", dnsmsg.T_PTR, ident=7)
    msg = dnsmsg.parse(reply)            # ValueError when it does not parse
    [(r.name, r.rtype, r.text) for r in msg.records if r.section == dnsmsg.ANSWER]

The reader fails the whole message at the first bad byte: a name or record
past the end, a label over 63 bytes, a name over 255, or a compression
pointer that does not point strictly backwards (so no loop can be built).
Names come back as dotted text with the case they had on the wire; record
data as text: an A or AAAA record's address, an SRV record's "port target",
a PTR record's target, anything else in hex.
"""

import collections
import ipaddress
import struct

MDNS_PORT = 5353
GROUP4, GROUP6 = "224.0.0.251", "ff02::fb"

T_A, T_PTR, T_TXT, T_AAAA, T_SRV, T_NSEC, T_ANY = 1, 12, 16, 28, 33, 47, 255
TYPE_NAMES = {T_A: "A", T_PTR: "PTR", T_TXT: "TXT", T_AAAA: "AAAA", T_SRV: "SRV",
              T_NSEC: "NSEC", T_ANY: "ANY"}
FLAG_QR, FLAG_AA, FLAG_TC = 0x8000, 0x0400, 0x0200
CACHE_FLUSH = 0x8000  # the top bit of a record's class (RFC 6762 10.2); QU in a question
ANSWER, AUTHORITY, ADDITIONAL = 0, 1, 2


# -- building -----------------------------------------------------------------
def name(text):
    """Wire form of a dotted name (no escapes; the tests' names need none)."""
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def header(ident=0, flags=0, qd=0, an=0, ns=0, ar=0):
    return struct.pack("!6H", ident, flags, qd, an, ns, ar)


def question(qname, qtype, qu=False):
    return name(qname) + struct.pack("!HH", qtype, CACHE_FLUSH | 1 if qu else 1)


def record(rname, rtype, rdata, ttl=120, flush=False):
    return name(rname) + struct.pack("!HHIH", rtype, CACHE_FLUSH | 1 if flush else 1, ttl,
                                     len(rdata)) + rdata


def srv_rdata(port, target):
    return struct.pack("!HHH", 0, 0, port) + name(target)


def query(qname, qtype, ident=0, flags=0, qu=False, known=()):
    """A query with one question and the given known-answer records."""
    return header(ident, flags, 1, len(known)) + question(qname, qtype, qu) + b"".join(known)


def response(records, flags=FLAG_QR | FLAG_AA):
    return header(0, flags, 0, len(records)) + b"".join(records)


# -- reading ------------------------------------------------------------------
Question = collections.namedtuple("Question", "name qtype qclass")
Record = collections.namedtuple("Record", "section name rtype rclass ttl target text")
Record.flush = property(lambda r: bool(r.rclass & CACHE_FLUSH))
Record.type_name = property(lambda r: TYPE_NAMES.get(r.rtype, str(r.rtype)))


class Message(collections.namedtuple("Message", "ident flags questions records")):
    """A parsed message: questions as Question, the records of all three
    sections in order as Record (section ANSWER, AUTHORITY or ADDITIONAL);
    target is the name an SRV or PTR record points to, else None."""

    @property
    def qr(self):
        return bool(self.flags & FLAG_QR)

    def section(self, section):
        return [r for r in self.records if r.section == section]


def read_name(m, off):
    """The name at off: (dotted text, offset after it). ValueError when it
    runs past the end, a label or the name is too long, or a pointer does
    not point strictly backwards."""
    labels, end, limit, length = [], None, off, 1
    while True:
        if off >= len(m):
            raise ValueError("name past the end")
        c = m[off]
        if c & 0xC0 == 0xC0:
            if off + 1 >= len(m):
                raise ValueError("pointer past the end")
            target = (c & 0x3F) << 8 | m[off + 1]
            if target >= limit:
                raise ValueError("pointer not backwards")
            if end is None:
                end = off + 2
            off = limit = target
            continue
        if c & 0xC0:
            raise ValueError("reserved label type")
        off += 1
        if c == 0:
            break
        length += 1 + c
        if off + c > len(m) or length > 255:
            raise ValueError("label past the end or name over 255 bytes")
        labels.append(m[off:off + c].decode("utf-8", "replace"))
        off += c
    return ".".join(labels) + ".", (end if end is not None else off)


def _rdata_text(m, off, rtype, rdlen):
    """(target name or None, text) of one record's data."""
    if rtype == T_PTR:
        target = read_name(m, off)[0]
        return target, target
    if rtype == T_SRV:
        if rdlen < 7:
            raise ValueError("short SRV")
        target = read_name(m, off + 6)[0]
        return target, f"{m[off + 4] << 8 | m[off + 5]} {target}"
    if rtype in (T_A, T_AAAA) and rdlen == (4 if rtype == T_A else 16):
        return None, str(ipaddress.ip_address(bytes(m[off:off + rdlen])))
    return None, bytes(m[off:off + rdlen]).hex()


def parse(m):
    """The Message in m; ValueError when it is malformed anywhere."""
    if len(m) < 12:
        raise ValueError("shorter than a header")
    ident, flags, qd, an, ns, ar = struct.unpack_from("!6H", m, 0)
    off, questions, records = 12, [], []
    for _ in range(qd):
        qname, off = read_name(m, off)
        if off + 4 > len(m):
            raise ValueError("question past the end")
        questions.append(Question(qname, *struct.unpack_from("!HH", m, off)))
        off += 4
    for section, count in enumerate((an, ns, ar)):
        for _ in range(count):
            rname, off = read_name(m, off)
            if off + 10 > len(m):
                raise ValueError("record past the end")
            rtype, rclass, ttl, rdlen = struct.unpack_from("!HHIH", m, off)
            off += 10
            if off + rdlen > len(m):
                raise ValueError("rdata past the end")
            target, text = _rdata_text(m, off, rtype, rdlen)
            records.append(Record(section, rname, rtype, rclass, ttl, target, text))
            off += rdlen
    return Message(ident, flags, questions, records)


def try_parse(m):
    """parse(m), or None when m is malformed."""
    try:
        return parse(m)
    except ValueError:
        return None
