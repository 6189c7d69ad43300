"""The crowded link of figure 6: N devices in namespaces on one bridge, a
client beside them that polls each one for the names it holds and keeps
the cache a listening host would, and the analysis of what crossed the link.

Two kinds of link:
  v4  every device has an IPv4 address in 192.0.2.0/24 (and its IPv6
      link-local one); the client tells the devices apart by IPv4. One /24
      holds at most MAX_V4 devices.
  v6  every device has only its IPv6 link-local address, which the client
      polls and resolves. Link-local addresses are not scarce, so this link
      takes as many devices as a bridge has ports (MAX_DEVICES).
192.0.2.0/24 and 198.51.100.0/24 together would give about 500 IPv4
addresses, but only as two subnets, and a responder ignores IPv4 packets
from outside its own (RFC 6762 section 11): half the crowd would meet the
other half over IPv6 only. A link of one kind throughout is the fairer bed.

Each device's Ethernet address is 02:76:6b plus its index, so the link-local
addresses (EUI-64) rise with the index as the IPv4 ones do: "address order"
means the same on both kinds, and it is the order of the tie-break of
simultaneous probes (RFC 6762 section 8.2).
"""

import fcntl
import ipaddress
import json
import os
import resource

from linkcache import LinkCache
from netns import run
import wire

CLIENT_IP = "192.0.2.2"
# Devices take 192.0.2.10 and up, one /24 for all.
MAX_V4 = 240
# A Linux bridge takes at most 1,024 ports (BR_MAX_PORTS); one is the client's.
MAX_DEVICES = 1023


def device_ip(i):
    return f"192.0.2.{10 + i}"


def device_mac(i):
    return "02:76:6b:%02x:%02x:%02x" % (i >> 16 & 255, i >> 8 & 255, i & 255)


def net_for(n, forced=None):
    """The kind of link a crowd of n devices runs on."""
    if forced in ("v4", "v6"):
        return forced
    return "v4" if n <= MAX_V4 else "v6"


