"""The loader inside the running daemon: it runs at the end of the options,
as root, and its complaints reach the daemon's first standard error."""
import os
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
}
LOG_INFO = 6


class DaemonLoadTest(unittest.TestCase):
    def test_complaints_on_standard_error(self):
        sb = sandbox.Sandbox([DAEMON], definitions=FILES, setup="ulimit -c 0")
        self.addCleanup(sb.close)
        sb.start()
        wait_running(sb)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(10), 0)
        self.assertEqual(sb.stderr, b"Could not map /var/run/veskmdnsd.d/empty\n")
        # The system log says why each file gave nothing, once, at LOG_INFO;
        # a port out of range is refused, not cut to 16 bits.
        skipped = sorted((r.severity, r.message) for r in sb.logs
                         if "skipped" in r.message)
        d = "/var/run/veskmdnsd.d/"
        self.assertEqual(skipped, sorted([
            (LOG_INFO, f'Definition "Big" in {d}big-port skipped: PORT 70000 is outside 1-65535'),
            (LOG_INFO, f'Definition "Minus" in {d}minus-port skipped: '
                       'PORT 4294967295 is outside 1-65535'),
            (LOG_INFO, f"Definition file {d}empty skipped: empty"),
            (LOG_INFO, f"Definition file {d}nul-first skipped: no DESC line"),
        ]))
        self.assertEqual({r.ident for r in sb.logs}, {"veskmdnsd"})

    def test_not_loaded_when_the_options_end_the_process(self):
        for args, status in ((["-h"], 0), (["-x"], 2), (["-r"], 2)):
            with self.subTest(args=args):
                sb = sandbox.run([DAEMON] + args, definitions=FILES)
                self.assertEqual(sb.status, status)
                self.assertNotIn(b"Could not", sb.stderr)

    def test_missing_directory_is_silent(self):
        sb = sandbox.Sandbox([DAEMON], definitions=None, setup="ulimit -c 0")
        self.addCleanup(sb.close)
        sb.start()
        wait_running(sb)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(10), 0)
        self.assertEqual(sb.stderr, b"")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
