#!/usr/bin/python3
"""Benchmarks of veskmdnsd against avahi-daemon, side by side in one run.

Every responder runs alone in a network namespace of its own on one bridge
(itself in a namespace), and is measured from a client namespace on the same
bridge. The two responders take turns within each repetition, in alternating
order, so both see the same machine. Run by bench/run.sh, which builds what
this needs; see README.md, "Performance".
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))

from netns import TestBed  # noqa: E402
from wait import wait_for  # noqa: E402
import crowd  # noqa: E402
import responders  # noqa: E402
from responders import SERVICE_TYPE, cpu_ns, rss_kib  # noqa: E402
import wire  # noqa: E402

INSTANCE = "Bench"
CROWD_INSTANCE = "Printer"
HOST = "benchhost"
CROWD_HOST = "node"
responder_ip = crowd.device_ip


def fqdn(instance):
    return f"{instance}.{SERVICE_TYPE}.local.".lower()


PTR_OWNER = f"{SERVICE_TYPE}.local."

SWEEP_RATES = (1000, 2000, 5000, 10000, 12500, 15000, 20000, 25000, 30000, 40000, 50000,
               60000, 75000, 100000, 125000, 150000, 200000, 250000, 300000)

# Settings of one run: the full run and the smoke run differ only in counts,
# and in that only the full run judges the targets (a smoke run is too short
# to hold them, so its table says so instead of "NO").
FULL = dict(judged=True, reps=5, legacy_count=100, mcast_count=10, cpu_rate=1000, cpu_secs=3,
            sweep_secs=1.0, sweep_top=SWEEP_RATES[-1], scale=(1, 100, 1000), scale_reps=3,
            scale_wait=90, crowd=(20, 50, 100, 200), crowd_hosts=("distinct", "same"),
            crowd_large=(200, 300, 400, 500, 1000), stagger=(200,),
            stagger_orders=("address", "random"), stagger_gap=0.1, stagger_wait=60,
            crowd_reps=1, crowd_wait=300, crowd_after=60)
SMOKE = dict(judged=False, reps=1, legacy_count=20, mcast_count=2, cpu_rate=1000, cpu_secs=1,
             sweep_secs=0.2, sweep_top=10000, scale=(1, 20), scale_reps=1, scale_wait=15,
             crowd=(20,), crowd_hosts=("distinct", "same"), crowd_large=(), stagger=(8,),
             stagger_orders=("address",), stagger_gap=0.1, stagger_wait=6, crowd_reps=1,
             crowd_wait=6, crowd_after=3)
# What a smoke run must have measured for every responder (--check).
ESSENTIAL = {"single": ("start_announce", "rtt_uSRV", "rtt_mSRV", "cpu_query", "max_rate",
                        "rss_idle"),
             "scale": ("scale_time_20", "scale_cpu_20", "scale_ptr_20"),
             "conv": ("crowd_wrong_distinct_20", "crowd_resolving_distinct_20",
                      "crowd_pps_distinct_20", "crowd_wrong_same_20",
                      "crowd_resolving_same_20", "crowd_pps_same_20",
                      "wire_violations_same_20")}
# ... and for ours alone (avahi-daemon is not run staggered).
ESSENTIAL_OURS = {"conv": ("stagger_named_address_8", "wire_violations_stagger_address_8")}

# One case of figure 6: kind "crowd" (all start at once; variant: distinct or
# same host names) or "stagger" (one joins every stagger_gap s; variant: the
# order, address or random); net: the kind of link (crowd.py).
Case = collections.namedtuple("Case", "kind n variant net")


def case_key(case):
    """The suffix of a case's figures: "same_200", "address_200"; on the
    IPv6-only link "_v6" follows (the IPv4 link's keys are as before it)."""
    return f"{case.variant}_{case.n}" + ("_v6" if case.net == "v6" else "")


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
        self.details = {}   # per responder: the wire audit's findings, per case

    # -- helpers -----------------------------------------------------------
    def record(self, impl, key, value):
        self.results[impl.name].setdefault(key, []).append(value)

    def client_run(self, argv, timeout, client=None):
        r = (client or self.client).run([self.vkbench] + [str(a) for a in argv],
                                        timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"vkbench {argv[0]} failed: {r.stderr.strip()}")
        return r.stdout

    def capture(self, path, secs, client=None):
        proc = (client or self.client).popen([self.vkbench, "capture", "eth0", path, str(secs)],
                                             stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("capture did not start")
        return proc

    def stop_capture(self, proc):
        """Stops a capture; returns the frames it reports it lost (or None)."""
        if proc.poll() is not None and proc.stdout.closed:
            return None
        self.bed.stop(proc, timeout=5)
        text = proc.stdout.read()
        proc.stdout.close()
        return crowd.pcap_dropped(text)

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
        figures = self.args.figures
        cases = self.crowd_cases() if "conv" in figures else []
        v4 = max([1] + [c.n for c in cases if c.net == "v4"])
        with TestBed("bench") as bed:
            self.bed = bed
            self.link = crowd.Link(bed, "v4", v4, tag="r")
            self.client, self.hosts, self.macs = self.link.client, self.link.hosts, self.link.macs
            started = time.monotonic()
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
            with crowd.HostBacklog(v4) as backlog:
                self.crowd_cases_on(self.link, [c for c in cases if c.net == "v4"])
            if backlog.text:
                self.notes.append(f"host: {backlog.text}")
            large = [c for c in cases if c.net == "v6"]
            if large:
                # The IPv6-only link is made when its cases come, beside the
                # other, and goes with them.
                n = max(c.n for c in large)
                with TestBed("crowd6") as bed6, crowd.HostBacklog(n) as backlog:
                    self.log(f"building an IPv6-only link of {n} devices")
                    try:
                        link = crowd.Link(bed6, "v6", n, tag="s")
                    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                        self.notes.append(f"the IPv6-only link could not be made: {e}")
                        link = None
                    if link:
                        self.crowd_cases_on(link, large)
                if backlog.text:
                    self.notes.append(f"host: {backlog.text}")
            self.elapsed = time.monotonic() - started
        if self.static:
            kib, _ = responders.installed_kib(self.static.executable(), self.work)
            self.record(self.static, "installed_static", kib)
        for impl in self.impls:
            kib, names = responders.installed_kib(impl.executable(), self.work)
            self.record(impl, "installed", kib)
            self.notes.append(f"installed files ({impl.name}): {', '.join(names)}")

    def crowd_cases(self):
        """The cases of figure 6 this run measures, in order, each once."""
        c, forced = self.cfg, self.args.crowd_net
        cases = [Case("crowd", n, h, crowd.net_for(n, forced))
                 for n in c["crowd"] for h in c["crowd_hosts"]]
        cases += [Case("crowd", n, "same", crowd.net_for(n, forced or "v6"))
                  for n in c["crowd_large"]]
        cases += [Case("stagger", n, o, crowd.net_for(n, forced))
                  for n in c["stagger"] for o in c["stagger_orders"]]
        return list(dict.fromkeys(cases))

    def case_impls(self, case):
        """avahi-daemon takes part in the crowds on the IPv4 link alone: it
        settled no crowd of 50 within 300 s there."""
        return [i for i in self.impls
                if i.name == "ours" or (case.kind == "crowd" and case.net == "v4")]

    def crowd_cases_on(self, link, cases):
        for rep in range(self.cfg["crowd_reps"]):
            for k, case in enumerate(cases):
                for impl in [i for i in self.ordered(rep + k) if i in self.case_impls(case)]:
                    part = self.crowd if case.kind == "crowd" else self.stagger
                    self.guarded(impl, part, impl, link, case, rep)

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
        self.last_records = int(f[9])   # answer records in the replies counted
        return sent, answered, (c1 - c0)

    def syscalls(self, impl, pid, run):
        """The system calls the responder's threads enter while run() runs,
        counted by perf stat on the raw_syscalls:sys_enter tracepoint; None
        (and a note) without perf."""
        if not shutil.which("perf"):
            self.notes.append("no perf (Debian: linux-perf): system calls not counted")
            return None
        out = os.path.join(self.work, f"{impl.name}-syscalls.csv")
        proc = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-e",
                                 "raw_syscalls:sys_enter", "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)   # attached to every thread
            run()
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)
        with open(out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter":
                    return int(fields[0]) if fields[0].isdigit() else 0
        return None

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
        # A flood of its own, since counting adds to the CPU time.
        got = []
        calls = self.syscalls(impl, r.pid, lambda: got.append(
            self.flood(ip, c["cpu_rate"], c["cpu_secs"], self.mixed_queries(), r.pid)))
        if calls is not None and got and got[0][1]:
            self.record(impl, "syscalls_query", calls / got[0][1])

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
            # A legacy PTR question for the type of all n instances: one reply,
            # as many of them as fit or as the querier's credit lets through.
            sent, answered, cpu = self.flood(responder_ip(0), self.cfg["cpu_rate"],
                                             self.cfg["cpu_secs"], [f"PTR:{PTR_OWNER}"], r.pid)
            if answered:
                self.record(impl, f"scale_ptr_{n}", cpu / answered / 1000)
                self.record(impl, f"scale_ptr_answers_{n}", self.last_records / answered)
            if answered < 0.99 * sent:
                self.notes.append(f"{impl.name}: {n} services: {answered} of {sent} PTR "
                                  f"questions answered")
        except Exception:
            print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            r.stop()
            self.stop_capture(cap)

    # -- figure 6: a crowded link ----------------------------------------
    def start_crowd(self, impl, link, case, tag, at):
        """Starts the case's n devices, device i at at[i] (CLOCK_REALTIME s):
        each is set up in its sandbox beforehand and waits there, so the
        start times do not depend on how fast this machine makes sandboxes.
        Each holds the instance name every other one has ("Printer") and one
        of its own ("Node i"); the host name is shared ("node") or its own."""
        def start(i):
            host = f"bench{i:03d}" if case.variant == "distinct" else CROWD_HOST
            return impl.start(link.hosts[i].name, host, [CROWD_INSTANCE, f"Node {i}"],
                              f"{tag}-{i}", at=at[i])
        begun = time.time()
        with ThreadPoolExecutor(16) as pool:
            rs = list(pool.map(start, range(case.n)))
        self.log(f"[{impl.name}] {case.n} sandboxes set up in {time.time() - begun:.1f} s; "
                 f"the first device starts {min(at) - time.time():.1f} s later")
        late = max(at) - time.time() + 20
        stamps = [r.start_time(timeout=late) for r in rs]
        lag = max(s - a for s, a in zip(stamps, at))
        if lag > 0.05:
            self.notes.append(f"{impl.name}: {case.kind} of {case.n}: a device started "
                              f"{lag:.2f} s after its time")
        return rs, stamps

    def setup_time(self, n):
        """Seconds to allow for setting up n sandboxes before the first start."""
        return 1 + 0.015 * n

    def originals(self, case):
        """The names each device of a case is configured with, as the wire
        shows them: a name it probes beyond these is a rename."""
        def names(i):
            host = f"bench{i:03d}" if case.variant == "distinct" else CROWD_HOST
            return {f"{host}.local.", fqdn(CROWD_INSTANCE), fqdn(f"Node {i}")}
        return [names(i) for i in range(case.n)]

    def stop_crowd(self, rs):
        for r in rs:
            r.sb.signal(signal.SIGTERM)
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda r: r.stop(), rs))

    def machine_figures(self, impl, case, key, rs, t0, t1, softnet0):
        """What the machine gave the case: the CPU the devices used (cores
        busy on average), and packets lost by the kernel or the capture."""
        cpu = sum(cpu_ns(r.pid) for r in rs if r.alive()) / 1e9
        self.record(impl, f"crowd_cores_{key}", cpu / max(t1 - t0, 1e-3))
        self.record(impl, f"crowd_load_{key}", os.getloadavg()[0])
        lost = crowd.softnet_dropped() - softnet0
        self.record(impl, f"crowd_kdrops_{key}", lost)
        if lost:
            self.notes.append(f"{impl.name}: {case.kind} of {case.n}: the kernel dropped {lost} "
                              f"packets for full input queues (net.core.netdev_max_backlog)")

    def wire_figures(self, impl, case, key, link, msgs):
        """Figure 6's wire counts: per device, what it multicast; and every
        breach of RFC 6762's limits (wire.audit), counted, the first few in
        the notes and all in the JSON."""
        devices = {mac: i for i, mac in enumerate(link.macs[:case.n])}
        counts, violations = wire.audit(msgs, devices, self.originals(case))
        for what in WIRE_COUNTS:
            values = sorted(c[what] for c in counts)
            self.record(impl, f"wire_{what}_med_{key}", med(values))
            self.record(impl, f"wire_{what}_max_{key}", values[-1])
        self.record(impl, f"wire_violations_{key}", len(violations))
        by_kind = collections.Counter(v[0] for v in violations)
        for kind in wire.VIOLATION_KINDS:
            self.record(impl, f"wire_{kind}_{key}", by_kind.get(kind, 0))
        self.details.setdefault(impl.name, {})[key] = [
            dict(kind=k, time=t, device=d, text=x) for k, t, d, x, _ in violations]
        # For whoever changes the responder: which records break which
        # limit, most often first, and one instance of each kind.
        where = f"{impl.name}: {case.kind} {case.variant} {case.n} ({case.net})"
        groups = collections.Counter((v[0], v[4]) for v in violations)
        for (kind, group), count in groups.most_common(6):
            self.notes.append(f"{where}: {count} x {kind}: {group}")
        start = min((m.ts for m in msgs), default=0)
        for kind in wire.VIOLATION_KINDS:
            for k, t, d, x, _ in [v for v in violations if v[0] == kind][:1]:
                self.notes.append(f"{where}: for instance: device {d} at {t - start:.3f} s: "
                                  f"{x}")

    class Watch:
        """The client's view of a crowd: the names each device holds, asked
        by legacy unicast, and the cache a host listening on the link keeps,
        fed from the capture (only the copies of the link's family, so that
        each device's packet counts once)."""

        def __init__(self, bench, link, n, pcap):
            self.bench, self.link, self.n = bench, link, n
            self.tail, self.cache = wire.PcapTail(pcap), crowd.Cache(link.family)
            self.addrs = [link.addr(i) for i in range(n)]
            self.dests = [link.dest(i) for i in range(n)]
            self.macs = set(link.macs[:n])
            self.held = [None] * n     # instance names each one holds, last answer
            self.samples = []          # (time, names, wrong, resolving, done)
            self.changes = [0] * n     # renames seen after settling
            self.frames = []           # times of the devices' mDNS frames on the link
            self.msgs = []             # every message seen, for the wire counts

        def read(self):
            for m in self.tail.new():
                self.msgs.append(m)
                # Multicast frames of the devices: what every host on the
                # link receives (replies to the polls go to the client's
                # own port, not to 5353).
                if m.dport == wire.MDNS_PORT and m.mac in self.macs:
                    self.frames.append(m.ts)
                records = wire.cache_records_of(m, self.link.family)
                if records is not None:
                    self.cache.add(m.ts, m.src, records)

        def poll(self, count_renames=False):
            out = self.bench.client_run(["names", 300, PTR_OWNER] + self.dests, timeout=60,
                                        client=self.link.client)
            now = time.time()
            self.read()
            answers = dict(line.split(" ", 1) for line in out.splitlines())
            for i, dest in enumerate(self.dests):
                got = answers.get(dest, "-")
                if got == "-":
                    continue  # a missed poll is no rename
                names = tuple(sorted(got.split("|")))
                if count_renames and self.held[i] is not None:
                    self.changes[i] += len(set(names) - set(self.held[i]))
                self.held[i] = names
            wrong = resolving = 0
            for i, names in enumerate(self.held):
                for name in names or ():
                    addrs = self.cache.resolve(name)
                    wrong += bool(addrs - {self.addrs[i]})
                    resolving += addrs == {self.addrs[i]}
            every = [x for names in self.held for x in (names or ())]
            done = all(h is not None and len(h) == 2 for h in self.held) and \
                len(set(every)) == 2 * self.n and resolving == 2 * self.n
            self.samples.append((now, tuple(self.held), wrong, resolving, done))
            return done

        def wait_settled(self, deadline, not_before=0):
            """Polls until every name has been distinct and resolving to its
            own device, unchanged, for 3 s (from a poll after not_before);
            returns the time of the first of those polls, or None."""
            while time.monotonic() < deadline:
                if self.poll() and self.samples[-1][0] >= not_before:
                    # The first of the unbroken run of settled polls.
                    s = self.samples
                    first = len(s) - 1
                    while first > 0 and s[first - 1][4] and s[first - 1][1] == s[-1][1] and \
                            s[first - 1][0] >= not_before:
                        first -= 1
                    if s[-1][0] - s[first][0] >= 3:
                        return s[first][0]
                time.sleep(0.5)
            return None

    def crowd(self, impl, link, case, rep):
        """N devices started at the same moment on one link. Settled: every
        device holds two names, all 2N distinct, each resolving to its own
        device's address and no other, unchanged for 3 s. Then the link is
        watched for a while (crowd_after)."""
        c, n, hosts = self.cfg, case.n, case.variant
        self.log(f"[{impl.name}] crowd run {rep + 1}: {n} responders, {hosts} host names "
                 f"({case.net})")
        tag = f"{impl.name}-crowd{n}{hosts}{case.net}-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        key = case_key(case)
        setup = self.setup_time(n)
        cap = self.capture(pcap, setup + c["crowd_wait"] + c["crowd_after"] + 60, link.client)
        watch = self.Watch(self, link, n, pcap)
        rs, dropped = [], None
        softnet0 = crowd.softnet_dropped()
        try:
            at = [time.time() + setup] * n
            rs, stamps = self.start_crowd(impl, link, case, tag, at)
            t0 = min(stamps)
            settled_at = watch.wait_settled(time.monotonic() + c["crowd_wait"] -
                                            max(0, time.time() - t0))
            end_of_wait = watch.samples[-1][0]
            self.machine_figures(impl, case, key, rs, t0, end_of_wait, softnet0)
            self.record(impl, f"crowd_wrong_{key}", max(s[2] for s in watch.samples))
            self.record(impl, f"crowd_resolving_{key}", watch.samples[-1][3])
            frames = watch.frames
            if settled_at is None:
                self.notes.append(f"{impl.name}: {n} responders, {hosts} host names "
                                  f"({case.net}): not settled within {c['crowd_wait']} s "
                                  f"({watch.samples[-1][3]} of {2 * n} services resolving to "
                                  f"their own responder)")
                busy = [t for t in frames if t0 <= t <= end_of_wait]
                self.record(impl, f"crowd_pps_{key}", len(busy) / max(end_of_wait - t0, 1e-3))
                return
            self.record(impl, f"crowd_time_{key}", settled_at - t0)
            busy = [t for t in frames if t0 <= t <= settled_at]
            self.record(impl, f"crowd_pps_{key}", len(busy) / max(settled_at - t0, 1e-3))
            # Each responder's host name as the link knows it: where its
            # services point. A host rename after this shows as an address
            # record for another name.
            cache = watch.cache
            targets = {watch.addrs[i]: {t for x in names for t in cache.srv_targets(x)}
                       for i, names in enumerate(watch.held)}
            watch_from = time.time()
            end = time.monotonic() + c["crowd_after"]
            while time.monotonic() < end:
                watch.poll(True)
                time.sleep(1)
            watch.poll(True)
            host_renames = sum(1 for (name, rtype), entries in cache.rrs.items()
                               if rtype == cache.rtype
                               for seen, src in entries.values()
                               if seen > settled_at + 1 and src in targets and
                               name not in targets[src])
            self.record(impl, f"crowd_renames_{key}", sum(watch.changes) + host_renames)
            after = [t for t in frames if t > watch_from]
            self.record(impl, f"crowd_pps_after_{key}",
                        len(after) / max(time.time() - watch_from, 1e-3))
        except Exception:
            for r in rs:
                if not r.alive():
                    print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            # What follows the stop (the goodbyes) is no part of the case.
            stop = time.time()
            self.stop_crowd(rs)
            dropped = self.stop_capture(cap)
            watch.read()
            watch.msgs = [m for m in watch.msgs if m.ts < stop]
            self.capture_lost(impl, case, dropped)
            if rs:
                self.wire_figures(impl, case, key, link, watch.msgs)

    def capture_lost(self, impl, case, dropped):
        if dropped:
            self.notes.append(f"{impl.name}: {case.kind} of {case.n}: the capture lost "
                              f"{dropped} frames; the cache and the wire counts miss them")

    def stagger(self, impl, link, case, rep):
        """N devices joining one every stagger_gap s (after a power cut,
        leases come back one by one), in address order (each newcomer's
        address above all before it: it wins every simultaneous-probe
        tie-break, RFC 6762 8.2) or in a random order. For each device, the
        time from its start to the moment from which all the names it holds
        at the end resolve to it alone, without a break (crowd.resolved_since,
        replayed over the capture)."""
        c, n, order = self.cfg, case.n, case.variant
        gap = c["stagger_gap"]
        self.log(f"[{impl.name}] staggered run {rep + 1}: {n} responders, {order} order "
                 f"({case.net})")
        tag = f"{impl.name}-stagger{n}{order}{case.net}-{rep}"
        pcap = os.path.join(self.work, f"{tag}.pcap")
        key = f"{order}_{n}" + ("_v6" if case.net == "v6" else "")
        joining = n * gap
        setup = self.setup_time(n)
        cap = self.capture(pcap, setup + joining + c["stagger_wait"] + 60, link.client)
        watch = self.Watch(self, link, n, pcap)
        rs = []
        softnet0 = crowd.softnet_dropped()
        try:
            seq = list(range(n))
            if order == "random":
                random.Random(1000 * n + rep).shuffle(seq)
            first = time.time() + setup
            at = [0.0] * n
            for j, i in enumerate(seq):
                at[i] = first + j * gap
            rs, stamps = self.start_crowd(impl, link, case, tag, at)
            t0, last = min(stamps), max(stamps)
            settled_at = watch.wait_settled(
                time.monotonic() + (last - time.time()) + c["stagger_wait"], not_before=last)
            end_of_wait = watch.samples[-1][0]
            self.machine_figures(impl, case, f"stagger_{key}", rs, t0, end_of_wait, softnet0)
            self.record(impl, f"stagger_joined_{key}", last - t0)
            if settled_at is not None:
                self.record(impl, f"stagger_settled_{key}", settled_at - last)
            else:
                self.notes.append(f"{impl.name}: staggered {order} {n} ({case.net}): not "
                                  f"settled within {c['stagger_wait']} s of the last join "
                                  f"({watch.samples[-1][3]} of {2 * n} services resolving "
                                  f"to their own responder)")
            # The names each holds at the end; a name two devices claim is
            # nobody's.
            held = [set(h or ()) for h in watch.held]
            count = collections.Counter(x for h in held for x in h)
            finals = [{x for x in h if count[x] == 1} if len(h) == 2 else set() for h in held]
        except Exception:
            for r in rs:
                if not r.alive():
                    print(r.diagnostics(), file=sys.stderr)
            raise
        finally:
            stop = time.time()
            self.stop_crowd(rs)
            dropped = self.stop_capture(cap)
            watch.read()
            watch.msgs = [m for m in watch.msgs if m.ts < stop]
            self.capture_lost(impl, case, dropped)
            if rs:
                self.wire_figures(impl, case, f"stagger_{key}", link, watch.msgs)
        since = crowd.resolved_since(watch.msgs, link.family, watch.addrs, finals)
        waits = sorted(s - stamps[i] for i, s in enumerate(since) if s is not None)
        self.record(impl, f"stagger_named_{key}", len(waits))
        if waits:
            self.record(impl, f"stagger_median_{key}", med(waits))
        if len(waits) == n:
            self.record(impl, f"stagger_max_{key}", waits[-1])
        else:
            self.notes.append(f"{impl.name}: staggered {order} {n} ({case.net}): {n - len(waits)} "
                              f"devices not resolvable under their own names at the end")
        self.details.setdefault(impl.name, {})[f"stagger_waits_{key}"] = [
            None if s is None else s - stamps[i] for i, s in enumerate(since)]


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
        ("syscalls_query", f"3 system calls per answered query ({cfg['cpu_rate']}/s, mixed; "
         f"perf stat)", "calls", "{:.2f}", "3 (select, recvmsg, sendmsg)",
         lambda o, a, R: o < 3.5),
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
        r.append((f"scale_ptr_{n}", f"5 {n} services: CPU per legacy PTR query (all of them)",
                  "us", "{:.1f}", "", None))
    for n in cfg["scale"]:
        r.append((f"scale_ptr_answers_{n}", f"5 {n} services: answers per PTR reply", "",
                  "{:.1f}", "", None))
    for n in cfg["scale"]:
        r.append((f"scale_rss_{n}", f"5 {n} services: resident memory", "KiB", "{:.0f}",
                  "", None))
    return r