def machine_limits(n):
    """Checks that this machine holds n devices; raises RuntimeError saying
    which limit to raise if not. Only the benchmark's own open-file limit is
    raised here (to its hard limit); nothing of the host's is changed."""
    if n > MAX_DEVICES:
        raise RuntimeError(f"{n} devices: a bridge takes {MAX_DEVICES + 1} ports at most")
    # Each device's sandbox holds three descriptors here (two pipes, the
    # log socket).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 3 * n + 256
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            raise RuntimeError(f"{n} devices need {need} open files; the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    # Each device is a process and three threads of ours (the sandbox's
    # readers); the kernel counts every thread against pid_max.
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    with open("/proc/loadavg") as f:
        tasks = int(f.read().split()[3].split("/")[1])
    if tasks + 5 * n > pid_max:
        raise RuntimeError(f"{n} devices need about {5 * n} more tasks; {tasks} run and "
                           f"kernel.pid_max is {pid_max}")
    # The neighbour tables are the machine's, shared by every namespace: the
    # client alone keeps an entry per device, each device one for the client.
    for fam in ("ipv4", "ipv6"):
        with open(f"/proc/sys/net/{fam}/neigh/default/gc_thresh3") as f:
            thresh = int(f.read())
        if thresh < 4 * n:
            raise RuntimeError(f"{n} devices need net.{fam}.neigh.default.gc_thresh3 of "
                               f"{4 * n} or more (it is {thresh})")


def softnet_dropped():
    """Packets the kernel dropped for a full input queue so far, all CPUs
    (/proc/net/softnet_stat, second column): a bridge floods every multicast
    frame to each port, N copies, and a burst can overflow
    net.core.netdev_max_backlog."""
    total = 0
    with open("/proc/net/softnet_stat") as f:
        for line in f:
            total += int(line.split()[1], 16)
    return total


class Link:
    """A bridge, a client and n devices of one kind (v4 or v6)."""

    def __init__(self, bed, net, n, tag="crowd"):
        machine_limits(n)
        self.net, self.n = net, n
        self.family = 4 if net == "v4" else 6
        self.bridge = bed.bridge(f"{tag}br")
        self.client = bed.host(f"{tag}cl", self.bridge,
                               f"{CLIENT_IP}/24" if net == "v4" else ())
        self.client.link_local("eth0")
        self.hosts = []
        for i in range(n):
            h = bed.host(f"{tag}{i}", self.bridge,
                         f"{device_ip(i)}/24" if net == "v4" else ())
            # A new Ethernet address, and with it a new link-local address
            # (the old one goes when the link goes down).
            run(["ip", "-n", h.name, "-batch", "-"],
                input=f"link set eth0 down\nlink set eth0 address {device_mac(i)}\n"
                      f"link set eth0 up\n")
            self.hosts.append(h)
        self.macs = [device_mac(i) for i in range(n)]
        self.ll = [str(ipaddress.IPv6Address(h.link_local("eth0"))) for h in self.hosts]

    def addr(self, i):
        """Device i's address as the client resolves it."""
        return device_ip(i) if self.net == "v4" else self.ll[i]

    def dest(self, i):
        """Device i's address as the client asks it."""
        return device_ip(i) if self.net == "v4" else f"{self.ll[i]}%eth0"


class Cache(LinkCache):
    """The listening client's cache, resolving names to the addresses of
    the link's family."""

    def __init__(self, family):
        super().__init__()
        self.rtype = wire.T_A if family == 4 else wire.T_AAAA

    def addresses(self, host):
        return set(self.rrs.get((host, self.rtype), {}))


def resolved_since(msgs, family, addrs, finals):
    """For each device, the time from which every name it holds at the end
    (finals[i], instance names) resolves to its own address and no other,
    without a break until the end of msgs; None if that never came.
    The responses are replayed through a fresh cache in the order they
    crossed the link, each checked at the moment it arrived."""
    cache = Cache(family)
    n = len(finals)
    by_name = {}
    for i, names in enumerate(finals):
        for x in names:
            by_name.setdefault(x, set()).add(i)
    by_target = {}     # host name -> devices whose names point at it now
    targets = [set() for _ in range(n)]
    since = [None] * n
    for m in sorted(msgs, key=lambda x: x.ts):
        records = wire.cache_records_of(m, family)
        if not records:
            continue
        cache.add(m.ts, m.src, records)
        touched = set()
        for name, *_ in records:
            touched |= by_name.get(name, set()) | by_target.get(name, set())
        for i in touched:
            now_targets = {t for x in finals[i] for t in cache.srv_targets(x)}
            for t in targets[i] - now_targets:
                by_target.get(t, set()).discard(i)
            for t in now_targets - targets[i]:
                by_target.setdefault(t, set()).add(i)
            targets[i] = now_targets
            ok = bool(finals[i]) and all(cache.resolve(x) == {addrs[i]} for x in finals[i])
            if not ok:
                since[i] = None
            elif since[i] is None:
                since[i] = m.ts
    return since


def pcap_dropped(stdout_text):
    """The frame count `vkbench capture` reports it lost, or None."""
    for line in (stdout_text or "").splitlines():
        if line.startswith("dropped "):
            return int(line.split()[1])
    return None



class HostBacklog:
    """Raises net.core.netdev_max_backlog for a crowd of n devices, and puts
    the old value back at the end. The bridge floods each multicast frame to
    every port, and the copies queue on the sending CPU: with n devices one
    frame takes n places of that queue, and a crowd that probes together
    overflows a backlog sized for a few hundred (the kernel's drops show in
    softnet_dropped). The setting exists only in the machine's own
    namespace; it is the one host setting the benchmark changes, and only
    upward.

    Several benchmark runs may share the machine: each one registers in a
    state file under a lock, the first one notes the value it found, the
    setting is the largest any live run wants, and the last one to leave
    puts the noted value back. A run killed outright stays registered until
    the next run finds its process gone, and that one puts it back then."""

    PATH = "/proc/sys/net/core/netdev_max_backlog"
    STATE = "/tmp/veskbench-netdev-backlog.json"
    PER_DEVICE = 128   # floods of the whole link that may wait on one CPU

    def __init__(self, n):
        self.want = self.PER_DEVICE * n
        self.text = None
        self.registered = False
        self.me = str(os.getpid())

    def _read(self):
        with open(self.PATH) as f:
            return int(f.read())

    def _write(self, value):
        with open(self.PATH, "w") as f:
            f.write(str(value))

    def _update(self, change):
        """Runs change(state) under the lock, with the runs whose process is
        gone left out, then sets the largest value wanted (or the noted one
        when no run is left); returns (value before, value after)."""
        with open(self.STATE + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(self.STATE) as f:
                    state = json.load(f)
            except (OSError, ValueError):
                state = {}
            runs = {pid: want for pid, want in state.get("runs", {}).items()
                    if os.path.exists(f"/proc/{pid}")}
            before = self._read()
            # The value noted by the first run stays, also when that run was
            # killed and left the machine raised.
            state.setdefault("original", before)
            state["runs"] = runs
            change(state)
            runs = state["runs"]
            value = max([state["original"]] + list(runs.values()))
            if value != before:
                self._write(value)
            if runs:
                with open(self.STATE, "w") as f:
                    json.dump(state, f)
            elif os.path.exists(self.STATE):
                os.unlink(self.STATE)
            return before, value

    def __enter__(self):
        before, after = self._update(lambda st: st["runs"].__setitem__(self.me, self.want))
        self.registered = True
        if after != before:
            self.text = f"net.core.netdev_max_backlog {before} -> {after}"
        return self

    def __exit__(self, *exc):
        if not self.registered:
            return False
        before, after = self._update(lambda st: st["runs"].pop(self.me, None))
        if self.text:
            self.text += f" for the run, {after} after it"
        elif after != before:
            self.text = f"net.core.netdev_max_backlog {before} -> {after} at the end"
        return False
