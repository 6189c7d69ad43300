#!/usr/bin/python3
"""An independent peer on python3-zeroconf (Debian's /usr/bin/python3), for
the tests and tools/demo.sh, run inside a host namespace. It prints one JSON
object a line, each with "event" and "t" (time.monotonic() when it happened;
the clock is the machine's, so a test can compare it with its own).

    zc_peer.py browse [options] WHERE TYPE...
        Browses the service types ("_http._tcp.local.", or a subtype such as
        "_printer._sub._http._tcp.local.", whose instances are resolved
        under their type) and prints
          {"event": "browsing"}                                 once started
          {"event": "added", "name", "type"}                    an instance appeared
          {"event": "resolved", "name", "type", "server", "port",
           "txt": [strings], "v4": [...], "v6": [...]}          and was resolved
          {"event": "unresolved", "name", "type"}               or not in time
          {"event": "removed", "name", "type"}                  on its goodbye
    zc_peer.py register [options] WHERE HOST SERVICE...
        Registers each SERVICE, "NAME|TYPE|PORT|k=v,k=v" (TYPE "_ipp._tcp",
        ".local." may follow), on HOST.local. with WHERE's IPv4 address, and
        prints {"event": "registered", "name"} for each (probing done), then
        {"event": "ready"}; when it ends it withdraws them (goodbyes) and
        prints {"event": "unregistered"}.

WHERE is an interface name, served over IPv4 and IPv6 (its index), or an
IPv4 address, served over IPv4 alone. Options:
    --seconds S    end after S seconds (default: never)
    --until-eof    end when standard input closes
    --rename       register: take another name on a conflict instead of failing
It always ends on SIGTERM.
"""

import argparse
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
        print(json.dumps(event, sort_keys=True), flush=True)


def ipv4_of(ifname):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req = struct.pack("256s", ifname.encode()[:15])
    addr = socket.inet_ntoa(fcntl.ioctl(s.fileno(), 0x8915, req)[20:24])  # SIOCGIFADDR
    s.close()
    return addr


def is_address(where):
    try:
        socket.inet_aton(where)
        return where.count(".") == 3
    except OSError:
        return False


def open_zeroconf(where):
    """Zeroconf on one interface, and the IPv4 address it uses there."""
    if is_address(where):
        return Zeroconf(interfaces=[where], ip_version=IPVersion.V4Only), where
    address = ipv4_of(where)
    return Zeroconf(interfaces=[address, socket.if_nametoindex(where)],
                    ip_version=IPVersion.All), address


def txt_strings(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def browse(zc, types):
    def resolve(type_, name):
        # An instance found under a subtype ("_printer._sub._http._tcp.local.")
        # is resolved under its type.
        info = zc.get_service_info(type_.split("._sub.")[-1], name, timeout=4000)
        if info is None:
            emit(event="unresolved", name=name, type=type_)
            return
        emit(event="resolved", name=name, type=type_, server=info.server, port=info.port,
             txt=txt_strings(info.text),
             v4=sorted(info.parsed_addresses(IPVersion.V4Only)),
             v6=sorted(a.split("%")[0] for a in info.parsed_addresses(IPVersion.V6Only)))

    def handler(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            emit(event="added", name=name, type=service_type)
            threading.Thread(target=resolve, args=(service_type, name), daemon=True).start()
        elif state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name, type=service_type)

    browser = ServiceBrowser(zc, types, handlers=[handler])
    emit(event="browsing")
    return browser.cancel


def register(zc, address, host, services, rename):
    infos = []
    for entry in services:
        name, type_, port, txt = entry.split("|")
        type_ = type_.rstrip(".")
        type_ = type_ + "." if type_.endswith(".local") else type_ + ".local."
        props = dict(kv.split("=", 1) for kv in txt.split(",") if kv)
        info = ServiceInfo(type_, f"{name}.{type_}", port=int(port), properties=props,
                           server=f"{host}.local.", addresses=[socket.inet_aton(address)])
        zc.register_service(info, allow_name_change=rename)
        infos.append(info)
        emit(event="registered", name=info.name)
    emit(event="ready")

    def withdraw():
        for info in infos:
            zc.unregister_service(info)
        emit(event="unregistered")
    return withdraw


def main(argv):
    ap = argparse.ArgumentParser(prog="zc_peer.py")
    ap.add_argument("mode", choices=("browse", "register"))
    ap.add_argument("where")
    ap.add_argument("rest", nargs="+")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--until-eof", action="store_true")
    ap.add_argument("--rename", action="store_true")
    args = ap.parse_args(argv)
    if args.mode == "register" and len(args.rest) < 2:
        ap.error("register needs HOST and at least one SERVICE")
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    if args.until_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    zc, address = open_zeroconf(args.where)
    try:
        if args.mode == "browse":
            finish = browse(zc, args.rest)
        else:
            finish = register(zc, address, args.rest[0], args.rest[1:], args.rename)
        done.wait(args.seconds)
        finish()
    finally:
        zc.close()


if __name__ == "__main__":
    main(sys.argv[1:])
