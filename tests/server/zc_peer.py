#!/usr/bin/python3
"""A browsing peer on python3-zeroconf, for the end-to-end tests.

    zc_peer.py INTERFACE_ADDRESS SERVICE_TYPE...

Browses the given service types on the interface that holds the address and
prints one JSON object a line on standard output:
  {"event": "ready"}                                       once browsing
  {"event": "added", "name": ..., "type": ..., "port": ..., "addresses": [...],
   "txt": {...}, "server": ...}                           when a service resolves
  {"event": "removed", "name": ..., "type": ...}           on a goodbye
  {"event": "unresolved", "name": ..., "type": ...}        seen, not resolved in time
Runs until standard input closes or it gets SIGTERM.
"""

import json
import signal
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

lock = threading.Lock()


def emit(**fields):
    with lock:
        sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
        sys.stdout.flush()


def main():
    address, types = sys.argv[1], sys.argv[2:]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name, type=service_type)
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=4000)
        if info is None:
            emit(event="unresolved", name=name, type=service_type)
            return
        txt = {k.decode(errors="replace"): (v.decode(errors="replace") if v is not None else None)
               for k, v in info.properties.items()}
        emit(event="added", name=name, type=service_type, port=info.port,
             addresses=sorted(info.parsed_addresses()), txt=txt, server=info.server)

    browser = ServiceBrowser(zc, types, handlers=[on_change])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    emit(event="ready")
    stop.wait()
    browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
