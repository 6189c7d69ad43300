#!/usr/bin/python3
"""A soak of the daemon under valgrind's memcheck (leak check full): it
advertises, goes through several restart cycles (each new IPv4 address makes
it withdraw, shut the core down and start again) and then stops on SIGTERM.
No invalid access, no use of undefined values, and no block definitely,
indirectly or possibly lost; what stays reachable at the end is what the
daemon keeps for its life (the entries and the logger's identity).

    lan 192.0.2.0/24: dev .10 (+ .11, .12, ... one per cycle), browser .200

    test_valgrind_soak.py [CYCLES]     (default: VESK_SOAK_CYCLES or 2)

Needs root and valgrind. VESK_DAEMON names the daemon (a build without
sanitizers).
"""

import os
import re
import sys
import time
import unittest

from common import SERVICES, Resolver, TestBed, daemon, in_netns, wait_for

HOSTNAME = "vesk%d" % os.getpid()
CYCLES = int(os.environ.get("VESK_SOAK_CYCLES", "2"))


class ValgrindSoak(unittest.TestCase):
    def test_restart_cycles_and_stop_under_memcheck(self):
        with TestBed("soak") as bed:
            lan = bed.bridge("lan")
            dev = bed.host("dev", lan, "192.0.2.10/24")
            browser_host = bed.host("browser", lan, "192.0.2.200/24")
            with in_netns(browser_host):
                browser = Resolver("224.0.0.251", via="192.0.2.200")
            report = f"/tmp/vesk-soak-{os.getpid()}.txt"
            wrap = ["valgrind", "--tool=memcheck", "--leak-check=full",
                    "--show-leak-kinds=definite,indirect,possible",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--track-origins=yes", "--error-exitcode=99", "--vgdb=no",
                    f"--log-file={report}"]
            try:
                with daemon(dev, None, HOSTNAME, wrap=wrap) as sb:
                    def advertised(address):
                        def check():
                            for instance, (_, port) in SERVICES.items():
                                got = browser.resolve(instance)
                                if not got or got["port"] != port or address not in got["addresses"]:
                                    return False
                            return True
                        return check
                    wait_for(advertised("192.0.2.10"), 60, interval=0.5, what="first advertising")
                    for cycle in range(CYCLES):
                        new = f"192.0.2.{11 + cycle}"
                        dev.ip("addr", "add", new + "/24", "dev", "eth0")
                        wait_for(advertised(new), 60, interval=0.5,
                                 what=f"advertising after restart {cycle + 1}")
                    self.assertTrue(sb.running())
                    sb.signal(15)
                    status = sb.wait(60)
                with open(report) as f:
                    text = f.read()
            finally:
                browser.close()
                if os.path.exists(report):
                    os.unlink(report)
        errors = re.search(r"ERROR SUMMARY: (\d+) errors", text)
        self.assertIsNotNone(errors, text[-3000:])
        self.assertEqual(int(errors.group(1)), 0, text[-6000:])
        self.assertEqual(status, 0, text[-3000:])
        for kind in ("definitely", "indirectly", "possibly"):
            m = re.search(kind + r" lost: ([\d,]+) bytes", text)
            self.assertTrue(m is None or m.group(1) == "0", text[-3000:])
        print(re.findall(r"(?:in use at exit|still reachable): .*", text), file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].isdigit():
        CYCLES = int(sys.argv.pop(1))
    unittest.main(verbosity=2)
