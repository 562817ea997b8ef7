#!/usr/bin/env python3
"""The running program's memory after a burst of cancelled calls.

The program starts in a private home (its own folders and a PulseAudio
server with null devices, one line "alice" on an address where nothing
answers) on its own SIP port. SIPp sends --calls INVITEs to the line at
--rate per second over UDP to the address of the run's own test host (a
network namespace made for the run, see bench/test_hosts.py: the program's
transports sit on its interface addresses, not on loopback, and the load
never goes to the machine's), each cancelled once it rings or
after 2 s; calls beyond the engine's limit are refused with 486 (SIPp
counts those as failed calls). The program's resident memory (VmRSS) is
read before the burst, right after it, every 10 s of the --quiet seconds
without calls, and at their end; the figure that counts is after-quiet
minus before (the aim: at most 10 MB). The program's CPU time from the
burst's start to the quiet's end is printed too.

Usage: bench/burst_memory/run.py [--build build] [--calls 4500] [--rate 750]
       [--quiet 60] [--heaptrack] [--malloc-info DIR]

--malloc-info writes glibc's malloc_info XML (taken through gdb, which
stops the program for a moment) and the program's /proc smaps before the
burst and after the quiet, and prints the heap in use and free in the
arenas at both times.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import test_hosts  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def cpu_seconds(pid):
    """User plus system CPU time the process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def program_pid(program, home):
    """The process running `program` with HOME=`home` (under heaptrack it is
    a grandchild), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            if argv0 != program:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            pass
    return None


def malloc_info(pid, path):
    """Has the program write malloc_info's XML to `path` (through gdb) and
    returns (in use, free in the arenas, mapped) in MB, or None."""
    script = (f'set $f = (void*)fopen("{path}", "w")\n'
              "call (int)malloc_info(0, $f)\n"
              "call (int)fclose($f)\n")
    subprocess.run(["gdb", "-q", "-batch", "-p", str(pid), "-ex", "set confirm off"] +
                   [a for line in script.splitlines() for a in ("-ex", line)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    total = {t.get("type"): int(t.get("size")) for t in root.findall("total")}
    system = sum(int(s.get("size")) for s in root.findall("system") if s.get("type") == "current")
    free = total.get("fast", 0) + total.get("rest", 0)
    mmap = total.get("mmap", 0)
    mb = 1024.0 * 1024.0
    return ((system - free + mmap) / mb, free / mb, mmap / mb)


def wait_for(path, text, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--calls", type=int, default=4500)
    ap.add_argument("--rate", type=int, default=750)
    ap.add_argument("--quiet", type=int, default=60)
    ap.add_argument("--heaptrack", action="store_true", help="run the program under heaptrack")
    ap.add_argument("--malloc-info", metavar="DIR", help="write malloc_info before and after to DIR")
    args = ap.parse_args()
    program = os.path.join(args.build, "app", "ui", "rovuzo")
    for tool in ("sipp", "pulseaudio") + (("gdb",) if args.malloc_info else ()):
        if not shutil.which(tool):
            print(f"peer missing: {tool}")
            return 77
    test_hosts.run_inside("burst")

    home = tempfile.mkdtemp(prefix="rvz-burst-")
    for d in ("home", "data/Rovuzo", "config", "run"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    port = free_port()
    dead = free_port()
    ini = os.path.join(home, "data/Rovuzo/config.ini")
    with open(ini, "w") as f:
        f.write(f"[logging]\nenabled=1\n[sip]\nstun=\nsip_port={port}\n[calls]\nask_default_url_handler=0\n"
                f"[accounts]\norder=a\nselected=a\n[account.a]\ndomain=127.0.0.1:{dead}\nusername=alice\n"
                "transport=0\nrequire_srtp=0\nproxy_mode=off\n")
    os.chmod(ini, 0o600)
    env = dict(os.environ, HOME=f"{home}/home", XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_RUNTIME_DIR=f"{home}/run", QT_QPA_PLATFORM="offscreen")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    subprocess.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                    "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out",
                    "--load=module-null-source source_name=in"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(home, "data/Rovuzo/rovuzo.log")
    cmd = [program]
    if args.heaptrack:
        cmd = ["heaptrack", "-o", os.path.join(home, "heaptrack")] + cmd
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = proc.pid
    try:
        if not wait_for(log, "Start-up finished", 60):
            print("the program did not start", file=sys.stderr)
            return 1
        time.sleep(5)
        pid = proc.pid
        if args.heaptrack:
            pid = program_pid(program, f"{home}/home") or proc.pid
        print(f"program pid {pid}", flush=True)
        heap_before = None
        if args.malloc_info:
            os.makedirs(args.malloc_info, exist_ok=True)
            heap_before = malloc_info(pid, os.path.join(os.path.abspath(args.malloc_info), "before.xml"))
            shutil.copy(f"/proc/{pid}/smaps", os.path.join(args.malloc_info, "before.smaps"))
        before = rss_mb(pid)
        cpu_before = cpu_seconds(pid)
        began = time.time()
        ip = test_hosts.ADDRESS
        sipp = subprocess.run(["sipp", "-sf", os.path.join(HERE, "uac_cancel.xml"), "-s", "alice",
                               f"{ip}:{port}", "-i", ip, "-p", str(free_port()), "-m",
                               str(args.calls), "-r", str(args.rate), "-l", "400", "-timeout", "120s",
                               "-nostdin", "-trace_err", "-error_file", os.path.join(home, "sipp_err.log")],
                              cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.time() - began
        after = rss_mb(pid)
        samples = []
        for _ in range(max(1, args.quiet // 10)):
            time.sleep(args.quiet / max(1, args.quiet // 10))
            samples.append(rss_mb(pid))
        quiet = samples[-1]
        cpu = cpu_seconds(pid) - cpu_before
        print("RSS every 10 s of the quiet: " + " ".join(f"{v:.0f}" for v in samples))
        print(f"calls {args.calls} in {took:.1f} s (sipp exit {sipp.returncode}); RSS before {before:.1f} MB, "
              f"after the burst {after:.1f} MB, after {args.quiet} s quiet {quiet:.1f} MB "
              f"(+{quiet - before:.1f} MB); CPU {cpu:.2f} s from the burst's start to the end of the quiet")
        if args.malloc_info:
            shutil.copy(f"/proc/{pid}/smaps", os.path.join(args.malloc_info, "after.smaps"))
            heap_after = malloc_info(pid, os.path.join(os.path.abspath(args.malloc_info), "after.xml"))
            for name, heap in (("before", heap_before), ("after", heap_after)):
                if heap:
                    print(f"heap {name}: {heap[0]:.1f} MB in use (of which {heap[2]:.1f} MB mmapped), "
                          f"{heap[1]:.1f} MB free in the arenas")
        if sipp.returncode != 0:
            with open(os.path.join(home, "sipp_err.log"), errors="replace") as f:
                print("sipp errors (first lines):\n" + "".join(f.readlines()[:30]))
        if args.heaptrack:
            print(f"heaptrack data under {home}")
    finally:
        # Under heaptrack the program is its child: it is the one to stop.
        if pid != proc.pid:
            os.kill(pid, signal.SIGTERM)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        subprocess.run(["pulseaudio", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not args.heaptrack:
            shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