def growth_rows(cfg, results):
    """Growth from the fewest to the most services, as ratios, per responder."""
    lo, hi = min(cfg["scale"]), max(cfg["scale"])
    out = []
    for what, key in (("CPU per SRV query", "scale_cpu"),
                      ("CPU per legacy PTR query", "scale_ptr"), ("resident memory", "scale_rss"),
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
        if test is not None and not cfg["judged"]:
            holds = "not judged"
        elif test is not None and mo is not None:
            # Without avahi-daemon's figure (--only ours) a target that
            # compares with it raises TypeError on None: "n/a", not "NO".
            try:
                holds = "yes" if test(mo, ma, ours) else "NO"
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
STAGGER_COLUMNS = (
    ("stagger_joined", "joining took (s)", "{:.1f}"),
    ("stagger_named", "resolvable under their own names at the end", "{:.0f}"),
    ("stagger_median", "join -> own names: median (s)", "{:.2f}"),
    ("stagger_max", "join -> own names: max (s)", "{:.2f}"),
    ("stagger_settled", "last join -> all settled (s)", "{:.1f}"),
)
# What wire.audit counts per device, shown as median / max over the devices.
WIRE_COUNTS = ("packets", "answers", "probes", "renames")
WIRE_COLUMNS = tuple((f"wire_{w}", h) for w, h in (
    ("packets", "packets multicast per device"), ("answers", "answer records per device"),
    ("probes", "probes per device"), ("renames", "renames per device")))
MACHINE_COLUMNS = (
    ("crowd_cores", "CPU of the devices (cores)", "{:.1f}"),
    ("crowd_load", "load average at the end", "{:.0f}"),
    ("crowd_kdrops", "kernel input drops", "{:.0f}"),
)
# Targets: settled within 30 s (set for 1,000 devices with the same names;
# every crowd with the same names is held to it), and 10 s with distinct
# host names (set for 200); staggered in address order, each device
# resolvable under its own names within 3 s of joining.
CROWD_LIMIT = {"same": 30, "distinct": 10}
STAGGER_LIMIT = 3


def cases_in(bench, kind):
    return [c for c in bench.crowd_cases() if c.kind == kind]


def wire_table(bench):
    """Figure 6's wire counts: one line per case and responder."""
    heads = [h for _, h in WIRE_COLUMNS] + [k for k in wire.VIOLATION_KINDS] + \
        [h for _, h, _ in MACHINE_COLUMNS]
    lines = ["| 6 wire | link | responder | " + " | ".join(heads) + " |",
             "|---|---|---|" + "---|" * len(heads)]
    for case in bench.crowd_cases():
        key = case_key(case) if case.kind == "crowd" else f"stagger_{case_key(case)}"
        label = (f"{case.n} {case.variant} hosts" if case.kind == "crowd"
                 else f"{case.n} staggered, {case.variant} order")
        for impl in bench.case_impls(case):
            R = bench.results[impl.name]
            if f"wire_violations_{key}" not in R:
                continue
            cells = [f"{spread(R.get(f'{k}_med_{key}', []), '{:.0f}')} / "
                     f"{spread(R.get(f'{k}_max_{key}', []), '{:.0f}')}" for k, _ in WIRE_COLUMNS]
            cells += [spread(R.get(f"wire_{k}_{key}", []), "{:.0f}")
                      for k in wire.VIOLATION_KINDS]
            cells += [spread(R.get(f"{k}_{key}", []), fmt) for k, _, fmt in MACHINE_COLUMNS]
            lines.append(f"| {label} | {case.net} | {impl.name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def crowd_table(bench):
    """Figure 6: one line per case and responder, then the wire counts and
    the targets."""
    cfg, res = bench.cfg, bench.results
    out = []
    crowds, staggers = cases_in(bench, "crowd"), cases_in(bench, "stagger")
    if crowds:
        heads = [h.format(after=cfg["crowd_after"]) for _, h, _ in CROWD_COLUMNS]
        lines = ["| 6 responders | host names | link | responder | " + " | ".join(heads) + " |",
                 "|---|---|---|---|" + "---|" * len(heads)]
        for case in crowds:
            key = case_key(case)
            for impl in bench.case_impls(case):
                R = res[impl.name]
                cells = [spread(R.get(f"{k}_{key}", []), fmt) for k, _, fmt in CROWD_COLUMNS]
                if cells[0] == "n/a" and R.get(f"crowd_wrong_{key}"):
                    cells[0] = f"> {cfg['crowd_wait']}"
                lines.append(f"| {case.n} | {case.variant} | {case.net} | {impl.name} | " +
                             " | ".join(cells) + " |")
        out.append("\n".join(lines))
    if staggers:
        heads = [h for _, h, _ in STAGGER_COLUMNS]
        lines = [f"| 6 staggered (one each {cfg['stagger_gap']:g} s) | order | link | "
                 "responder | " + " | ".join(heads) + " |",
                 "|---|---|---|---|" + "---|" * len(heads)]
        for case in staggers:
            key = case_key(case)
            for impl in bench.case_impls(case):
                R = res[impl.name]
                cells = [spread(R.get(f"{k}_{key}", []), fmt) for k, _, fmt in STAGGER_COLUMNS]
                lines.append(f"| {case.n} | {case.variant} | {case.net} | {impl.name} | " +
                             " | ".join(cells) + " |")
        out.append("\n".join(lines))
    if crowds or staggers:
        out.append(wire_table(bench))
    targets = target_lines(bench, crowds, staggers)
    if targets:
        out.append("\n".join(targets))
    return "\n\n".join(out)


def target_lines(bench, crowds, staggers):
    cfg, R = bench.cfg, bench.results.get("ours", {})
    lines = []

    def say(what, ok, value):
        verdict = ("not judged" if not cfg["judged"] else
                   "n/a" if value == "n/a" else "yes" if ok else "NO")
        lines.append(f"target: {what}: {value}: {verdict}")

    distinct = [c for c in crowds if c.variant == "distinct"]
    largest = max(distinct, key=lambda c: c.n, default=None)
    for case in crowds:
        key = case_key(case)
        if f"crowd_wrong_{key}" not in R or (case.variant == "distinct" and case != largest):
            continue
        limit = CROWD_LIMIT[case.variant]
        where = f"{case.n} responders, {case.variant} host names ({case.net})"
        t = med(R.get(f"crowd_time_{key}", []))
        say(f"{where}: distinct and resolving within {limit} s", t is not None and t <= limit,
            f"{t:.1f} s" if t is not None else f"not within {cfg['crowd_wait']} s")
        if case.variant == "same":
            w = med(R[f"crowd_wrong_{key}"])
            r = med(R.get(f"crowd_renames_{key}", []))
            say(f"{where}: no service on a wrong host at any moment", w == 0, f"{w:.0f}")
            say(f"{where}: no rename in the {cfg['crowd_after']} s after", r == 0,
                "n/a" if r is None else f"{r:.0f}")
    for case in staggers:
        key = case_key(case)
        if case.variant != "address" or f"stagger_named_{key}" not in R:
            continue
        m = med(R.get(f"stagger_max_{key}", []))
        named = med(R[f"stagger_named_{key}"])
        say(f"{case.n} staggered in address order ({case.net}): every device resolvable under "
            f"its own names within {STAGGER_LIMIT} s of joining",
            m is not None and m <= STAGGER_LIMIT,
            f"max {m:.2f} s" if m is not None else f"{case.n - named:.0f} never")
    for case in crowds + staggers:
        key = case_key(case) if case.kind == "crowd" else f"stagger_{case_key(case)}"
        v = med(R.get(f"wire_violations_{key}", []))
        if v is None:
            continue
        label = (f"{case.n} responders, {case.variant} host names" if case.kind == "crowd"
                 else f"{case.n} staggered in {case.variant} order")
        say(f"{label} ({case.net}): the wire counts per device within RFC 6762 limits "
            f"(breaches)", v == 0, f"{v:.0f}")
    return lines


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
    ap.add_argument("--crowd", help="responder counts of figure 6 started together, e.g. "
                    "20,50,100,200 (up to 1023; above 240 on the IPv6-only link), or none; "
                    "replaces the larger counts of the full run too")
    ap.add_argument("--crowd-hosts", help="host naming of figure 6: distinct, same or both "
                    "(distinct,same)")
    ap.add_argument("--crowd-wait", type=int, help="figure 6: seconds to wait for the names "
                    "to settle")
    ap.add_argument("--crowd-net", choices=("v4", "v6"), help="figure 6 on this link only "
                    "(default: IPv4 up to 240 devices, IPv6-only above)")
    ap.add_argument("--stagger", help="figure 6: counts joining one every 100 ms, e.g. 200, "
                    "or none")
    ap.add_argument("--stagger-order", help="address, random or both (address,random)")
    ap.add_argument("--stagger-wait", type=int, help="figure 6: seconds after the last join "
                    "to wait for the names to settle")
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
    def counts(text, what):
        if text == "none":
            return ()
        try:
            values = tuple(int(x) for x in text.split(","))
        except ValueError:
            ap.error(f"{what} takes counts such as 20,200 or none")
        top = crowd.MAX_V4 if args.crowd_net == "v4" else crowd.MAX_DEVICES
        if not all(1 <= x <= top for x in values):
            ap.error(f"{what} takes counts from 1 to {top}" +
                     (" on the IPv4 link" if args.crowd_net == "v4" else ""))
        return values
    if args.crowd:
        cfg["crowd"], cfg["crowd_large"] = counts(args.crowd, "--crowd"), ()
    elif args.crowd_net == "v4":
        cfg["crowd_large"] = ()
    if args.stagger:
        cfg["stagger"] = counts(args.stagger, "--stagger")
    if args.stagger_order:
        cfg["stagger_orders"] = tuple(args.stagger_order.split(","))
        if set(cfg["stagger_orders"]) - {"address", "random"}:
            ap.error("--stagger-order takes address and random")
    if args.stagger_wait:
        cfg["stagger_wait"] = args.stagger_wait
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
    if not cfg["judged"]:
        print("targets: not judged in a smoke run (too short to hold them); see the full run")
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
    if "conv" in args.figures:
        print(f"wire counts: multicast by each device, both families; breaches: a record "
              f"again within {wire.REPEAT_GAP - wire.SLACK_REPEAT:g} s outside a defence, a "
              f"defence again within {wire.DEFENCE_GAP - wire.SLACK_250:g} s (a response "
              f"within {wire.DEFENCE_WINDOW:g} s of another host's probe of the name), a "
              f"name probed again within {wire.PROBE_GAP - wire.SLACK_250:g} s, an attempt "
              f"within {wire.CONFLICT_WAIT - wire.SLACK_REPEAT:g} s of the one before after "
              f"{wire.CONFLICT_BURST} renames in {wire.CONFLICT_PERIOD:g} s; per family")
    for note in bench.notes:
        print(f"note: {note}")
    print(f"elapsed: {bench.elapsed:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"config": cfg, "results": bench.results, "notes": bench.notes,
                       "wire": bench.details}, f, indent=1)
    if args.check:
        missing = [f"{name}:{key}" for name, R in bench.results.items()
                   for group in args.figures
                   for key in ESSENTIAL[group] + (ESSENTIAL_OURS.get(group, ())
                                                  if name == "ours" else ())
                   if not R.get(key)]
        if missing:
            print(f"missing figures: {' '.join(missing)}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
