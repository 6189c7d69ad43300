#!/usr/bin/python3
"""A faulty environment: a definitions directory holding thousands of files,
a huge one, a FIFO, a file nobody may read, a subdirectory and a dangling
link; then the interface goes down and up, the address changes and the old
one is removed, and the only interface is removed and added again. The
daemon neither hangs nor crashes, and what it can advertise stays
advertised (or is advertised again once the link is back).

    lan 192.0.2.0/24: dev .10 (then .11, then .10 again), browser .20

Needs root. VESK_DAEMON names the daemon to test.
"""

import os
import time
import unittest

from common import DEFINITIONS, Resolver, TestBed, daemon, in_netns, wait_for

HOSTNAME = "vesk%d" % os.getpid()
HUGE = "Huge Box._http._tcp.local."
EXPECTED = {  # instance -> port
    "Office Printer._ipp._tcp.local.": 631,
    "Router Web UI._http._tcp.local.": 80,
    HUGE: 8080,
    "Filler 7._http._tcp.local.": 7007,
}


def directory():
    files = dict(DEFINITIONS)
    for i in range(3000):  # thousands of files; a few hold a definition
        if i % 1000 == 7:
            files[f"filler-{i:04d}"] = f"DESC=Filler {i}\nTYPE=_http._tcp\nPORT={7000 + i}\n"
        else:
            files[f"filler-{i:04d}"] = f"# nothing here {i}\nDESC=Incomplete {i}\n"
    # 24 MiB of comment lines, then a definition at the very end.
    line = b"# " + b"x" * 61 + b"\n"
    files["huge"] = line * (24 * 1024 * 1024 // len(line)) + \
        b"DESC=Huge Box\nTYPE=_http._tcp\nPORT=8080\n"
    files["unreadable"] = ("DESC=Locked\nTYPE=_http._tcp\nPORT=9\n", 0o000)
    return files


class FaultyEnvironment(unittest.TestCase):
    def check_advertised(self, resolver, address, timeout, what):
        def all_resolve():
            for instance, port in EXPECTED.items():
                got = resolver.resolve(instance)
                if not got or got["port"] != port or got["addresses"] != [address]:
                    return None
            return True
        start = time.monotonic()
        wait_for(all_resolve, timeout, interval=0.5, what=f"every service after {what}")
        self.assertTrue(self.sb.running(), f"the daemon ended after {what}")
        return time.monotonic() - start

    def test_directory_and_link_faults(self):
        with TestBed("env") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, "192.0.2.10/24")
            browser_host = bed.host("browser", lan, "192.0.2.20/24")
            # The browser asks the group, as a stub resolver for .local does:
            # a unicast query would wait for the browser's stale neighbour
            # entry once the device's interface (and its MAC) is new.
            with in_netns(browser_host):
                browser = Resolver("224.0.0.251", via="192.0.2.20")
            self.sb = sb = daemon(dev, directory(), HOSTNAME)
            d = sb.definitions_dir
            os.mkfifo(os.path.join(d, "fifo"), 0o644)
            os.mkdir(os.path.join(d, "subdirectory"))
            os.symlink("/nonexistent/definition", os.path.join(d, "dangling"))
            with sb:  # starts the daemon
                took = {"start": self.check_advertised(browser, "192.0.2.10", 60, "the start")}

                dev.ip("link", "set", "eth0", "down")
                time.sleep(2)
                self.assertTrue(sb.running())
                dev.ip("link", "set", "eth0", "up")
                took["down/up"] = self.check_advertised(browser, "192.0.2.10", 30, "down and up")

                # A new address (the daemon starts again), then the old one goes
                # (the new one stays: the kernel promotes it to primary).
                dev.sysctl("net.ipv4.conf.eth0.promote_secondaries=1")
                dev.ip("addr", "add", "192.0.2.11/24", "dev", "eth0")
                time.sleep(1)
                dev.ip("addr", "del", "192.0.2.10/24", "dev", "eth0")
                took["address"] = self.check_advertised(browser, "192.0.2.11", 40,
                                                        "an address change")

                # The only interface goes away and comes back.
                dev.ip("link", "del", "eth0")
                time.sleep(3)
                self.assertTrue(sb.running())
                dev.attach(lan, "eth0", "192.0.2.10/24")
                took["interface"] = self.check_advertised(browser, "192.0.2.10", 40,
                                                          "the interface came back")
                print(f"advertised again within (s): { {k: round(v, 1) for k, v in took.items()} }")

                sb.signal(15)
                self.assertEqual(sb.wait(15), 0)
                crit = [r.message for r in sb.logs if r.severity is not None and r.severity <= 2]
                self.assertEqual(crit, [])
            browser.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
