#!/usr/bin/env python3
"""Checks how the engine's module and the program are linked.

Usage: check_module_linkage.py MODULE PROGRAM SHARED_LIBRARY...

The module must define none of the functions and data of the shared libraries
whose state it shares with the program (a second copy would have state of its
own: a second logger, a second device provider), and the program must not load
the libraries that only the engine needs.
"""
import subprocess
import sys

ENGINE_ONLY = ("libssl.so", "libcrypto.so", "libopus.so", "libwebrtc_audio_processing.so")


def strong_definitions(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # Functions, data, read-only data and zeroed data; weak and unique
        # definitions are merged across libraries by the loader.
        if len(parts) >= 3 and parts[1] in ("T", "D", "R", "B"):
            names.add(parts[2])
    return names


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def main():
    module, program, shared = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = []
    in_module = strong_definitions(module)
    for library in shared:
        both = sorted(in_module & strong_definitions(library))
        if both:
            failures.append(f"{module} defines {len(both)} symbols of {library}, such as {both[:5]}")
    for library in needed(program):
        if library.startswith(ENGINE_ONLY):
            failures.append(f"{program} loads {library}, which only the engine needs")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
