#!/usr/bin/python3
"""The big-endian MIPS daemons start under qemu-mips-static: the daemon with
libmdnsembed.so and the static daemon each log the start banner, print the
usage text for -h and end with status 0. (Their network side cannot run under
qemu-user on big-endian MIPS.) Each runs in a private mount namespace with its
own system log, so nothing reaches the host's.

    start_mips.py BUILD_DIR SYSROOT
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import sandbox  # noqa: E402


def main():
    build_dir, sysroot = (os.path.abspath(a) for a in sys.argv[1:3])
    failures = 0
    for name in ("veskmdnsd", "veskmdnsd-static"):
        argv = ["/usr/bin/qemu-mips-static", "-L", sysroot,
                os.path.join(build_dir, "src", name), "-h"]
        sb = sandbox.run(argv, timeout=20, definitions={})
        banner = any("Starting" in m for m in sb.messages())
        usage = b"usage: veskmdnsd" in sb.stdout
        if sb.status == 0 and banner and usage:
            print(f"{name}: banner logged, usage printed, status 0")
            continue
        failures += 1
        print(f"{name}: status {sb.status}, banner {banner}, usage {usage}")
        print("  log:", sb.messages())
        print("  stdout:", sb.stdout.decode(errors="replace")[-1000:])
        print("  stderr:", sb.stderr.decode(errors="replace")[-1000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
