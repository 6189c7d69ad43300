"""The logger's system-log form against a receiver of the test's own."""
import os
import unittest

from common import LOG_USER, sandbox

PROBE = os.environ.get("VESK_SYSLOG_PROBE", "")


class SyslogTest(unittest.TestCase):
    def run_probe(self, **kwargs):
        sb = sandbox.run([PROBE], **kwargs)
        self.assertEqual(sb.status, 0, sb.stderr)
        steps = dict(line.split() for line in sb.stdout.decode().splitlines())
        return sb, {k: int(v) for k, v in steps.items()}

    def test_opened_once_closed_once(self):
        sb, sockets = self.run_probe()
        base = sockets["start"]
        self.assertEqual(sockets, {"start": base, "init": base, "first": base + 1,
                                   "more": base + 1, "stream": base + 1, "back": base + 1,
                                   "shutdown": base, "quiet": base})
        # Levels pass unchanged under LOG_USER; the wide format is the
        # system log's own business; the stream line never reaches it.
        got = [(r.facility, r.severity, r.message) for r in sb.logs]
        self.assertEqual(got, [(LOG_USER, 2, "first 1"), (LOG_USER, 5, "second two"),
                               (LOG_USER, 7, "wide three"), (LOG_USER, 3, "back")])
        for rec in sb.logs:
            self.assertEqual((rec.ident, rec.pid, rec.cred_pid),
                             (os.path.basename(PROBE), sb.pid, sb.pid))

    def test_identity_empty_without_proc(self):
        # "/proc/self/exe" unreadable: the log is opened all the same, once.
        sb, sockets = self.run_probe(setup="mount -t tmpfs none /proc")
        self.assertEqual(sockets["back"], sockets["start"] + 1)
        self.assertEqual([r.ident for r in sb.logs], [""] * 4)
        self.assertEqual([r.pid for r in sb.logs], [sb.pid] * 4)


if __name__ == "__main__":
    unittest.main()
