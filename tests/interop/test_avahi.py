"""The core against avahi-daemon on one bridge, avahi run as a black box in a
host of its own: a private mount namespace (its fixed /run/avahi-daemon and
/etc/avahi/services), a private D-Bus system bus for avahi-browse and
avahi-resolve to talk to it. Avahi resolves our services (name, host, port,
TXT, both addresses) and our host name both ways; avahi publishing the same
instance name leads to distinct names that stay stable, and neither side
renames its host."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from common import MDNSREG, Responder, TestBed, wait_for
import avahiconf  # noqa: E402 (tests/lib is on the path through common)

AVAHI = "/usr/sbin/avahi-daemon"
TYPE = "_http._tcp"

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""




def unescape(text):
    """avahi-browse -p writes bytes outside [A-Za-z0-9-_] of a name as \\DDD."""
    out, i = bytearray(), 0
    raw = text.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i:i + 1] == b"\\":
            out += raw[i + 1:i + 2]
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


class AvahiPeer:
    """avahi-daemon (host name `hostname`) with its static service files, and
    a private system bus; browse() and resolve() ask it through avahi-utils."""

    def __init__(self, host, hostname, services):
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="vk-avahi-")
        self.services = os.path.join(self.dir, "services")
        os.makedirs(self.services)
        for i, (name, port) in enumerate(services):
            self.add_service(f"s{i}", name, port)
        bus = os.path.join(self.dir, "bus")
        with open(os.path.join(self.dir, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF.format(socket=bus))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(avahiconf.config(hostname, dbus=True))
        self.env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                    "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={bus}"}
        self.dbus = host.popen(["dbus-daemon", "--nofork", "--nopidfile",
                                f"--config-file={self.dir}/dbus.conf"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(bus), 5, what="private D-Bus socket")
        # /run and /etc/avahi/services private to avahi: its pid file path is fixed.
        script = (f"mount --make-rprivate / && mount -t tmpfs none /run && "
                  f"mkdir /run/avahi-daemon && mount --bind '{self.services}' /etc/avahi/services"
                  f" && exec {AVAHI} -f '{self.dir}/avahi.conf' --no-drop-root --no-chroot"
                  f" --no-rlimits")
        self.proc = host.popen(["unshare", "-m", "--", "sh", "-c", script], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def add_service(self, tag, name, port):
        with open(os.path.join(self.services, f"{tag}.service"), "w") as f:
            f.write(avahiconf.service(name, TYPE, port))

    def reload(self):
        """Re-reads the static service files (SIGHUP)."""
        self.proc.send_signal(signal.SIGHUP)

    def browse(self, type_=TYPE):
        """Resolved services of the type (TYPE, or a subtype of it such as
        "_printer._sub._http._tcp") now on the link: {(name, protocol): (host,
        address, port, txt)}; avahi's own included."""
        r = self.host.run(["avahi-browse", "-r", "-p", "-t", "-k", type_], timeout=15,
                          env=self.env)
        found = {}
        for line in r.stdout.splitlines():
            f = line.split(";", 9)
            if f[0] == "=" and len(f) == 10 and f[1] == "eth0":
                found[(unescape(f[3]), f[2])] = (f[6], f[7], int(f[8]), f[9])
        return found

    def resolve(self, *args):
        """avahi-resolve ARGS...: its one output line split, or None."""
        r = self.host.run(["avahi-resolve", *args], timeout=10, env=self.env)
        line = r.stdout.strip().splitlines()
        return line[0].split("\t") if line else None

    def output(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stdout.read()

    def close(self):
        subprocess.run(["rm", "-rf", self.dir], timeout=10)


def bed_with_avahi(tag, avahi_services):
    bed = TestBed(tag)
    lan = bed.bridge()
    dev = bed.host("dev", lan, "192.0.2.10/24")
    peer = bed.host("peer", lan, "192.0.2.11/24")
    return bed, dev, AvahiPeer(peer, "avahipeer", avahi_services)


@unittest.skipUnless(MDNSREG and os.path.exists(AVAHI) and os.path.exists("/usr/bin/avahi-browse"),
                     "needs MDNSREG, avahi-daemon and avahi-utils")
class AvahiTest(unittest.TestCase):
    def test_avahi_resolves_our_services_and_host(self):
        bed, dev, avahi = bed_with_avahi("avres", [])
        with bed:
            try:
                dev_ll = dev.link_local("eth0")
                resp = Responder(dev, [("Kitchen Printer", TYPE, 8080, ["path=/x", "a=1"]),
                                       ("Plain", TYPE, 81, [])], hostname="vesktest")
                resp.registered(0)
                resp.registered(1)

                def both():
                    seen = avahi.browse()
                    want = [(n, p) for n in ("Kitchen Printer", "Plain") for p in ("IPv4", "IPv6")]
                    return seen if all(w in seen for w in want) else None
                seen = wait_for(both, 20, interval=0.5, what="avahi resolving both services")
                self.assertEqual(seen[("Kitchen Printer", "IPv4")],
                                 ("vesktest.local", "192.0.2.10", 8080, '"a=1" "path=/x"'))
                # Found over IPv6 too (avahi picks the address family itself;
                # the AAAA record is checked with avahi-resolve below).
                host, _, port, txt = seen[("Kitchen Printer", "IPv6")]
                self.assertEqual((host, port, txt), ("vesktest.local", 8080, '"a=1" "path=/x"'))
                # No TXT data: one empty string (RFC 6763 6.1), an empty list to avahi.
                self.assertEqual(seen[("Plain", "IPv4")], ("vesktest.local", "192.0.2.10", 81, ""))

                # The host name both ways: A and the reverse-mapping PTR.
                self.assertEqual(avahi.resolve("-4", "-n", "vesktest.local"),
                                 ["vesktest.local", "192.0.2.10"])
                self.assertEqual(avahi.resolve("-a", "192.0.2.10"), ["192.0.2.10", "vesktest.local"])
                self.assertEqual(avahi.resolve("-6", "-n", "vesktest.local"),
                                 ["vesktest.local", dev_ll])
            finally:
                avahi.close()

    def test_avahi_browses_a_subtype(self):
        # RFC 6763 7.1: avahi, started after the announcements, asks for the
        # subtype and finds the services with it alone, resolved as under
        # their type.
        bed = TestBed("avsub")
        lan = bed.bridge()
        dev = bed.host("dev", lan, "192.0.2.10/24")
        peer = bed.host("peer", lan, "192.0.2.11/24")
        with bed:
            resp = Responder(dev, [("Office", TYPE + ",_printer", 8080, ["v=1"]),
                                   ("Plain", TYPE, 81, [])], hostname="vesktest")
            resp.registered(0)
            resp.registered(1)
            time.sleep(2.5)  # the two announcements, a second apart, are over
            avahi = AvahiPeer(peer, "avahipeer", [])
            try:
                def office():
                    seen = avahi.browse("_printer._sub." + TYPE)
                    return seen if ("Office", "IPv4") in seen else None
                found = wait_for(office, 20, interval=0.5, what="avahi resolving the subtype")
                self.assertEqual(found[("Office", "IPv4")], ("vesktest.local", "192.0.2.10", 8080, '"v=1"'))
                self.assertEqual({n for n, _ in found}, {"Office"})
                self.assertIn(("Plain", "IPv4"), avahi.browse())
            finally:
                avahi.close()

    def test_same_instance_name_either_way_gives_distinct_stable_names(self):
        # avahi holds "Shared Name" from its start; the core probes second.
        bed, dev, avahi = bed_with_avahi("avcon", [("Shared Name", 8000)])
        with bed:
            try:
                wait_for(lambda: ("Shared Name", "IPv4") in avahi.browse(), 20, interval=0.5,
                         what=f"avahi publishing its service; avahi: {avahi.output()}")
                resp = Responder(dev, [("Shared Name", TYPE, 8080, ["v=1"]),
                                       ("Solo", TYPE, 8081, ["v=2"])], hostname="vesktest")
                self.assertEqual(resp.registered(0, timeout=15), f"Shared Name (2).{TYPE}.local.")
                self.assertEqual(resp.registered(1, timeout=15), f"Solo.{TYPE}.local.")
                self.assertIn("conflict 0", resp.text())

                # The core holds "Solo"; avahi is given the same name and renames.
                avahi.add_service("late", "Solo", 8001)
                avahi.reload()

                def names():
                    seen = avahi.browse()
                    v4 = {n: v for (n, p), v in seen.items() if p == "IPv4"}
                    return v4 if len(v4) == 4 else None
                v4 = wait_for(names, 25, interval=0.5, what="four distinct services")
                ports = {n: v[2] for n, v in v4.items()}
                avahi_solo = [n for n, p in ports.items() if p == 8001]
                self.assertEqual(len(avahi_solo), 1)
                self.assertNotEqual(avahi_solo[0], "Solo")
                self.assertEqual(ports, {"Shared Name": 8000, "Shared Name (2)": 8080,
                                         "Solo": 8081, avahi_solo[0]: 8001})
                hosts = {n: v[0] for n, v in v4.items()}
                self.assertEqual(hosts, {"Shared Name": "avahipeer.local",
                                         "Shared Name (2)": "vesktest.local",
                                         "Solo": "vesktest.local",
                                         avahi_solo[0]: "avahipeer.local"})

                # Stable: a while later the same four, and the core lost nothing more.
                time.sleep(4)
                self.assertEqual({n: v[2] for n, v in names().items()}, ports)
                self.assertNotIn("conflict 1", resp.text(), "the core keeps the name it won")
                self.assertEqual(resp.text().count("conflict 0"), 1)
                self.assertIsNone(avahi.proc.poll(), avahi.output())
                resp.proc.send_signal(signal.SIGTERM)
                self.assertEqual(resp.proc.wait(5), 0)
            finally:
                avahi.close()


if __name__ == "__main__":
    unittest.main()
