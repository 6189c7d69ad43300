"""The running daemon: privilege drop, descriptors, signals, exit statuses."""
import os
import shutil
import signal
import stat
import tempfile
import time
import unittest

from common import (DAEMON, NOBODY, daemon_for_others, proc_status, sandbox, signal_caught,
                    wait_running, wait_for)

# The fatal-signal report, with the signal's number and description.
FATAL = ("veskmdnsd 1.0.0 caught signal %d (%s) and must exit. Sorry for the "
         "inconvenience, please contact support@vesk.example for help")
NO_CORE = "ulimit -c 0"

DEFINITION = "DESC=Printer\nTYPE=_ipp._tcp\nPORT=631\n"


def null_rdev():
    return os.stat("/dev/null").st_rdev


class LifecycleTest(unittest.TestCase):
    def start(self, args=(), wrapper=(), **kwargs):
        kwargs.setdefault("definitions", {"printer": DEFINITION})
        kwargs.setdefault("setup", NO_CORE)
        sb = sandbox.Sandbox(list(wrapper) + [DAEMON] + list(args), **kwargs)
        self.addCleanup(sb.close)
        sb.start()
        wait_running(sb)
        return sb

    def make_dir(self):
        d = tempfile.mkdtemp(prefix="vesk-life-%d-" % os.getpid())
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def assertStandardNull(self, pid):
        for fd in (0, 1, 2):
            st = os.stat("/proc/%d/fd/%d" % (pid, fd))
            self.assertTrue(stat.S_ISCHR(st.st_mode), fd)
            self.assertEqual(st.st_rdev, null_rdev(), fd)

    def stopped_in_order(self, sb, sig):
        sb.signal(sig)
        self.assertEqual(sb.wait(6), 0)
        self.assertEqual(sb.messages()[-1], ">>> Shutdown <<<")

    def test_identity_after_start(self):
        sb = self.start()
        st = proc_status(sb.pid)
        self.assertEqual(st["Uid"].split(), [str(NOBODY)] * 4)  # real, effective, saved, fs
        self.assertEqual(st["Gid"].split(), [str(NOBODY)] * 4)
        self.assertEqual(st["Groups"].split(), [str(NOBODY)])
        # No capability left, none to be had again: not from the bounding
        # set, not through a set-user-ID program or file capabilities.
        for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(st[field], 16), 0, field)
        self.assertEqual(st["NoNewPrivs"], "1")
        self.assertEqual(os.readlink("/proc/%d/cwd" % sb.pid), "/")
        self.assertStandardNull(sb.pid)
        self.stopped_in_order(sb, signal.SIGTERM)

    def test_inherited_descriptors_closed(self):
        """Descriptors above 2 that the parent left open are gone once the
        daemon runs, also when it finds no /proc to list them."""
        for setup in ("", "umount -l /proc"):
            with self.subTest(setup=setup):
                # LeakSanitizer reads /proc at exit and fails without it.
                if setup and "ASAN_OPTIONS" in os.environ:
                    self.skipTest("no /proc under LeakSanitizer")
                sb = self.start(setup=NO_CORE + '; exec 9<>"$T/inherited" 7</dev/zero; '
                                + setup)
                fd_dir = "/proc/%d/fd" % sb.pid
                targets = []
                for fd in os.listdir(fd_dir):
                    # The core opens and closes a netlink socket at each
                    # read of the interfaces: one may be gone already.
                    try:
                        targets.append(os.readlink(os.path.join(fd_dir, fd)))
                    except FileNotFoundError:
                        pass
                self.assertNotIn(os.path.join(sb.tmp, "inherited"), targets)
                self.assertNotIn("/dev/zero", targets)
                self.assertStandardNull(sb.pid)
                self.stopped_in_order(sb, signal.SIGTERM)

    def test_closed_standard_descriptors(self):
        """Started with 0, 1 or 2 closed: all three end on /dev/null, and a
        log file or the system-log socket opened early keeps working."""
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                sb = self.start(close_fds=closed)
                self.assertStandardNull(sb.pid)
                self.stopped_in_order(sb, signal.SIGTERM)
        log = os.path.join(self.make_dir(), "log")
        sb = self.start(["-r", log], close_fds=(1, 2))
        self.stopped_in_order_file(sb, log)

    def stopped_in_order_file(self, sb, log):
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(6), 0)
        with open(log) as f:
            self.assertTrue(f.read().endswith("LOG_INFO    >>> Shutdown <<<\n"))

    def test_terminate_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                sb = self.start()
                start = time.monotonic()
                self.stopped_in_order(sb, sig)
                self.assertLess(time.monotonic() - start, 3.5)
                self.assertEqual(sb.messages().count(">>> Shutdown <<<"), 1)

    def test_signal_storm(self):
        """Many termination signals to the whole process in a burst: it stops
        once, in order."""
        sb = self.start()
        for i in range(200):
            try:
                os.kill(sb.pid, signal.SIGTERM if i % 2 else signal.SIGINT)
            except ProcessLookupError:
                break
        self.assertEqual(sb.wait(6), 0)
        self.assertEqual(sb.messages().count(">>> Shutdown <<<"), 1)

    def test_server_threads_block_termination(self):
        """Every thread but the main one blocks SIGTERM and SIGINT, so these
        always reach the main thread's wait."""
        sb = self.start()
        tasks = lambda: os.listdir("/proc/%d/task" % sb.pid)
        terminate = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))

        def blocked(tid):
            with open("/proc/%d/task/%s/status" % (sb.pid, tid)) as f:
                return int([l for l in f if l.startswith("SigBlk:")][0].split()[1], 16)
        # The main thread unblocks them only inside its wait, which it may
        # reach a little after the server's threads exist.
        wait_for(lambda: len(tasks()) >= 3 and not blocked(sb.pid) & terminate, 5, interval=0.02,
                 what="registration and detector threads, main thread waiting")
        for tid in tasks():
            expected = 0 if int(tid) == sb.pid else terminate
            blocked_now = blocked(tid)
            self.assertEqual(blocked_now & terminate, expected, "thread %s" % tid)
        self.stopped_in_order(sb, signal.SIGTERM)

    def test_fatal_signals(self):
        for sig in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL):
            with self.subTest(sig=sig.name):
                sb = self.start()
                sb.signal(sig)
                self.assertEqual(sb.wait(6), -sig)
                reports = [r for r in sb.logs if "caught signal" in r.message]
                self.assertEqual([(r.severity, r.message) for r in reports],
                                 [(3, FATAL % (sig, signal.strsignal(sig)))])
                self.assertNotIn(">>> Shutdown <<<", sb.messages())

    def test_sigpipe_ignored(self):
        sb = self.start()
        sb.signal(signal.SIGPIPE)
        time.sleep(0.3)
        self.assertTrue(sb.running())
        self.stopped_in_order(sb, signal.SIGTERM)

    def test_sighup_keeps_inherited_disposition(self):
        # Default: SIGHUP ends the process at once, without the banner.
        sb = self.start()
        self.assertFalse(signal_caught(sb.pid, signal.SIGHUP))
        sb.signal(signal.SIGHUP)
        self.assertEqual(sb.wait(6), -signal.SIGHUP)
        self.assertNotIn(">>> Shutdown <<<", sb.messages())
        # Ignored by the parent: it stays ignored.
        sb = self.start(setup=NO_CORE + "; trap '' HUP")
        sb.signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertTrue(sb.running())
        self.stopped_in_order(sb, signal.SIGTERM)

    def test_not_root(self):
        """As another user: the definitions are read first, then the root
        check fails; status 4, no shutdown banner, streams untouched."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        reach = daemon_for_others(folder)
        if reach is None:
            self.skipTest("the daemon's loader is in a folder only root may enter")
        env, daemon = reach
        as_user = env + ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        sb = sandbox.run(as_user + [daemon, "-r", "stderr"],
                         definitions={"printer": DEFINITION, "secret": (DEFINITION, 0)})
        self.assertEqual(sb.status, 4)
        err = sb.stderr.decode()
        # The loader's complaint about the unreadable file comes first; then
        # the root check's line reaches the still unredirected stream.
        self.assertIn("/var/run/veskmdnsd.d/secret", err)
        self.assertRegex(err, r"LOG_        need root privileges\n$")
        self.assertLess(err.index("secret"), err.index("need root privileges"))
        self.assertEqual(sb.messages(), [m for m in sb.messages() if m.startswith(">>> Starting")])
        sb = sandbox.run(as_user + [daemon])
        self.assertEqual(sb.status, 4)
        crit = [r for r in sb.logs if r.severity == 2]
        self.assertEqual([r.message for r in crit], ["need root privileges"])
        self.assertNotIn(">>> Shutdown <<<", sb.messages())

    def test_privilege_drop_failures(self):
        """Each failing step: its LOG_CRIT line, status 4, no shutdown banner."""
        eperm = "can't drop privileges 1 (Operation not permitted)"
        cases = [
            ("getpwnam", [], 'grep -v "^nobody:" /etc/passwd > "$T/passwd"; '
                             'mount --bind "$T/passwd" /etc/passwd; '
                             'echo "passwd: files" > "$T/nss"; '
                             'mount --bind "$T/nss" /etc/nsswitch.conf'),
            ("devnull", [], "umount /dev/null; rm /dev/null; mkdir /dev/null"),
            (eperm, ["setpriv", "--bounding-set=-setgid"], ""),
            (eperm, ["setpriv", "--bounding-set=-setuid"], ""),
        ]
        # A definition the loader takes without a word, so that the failing
        # step's line is the only one after the banner.
        printer = {"printer": "DESC=P\nTYPE=_ipp._tcp\nPORT=631\n"}
        for message, wrapper, setup in cases:
            with self.subTest(message=message, wrapper=wrapper):
                sb = sandbox.run(wrapper + [DAEMON], definitions=printer, setup=setup)
                self.assertEqual(sb.status, 4, sb.stderr)
                self.assertEqual([(r.severity, r.message) for r in sb.logs[1:]],
                                 [(2, message)])

    def test_capability_allow_list_without_setpcap(self):
        """Started without CAP_SETPCAP, as under a service manager's
        capability allow-list: the bounding set cannot be emptied and is left
        as it is; the daemon still becomes nobody with no capability and
        no_new_privs, and runs."""
        setgid, setuid, setpcap, net_bind_service = 6, 7, 8, 10
        with open("/proc/self/status") as f:
            ours = int([l for l in f if l.startswith("CapBnd:")][0].split()[1], 16)
        cases = [
            # systemd: CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_NET_BIND_SERVICE
            ("allow-list", "-all,+setuid,+setgid,+net_bind_service",
             1 << setuid | 1 << setgid | 1 << net_bind_service),
            # docker --cap-drop ALL --cap-add SETUID --cap-add SETGID
            ("setuid and setgid only", "-all,+setuid,+setgid", 1 << setuid | 1 << setgid),
            # systemd: CapabilityBoundingSet=~CAP_SETPCAP
            ("all but setpcap", "-setpcap", ours & ~(1 << setpcap)),
        ]
        for what, bounding, left in cases:
            with self.subTest(what):
                sb = self.start(wrapper=["setpriv", "--bounding-set=" + bounding])
                st = proc_status(sb.pid)
                self.assertEqual(st["Uid"].split(), [str(NOBODY)] * 4)
                self.assertEqual(st["Gid"].split(), [str(NOBODY)] * 4)
                for field in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                    self.assertEqual(int(st[field], 16), 0, field)
                self.assertEqual(int(st["CapBnd"], 16), left)
                self.assertEqual(st["NoNewPrivs"], "1")
                self.assertEqual([r for r in sb.logs if r.severity == 2], [])
                self.stopped_in_order(sb, signal.SIGTERM)

    def test_small_address_space(self):
        """Under a 16 MiB address-space limit (its resident set is about
        2 MiB) the daemon starts both server threads and stops in order."""
        if any(name.endswith("SAN_OPTIONS") for name in os.environ):
            self.skipTest("a sanitizer runtime reserves more address space than the limit")
        sb = self.start(setup=NO_CORE + "; ulimit -v 16384")
        wait_for(lambda: len(os.listdir("/proc/%d/task" % sb.pid)) >= 3, 5, interval=0.02,
                 what="registration and detector threads")
        self.stopped_in_order(sb, signal.SIGTERM)
        self.assertEqual([r for r in sb.logs if r.severity is not None and r.severity <= 3], [])

    def test_standard_stream_log_after_redirection(self):
        # Lines logged after the streams are redirected are discarded.
        sb = self.start(["-r", "stdout"])
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.wait(6), 0)
        self.assertEqual(sb.stdout, b"")
        self.assertEqual(len(sb.logs), 1)  # the start banner


if __name__ == "__main__":
    unittest.main()
