"""A python3-zeroconf peer for the interop tests, run inside a host namespace.

    zc_peer.py browse IFNAME TYPE SECONDS
        Browses TYPE ("_http._tcp.local.") on IFNAME and prints one JSON line
        per event: added, resolved (all fields), removed. Each carries "t",
        time.monotonic() when it was seen (the clock is the machine's, so the
        test can compare it with its own).
    zc_peer.py register IFNAME NAME TYPE PORT SECONDS
        Registers NAME.TYPE (renaming on a conflict) and prints
        {"event": "registered", "name": ...}; unregisters after SECONDS or on
        SIGTERM and prints {"event": "unregistered"}.

Zeroconf uses the interface's IPv4 address and, for IPv6, its index.
"""

import fcntl
import json
import signal
import socket
import struct
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


_print_lock = threading.Lock()


def emit(**event):
    event["t"] = time.monotonic()
    with _print_lock:  # events come from zeroconf's threads and ours
        print(json.dumps(event), flush=True)


def ipv4_of(ifname):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req = struct.pack("256s", ifname.encode()[:15])
    addr = socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])  # SIOCGIFADDR
    s.close()
    return addr


def open_zeroconf(ifname):
    return Zeroconf(interfaces=[ipv4_of(ifname), socket.if_nametoindex(ifname)],
                    ip_version=IPVersion.All)


def txt_strings(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def browse(ifname, type_, seconds):
    zc = open_zeroconf(ifname)
    done = threading.Event()

    def resolve(name):
        info = zc.get_service_info(type_, name, timeout=3000)
        if info is None:
            emit(event="unresolved", name=name)
            return
        emit(event="resolved", name=name, server=info.server, port=info.port,
             txt=txt_strings(info.text),
             v4=sorted(info.parsed_addresses(IPVersion.V4Only)),
             v6=sorted(a.split("%")[0] for a in info.parsed_addresses(IPVersion.V6Only)))

    def handler(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            emit(event="added", name=name)
            threading.Thread(target=resolve, args=(name,), daemon=True).start()
        elif state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)

    signal.signal(signal.SIGTERM, lambda *_: done.set())
    ServiceBrowser(zc, type_, handlers=[handler])
    emit(event="browsing")
    done.wait(seconds)
    zc.close()


def register(ifname, name, type_, port, seconds):
    zc = open_zeroconf(ifname)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    info = ServiceInfo(type_, f"{name}.{type_}", port=port, properties={"peer": "zeroconf"},
                       server="zcpeer.local.",
                       addresses=[socket.inet_aton(ipv4_of(ifname))])
    zc.register_service(info, allow_name_change=True)
    emit(event="registered", name=info.name)
    done.wait(seconds)
    zc.unregister_service(info)
    emit(event="unregistered")
    zc.close()


def main(argv):
    if argv[1] == "browse":
        browse(argv[2], argv[3], float(argv[4]))
    elif argv[1] == "register":
        register(argv[2], argv[3], argv[4], int(argv[5]), float(argv[6]))
    else:
        sys.exit(f"unknown command {argv[1]}")


if __name__ == "__main__":
    main(sys.argv)
