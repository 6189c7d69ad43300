"""The two responders under test, each started in a network namespace of the
bed and a private mount namespace (tests/lib/sandbox.py), with its own host
name and its own service definitions.

ours:  veskmdnsd with one definition file per service in its drop-in directory.
avahi: avahi-daemon as a black box: no D-Bus, a private configuration, one
       static service file per service, bind-mounted over /etc/avahi/services.
"""

import glob
import os
import signal
import subprocess

import avahiconf
from sandbox import Sandbox
from wait import wait_for

SERVICE_TYPE = "_bench._tcp"
SERVICE_PORT = 9
SERVICE_TXT = "path=/"

# Debian ships ratelimit-interval-usec=1000000 and ratelimit-burst=1000, which
# caps avahi-daemon at 1,000 packets a second; the flood measures the daemon's
# own capacity, so the benchmark leaves the limit out (no rate limit).
AVAHI_RATELIMIT = "none (Debian's ratelimit-interval-usec/ratelimit-burst left out)"


# The C library family is left out of the installed size on both sides.
LIBC_FAMILY = ("linux-vdso", "libc.so", "ld-linux", "libm.so", "libpthread", "libdl.so",
               "librt.so")


def cpu_ns(pid):
    """CPU time of every thread of a process so far, in ns (schedstat)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def rss_kib(pid, field="VmRSS"):
    """Resident memory in KiB (VmRSS), or another field of /proc/PID/status
    such as RssAnon, the part that is the process's own."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def installed_kib(executable, work):
    """Size of the executable and the shared libraries it needs (ldd), the C
    library family excepted; unstripped files are measured stripped."""
    out = subprocess.run(["ldd", executable], capture_output=True, text=True, timeout=20).stdout
    files = [executable]
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            path = parts[1].split()[0]
            if not any(f in path for f in LIBC_FAMILY):
                files.append(path)
    total, names = 0, []
    for path in files:
        real = os.path.realpath(path)
        copy = os.path.join(work, "strip-" + os.path.basename(real))
        subprocess.run(["strip", "-o", copy, real], capture_output=True, timeout=60)
        size = os.path.getsize(copy) if os.path.exists(copy) else os.path.getsize(real)
        total += size
        names.append(os.path.basename(real))
    return total / 1024, names


def stamp_argv(vkbench, stamp, at):
    """The start of a responder's command line: `vkbench stamp` notes the
    time it is executed, at `at` (CLOCK_REALTIME, s) if given."""
    return [vkbench, "stamp", stamp] + ([str(int(at * 1e9))] if at else []) + ["--"]


class Responder:
    """One running responder: its sandbox, pid and start stamp."""

    def __init__(self, sandbox, stamp_path, log_hint):
        self.sb = sandbox
        self.stamp_path = stamp_path
        self.log_hint = log_hint

    @property
    def pid(self):
        return self.sb.pid

    def start_time(self, timeout=5):
        """CLOCK_REALTIME (s) just before the responder's program was executed."""
        def stamp():
            try:
                with open(self.stamp_path) as f:
                    return f.read().strip()
            except OSError:
                return None
        return int(wait_for(stamp, timeout, interval=0.01, what="the responder to start")) / 1e9

    def alive(self):
        return self.sb.running()

    def stop(self):
        self.sb.signal(signal.SIGTERM)
        try:
            self.sb.wait(timeout=5)
        except TimeoutError:
            pass
        self.sb.close()

    def diagnostics(self):
        text = self.sb.stderr.decode("utf-8", "replace")[-2000:]
        logs = "\n".join(self.sb.messages()[-20:])
        return f"{self.log_hint}: status={self.sb.proc.poll()}\n{text}\n{logs}"


class Ours:
    name = "ours"

    def __init__(self, daemon, vkbench, work):
        self.daemon, self.vkbench, self.work = daemon, vkbench, work

    def start(self, netns, host, services, tag, at=None):
        defs = {f"svc{i:04d}": (f"DESC={name}\nTYPE={SERVICE_TYPE}\nPORT={SERVICE_PORT}\n"
                                f"TXT={SERVICE_TXT}\n")
                for i, name in enumerate(services)}
        stamp = os.path.join(self.work, f"stamp-{tag}")
        if os.path.exists(stamp):
            os.unlink(stamp)
        sb = Sandbox(stamp_argv(self.vkbench, stamp, at) + [self.daemon], definitions=defs,
                     netns=netns, hostname=host)
        sb.start()
        return Responder(sb, stamp, "veskmdnsd")

    def executable(self):
        return self.daemon


class Avahi:
    name = "avahi"
    binary = "/usr/sbin/avahi-daemon"

    def __init__(self, vkbench, work):
        self.vkbench, self.work = vkbench, work

    def start(self, netns, host, services, tag, at=None):
        d = os.path.join(self.work, f"avahi-{tag}")
        svc = os.path.join(d, "services")
        os.makedirs(svc, exist_ok=True)
        for old in glob.glob(os.path.join(svc, "*")):
            os.unlink(old)
        for i, name in enumerate(services):
            with open(os.path.join(svc, f"svc{i:04d}.service"), "w") as f:
                f.write(avahiconf.service(name, SERVICE_TYPE, SERVICE_PORT, SERVICE_TXT))
        conf = os.path.join(d, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(avahiconf.config(host, dbus=False))
        stamp = os.path.join(self.work, f"stamp-{tag}")
        if os.path.exists(stamp):
            os.unlink(stamp)
        # /run is a fresh tmpfs in the sandbox; the pid file and socket go there.
        setup = f"mkdir -p /run/avahi-daemon && mount --bind '{svc}' /etc/avahi/services"
        sb = Sandbox(stamp_argv(self.vkbench, stamp, at) + [self.binary, "-f", conf,
                      "--no-drop-root", "--no-chroot", "--no-rlimits"],
                     netns=netns, hostname=host, setup=setup)
        sb.start()
        return Responder(sb, stamp, "avahi-daemon")

    def executable(self):
        return self.binary
