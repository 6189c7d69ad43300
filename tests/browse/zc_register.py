"""Registers services with python3-zeroconf until stdin closes or SIGTERM.

    zc_register.py ADDRESS HOSTNAME NAME|TYPE|PORT|k=v,k=v ...

Prints "ready" once every service is registered (probing done)."""

import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    address, host = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = []
    for entry in sys.argv[3:]:
        name, stype, port, txt = entry.split("|")
        props = dict(kv.split("=", 1) for kv in txt.split(",") if kv)
        full_type = stype + ".local."
        info = ServiceInfo(full_type, f"{name}.{full_type}", port=int(port), properties=props,
                           server=f"{host}.local.", addresses=[socket.inet_aton(address)])
        zc.register_service(info)
        infos.append(info)
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    try:
        sys.stdin.read()
    finally:
        for info in infos:
            zc.unregister_service(info)
        zc.close()


if __name__ == "__main__":
    main()
