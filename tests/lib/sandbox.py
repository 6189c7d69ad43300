"""Run the daemon (or any command) in a private mount namespace.

Inside the namespace:
  * /run is a fresh tmpfs ("/var/run" links to it), holding
    /run/veskmdnsd.d with the definition files the test gives;
  * /dev is a tmpfs with null, zero, urandom, random, full and tty bound from
    the real /dev, plus /dev/pts, /dev/shm and the usual /dev/fd links;
  * /dev/log is a Unix datagram socket owned by the test, so every system-log
    message the command sends arrives here with its priority, identity, pid
    and the sender's kernel credentials.
Nothing of this is visible from the host: the host's /dev and /run are never
touched. The command runs inside an existing `ip netns` when one is given,
and otherwise in a fresh network namespace of its own that holds only the
loopback interface, so nothing it sends reaches a real network. It may get
its own host name (UTS namespace).

Usage:

    from sandbox import Sandbox
    with Sandbox([daemon], definitions={"printer": "DESC=P\\nTYPE=_ipp._tcp\\nPORT=631\\n"}) as sb:
        sb.wait_log(r">>> Starting")          # LogRecord, or raises TimeoutError
        sb.signal(signal.SIGTERM)
        status = sb.wait(timeout=5)          # returncode (negative: killed by signal)
        print(sb.stdout, sb.stderr, sb.logs)

Sandbox(argv, definitions=None, netns=None, hostname=None, close_fds=(),
        setup="", stdin=None)
  argv         the command; argv[0] is resolved to an absolute path.
  definitions  None: no /run/veskmdnsd.d at all; a dict name -> content
               (str or bytes) or name -> (content, mode): files in it.
               The directory on the host side is `sb.definitions_dir`.
  netns        name of an `ip netns` to run in (made by the test); None: a
               private network namespace with only "lo" (up).
  hostname     run in a new UTS namespace with this host name.
  close_fds    descriptors among 0, 1, 2 to close before the command starts.
  setup        extra shell commands run as root inside the namespace, after
               the mounts and before the command; $T names the sandbox's
               temporary directory (`sb.tmp`), a place for scratch files.
Methods: start(), wait_log(pattern, timeout, after=0), logs (list),
  signal(sig), wait(timeout) -> status, running(), kill(), close().
The command's environment holds only PATH and any *SAN_OPTIONS of the
test's own. All waits are bounded; close() (also via `with`, also on failure) kills the
command if it still runs, reaps it and removes the temporary directory.
"""

import collections
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

LogRecord = collections.namedtuple(
    "LogRecord",
    "priority facility severity ident pid message cred_pid cred_uid raw")

# "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE", as glibc and musl send it.
_SYSLOG_RE = re.compile(
    rb"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*?)(?:\[(\d+)\])?: (.*?)\n?$",
    re.S)

_DEV_NODES = ("null", "zero", "urandom", "random", "full", "tty")

_SETUP_SCRIPT = r"""
set -e
T=$1; shift
mount --make-rprivate / 2>/dev/null || true
mkdir -p "$T/dev.real"
mount --bind /dev "$T/dev.real"
mount -t tmpfs -o mode=755,size=1m sandbox-dev /dev
for n in %(nodes)s; do
  touch "/dev/$n"; mount --bind "$T/dev.real/$n" "/dev/$n"
done
for d in pts shm; do
  if [ -d "$T/dev.real/$d" ]; then mkdir "/dev/$d"; mount --bind "$T/dev.real/$d" "/dev/$d"; fi
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
touch /dev/log
mount --bind "$T/log.sock" /dev/log
mount -t tmpfs -o mode=755,size=4m sandbox-run /run
if [ -d "$T/definitions" ]; then
  mkdir -m 755 /run/veskmdnsd.d
  mount --bind "$T/definitions" /run/veskmdnsd.d
fi
if [ -n "$HOSTNAME_WANTED" ]; then hostname "$HOSTNAME_WANTED"; fi
if [ -n "$PRIVATE_NET" ]; then ip link set lo up; fi
unset PRIVATE_NET
unset HOSTNAME_WANTED
eval "$SANDBOX_SETUP"
unset SANDBOX_SETUP
exec "$@" %(closes)s
"""


