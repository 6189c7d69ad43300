#!/usr/bin/python3
"""Prints a ctest regular expression that matches the unit tests of a cross
build: the tests whose program runs under the build's emulator (so host
scripts that drive target programs are left out) and that carry neither the
label "net" nor "root". Prints nothing when there is no such test.

    select-units.py BUILD_DIR
"""
import json
import re
import subprocess
import sys


def unit_tests(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    for test in json.loads(out).get("tests", []):
        command = test.get("command") or []
        labels = set()
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels.update(prop.get("value", []))
        if command and re.search(r"qemu-\w+-static$", command[0]) and not labels & {"net", "root"}:
            yield test["name"]


def main():
    names = list(unit_tests(sys.argv[1]))
    if names:
        print("^(" + "|".join(re.escape(n) for n in names) + ")$")


if __name__ == "__main__":
    main()
