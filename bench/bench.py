#!/usr/bin/python3
"""Benchmarks of veskmdnsd against avahi-daemon, side by side in one run.

Every responder runs alone in a network namespace of its own on one bridge
(itself in a namespace), and is measured from a client namespace on the same
bridge. The two responders take turns within each repetition, in alternating
order, so both see the same machine. Run by bench/run.sh, which builds what
this needs; see README.md, "Performance".
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))

from linkcache import LinkCache  # noqa: E402
from netns import TestBed  # noqa: E402
from wait import wait_for  # noqa: E402
import responders  # noqa: E402
from responders import SERVICE_TYPE, cpu_ns, rss_kib  # noqa: E402
import wire  # noqa: E402

INSTANCE = "Bench"
CROWD_INSTANCE = "Printer"
HOST = "benchhost"
CLIENT_IP = "192.0.2.2"


# Responders take 192.0.2.10 and up, one /24 for all.
MAX_RESPONDERS = 240


def responder_ip(i):
    return f"192.0.2.{10 + i}"


def fqdn(instance):
    return f"{instance}.{SERVICE_TYPE}.local.".lower()


PTR_OWNER = f"{SERVICE_TYPE}.local."

SWEEP_RATES = (1000, 2000, 5000, 10000, 12500, 15000, 20000, 25000, 30000, 40000, 50000,
               60000, 75000, 100000, 125000, 150000, 200000, 250000, 300000)

# Settings of one run: the full run and the smoke run differ only in counts.
FULL = dict(reps=5, legacy_count=100, mcast_count=10, cpu_rate=1000, cpu_secs=3,
            sweep_secs=1.0, sweep_top=SWEEP_RATES[-1], scale=(1, 100, 1000), scale_reps=3,
            scale_wait=90, crowd=(20, 50, 100, 200), crowd_hosts=("distinct", "same"),
            crowd_reps=1, crowd_wait=300, crowd_after=60)
SMOKE = dict(reps=1, legacy_count=20, mcast_count=2, cpu_rate=1000, cpu_secs=1,
             sweep_secs=0.2, sweep_top=10000, scale=(1, 20), scale_reps=1, scale_wait=15,
             crowd=(20,), crowd_hosts=("distinct", "same"), crowd_reps=1, crowd_wait=6,
             crowd_after=3)
# What a smoke run must have measured for every responder (--check).
ESSENTIAL = {"single": ("start_announce", "rtt_uSRV", "rtt_mSRV", "cpu_query", "max_rate",
                        "rss_idle"),
             "scale": ("scale_time_20", "scale_cpu_20"),
             "conv": ("crowd_wrong_distinct_20", "crowd_resolving_distinct_20",
                      "crowd_pps_distinct_20", "crowd_wrong_same_20",
                      "crowd_resolving_same_20", "crowd_pps_same_20")}

class Bench:
    def __init__(self, args, cfg, impls):
        self.args, self.cfg, self.impls = args, cfg, impls
        self.vkbench = args.vkbench
        self.work = args.work
        self.results = {impl.name: {} for impl in impls}
        self.static = None
        self.floor = {}
        if args.static_daemon and any(i.name == "ours" for i in impls):
            # Recorded among ours' figures, under keys of its own.
            self.static = responders.Ours(os.path.abspath(args.static_daemon), self.vkbench,
                                          self.work)
        self.notes = []

    # -- helpers -----------------------------------------------------------
    def record(self, impl, key, value):
        self.results[impl.name].setdefault(key, []).append(value)

    def client_run(self, argv, timeout):
        r = self.client.run([self.vkbench] + [str(a) for a in argv], timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"vkbench {argv[0]} failed: {r.stderr.strip()}")
        return r.stdout

    def capture(self, path, secs):
        proc = self.client.popen([self.vkbench, "capture", "eth0", path, str(secs)],
                                 stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("capture did not start")
        return proc

    def stop_capture(self, proc):
        self.bed.stop(proc, timeout=5)

    def wait_idle(self, impl, pid, limit):
        """Waits (at most limit s) until the responder uses under 1 % of a CPU,
        so that a measurement does not count its announcing."""
        deadline = time.monotonic() + limit
        last = cpu_ns(pid)
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = cpu_ns(pid)
            if now - last < 5_000_000:
                return
            last = now
        self.notes.append(f"{impl.name}: still busy {limit} s after the announcements")

    def log(self, text):
        if not self.args.quiet:
            print(text, file=sys.stderr, flush=True)

    # -- the bed -----------------------------------------------------------
    def run(self):
        count = max(self.cfg["crowd"] + (1,)) if "conv" in self.args.figures else 1
        with TestBed("bench") as bed:
            self.bed = bed
            lan = bed.bridge("lan")
            self.client = bed.host("cl", lan, f"{CLIENT_IP}/24")
            self.hosts = [bed.host(f"r{i}", lan, f"{responder_ip(i)}/24") for i in range(count)]
            self.client.link_local("eth0")
            for h in self.hosts:
                h.link_local("eth0")
            self.macs = [h.mac("eth0") for h in self.hosts]
            started = time.monotonic()
            figures = self.args.figures
            for rep in range(self.cfg["reps"] if "single" in figures else 0):
                self.guarded(self.impls[0], self.echo_floor, rep)
                for impl in self.ordered(rep):
                    self.guarded(impl, self.single, impl, rep)
                    if impl.name == "ours" and self.static:
                        self.guarded(impl, self.static_memory, rep)
            for rep in range(self.cfg["scale_reps"] if "scale" in figures else 0):
                for impl in self.ordered(rep):
                    for n in self.cfg["scale"]:
                        self.guarded(impl, self.scale, impl, n, rep)
            for rep in range(self.cfg["crowd_reps"] if "conv" in figures else 0):
                case = 0
                for n in self.cfg["crowd"]:
                    for hosts in self.cfg["crowd_hosts"]:
                        for impl in self.ordered(rep + case):
                            self.guarded(impl, self.crowd, impl, n, hosts, rep)
                        case += 1
            self.elapsed = time.monotonic() - started
        if self.static:
            kib, _ = responders.installed_kib(self.static.executable(), self.work)
            self.record(self.static, "installed_static", kib)
        for impl in self.impls:
            kib, names = responders.installed_kib(impl.executable(), self.work)
            self.record(impl, "installed", kib)
            self.notes.append(f"installed files ({impl.name}): {', '.join(names)}")

    def guarded(self, impl, part, *args):
        """Runs one part; a failure is noted and the run goes on, so the table
        still shows every figure that could be measured."""
        try:
            part(*args)
        except (RuntimeError, TimeoutError, OSError, ValueError, KeyError,
                subprocess.SubprocessError) as e:
            self.notes.append(f"{impl.name}: {part.__name__} failed: {e}")
            self.log(f"[{impl.name}] {part.__name__} failed: {e}")

    def ordered(self, rep):
        return self.impls if rep % 2 == 0 else list(reversed(self.impls))

    # -- figures 1 to 4: one responder, one service ------------------------
    def single(self, impl, rep):
        self.log(f"[{impl.name}] run {rep + 1}: start, latency, flood")
        tag = f"{impl.name}-single-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        cap = self.capture(pcap, 30)
        r = impl.start(self.hosts[0].name, HOST, [INSTANCE], tag)
        try:
            t0 = r.start_time()
            mac = self.macs[0]
            owner = fqdn(INSTANCE)
            wait_for(lambda: owner in wire.first_announcements(wire.messages(pcap), mac), 10,
                     interval=0.1, what=f"{impl.name} announcement")
            # Let the announcements end before anything is asked: a record is
            # multicast at most once a second, so an answer would wait.
            time.sleep(6)
            self.wait_idle(impl, r.pid, 10)
            self.stop_capture(cap)
            msgs = wire.messages(pcap)
            t_ann = wire.first_announcements(msgs, mac)[owner]
            t_probe = wire.first_probe(msgs, mac)
            t_sprobe = wire.first_probe(msgs, mac, owner)
            self.record(impl, "start_probe", (t_probe - t0) * 1000)
            self.record(impl, "start_announce", (t_ann - t0) * 1000)
            self.record(impl, "probe_announce", (t_ann - t_sprobe) * 1000)
            # Only the IPv4 copies: a responder sends each packet once per family.
            v4 = [m for m in msgs if "." in m.src]
            probes = wire.probe_times(v4, mac, owner)
            if len(probes) >= 3:
                self.record(impl, "probe_span", (probes[2] - probes[0]) * 1000)
            anns = wire.announcement_times(v4, mac, owner)
            if len(anns) >= 2:
                self.record(impl, "announce_gap", (anns[1] - anns[0]) * 1000)
            self.record(impl, "rss_idle", rss_kib(r.pid))
            self.record(impl, "rss_anon", rss_kib(r.pid, "RssAnon"))
            self.latency(impl, responder_ip(0))
            self.cpu(impl, r, responder_ip(0))
            self.sweep(impl, responder_ip(0), r.pid)
            self.record(impl, "rss_flood", rss_kib(r.pid))
            if not r.alive():
                raise RuntimeError(f"{impl.name} ended during the flood")
        except Exception:
            print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            r.stop()
            self.stop_capture(cap)

    def static_memory(self, rep):
        """Figure 4 for the fully static musl build, the form a device runs."""
        impl = self.static
        tag = f"static-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        cap = self.capture(pcap, 30)
        r = impl.start(self.hosts[0].name, HOST, [INSTANCE], tag)
        try:
            owner = fqdn(INSTANCE)
            wait_for(lambda: owner in wire.first_announcements(wire.messages(pcap),
                                                                self.macs[0]), 10,
                     interval=0.1, what="static build's announcement")
            time.sleep(3)
            self.wait_idle(impl, r.pid, 10)
            self.record(impl, "rss_idle_static", rss_kib(r.pid))
        finally:
            r.stop()
            self.stop_capture(cap)

    def latency(self, impl, ip):
        """Figure 2: round trips on the wire, legacy unicast then multicast."""
        c = self.cfg
        out = self.client_run(["rtt", "eth0", ip, c["legacy_count"], 10, "ping",
                               f"uSRV:{fqdn(INSTANCE)}", f"uPTR:{PTR_OWNER}"],
                              timeout=c["legacy_count"] + 30)
        # Multicast: a record is multicast at most once a second (RFC 6762 6.2).
        out += self.client_run(["rtt", "eth0", ip, c["mcast_count"], 1300,
                                f"mSRV:{fqdn(INSTANCE)}", f"mPTR:{PTR_OWNER}"],
                               timeout=c["mcast_count"] * 3 + 30)
        samples, lost = {}, {}
        for line in out.splitlines():
            kind, _, value = line.split()
            if value == "timeout":
                lost[kind] = lost.get(kind, 0) + 1
            else:
                samples.setdefault(kind, []).append(float(value) / 1000)
        for kind in ("ping", "uSRV", "uPTR", "mSRV", "mPTR"):
            if samples.get(kind):
                self.record(impl, f"rtt_{kind}", statistics.median(samples[kind]))
            if lost.get(kind):
                self.notes.append(f"{impl.name}: {lost[kind]} {kind} questions unanswered")

    def flood(self, ip, rate, secs, queries, pid):
        c0 = cpu_ns(pid)
        out = self.client_run(["flood", ip, rate, secs] + queries, timeout=secs + 30)
        c1 = cpu_ns(pid)
        f = out.split()
        sent, answered, send_secs = int(f[1]), int(f[3]), float(f[5])
        self.last_send_rate = sent / send_secs if send_secs > 0 else 0
        return sent, answered, (c1 - c0)

    def mixed_queries(self):
        name = fqdn(INSTANCE)
        return [f"PTR:{PTR_OWNER}", f"SRV:{name}", f"TXT:{name}", f"A:{HOST}.local.",
                f"ANY:{name}"]

    def cpu(self, impl, r, ip):
        """Figure 3: CPU per answered query at a fixed, modest rate, and at a
        ten times higher one, where a wake-up serves several questions."""
        c = self.cfg
        sent, answered, cpu = self.flood(ip, c["cpu_rate"], c["cpu_secs"],
                                         self.mixed_queries(), r.pid)
        if answered:
            self.record(impl, "cpu_query", cpu / answered / 1000)
        self.record(impl, "cpu_answered", 100 * answered / sent)
        sent, answered, cpu = self.flood(ip, 10 * c["cpu_rate"], c["cpu_secs"],
                                         self.mixed_queries(), r.pid)
        if answered >= 0.99 * sent:
            self.record(impl, "cpu_query_fast", cpu / answered / 1000)

    def echo_floor(self, rep):
        """The same flood against a bare UDP echo in the responder's place: what
        the kernel alone costs per question and answer on this bed; once with
        the fewest system calls (recvfrom, sendto), once with the daemon's
        (select over two sockets, recvmsg, sendmsg with the interface)."""
        c = self.cfg
        for mode, key in (("echo", "floor_query"), ("loop", "floor_loop_query")):
            proc = self.hosts[0].popen([self.vkbench, mode])
            try:
                time.sleep(0.3)
                for k, rate in ((key, c["cpu_rate"]), (key + "_fast", 10 * c["cpu_rate"])):
                    sent, answered, cpu = self.flood(responder_ip(0), rate, c["cpu_secs"],
                                                     self.mixed_queries(), proc.pid)
                    if answered:
                        self.floor.setdefault(k, []).append(cpu / answered / 1000)
            finally:
                self.bed.stop(proc)

    def sweep(self, impl, ip, pid):
        """Figure 3: the highest rate answered at least 99 %, in steps."""
        best = 0
        for rate in [r for r in SWEEP_RATES if r <= self.cfg["sweep_top"]]:
            sent, answered, _ = self.flood(ip, rate, self.cfg["sweep_secs"],
                                           self.mixed_queries(), pid)
            if self.last_send_rate < 0.9 * rate:
                self.notes.append(f"{impl.name}: the client sent only "
                                  f"{self.last_send_rate:.0f} of {rate} queries/s; "
                                  f"the sweep stops there")
                break
            if answered < 0.99 * sent:
                # One retry: a stall of a few milliseconds on a shared machine
                # overflows a socket buffer at these rates.
                time.sleep(0.5)
                sent, answered, _ = self.flood(ip, rate, self.cfg["sweep_secs"],
                                               self.mixed_queries(), pid)
                if answered < 0.99 * sent:
                    break
            best = rate
            time.sleep(0.3)
        else:
            self.notes.append(f"{impl.name}: answered every step up to the top rate "
                              f"{self.cfg['sweep_top']}/s")
        self.record(impl, "max_rate", best)

    # -- figure 5: scale ---------------------------------------------------
    def scale(self, impl, n, rep):
        self.log(f"[{impl.name}] scale run {rep + 1}: {n} services")
        tag = f"{impl.name}-scale{n}-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        names = [INSTANCE] if n == 1 else [f"{INSTANCE} {i:04d}" for i in range(n)]
        owners = {fqdn(x) for x in names}
        cap = self.capture(pcap, self.cfg["scale_wait"] + 10)
        r = impl.start(self.hosts[0].name, HOST, names, tag)
        mac = self.macs[0]
        try:
            t0 = r.start_time()

            def all_announced():
                seen = wire.first_announcements(wire.messages(pcap), mac)
                return owners <= set(seen) and max(seen[o] for o in owners)
            try:
                t_all = wait_for(all_announced, self.cfg["scale_wait"], interval=1,
                                 what="all announced")
                self.record(impl, f"scale_time_{n}", t_all - t0)
            except TimeoutError:
                seen = wire.first_announcements(wire.messages(pcap), mac)
                self.notes.append(f"{impl.name}: {len(owners & set(seen))} of {n} services "
                                  f"announced within {self.cfg['scale_wait']} s")
            self.stop_capture(cap)
            self.wait_idle(impl, r.pid, self.cfg["scale_wait"])
            self.record(impl, f"scale_rss_{n}", rss_kib(r.pid))
            step = max(1, n // 64)
            queries = [f"SRV:{fqdn(x)}" for x in names[::step][:64]]
            sent, answered, cpu = self.flood(responder_ip(0), self.cfg["cpu_rate"],
                                             self.cfg["cpu_secs"], queries, r.pid)
            if answered:
                self.record(impl, f"scale_cpu_{n}", cpu / answered / 1000)
            if answered < 0.99 * sent:
                self.notes.append(f"{impl.name}: {n} services: {answered} of {sent} SRV "
                                  f"questions answered")
        except Exception:
            print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            r.stop()
            self.stop_capture(cap)

    # -- figure 6: a crowded link ----------------------------------------
    def crowd(self, impl, n, hosts, rep):
        """N responders started together on one link, each with the instance
        name every other one has ("Printer") and one of its own ("Node i"),
        with distinct host names or all the same one. Each responder is asked
        by legacy unicast, twice a second, which instance names it holds; what
        they resolve to is what a client listening on the link holds in its
        cache (tests/lib/linkcache.py). Settled: every responder holds two
        names, all 2N distinct, each resolving to its own responder's address
        and no other, unchanged for 3 s. Then the link is watched for a
        minute."""
        c = self.cfg
        self.log(f"[{impl.name}] crowd run {rep + 1}: {n} responders, {hosts} host names")
        tag = f"{impl.name}-crowd{n}{hosts}-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        cap = self.capture(pcap, c["crowd_wait"] + c["crowd_after"] + 60)
        tail, cache = wire.PcapTail(pcap), LinkCache()
        ips = [responder_ip(i) for i in range(n)]
        macs = set(self.macs[:n])
        rs = []
        key = f"{hosts}_{n}"
        try:
            def start(i):
                host = "node" if hosts == "same" else f"bench{i:03d}"
                return impl.start(self.hosts[i].name, host, [CROWD_INSTANCE, f"Node {i}"],
                                  f"{tag}-{i}")
            with ThreadPoolExecutor(16) as pool:
                rs = list(pool.map(start, range(n)))
            stamps = [r.start_time() for r in rs]
            t0 = min(stamps)
            if max(stamps) - t0 > 1:
                self.notes.append(f"{impl.name}: {n} responders started within "
                                  f"{max(stamps) - t0:.1f} s")
            held = [None] * n      # instance names each one holds, last answer
            samples = []           # (time, names tuple, wrong, resolving)
            changes = [0] * n      # renames seen after settling
            frames = []            # times of the responders' mDNS frames on the link

            def poll(count_renames):
                out = self.client_run(["names", 300, PTR_OWNER] + ips, timeout=30)
                now = time.time()
                for m in tail.new():
                    # Multicast frames of the responders: what every host on
                    # the link receives (their replies to the client's polls
                    # go to its own port, not to 5353).
                    if m.dport == wire.MDNS_PORT and m.mac in macs:
                        frames.append(m.ts)
                    records = wire.cache_records(m)
                    if records is not None:
                        cache.add(m.ts, m.src, records)
                answers = dict(line.split(" ", 1) for line in out.splitlines())
                for i, ip in enumerate(ips):
                    got = answers.get(ip, "-")
                    if got == "-":
                        continue  # a missed poll is no rename
                    names = tuple(sorted(got.split("|")))
                    if count_renames and held[i] is not None:
                        changes[i] += len(set(names) - set(held[i]))
                    held[i] = names
                wrong = resolving = 0
                for i, names in enumerate(held):
                    for name in names or ():
                        addrs = cache.resolve(name)
                        wrong += bool(addrs - {ips[i]})
                        resolving += addrs == {ips[i]}
                every = [x for names in held for x in (names or ())]
                done = all(h is not None and len(h) == 2 for h in held) and \
                    len(set(every)) == 2 * n and resolving == 2 * n
                samples.append((now, tuple(held), wrong, resolving, done))
                return done

            settled_at = None
            deadline = time.monotonic() + c["crowd_wait"]
            while time.monotonic() < deadline:
                if poll(False):
                    # The first of the unbroken run of settled polls.
                    first = len(samples) - 1
                    while first > 0 and samples[first - 1][4] and \
                            samples[first - 1][1] == samples[-1][1]:
                        first -= 1
                    if samples[-1][0] - samples[first][0] >= 3:
                        settled_at = samples[first][0]
                        break
                time.sleep(0.5)
            end_of_wait = samples[-1][0]
            self.record(impl, f"crowd_wrong_{key}", max(s[2] for s in samples))
            self.record(impl, f"crowd_resolving_{key}", samples[-1][3])
            if settled_at is None:
                self.notes.append(f"{impl.name}: {n} responders, {hosts} host names: not "
                                  f"settled within {c['crowd_wait']} s ({samples[-1][3]} of "
                                  f"{2 * n} services resolving to their own responder)")
                busy = [t for t in frames if t0 <= t <= end_of_wait]
                self.record(impl, f"crowd_pps_{key}", len(busy) / max(end_of_wait - t0, 1e-3))
                return
            self.record(impl, f"crowd_time_{key}", settled_at - t0)
            busy = [t for t in frames if t0 <= t <= settled_at]
            self.record(impl, f"crowd_pps_{key}", len(busy) / max(settled_at - t0, 1e-3))
            # Each responder's host name as the link knows it: where its
            # services point. A host rename after this shows as an address
            # record for another name.
            targets = {ips[i]: {t for x in names for t in cache.srv_targets(x)}
                       for i, names in enumerate(held)}
            watch_from = time.time()
            end = time.monotonic() + c["crowd_after"]
            while time.monotonic() < end:
                poll(True)
                time.sleep(1)
            poll(True)
            host_renames = sum(1 for (name, rtype), entries in cache.rrs.items()
                               if rtype == wire.T_A
                               for seen, src in entries.values()
                               if seen > settled_at + 1 and src in targets and
                               name not in targets[src])
            self.record(impl, f"crowd_renames_{key}", sum(changes) + host_renames)
            after = [t for t in frames if t > watch_from]
            self.record(impl, f"crowd_pps_after_{key}",
                        len(after) / max(time.time() - watch_from, 1e-3))
        except Exception:
            for r in rs:
                if not r.alive():
                    print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            for r in rs:
                r.sb.signal(signal.SIGTERM)
            with ThreadPoolExecutor(16) as pool:
                list(pool.map(lambda r: r.stop(), rs))
            self.stop_capture(cap)


# -- the table -------------------------------------------------------------

def med(values):
    return statistics.median(values) if values else None


def spread(values, fmt):
    if not values:
        return "n/a"
    m = fmt.format(med(values))
    if len(values) == 1:
        return m
    return f"{m} [{fmt.format(min(values))}-{fmt.format(max(values))}]"


def rows(cfg):
    """(key, label, unit, number format, target text, test(ours, avahi, ours results))."""
    r = [
        ("start_probe", "1 start -> first probe", "ms", "{:.0f}", "", None),
        ("start_announce", "1 start -> first SRV announcement", "ms", "{:.0f}",
         "<= 1050 (floor 750-1000 + 50)", lambda o, a, R: o <= 1050),
        ("probe_announce", "1 service probe -> announcement", "ms", "{:.0f}",
         "<= 800 (3 probes: 750 + 50)", lambda o, a, R: o <= 800),
        ("probe_span", "1 first -> third service probe (RFC: 500)", "ms", "{:.0f}", "", None),
        ("announce_gap", "1 first -> second announcement (RFC: >= 1000)", "ms", "{:.0f}",
         "", None),
        ("rtt_ping", "2 client round trip (ICMP echo)", "ms", "{:.3f}", "", None),
        ("rtt_uSRV", "2 SRV, legacy unicast", "ms", "{:.3f}",
         "<= avahi, <= ping + 1", lambda o, a, R: o <= a and o <= med(R["rtt_ping"]) + 1),
        ("rtt_uPTR", "2 PTR, legacy unicast", "ms", "{:.3f}", "", None),
        ("rtt_mSRV", "2 SRV, multicast", "ms", "{:.3f}",
         "<= avahi, <= ping + 1", lambda o, a, R: o <= a and o <= med(R["rtt_ping"]) + 1),
        ("rtt_mPTR", "2 PTR, multicast (20-120 by design)", "ms", "{:.1f}", "", None),
        ("cpu_query", f"3 CPU per answered query ({cfg['cpu_rate']}/s, mixed)", "us",
         "{:.1f}", "<= avahi / 3", lambda o, a, R: o <= a / 3),
        ("cpu_query_fast", f"3 CPU per answered query ({10 * cfg['cpu_rate']}/s, mixed)", "us",
         "{:.1f}", "", None),
        ("floor_query", f"3 floor: a bare UDP echo (recvfrom, sendto), {cfg['cpu_rate']}/s",
         "us", "{:.1f}", "", None),
        ("floor_query_fast", f"3 floor: a bare UDP echo (recvfrom, sendto), "
         f"{10 * cfg['cpu_rate']}/s", "us", "{:.1f}", "", None),
        ("floor_loop_query", f"3 floor: an echo with our system calls (select, recvmsg, "
         f"sendmsg), {cfg['cpu_rate']}/s", "us", "{:.1f}", "", None),
        ("floor_loop_query_fast", f"3 floor: an echo with our system calls (select, recvmsg, "
         f"sendmsg), {10 * cfg['cpu_rate']}/s", "us", "{:.1f}", "", None),
        # The difference of two noisy figures: shown, not judged.
        ("above_floor", f"3 CPU per query above the floor with our system calls "
         f"({cfg['cpu_rate']}/s)", "us", "{:.1f}", "", None),
        ("above_floor_fast", f"3 CPU per query above the floor with our system calls "
         f"({10 * cfg['cpu_rate']}/s)", "us", "{:.1f}", "", None),
        ("cpu_answered", f"3 answered at {cfg['cpu_rate']}/s", "%", "{:.1f}", "", None),
        ("max_rate", "3 highest rate answered >= 99 %", "q/s", "{:.0f}", ">= 3 x avahi",
         lambda o, a, R: o >= 3 * a),
        ("rss_idle", "4 resident memory, idle", "KiB", "{:.0f}", "<= avahi / 4",
         lambda o, a, R: o <= a / 4),
        ("rss_idle_static", "4 resident memory, idle (static musl build)", "KiB", "{:.0f}",
         "<= avahi / 4", lambda o, a, R: o <= a / 4),
        ("rss_anon", "4 resident memory, idle: private (RssAnon)", "KiB", "{:.0f}", "", None),
        ("rss_flood", "4 resident memory, after the flood", "KiB", "{:.0f}", "", None),
        ("installed", "4 installed size (stripped, without libc)", "KiB", "{:.0f}",
         "<= avahi / 4", lambda o, a, R: o <= a / 4),
        ("installed_static", "4 installed size (static musl build, one file)", "KiB",
         "{:.0f}", "<= avahi / 4", lambda o, a, R: o <= a / 4),
    ]
    for n in cfg["scale"]:
        r.append((f"scale_time_{n}", f"5 {n} services: start -> all announced", "s",
                  "{:.2f}", "", None))
    for n in cfg["scale"]:
        test = (lambda o, a, R: o <= 2 * med(R["scale_cpu_1"])) if n != 1 else None
        r.append((f"scale_cpu_{n}", f"5 {n} services: CPU per SRV query", "us", "{:.1f}",
                  "<= 2 x with 1" if n != 1 else "", test))
    for n in cfg["scale"]:
        r.append((f"scale_rss_{n}", f"5 {n} services: resident memory", "KiB", "{:.0f}",
                  "", None))
    return r


def growth_rows(cfg, results):
    """Growth from the fewest to the most services, as ratios, per responder."""
    lo, hi = min(cfg["scale"]), max(cfg["scale"])
    out = []
    for what, key in (("CPU per SRV query", "scale_cpu"), ("resident memory", "scale_rss"),
                      ("time until all announced", "scale_time")):
        cells = []
        for name in ("ours", "avahi"):
            R = results.get(name, {})
            a, b = med(R.get(f"{key}_{lo}", [])), med(R.get(f"{key}_{hi}", []))
            cells.append(f"x{b / a:.2f}" if a and b else "n/a")
        out.append((f"5 growth {lo} -> {hi} services: {what}", cells))
    return out


def table(bench):
    cfg, res = bench.cfg, bench.results
    # The echo floor belongs to neither responder: shown in both columns, and
    # subtracted from each one's CPU per query.
    # Each run's figure less the floor measured just before it, in the same
    # repetition, where both are there; otherwise less the median floor.
    # The floor with the responder's own system calls is the one subtracted.
    for R in res.values():
        R.update({k: v for k, v in bench.floor.items()})
        for above, key, floor in (("above_floor", "cpu_query", "floor_loop_query"),
                                  ("above_floor_fast", "cpu_query_fast",
                                   "floor_loop_query_fast")):
            cpu, floors = R.get(key, []), bench.floor.get(floor, [])
            if cpu and len(cpu) == len(floors):
                R[above] = [v - f for v, f in zip(cpu, floors)]
            elif cpu and floors:
                R[above] = [v - med(floors) for v in cpu]
    ours, avahi = res.get("ours", {}), res.get("avahi", {})
    lines = ["| figure | unit | ours | avahi-daemon | ours/avahi | target | holds |",
             "|---|---|---|---|---|---|---|"]
    for key, label, unit, fmt, target, test in rows(cfg):
        # The static build's rows compare with avahi-daemon's ordinary figure.
        o, a = ours.get(key, []), avahi.get(key.replace("_static", ""), [])
        mo, ma = med(o), med(a)
        ratio = f"{mo / ma:.2f}" if mo is not None and ma else "n/a"
        holds = ""
        if test is not None and mo is not None:
            try:
                holds = "yes" if test(mo, ma if ma is not None else float("nan"), ours) \
                    else "NO"
            except (TypeError, KeyError):
                holds = "n/a"
        lines.append(f"| {label} | {unit} | {spread(o, fmt)} | {spread(a, fmt)} | {ratio} | "
                     f"{target} | {holds} |")
    for glabel, (co, ca) in growth_rows(cfg, res):
        lines.append(f"| {glabel} | ratio | {co} | {ca} | | | |")
    return "\n".join(lines)


# Figure 6's columns: key prefix, heading, number format.
CROWD_COLUMNS = (
    ("crowd_time", "until distinct and resolving (s)", "{:.1f}"),
    ("crowd_wrong", "most services on a wrong host", "{:.0f}"),
    ("crowd_resolving", "resolving to their own responder at the end", "{:.0f}"),
    ("crowd_renames", "renames in the {after} s after", "{:.0f}"),
    ("crowd_pps", "packets/s on the link until settled", "{:.0f}"),
    ("crowd_pps_after", "packets/s after", "{:.1f}"),
)


def crowd_table(bench):
    """Figure 6: one line per count, host naming and responder."""
    cfg, res = bench.cfg, bench.results
    heads = [h.format(after=cfg["crowd_after"]) for _, h, _ in CROWD_COLUMNS]
    lines = ["| 6 responders | host names | responder | " + " | ".join(heads) + " |",
             "|---|---|---|" + "---|" * len(heads)]
    for n in cfg["crowd"]:
        for hosts in cfg["crowd_hosts"]:
            for impl in bench.impls:
                R = res[impl.name]
                cells = [spread(R.get(f"{k}_{hosts}_{n}", []), fmt)
                         for k, _, fmt in CROWD_COLUMNS]
                if cells[0] == "n/a" and R.get(f"crowd_wrong_{hosts}_{n}"):
                    cells[0] = f"> {cfg['crowd_wait']}"
                lines.append(f"| {n} | {hosts} | {impl.name} | " + " | ".join(cells) + " |")
    # The targets, for the largest count.
    n = max(cfg["crowd"])
    R = res.get("ours", {})
    for hosts, limit in (("same", 30), ("distinct", 10)):
        if hosts not in cfg["crowd_hosts"] or f"crowd_wrong_{hosts}_{n}" not in R:
            continue
        t = med(R.get(f"crowd_time_{hosts}_{n}", []))
        checks = [(f"distinct and resolving within {limit} s", t is not None and t <= limit,
                   f"{t:.1f} s" if t is not None else f"not within {cfg['crowd_wait']} s")]
        if hosts == "same":
            w = med(R[f"crowd_wrong_{hosts}_{n}"])
            r = med(R.get(f"crowd_renames_{hosts}_{n}", []))
            checks += [("no service on a wrong host at any moment", w == 0, f"{w:.0f}"),
                       (f"no rename in the {cfg['crowd_after']} s after", r == 0,
                        "n/a" if r is None else f"{r:.0f}")]
        for what, ok, value in checks:
            verdict = "n/a" if value == "n/a" else "yes" if ok else "NO"
            lines.append(f"target: {n} responders, {hosts} host names: {what}: {value}: "
                         f"{verdict}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", required=True, help="the veskmdnsd executable")
    ap.add_argument("--static-daemon", help="also the static musl build, for figure 4")
    ap.add_argument("--vkbench", required=True, help="the measuring client")
    ap.add_argument("--work", required=True, help="a directory for captures and files")
    ap.add_argument("--smoke", action="store_true", help="short run (about a minute)")
    ap.add_argument("--only", choices=("ours", "avahi"), help="measure one responder")
    ap.add_argument("--reps", type=int, help="repetitions of figures 1-4")
    ap.add_argument("--figures", default="single,scale,conv",
                    help="which parts to run: single (figures 1-4), scale (5), conv (6)")
    ap.add_argument("--scale", help="service counts of figure 5, e.g. 1,100,1000")
    ap.add_argument("--crowd", help="responder counts of figure 6, e.g. 20,50,100,200")
    ap.add_argument("--crowd-hosts", help="host naming of figure 6: distinct, same or both "
                    "(distinct,same)")
    ap.add_argument("--crowd-wait", type=int, help="figure 6: seconds to wait for the names "
                    "to settle")
    ap.add_argument("--json", help="write the raw figures here")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless every responder gave the essential figures")
    args = ap.parse_args()
    cfg = dict(SMOKE if args.smoke else FULL)
    if args.reps:
        cfg["reps"] = args.reps
    if args.scale:
        cfg["scale"] = tuple(int(x) for x in args.scale.split(","))
    if args.crowd:
        cfg["crowd"] = tuple(int(x) for x in args.crowd.split(","))
        if not all(1 <= x <= MAX_RESPONDERS for x in cfg["crowd"]):
            ap.error(f"--crowd takes counts from 1 to {MAX_RESPONDERS}")
    if args.crowd_hosts:
        cfg["crowd_hosts"] = tuple(args.crowd_hosts.split(","))
        if set(cfg["crowd_hosts"]) - {"distinct", "same"}:
            ap.error("--crowd-hosts takes distinct and same")
    if args.crowd_wait:
        cfg["crowd_wait"] = args.crowd_wait
    args.figures = [f for f in args.figures.split(",") if f]
    if set(args.figures) - set(ESSENTIAL):
        ap.error("--figures takes single, scale and conv")
    impls = [responders.Ours(os.path.abspath(args.daemon), args.vkbench, args.work),
             responders.Avahi(args.vkbench, args.work)]
    if args.only:
        impls = [i for i in impls if i.name == args.only]
    bench = Bench(args, cfg, impls)
    bench.run()
    if {"single", "scale"} & set(args.figures):
        print(table(bench))
        print()
    if "conv" in args.figures:
        print(crowd_table(bench))
        print()
    reps = [text for group, text in (("single", f"{cfg['reps']} (figures 1-4)"),
                                     ("scale", f"{cfg['scale_reps']} (5)"),
                                     ("conv", f"{cfg['crowd_reps']} (6)"))
            if group in args.figures]
    print(f"repetitions: {', '.join(reps)}; values are medians [min-max] over the runs"
          + (f", figure 2 per run the median of {cfg['legacy_count']} legacy / "
             f"{cfg['mcast_count']} multicast questions" if "single" in args.figures else ""))
    print(f"avahi-daemon rate limit: {responders.AVAHI_RATELIMIT}")
    for note in bench.notes:
        print(f"note: {note}")
    print(f"elapsed: {bench.elapsed:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"config": cfg, "results": bench.results, "notes": bench.notes}, f,
                      indent=1)
    if args.check:
        missing = [f"{name}:{key}" for name, R in bench.results.items()
                   for group in args.figures for key in ESSENTIAL[group] if not R.get(key)]
        if missing:
            print(f"missing figures: {' '.join(missing)}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
