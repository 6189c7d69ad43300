"""The mDNS messages that cross one interface of a test namespace, each with
the kernel's time stamp of its arrival: an AF_PACKET socket read on a thread
of its own, independent of the program under test.

    with Capture(host, "eth0") as cap:
        ...
    for t, message in cap.messages():   # t: seconds, the clock of time.time()
        ...                             # message: dnsmsg.Message
    for t, message, size in cap.datagrams(4):   # size: the UDP payload's bytes
        ...

Only UDP datagrams from or to port 5353 over IPv4 or IPv6 are kept; what
does not parse as a DNS message is left out.
"""

import select
import socket
import struct
import threading

from dnsmsg import try_parse

ETH_P_ALL, ETH_P_IP, ETH_P_IPV6 = 0x0003, 0x0800, 0x86DD
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def _udp_payload(proto, packet):
    """The payload of a UDP datagram from or to port 5353, else None."""
    if proto == ETH_P_IP and len(packet) >= 20 and packet[9] == socket.IPPROTO_UDP:
        udp = packet[(packet[0] & 0x0F) * 4:]
    elif proto == ETH_P_IPV6 and len(packet) >= 40 and packet[6] == socket.IPPROTO_UDP:
        udp = packet[40:]
    else:
        return None
    if len(udp) < 8 or 5353 not in struct.unpack("!HH", udp[:4]):
        return None
    return udp[8:]


class Capture:
    def __init__(self, host, ifname="eth0"):
        with host.entered():
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM,
                                      socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((ifname, ETH_P_ALL))
        self._packets = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        space = socket.CMSG_SPACE(16)
        while not self._stop.is_set():
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            data, ancillary, _, address = self.sock.recvmsg(65535, space)
            stamp = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("=qq", value[:16])
                    stamp = seconds + nanoseconds / 1e9
            payload = _udp_payload(address[1], data)
            message = try_parse(payload) if payload is not None else None
            if stamp is not None and message is not None:
                with self._lock:
                    self._packets.append((stamp, message, 6 if address[1] == ETH_P_IPV6 else 4,
                                          len(payload)))

    def messages(self, family=None):
        """(time, message) of every message, or of those over IPv4 or IPv6
        alone (family 4 or 6)."""
        with self._lock:
            return [(t, m) for t, m, f, _ in self._packets if family in (None, f)]

    def datagrams(self, family=None):
        """(time, message, payload bytes) of every message, or of those over
        IPv4 or IPv6 alone."""
        with self._lock:
            return [(t, m, n) for t, m, f, n in self._packets if family in (None, f)]

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
