#!/usr/bin/env python3
"""Runs one ctest entry of a GoogleTest binary and judges it by what ran.

Usage: run_gtest_entry.py COMMAND [ARGS...]

COMMAND is the test binary, or a script that runs it with "$@" (a private
sound server or session bus). The entry fails whenever the command fails: a
failed case, a sanitizer report, a crash. It counts as skipped (exit 77)
only when the command succeeded and every case that ran skipped, or when it
exited 77 without running the binary. A run of no case at all fails.

Every skipped case is printed as "skipped: SUITE.CASE: REASON", where REASON
is the first line of the case's GTEST_SKIP message, and is added as
"SUITE.CASE<TAB>REASON" to the file that ROVUZO_SKIP_LOG names, if any, so
that CI can list and check each skip however the entry ended.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

SKIP_EXIT = 77
RUN_LINE = re.compile(r"^\[ RUN      \] (\S+)")
END_LINE = re.compile(r"^\[  (SKIPPED |FAILED  |     OK) \] (\S+)")
SKIP_MARK = re.compile(r":\d+: Skipped$")


def skip_reasons(lines):
    """Maps each case that printed a skip to the first line of its reason."""
    reasons = {}
    current = None
    waiting = False
    for line in lines:
        m = RUN_LINE.match(line)
        if m:
            current, waiting = m.group(1), False
            continue
        if current is None:
            continue
        if END_LINE.match(line):
            current, waiting = None, False
        elif SKIP_MARK.search(line):
            waiting = True
        elif waiting:
            text = line.strip()
            if text:
                reasons.setdefault(current, text)
                waiting = False
    return reasons


def record_skips(skips):
    path = os.environ.get("ROVUZO_SKIP_LOG")
    for name, reason in skips:
        print(f"skipped: {name}: {reason}")
    if path and skips:
        # One write per entry in append mode: entries running at once do not
        # interleave their lines.
        with open(path, "a", encoding="utf-8") as f:
            f.write("".join(f"{name}\t{reason}\n" for name, reason in skips))


def cases_of(report):
    for suite in report.get("testsuites", []):
        for case in suite.get("testsuite", []):
            if case.get("status") == "RUN":
                yield f"{case.get('classname')}.{case.get('name')}", case.get("result")


def main(argv):
    if len(argv) < 2:
        print("usage: run_gtest_entry.py COMMAND [ARGS...]", file=sys.stderr)
        return 2
    command = argv[1:]
    # The discovery run only lists the cases.
    if any(arg.startswith("--gtest_list_tests") for arg in command):
        os.execvp(command[0], command)

    with tempfile.TemporaryDirectory(prefix="rovuzo-gtest-") as tmp:
        report_path = os.path.join(tmp, "report.json")
        proc = subprocess.Popen(command + [f"--gtest_output=json:{report_path}"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True, errors="replace", bufsize=1)
        lines = []
        for line in proc.stdout:
            sys.stdout.write(line)
            lines.append(line.rstrip("\n"))
        rc = proc.wait()
        sys.stdout.flush()
        report = None
        if os.path.exists(report_path):
            try:
                with open(report_path, encoding="utf-8", errors="replace") as f:
                    report = json.load(f)
            except ValueError:
                report = None

    reasons = skip_reasons(lines)
    cases = list(cases_of(report)) if report else []
    skipped = [name for name, result in cases if result == "SKIPPED"]
    record_skips([(name, reasons.get(name, "(no reason given)")) for name in skipped])

    if rc < 0:
        print(f"test entry failed: killed by signal {-rc}")
        return 1
    if rc == SKIP_EXIT and report is None:
        # A script that found its peer missing before starting the binary.
        said = next((line.strip() for line in reversed(lines) if line.strip()), "(no reason given)")
        record_skips([(os.path.basename(command[0]), said)])
        return SKIP_EXIT
    if rc != 0:
        print(f"test entry failed: exit code {rc}")
        return rc
    if report is None:
        print("test entry failed: the binary wrote no test report")
        return 1
    if not cases:
        print("test entry failed: no test case ran")
        return 1
    if len(skipped) == len(cases):
        return SKIP_EXIT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
