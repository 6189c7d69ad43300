"""Sends one multicast DNS query from a host namespace and prints every
response that arrives within a time limit, as one JSON line each:
{"src": address, "ifindex": arrival interface, "records": [[name, type, data], ...]}
(all sections). Parsing is python3-zeroconf's.

    mdns_query.py IFNAME NAME TYPE SECONDS      (TYPE: A, AAAA, SRV, PTR, TXT, ANY)
"""

import json
import select
import socket
import struct
import sys
import time

from zeroconf import DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion, DNSService, \
    DNSText
import zeroconf.const as c

IP_PKTINFO = 8  # <linux/in.h>; the socket module lacks it

TYPES = {"A": c._TYPE_A, "AAAA": c._TYPE_AAAA, "SRV": c._TYPE_SRV, "PTR": c._TYPE_PTR,
         "TXT": c._TYPE_TXT, "ANY": c._TYPE_ANY}


def describe(r):
    if isinstance(r, DNSAddress):
        family = socket.AF_INET if len(r.address) == 4 else socket.AF_INET6
        return [r.name, "AAAA" if family == socket.AF_INET6 else "A",
                socket.inet_ntop(family, r.address)]
    if isinstance(r, DNSService):
        return [r.name, "SRV", f"{r.port} {r.server}"]
    if isinstance(r, DNSPointer):
        return [r.name, "PTR", r.alias]
    if isinstance(r, DNSText):
        return [r.name, "TXT", r.text.hex()]
    return [r.name, str(r.type), ""]


def main(ifname, name, qtype, seconds):
    ifindex = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("", 5353))
    mreqn = struct.pack("4s4si", socket.inet_aton("224.0.0.251"), b"\0" * 4, ifindex)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    out = DNSOutgoing(c._FLAGS_QR_QUERY)
    out.add_question(DNSQuestion(name, TYPES[qtype], c._CLASS_IN))
    for packet in out.packets():
        s.sendto(packet, ("224.0.0.251", 5353))
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if not select.select([s], [], [], left)[0]:
            break
        data, anc, _, src = s.recvmsg(9000, 256)
        arrival = 0
        for level, kind, payload in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                arrival = struct.unpack("i", payload[:4])[0]
        msg = DNSIncoming(data)
        if not msg.is_response():
            continue
        print(json.dumps({"src": src[0], "ifindex": arrival,
                          "records": [describe(r) for r in msg.answers]}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]))