class Sandbox:
    def __init__(self, argv, definitions=None, netns=None, hostname=None,
                 close_fds=(), setup="", stdin=None):
        self.argv = list(argv)
        if self.argv and os.sep in self.argv[0]:
            self.argv[0] = os.path.abspath(self.argv[0])
        self.netns = netns
        self.hostname = hostname
        self.close_fds = tuple(close_fds)
        self.setup = setup
        self.stdin = stdin
        self.tmp = tempfile.mkdtemp(prefix="vesk-sandbox-%d-" % os.getpid())
        os.chmod(self.tmp, 0o755)
        self.definitions_dir = None
        if definitions is not None:
            self.definitions_dir = os.path.join(self.tmp, "definitions")
            os.mkdir(self.definitions_dir, 0o755)
            for name, content in definitions.items():
                self.write_definition(name, content)
        self.logs = []
        self._cond = threading.Condition()
        self._sock = None
        self._stop = False
        self._threads = []
        self.proc = None
        self.pid = None
        self.status = None
        self._out = []
        self._err = []

    # -- definitions -------------------------------------------------------
    def write_definition(self, name, content):
        mode = 0o644
        if isinstance(content, tuple):
            content, mode = content
        if isinstance(content, str):
            content = content.encode()
        path = os.path.join(self.definitions_dir, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    # -- life --------------------------------------------------------------
    def start(self):
        sock_path = os.path.join(self.tmp, "log.sock")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(sock_path)
        os.chmod(sock_path, 0o666)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._sock.settimeout(0.1)
        self._spawn_thread(self._receive)

        closes = " ".join("%d>&-" % fd for fd in self.close_fds)
        script = _SETUP_SCRIPT % {"nodes": " ".join(_DEV_NODES), "closes": closes}
        cmd = ["unshare", "-m", "--propagation", "private"]
        if self.hostname is not None:
            cmd.append("--uts")
        if self.netns is None:
            cmd.append("--net")
        cmd += ["/bin/sh", "-c", script, "sandbox", self.tmp] + self.argv
        if self.netns is not None:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "SANDBOX_SETUP": self.setup,
               "HOSTNAME_WANTED": self.hostname or "",
               "PRIVATE_NET": "1" if self.netns is None else ""}
        # Sanitizer builds of the command take their settings from here.
        for name, value in os.environ.items():
            if name.endswith("SAN_OPTIONS"):
                env[name] = value
        self.proc = subprocess.Popen(
            cmd, stdin=self.stdin if self.stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            cwd=self.tmp)
        self.pid = self.proc.pid
        self._spawn_thread(self._drain, self.proc.stdout, self._out)
        self._spawn_thread(self._drain, self.proc.stderr, self._err)
        return self

    def _spawn_thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _drain(self, stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._cond:
                sink.append(chunk)
                self._cond.notify_all()

    def _receive(self):
        cred_size = struct.calcsize("3i")
        while not self._stop:
            try:
                data, anc, _, _ = self._sock.recvmsg(65536, socket.CMSG_SPACE(cred_size))
            except socket.timeout:
                continue
            except OSError:
                return
            cred_pid = cred_uid = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    cred_pid, cred_uid, _ = struct.unpack("3i", payload[:cred_size])
            record = self._parse(data, cred_pid, cred_uid)
            with self._cond:
                self.logs.append(record)
                self._cond.notify_all()

    @staticmethod
    def _parse(data, cred_pid, cred_uid):
        m = _SYSLOG_RE.match(data)
        if not m:
            return LogRecord(None, None, None, None, None,
                             data.decode("utf-8", "replace"), cred_pid, cred_uid, data)
        pri = int(m.group(1))
        return LogRecord(pri, pri >> 3, pri & 7, m.group(2).decode("utf-8", "replace"),
                         int(m.group(3)) if m.group(3) else None,
                         m.group(4).decode("utf-8", "replace"), cred_pid, cred_uid, data)

    # -- observation -------------------------------------------------------
    def wait_log(self, pattern, timeout=5.0, after=0):
        """First log record from index `after` on whose message matches the
        regular expression `pattern` (re.search); TimeoutError otherwise."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for rec in self.logs[after:]:
                    if rx.search(rec.message):
                        return rec
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no log line matching %r within %.1fs; got %r"
                                       % (pattern, timeout, [r.message for r in self.logs]))
                self._cond.wait(min(left, 0.1))

    def messages(self):
        with self._cond:
            return [r.message for r in self.logs]

    @property
    def stdout(self):
        with self._cond:
            return b"".join(self._out)

    @property
    def stderr(self):
        with self._cond:
            return b"".join(self._err)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout=10.0):
        """Exit status (negative: the signal that ended it); TimeoutError
        when it does not end in time. Output is complete on return."""
        try:
            self.status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("command still running after %.1fs" % timeout)
        for t in self._threads[1:]:
            t.join(timeout=2)
        self._settle_logs()
        return self.status

    def _settle_logs(self, quiet=0.2, bound=2.0):
        # Datagrams sent just before the exit may still be queued.
        deadline = time.monotonic() + bound
        with self._cond:
            count = -1
            while count != len(self.logs) and time.monotonic() < deadline:
                count = len(self.logs)
                self._cond.wait(quiet)

    def kill(self):
        if self.running():
            os.kill(self.pid, 9)

    def close(self):
        if self.proc is not None:
            self.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for stream in (self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        self._stop = True
        if self._sock is not None:
            self._sock.close()
        for t in self._threads:
            t.join(timeout=2)
        # The namespace's mounts on the directory may outlive the process
        # for a moment; retry within a bound.
        for _ in range(50):
            shutil.rmtree(self.tmp, ignore_errors=True)
            if not os.path.exists(self.tmp):
                break
            time.sleep(0.05)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()
        return False


def run(argv, timeout=10.0, **kwargs):
    """Runs a command that ends by itself; returns the finished Sandbox
    (status, stdout, stderr, logs), already cleaned up."""
    sb = Sandbox(argv, **kwargs)
    try:
        sb.start()
        sb.wait(timeout)
    finally:
        sb.close()
    return sb
