"""Run-time dependencies and exported symbols of the daemon and the core."""
import os
import re
import subprocess
import sys
import unittest

DAEMON = os.environ.get("VESK_DAEMON", "")
CORE = os.environ.get("VESK_CORE", "")
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

# Only the C library, POSIX threads where it is a library of its own, and the
# dynamic loader; the C++ runtime is linked in statically.
SYSTEM = re.compile(r"^(libc\.so(\.\d+)?|libc\.musl-[\w.-]+|libpthread\.so\.\d+|"
                    r"ld-linux[\w.-]*\.so\.\d+|ld-musl-[\w.-]+)$")

# Public names of the daemon's modules, by the module that defines them.
EXPORTS = {
    "globals": ["Globals_init", "Globals_syslog", "Globals_trimPath",
                "Globals_shutdown", "logFile"],
    "main": ["ProgramName"],
    "config": ["config_load", "config_entry_list"],
    "server": ["Server_start", "Server_stop"],
}


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


class ElfTest(unittest.TestCase):
    def test_needed(self):
        for path, extra in ((DAEMON, {"libmdnsembed.so"}), (CORE, set())):
            with self.subTest(path=path):
                libs = needed(path)
                if path == DAEMON:
                    self.assertTrue(any(l.startswith("libc") for l in libs), libs)
                odd = [l for l in libs if not SYSTEM.match(l) and l not in extra]
                self.assertEqual(odd, [], "unexpected NEEDED entries")

    def test_daemon_exports(self):
        symbols = dynamic_symbols(DAEMON)
        for module, names in EXPORTS.items():
            if not os.path.exists(os.path.join(SOURCES, module + ".cpp")):
                continue
            for name in names:
                with self.subTest(name=name):
                    self.assertIn(name, symbols)

    def test_program_name(self):
        out = subprocess.run(["objdump", "-t", "-j", ".rodata", DAEMON], capture_output=True,
                             text=True, check=True).stdout
        sizes = [int(l.split()[-2], 16) for l in out.splitlines() if l.endswith(" ProgramName")]
        self.assertEqual(sizes, [10])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
