#!/usr/bin/python3
"""The little-endian MIPS daemon, run under qemu-mipsel-static in a network
namespace (and a private mount namespace with its own definitions directory
and system log), advertises a definition that python3-zeroconf resolves from
the other end of the link: first the daemon with libmdnsembed.so, then the
static daemon. With VESK_MIPS16 on, the daemons' own code and the code of
libmdnsembed.so are checked to be MIPS16e first.

    smoke_mipsel.py BUILD_DIR SYSROOT

qemu-user cannot set IP_MULTICAST_IF, so the daemon's host gets a route for
224.0.0.0/4 on its interface; multicast then leaves by that route.
"""
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from netns import TestBed  # noqa: E402
from sandbox import Sandbox  # noqa: E402

INSTANCE = "Cross Smoke"
TYPE = "_http._tcp"
PORT = 8080

# Runs in the client's namespace: resolves the instance (bounded) and prints
# "port address..." or nothing.
RESOLVE = r"""
import sys, time
from zeroconf import Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]])
try:
    deadline = time.monotonic() + float(sys.argv[3])
    info = None
    while info is None and time.monotonic() < deadline:
        info = zc.get_service_info(sys.argv[2] + ".local.",
                                   sys.argv[4] + "." + sys.argv[2] + ".local.", timeout=3000)
    if info is not None:
        print(info.port, *info.parsed_addresses())
finally:
    zc.close()
"""


def advertise(daemon, sysroot, tag):
    """Runs one daemon program on a fresh link; True when the client resolved
    its definition and the daemon then stopped cleanly on SIGTERM."""
    definition = f"DESC={INSTANCE}\nTYPE={TYPE}\nPORT={PORT}\n"
    with TestBed(tag) as bed:
        lan = bed.bridge("lan")
        dev = bed.host("dev", lan, "192.0.2.10/24")
        client = bed.host("cli", lan, "192.0.2.11/24")
        dev.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
        argv = ["/usr/bin/qemu-mipsel-static", "-L", sysroot, daemon]
        with Sandbox(argv, definitions={"smoke": definition}, netns=dev.name,
                     hostname="mipsel-smoke") as sb:
            result = client.run(["/usr/bin/python3", "-c", RESOLVE, "192.0.2.11", TYPE, "25",
                                 INSTANCE], timeout=40)
            found = result.stdout.split()
            ok = found[:1] == [str(PORT)] and "192.0.2.10" in found[1:]
            sb.signal(signal.SIGTERM)
            status = sb.wait(timeout=15)
    name = os.path.basename(daemon)
    if not ok:
        print(f"{name}: zeroconf did not resolve the service: stdout %r stderr %r"
              % (result.stdout, result.stderr[-2000:]))
        print("daemon log:", *sb.messages(), sep="\n  ")
        print("daemon stderr:", sb.stderr.decode(errors="replace")[-2000:])
        return False
    if status != 0:
        print(f"{name}: exited with status {status} after SIGTERM")
        print("daemon log:", *sb.messages(), sep="\n  ")
        return False
    print(f"{name}: resolved {INSTANCE}.{TYPE}.local. -> {' '.join(found)}; stopped with 0")
    return True


def mips16_expected(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        return "VESK_MIPS16:BOOL=ON\n" in cache.readlines()


def code_is_mips16(program, sysroot, wanted):
    """True when the wanted functions of the program are MIPS16e: marked so
    in the symbol table, or (in a shared object) at an odd address."""
    readelf = os.path.join(sysroot, "..", "bin", "mipsel-linux-musl-readelf")
    symbols = subprocess.run([readelf, "-sW", program], capture_output=True, text=True,
                             timeout=30, check=True).stdout
    kinds = {}
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[-2] != "UND":
            kinds[fields[-1]] = "[MIPS16]" in fields or int(fields[1], 16) & 1 == 1
    print(f"MIPS16e functions of {os.path.basename(program)}:",
          {name: kinds.get(name) for name in wanted})
    return all(kinds.get(name) for name in wanted)


def main():
    # The sandbox runs the command from a folder of its own.
    build_dir, sysroot = (os.path.abspath(a) for a in sys.argv[1:3])
    core = ("mDNS_Init", "mDNS_RegisterService")
    for program, wanted in ((os.path.join("src", "veskmdnsd-static"), ("main",) + core),
                            (os.path.join("src", "veskmdnsd"), ("main",)),
                            (os.path.join("mdns", "libmdnsembed.so"), core)):
        path = os.path.join(build_dir, program)
        if mips16_expected(build_dir) and not code_is_mips16(path, sysroot, wanted):
            print(f"{program}: built with VESK_MIPS16 but its code is not MIPS16e")
            return 1
    # The daemon with libmdnsembed.so, and the static one.
    results = [advertise(os.path.join(build_dir, "src", name), sysroot, tag)
               for name, tag in (("veskmdnsd", "xsmoke"), ("veskmdnsd-static", "xsmokes"))]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
