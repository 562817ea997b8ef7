#!/usr/bin/env python3
"""Start-up to first paint of the program against a bare Qt Widgets window,
side by side in one run.

Both run on the offscreen platform in the same environment: private
folders, a private PulseAudio server with null devices, and a private
session bus with gnome-keyring (the program's line password lives there).
The program has one line whose registrar does not answer (registering
starts after the paint and is not timed). Each start is timed from just
before the process is spawned to the end of its first painted and flushed
window, which the probe loaded with LD_PRELOAD (bench/first_paint/
first_paint_probe.cpp) writes down; then the process is stopped. Starts
alternate between the two, in an order that turns each round; one warm-up
start of each is not counted. The
figures are medians of --runs starts and the ratio is ours over the bare
window's. The CPU time each program's main thread and whole process had used
by its first paint is printed as well: it depends less on the machine's load
than the wall time. The bare window showing one line of text is timed too, as a
reference: the font configuration and font its first text loads are a cost
any window with words pays. --compare PATH adds another build of the program (say, one before a
change), timed in the same alternation and environment.

--instructions counts instead the instructions each program's main thread
ran up to its first paint, under callgrind.

Usage: bench/first_paint/run.py [--build build] [--runs 7] [--compare PATH] [--instructions]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.002)
    return pred()


def outer(args):
    """Sets up the folders and re-runs this script on a private session bus
    with gnome-keyring."""
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "pulseaudio"):
        if not shutil.which(tool):
            sys.exit("peer missing: " + tool)
    d = tempfile.mkdtemp(prefix="rovuzo-paint-")
    for sub in ("home", "data/Rovuzo", "config", "run"):
        os.makedirs(os.path.join(d, sub), mode=0o700, exist_ok=True)
    os.chmod(os.path.join(d, "run"), 0o700)
    env = dict(os.environ, HOME=d + "/home", XDG_RUNTIME_DIR=d + "/run", XDG_DATA_HOME=d + "/data",
               XDG_CONFIG_HOME=d + "/config", QT_QPA_PLATFORM="offscreen", ROVUZO_PAINT_DIR=d)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("PULSE_SERVER", None)
    inner = [sys.executable, os.path.abspath(__file__), "--inner", "--build", args.build, "--runs", str(args.runs)]
    if args.instructions:
        inner.append("--instructions")
    if args.compare:
        inner += ["--compare", os.path.abspath(args.compare)]
    script = ('printf %s pw | gnome-keyring-daemon --login >/dev/null || exit 1; '
              'gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1; exec "$@"')
    try:
        rc = subprocess.call(["dbus-run-session", "--", "sh", "-c", script, "paint"] + inner, env=env)
    finally:
        if not args.keep:
            shutil.rmtree(d, ignore_errors=True)
    sys.exit(rc)


def start_to_paint(argv, env, out, timeout=30):
    """Milliseconds from spawning argv to its first paint, and the CPU
    milliseconds its main thread and the whole process had used by then;
    the process is stopped afterwards."""
    if os.path.exists(out):
        os.unlink(out)
    t0 = time.monotonic_ns()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0, timeout):
            raise RuntimeError(f"{argv[0]} painted nothing within {timeout} s")
        with open(out) as f:
            painted, main_cpu, process_cpu = (int(v) for v in f.read().split())
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return (painted - t0) / 1e6, main_cpu / 1e6, process_cpu / 1e6


def count_instructions(args, programs, timed, out, d):
    """Instructions of each program's main thread from its start to its
    first paint, under callgrind (they do not depend on the load); the
    probe ends the process at the paint."""
    if not shutil.which("valgrind"):
        sys.exit("peer missing: valgrind")
    counts = {name: [] for name, _ in programs}
    for i in range(args.runs):
        for name, argv in programs:
            prefix = os.path.join(d, f"callgrind-{i}")
            start_to_paint(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                            f"--callgrind-out-file={prefix}.%p"] + argv, dict(timed, FIRST_PAINT_EXIT="1"), out, 300)
            mains = [f for f in os.listdir(d) if f.startswith(f"callgrind-{i}.") and f.endswith("-01")]
            with open(os.path.join(d, mains[0])) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
            for f in os.listdir(d):
                if f.startswith(f"callgrind-{i}."):
                    os.unlink(os.path.join(d, f))
            counts[name].append(total)
    print(f"main-thread instructions to the first paint, medians of {args.runs} starts under callgrind:")
    for name, values in counts.items():
        print(f"  {name}: {statistics.median(values) / 1e6:.1f} million ({', '.join(f'{v / 1e6:.1f}' for v in values)})")


def inner(args):
    d = os.environ["ROVUZO_PAINT_DIR"]
    build = os.path.abspath(args.build)
    probe = os.path.join(build, "bench/first_paint_probe.so")
    bare = os.path.join(build, "bench/bare_window")
    program = os.path.join(build, "app/ui/rovuzo")
    for f in (probe, bare, program) + ((args.compare,) if args.compare else ()):
        if not os.path.exists(f):
            sys.exit(f"not built: {f}")
    env = dict(os.environ)
    r = subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                        "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=paint_out",
                        "--load=module-null-source source_name=paint_in"], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("peer missing: pulseaudio did not start: " + r.stderr)
    try:
        ini = os.path.join(d, "data/Rovuzo/config.ini")
        with open(ini, "w") as f:
            f.write("[logging]\nenabled=1\n[sip]\nstun=\n[accounts]\norder=a\nselected=a\n"
                    "[account.a]\ndomain=127.0.0.1:9\nusername=alice\npassword=s3cret\ntransport=0\n"
                    "require_srtp=0\nproxy_mode=off\n")
        os.chmod(ini, 0o600)
        out = os.path.join(d, "painted")
        timed = dict(env, LD_PRELOAD=probe, FIRST_PAINT_OUT=out)
        # Per program: wall, main-thread CPU and process CPU of each start.
        runs = {"rovuzo": [], "bare": [], "text": [], "compare": []}
        if args.instructions:
            count_instructions(args, [("rovuzo", [program]), ("bare window", [bare]),
                                      ("bare window with one line of text", [bare, "--text"])] +
                               ([("compared build", [args.compare])] if args.compare else []), timed, out, d)
            return
        argvs = {"rovuzo": [program], "bare": [bare], "text": [bare, "--text"]}
        if args.compare:
            argvs["compare"] = [args.compare]
        names = list(argvs)
        for i in range(args.runs + 1):
            # A program's stop leaves the sound server, bus and keyring busy
            # for a while, which slows whatever starts next: the order turns
            # each round so that each follows each as often, and a pause
            # lets that work end.
            got = {}
            for name in names[i % len(names):] + names[:i % len(names)]:
                got[name] = start_to_paint(argvs[name], timed, out)
                time.sleep(0.3)
            o, t, x, c = got["rovuzo"], got["bare"], got["text"], got.get("compare")
            also = f", bare window with text {x[0]:.1f} ms" + (f", compared build {c[0]:.1f} ms" if args.compare else "")
            if i == 0:
                print(f"warm-up: rovuzo {o[0]:.1f} ms, bare window {t[0]:.1f} ms{also}", flush=True)
                with open(ini) as f:
                    if "password" in f.read():
                        print("note: the password did not move into the keyring", flush=True)
                continue
            runs["rovuzo"].append(o)
            runs["bare"].append(t)
            runs["text"].append(x)
            if args.compare:
                runs["compare"].append(c)
            print(f"start {i}: rovuzo {o[0]:.1f} ms, bare window {t[0]:.1f} ms{also}", flush=True)

        def medians(name):
            return tuple(statistics.median(r[k] for r in runs[name]) for k in range(3))

        o, t, x = medians("rovuzo"), medians("bare"), medians("text")
        print(f"start-up to first paint, medians of {args.runs} starts:")
        print(f"  rovuzo      {o[0]:.1f} ms")
        print(f"  bare window {t[0]:.1f} ms")
        print(f"  ratio {o[0] / t[0]:.2f} (aim <= 1.5)")
        print(f"  bare window with one line of text {x[0]:.1f} ms, ratio {x[0] / t[0]:.2f}")
        if args.compare:
            c = medians("compare")
            print(f"  compared build {c[0]:.1f} ms, ratio {c[0] / t[0]:.2f} ({args.compare})")
        # CPU time depends less on what else runs on the machine than the
        # wall time does: a steadier measure of a program's own work.
        print("CPU time used by the first paint, medians (main thread, whole process):")
        print(f"  rovuzo      {o[1]:.1f} ms, {o[2]:.1f} ms")
        print(f"  bare window {t[1]:.1f} ms, {t[2]:.1f} ms (with text {x[1]:.1f} ms, {x[2]:.1f} ms)")
        if args.compare:
            print(f"  compared build {c[1]:.1f} ms, {c[2]:.1f} ms")
    finally:
        subprocess.run(["pulseaudio", "-k"], env=env, capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "../../build"))
    ap.add_argument("--runs", type=int, default=7, help="starts of each (the median is taken)")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    ap.add_argument("--compare", help="another build of the program, timed alongside")
    ap.add_argument("--instructions", action="store_true",
                    help="count the main thread's instructions up to the first paint under callgrind instead")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.runs < 5:
        sys.exit("--runs must be at least 5")
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
