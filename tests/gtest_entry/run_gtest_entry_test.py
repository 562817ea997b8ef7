#!/usr/bin/env python3
"""Checks the ctest entry script against a probe binary, and that ctest
fails an entry with a failed case next to a skipped one.

Usage: run_gtest_entry_test.py ENTRY-SCRIPT PROBE-BINARY
"""

import os
import subprocess
import sys
import tempfile

SCRIPT, PROBE = sys.argv[1], sys.argv[2]

# (what, environment, filter, wrapping command, expected exit, skips logged)
CASES = [
    ("every case skipped", {}, "Probe.Skips:Probe.Fails", None, 77,
     ["Probe.Skips\tenvironment missing: probe environment", "Probe.Fails\truns elsewhere: probe"]),
    ("a failed case next to a skipped one", {"PROBE_FAIL": "1"}, "Probe.Skips:Probe.Fails", None, 1,
     ["Probe.Skips\tenvironment missing: probe environment"]),
    ("a passed case next to a skipped one", {"PROBE_PASS": "1"}, "Probe.Skips:Probe.Passes", None, 0,
     ["Probe.Skips\tenvironment missing: probe environment"]),
    ("a sanitizer report after skipped cases", {"PROBE_EXIT": "66"}, "Probe.Skips", None, 66,
     ["Probe.Skips\tenvironment missing: probe environment"]),
    ("a sanitizer report after passed cases", {"PROBE_PASS": "1", "PROBE_EXIT": "66"}, "Probe.Passes", None, 66, []),
    ("no case ran", {}, "Probe.NoSuchCase", None, 1, []),
    ("a script that found its peer missing", {}, "*", ["sh", "-c", 'echo "peer missing: probe-peer"; exit 77', "sh"],
     77, ["sh\tpeer missing: probe-peer"]),
    ("a script that failed before the binary", {}, "*", ["sh", "-c", "echo setup failed; exit 1", "sh"], 1, []),
]


def run_case(what, env, gfilter, wrap, expected, skips, tmp):
    log = os.path.join(tmp, "skips.log")
    if os.path.exists(log):
        os.remove(log)
    full = dict(os.environ, ROVUZO_SKIP_LOG=log, **env)
    for name in ("PROBE_FAIL", "PROBE_PASS", "PROBE_EXIT"):
        if name not in env:
            full.pop(name, None)
    command = [SCRIPT] + (wrap or []) + [PROBE, f"--gtest_filter={gfilter}"]
    proc = subprocess.run(command, env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    logged = open(log).read().splitlines() if os.path.exists(log) else []
    problems = []
    if proc.returncode != expected:
        problems.append(f"exit {proc.returncode}, expected {expected}")
    if logged != skips:
        problems.append(f"skips logged {logged}, expected {skips}")
    if problems:
        return [f"{what}: " + "; ".join(problems) + "\n" + proc.stdout]
    return []


def ctest_fails_the_entry(tmp):
    """ctest itself: the entry's exit code wins over the skip it printed."""
    build = os.path.join(tmp, "ctest")
    os.makedirs(build)
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
        f.write(f'add_test(probe "{SCRIPT}" "{PROBE}" "--gtest_filter=Probe.Skips:Probe.Fails")\n'
                'set_tests_properties(probe PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "PROBE_FAIL=1")\n')
    # The probe's skip is not one of the run's: it stays out of CI's skip log.
    env = {k: v for k, v in os.environ.items() if k != "ROVUZO_SKIP_LOG"}
    proc = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env)
    if proc.returncode == 0 or "***Failed" not in proc.stdout:
        return ["ctest did not fail an entry with a failed and a skipped case:\n" + proc.stdout]
    return []


def main():
    problems = []
    with tempfile.TemporaryDirectory(prefix="rovuzo-entry-test-") as tmp:
        for case in CASES:
            problems += run_case(*case, tmp)
        problems += ctest_fails_the_entry(tmp)
    for p in problems:
        print("FAILED: " + p)
    print(f"entry script: {len(CASES) + 1} checks, {len(problems)} failing")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
