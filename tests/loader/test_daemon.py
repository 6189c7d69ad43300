"""The loader inside the running daemon: it runs at the end of the options,
as root, and its complaints reach the daemon's first standard error."""
import os
import re
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon"))

from common import DAEMON, sandbox, wait_running  # noqa: E402

VALID = "DESC=Printer\nTYPE=_ipp._tcp\nPORT=631\n"
FILES = {
    "empty": "",
    "printer": VALID,
    # Root reads a mode 000 file: the loader runs before the privilege drop.
    "private": (VALID, 0),
    "nul-first": b"\0" + VALID.encode(),
    "big-port": "DESC=Big\nTYPE=_ipp._tcp\nPORT=70000\n",
    "minus-port": "DESC=Minus\nTYPE=_ipp._tcp\nPORT=-1\n",
    # A name over 63 bytes between two definitions: its lines must not
    # rewrite the one before it.
    "console": "DESC=Router Console\nTYPE=_ssh._tcp\nPORT=22\nDESC=" + "n" * 64 +
               "\nTYPE=_http._tcp\nPORT=8080\nTXT=" + "t" * 64 + "\n",
    # Lines ended by a carriage return, and a type the core refuses.
    "dos": "DESC=Office Printer\r\nTYPE=_ipp._tcp\r\nPORT=631\r\n",
    "dotted": "DESC=Label Printer\nTYPE=_ipp.tcp\nPORT=631\nTXT=" + "x" * 64 + "\n",
}
LOG_INFO, LOG_ERR = 6, 3


class DaemonLoadTest(unittest.TestCase):
    def test_complaints_on_standard_error(self):
        sb = sandbox.Sandbox([DAEMON], definitions=FILES, setup="ulimit -c 0")
        self.addCleanup(sb.close)
        sb.start()
        wait_running(sb)
        # The core refuses both printers at each start of the core: the line
        # of the registration, as before, with the status.
        refused = [(LOG_ERR, "There was an error registering service Office Printer\r (-65549)"),
                   (LOG_ERR, "There was an error registering service Label Printer (-65549)")]
        for line in refused:
            sb.wait_log(re.escape(line[1]), 10)
        # The console goes out as it was written, on loopback; the lines of
        # the long name's definition changed nothing of it.
        sb.wait_log(re.escape('Service "Router Console" on _ssh._tcp port 22 is advertised'), 10)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(10), 0)
        self.assertEqual(sb.stderr, b"Could not map /var/run/veskmdnsd.d/empty\n")
        # The system log says once, at LOG_INFO, why each file or definition
        # gave nothing, or what of it was left out, and why the core will
        # refuse a definition; a port out of range is refused, not cut to 16
        # bits.
        loader = sorted((r.severity, r.message) for r in sb.logs
                        if r.message.startswith("Definition"))
        d = "/var/run/veskmdnsd.d/"
        self.assertEqual(loader, sorted([
            (LOG_INFO, f'Definition "Big" in {d}big-port skipped: PORT 70000 is outside 1-65535'),
            (LOG_INFO, f'Definition "Minus" in {d}minus-port skipped: '
                       'PORT 4294967295 is outside 1-65535'),
            (LOG_INFO, f"Definition file {d}empty skipped: empty"),
            (LOG_INFO, f"Definition file {d}nul-first skipped: no DESC line"),
            (LOG_INFO, f'Definition "{"n" * 63}" in {d}console skipped: '
                       "the name is longer than 63 bytes"),
            (LOG_INFO, f'Definition "Office Printer\r" in {d}dos: '
                       "TYPE ends with a carriage return"),
            (LOG_INFO, f'Definition "Label Printer" in {d}dotted: '
                       "TYPE must be _name._tcp or _name._udp"),
            (LOG_INFO, f'Definition "Label Printer" in {d}dotted: TXT line left out: '
                       "longer than 63 bytes"),
        ]))
        # The registration lines are the only errors, once per start.
        self.assertEqual({(r.severity, r.message) for r in sb.logs if r.severity <= LOG_ERR},
                         set(refused))
        self.assertFalse([r.message for r in sb.logs if "8080" in r.message or "_http" in r.message])
        self.assertEqual({r.ident for r in sb.logs}, {"veskmdnsd"})

    def test_not_loaded_when_the_options_end_the_process(self):
        for args, status in ((["-h"], 0), (["-x"], 2), (["-r"], 2)):
            with self.subTest(args=args):
                sb = sandbox.run([DAEMON] + args, definitions=FILES)
                self.assertEqual(sb.status, status)
                self.assertNotIn(b"Could not", sb.stderr)

    def test_missing_directory_is_one_line_of_the_log(self):
        sb = sandbox.Sandbox([DAEMON], definitions=None, setup="ulimit -c 0")
        self.addCleanup(sb.close)
        sb.start()
        wait_running(sb)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(10), 0)
        self.assertEqual(sb.stderr, b"")
        self.assertEqual([(r.severity, r.message) for r in sb.logs
                          if not r.message.startswith(">>>")],
                         [(LOG_INFO, "Definition directory /var/run/veskmdnsd.d/ skipped: "
                                     "cannot be opened (No such file or directory)")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
