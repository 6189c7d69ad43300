"""Command line of the daemon: usage text, errors, exit statuses, "-r"."""
import os
import re
import shutil
import signal
import tempfile
import unittest

from common import (DAEMON, LOG_USER, SHUTDOWN_LINE, START_BANNER, sandbox, usage,
                    wait_running)


def run(args, **kwargs):
    return sandbox.run([DAEMON] + list(args), **kwargs)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesk-cli-%d-" % os.getpid())

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertBanners(self, sb, shutdown_in_syslog=True):
        """Start banner (and shutdown banner) in the system log, with the
        daemon's identity, its process id and LOG_USER|LOG_INFO."""
        expected = [START_BANNER] + ([r"^>>> Shutdown <<<$"] if shutdown_in_syslog else [])
        self.assertEqual(len(sb.logs), len(expected), sb.messages())
        for rec, pattern in zip(sb.logs, expected):
            self.assertRegex(rec.message, pattern)
            self.assertEqual((rec.facility, rec.severity), (LOG_USER, 6))
            self.assertEqual(rec.ident, "veskmdnsd")
            self.assertEqual(rec.pid, sb.pid)
            self.assertEqual(rec.cred_pid, sb.pid)

    def test_help(self):
        sb = run(["-h"])
        self.assertEqual((sb.status, sb.stdout, sb.stderr), (0, usage(), b""))
        self.assertBanners(sb)

    def test_usage_cases(self):
        """Parsing ends at the first 'h', ':' or '?'."""
        missing = "/nonexistent-%d/log" % os.getpid()
        cases = [
            (["-h", "-x"], b"", 0),
            (["-hx"], b"", 0),
            (["-x"], b"ERROR, Unrecognized option: -x\n\n", 2),
            (["-xh"], b"ERROR, Unrecognized option: -x\n\n", 2),
            (["-?"], b"ERROR, Unrecognized option: -?\n\n", 2),
            (["-r"], b"ERROR, Option -r requires an operand\n\n", 2),
            (["-h", "-r"], b"", 0),
            (["-r", missing], ("ERROR, Cannot write to log file %s, error 2 "
                               "(No such file or directory)\n\n" % missing).encode(), 2),
            (["-r", missing, "-h"], ("ERROR, Cannot write to log file %s, error 2 "
                                     "(No such file or directory)\n\n" % missing).encode(), 2),
        ]
        for args, stderr, status in cases:
            with self.subTest(args=args):
                sb = run(args)
                self.assertEqual((sb.status, sb.stderr, sb.stdout), (status, stderr, usage()))
                self.assertBanners(sb)

    def test_program_name_from_argv0(self):
        short = self.path("mydaemon")
        os.symlink(DAEMON, short)
        sb = sandbox.run([short, "-h"])
        self.assertEqual((sb.status, sb.stdout), (0, usage("mydaemon")))
        # The identity comes from /proc/self/exe, not from the name used.
        self.assertEqual({r.ident for r in sb.logs}, {"veskmdnsd"})

        # A name too long for the usage line's 255-byte piece is shortened.
        long_name = "n" * 240
        os.symlink(DAEMON, self.path(long_name))
        sb = sandbox.run([self.path(long_name), "-h"])
        self.assertEqual((sb.status, sb.stdout), (0, usage("n" * 225)))

    def test_log_to_file(self):
        log = self.path("log")
        for args in (["-r", log, "-h"], ["-r" + log, "-h"]):
            with self.subTest(args=args):
                sb = run(args)
                self.assertEqual((sb.status, sb.stdout), (0, usage()))
                with open(log) as f:
                    self.assertRegex(f.read(), "^" + SHUTDOWN_LINE + "$")
                self.assertBanners(sb, shutdown_in_syslog=False)
                os.unlink(log)

    def test_log_file_appended_after_error(self):
        log = self.path("log")
        with open(log, "w") as f:
            f.write("earlier line\n")
        sb = run(["-r", log, "-x"])
        self.assertEqual((sb.status, sb.stderr, sb.stdout),
                         (2, b"ERROR, Unrecognized option: -x\n\n", usage()))
        with open(log) as f:
            self.assertRegex(f.read(), "^earlier line\n" + SHUTDOWN_LINE + "$")

    def test_log_to_standard_streams(self):
        sb = run(["-r", "stdout", "-h"])
        self.assertEqual(sb.status, 0)
        self.assertRegex(sb.stdout.decode(), "^" + re.escape(usage().decode()) + SHUTDOWN_LINE + "$")
        sb = run(["-r", "stderr", "-h"])
        self.assertEqual((sb.status, sb.stdout), (0, usage()))
        self.assertRegex(sb.stderr.decode(), "^" + SHUTDOWN_LINE + "$")

    def test_two_log_files(self):
        a, b = self.path("a"), self.path("b")
        sb = run(["-r", a, "-r", b, "-h"])
        self.assertEqual(sb.status, 0)
        self.assertEqual(os.path.getsize(a), 0)
        with open(b) as f:
            self.assertRegex(f.read(), "^" + SHUTDOWN_LINE + "$")

    def test_later_failed_log_file_falls_back_to_syslog(self):
        a = self.path("a")
        sb = run(["-r", a, "-r", self.path("missing/b")])
        self.assertEqual(sb.status, 2)
        self.assertEqual(os.path.getsize(a), 0)
        self.assertBanners(sb)

    def test_non_option_stops_parsing(self):
        """The daemon runs when "-h" follows "--" or a plain word."""
        for args in (["--", "-h"], ["word", "-h"], ["-r", "stderr", "word", "-x"]):
            with self.subTest(args=args), sandbox.Sandbox([DAEMON] + args) as sb:
                wait_running(sb)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.wait(5), 0)
                self.assertEqual(sb.stdout, b"")


if __name__ == "__main__":
    unittest.main()
