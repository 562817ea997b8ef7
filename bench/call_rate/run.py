#!/usr/bin/env python3
"""The main thread of the running program under a steady rate of calls.

The program starts in a private home (its own folders and a PulseAudio
server with null devices, one line "alice" on an address where nothing
answers, automatic answer after 0 s, also beside other calls) on its own
SIP port. SIPp places --calls calls at --rate per second straight to the
line over UDP on the address of the run's own test host (a network
namespace made for the run, see bench/test_hosts.py: the program's
transports sit on its interface addresses, not on loopback, and the load
never goes to the machine's); each call is held --hold ms after its 200
while SIPp echoes the program's RTP back, then SIPp sends BYE.

What is read:
- the program's own stall reports ("Main thread stalled N ms") in its log;
- the main thread's answer time to a request on the test control socket,
  sent every 10 ms all through the calls (it is read and answered on the
  main thread, so its round trip is how long the main thread was away);
- SIPp's failed calls, the 486 responses it received (each must say "486
  Max Calls", else the call fails) and the time from INVITE to 200 of each
  answered call.
The aim: no main-thread stall above 50 ms and every call answered.
With --max-calls below the calls in progress the program refuses the rest
with "486 Max Calls"; the run prints how many.

Usage: bench/call_rate/run.py [--build build] [--program PATH] [--calls 400]
       [--rate 40] [--hold 1000] [--max-calls 200] [--runs 1] [--keep]
       [--perf [--perf-call-graph dwarf]]
"""
import argparse
import csv
import glob
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import test_hosts  # noqa: E402
STALL = re.compile(r"Main thread stalled (\d+) ms")


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_even_port():
    while True:
        p = free_port()
        if p % 2 == 0 and p < 64000:
            return p


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def contains(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


class Prober(threading.Thread):
    """Sends one request every `period` seconds on the test control socket
    and keeps each answer's round trip in milliseconds."""

    def __init__(self, path, period=0.01):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.period = period
        self.rtts = []
        self.halt = threading.Event()

    def run(self):
        f = self.sock.makefile("rb")
        while not self.halt.is_set():
            t0 = time.monotonic()
            self.sock.sendall(b"ping\n")
            if not f.readline():
                break
            self.rtts.append((time.monotonic() - t0) * 1000.0)
            rest = self.period - (time.monotonic() - t0)
            if rest > 0:
                time.sleep(rest)

    def stop(self):
        self.halt.set()
        self.join(5)
        self.sock.close()


def last_stat_row(folder):
    """SIPp's last statistics row (-trace_stat) as a dict."""
    files = glob.glob(os.path.join(folder, "*_.csv"))
    if not files:
        return {}
    with open(files[0], newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    if len(rows) < 2:
        return {}
    return dict(zip(rows[0], rows[-1]))


def refused_486(folder):
    """486 responses SIPp received (-trace_counts)."""
    files = glob.glob(os.path.join(folder, "*_counts.csv"))
    if not files:
        return 0
    with open(files[0], newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    if len(rows) < 2:
        return 0
    return sum(int(v) for k, v in zip(rows[0], rows[-1]) if k.endswith("_486_Recv") and v.isdigit())


def answer_times(folder):
    """INVITE to 200 per answered call, ms (-trace_rtt)."""
    out = []
    for path in glob.glob(os.path.join(folder, "*_rtt.csv")):
        with open(path, newline="") as f:
            for row in csv.reader(f, delimiter=";"):
                try:
                    out.append(float(row[1]))
                except (IndexError, ValueError):
                    pass
    return out


def one_run(args, n):
    program = args.program or os.path.join(args.build, "app", "ui", "rovuzo")
    home = tempfile.mkdtemp(prefix="rvz-callrate-")
    for d in ("home", "data/Rovuzo", "config", "run", "sipp"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    port = free_port()
    dead = free_port()
    ini = os.path.join(home, "data/Rovuzo/config.ini")
    with open(ini, "w") as f:
        f.write(f"[logging]\nenabled=1\n[sip]\nstun=\nsip_port={port}\n"
                f"[calls]\nask_default_url_handler=0\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=0\n"
                f"auto_answer_while_busy=1\nauto_answer_while_busy_policy=parallel\n"
                f"max_simultaneous={args.max_calls}\n"
                f"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=127.0.0.1:{dead}\nusername=alice\n"
                "transport=0\nrequire_srtp=0\nproxy_mode=off\n")
    os.chmod(ini, 0o600)
    control = os.path.join(home, "run", "control")
    env = dict(os.environ, HOME=f"{home}/home", XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_RUNTIME_DIR=f"{home}/run", QT_QPA_PLATFORM="offscreen", ROVUZO_TEST_CONTROL_SOCKET=control)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("PULSE_SERVER", None)
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out",
                    "--load=module-null-source source_name=in"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(home, "data/Rovuzo/rovuzo.log")
    cmd = [program]
    if args.perf:
        cmd = ["perf", "record", "--call-graph", args.perf_call_graph, "-F", "499", "-o",
               os.path.join(home, "perf.data"), "--"] + cmd
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prober = None
    try:
        if not wait_for(lambda: contains(log, "Start-up finished"), 60) or not os.path.exists(control):
            raise RuntimeError(f"the program did not start (see {log})")
        time.sleep(3)
        with open(log, errors="replace") as f:
            skip = len(f.read())
        prober = Prober(control)
        prober.start()
        ip = test_hosts.ADDRESS
        scenario = os.path.join(home, "uac.xml")
        with open(os.path.join(HERE, "uac.xml")) as f:
            text = f.read().replace("[hold_ms]", str(args.hold))
        with open(scenario, "w") as f:
            f.write(text)
        sipp_dir = os.path.join(home, "sipp")
        sipp = subprocess.run(["sipp", "-sf", scenario, "-s", "alice", f"{ip}:{port}", "-i", ip,
                               "-p", str(free_port()), "-mi", ip, "-mp", str(free_even_port()), "-rtp_echo",
                               "-m", str(args.calls), "-r", str(args.rate), "-l", str(max(2 * args.rate, 200)),
                               "-timeout", str(args.calls // max(1, args.rate) + 60) + "s", "-nostdin",
                               "-trace_stat", "-fd", "1", "-trace_counts", "-trace_rtt", "-rtt_freq", "1",
                               "-trace_err", "-error_file", os.path.join(sipp_dir, "errors.log")],
                              cwd=sipp_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        prober.stop()
        with open(log, errors="replace") as f:
            tail = f.read()[skip:]
        stalls = [int(m) for m in STALL.findall(tail)]
        stat = last_stat_row(sipp_dir)
        failed = int(stat.get("FailedCall(C)", "0") or 0)
        refused = refused_486(sipp_dir)
        answers = sorted(answer_times(sipp_dir))
        ok = len(answers)
        rtts = sorted(prober.rtts)
        result = {
            "longest_probe": rtts[-1] if rtts else float("nan"),
            "probes_over_50": sum(1 for r in rtts if r > 50),
            "probes": len(rtts),
            "stall_lines": len(stalls),
            "longest_logged": max(stalls) if stalls else 0,
            "answered": ok,
            "failed": failed,
            "refused_486": refused,
            "answer_median": statistics.median(answers) if answers else float("nan"),
            "answer_max": answers[-1] if answers else float("nan"),
            "sipp_exit": sipp.returncode,
        }
        print(f"run {n}: longest main-thread stall {result['longest_probe']:.0f} ms (probe, "
              f"{result['probes_over_50']} of {result['probes']} probes above 50 ms); "
              f"logged stalls {result['stall_lines']}, longest {result['longest_logged']} ms; "
              f"calls answered {ok} of {args.calls}, failed {failed} (486 received {refused}); "
              f"INVITE to 200 median {result['answer_median']:.0f} ms, max {result['answer_max']:.0f} ms "
              f"(sipp exit {sipp.returncode})", flush=True)
        return result
    finally:
        if prober and prober.is_alive():
            prober.stop()
        proc.send_signal(signal.SIGINT if args.perf else signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        subprocess.run(["pulseaudio", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if args.keep or args.perf:
            print(f"  run folder kept: {home}")
        else:
            shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--program", help="the program to run (default: BUILD/app/ui/rovuzo)")
    ap.add_argument("--calls", type=int, default=400)
    ap.add_argument("--rate", type=int, default=40)
    ap.add_argument("--hold", type=int, default=1000, help="ms each call lasts after its 200")
    ap.add_argument("--max-calls", type=int, default=200, help="the program's simultaneous-call limit")
    ap.add_argument("--runs", type=int, default=1, help="runs (medians are printed when more than one)")
    ap.add_argument("--keep", action="store_true", help="keep each run's folder (logs)")
    ap.add_argument("--perf", action="store_true", help="record the program with perf")
    ap.add_argument("--perf-call-graph", default="fp",
                    help="perf's call graph: fp, or dwarf for stacks through libraries built without frame pointers")
    args = ap.parse_args()
    for tool in ("sipp", "pulseaudio"):
        if not shutil.which(tool):
            print(f"peer missing: {tool}")
            return 77
    test_hosts.run_inside("callrate")
    results = [one_run(args, i + 1) for i in range(args.runs)]
    if args.runs > 1:
        med = lambda k: statistics.median(r[k] for r in results)
        print(f"medians of {args.runs} runs: longest main-thread stall {med('longest_probe'):.0f} ms "
              f"(aim <= 50), logged stalls {med('stall_lines'):.0f} (longest {med('longest_logged'):.0f} ms), "
              f"answered {med('answered'):.0f} of {args.calls}, failed {med('failed'):.0f}, "
              f"486 {med('refused_486'):.0f}, INVITE to 200 median {med('answer_median'):.0f} ms, "
              f"max {med('answer_max'):.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
