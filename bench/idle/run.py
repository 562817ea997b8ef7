#!/usr/bin/env python3
"""Idle wake-ups of the running program against linphone's command-line
client, side by side in one run.

The program holds eight lines registered with Kamailio; linphone's client
holds one line on the same registrar. Both run on the same private
PulseAudio server with null devices and nothing else to do. Over windows of
--window seconds, read at the same time for both, each process's voluntary
context switches (all threads: each is one wake-up) are summed from /proc;
each figure is the median of --runs windows, and the ratio is ours over
linphone's.

Usage: bench/idle/run.py [--build build] [--runs 5] [--window 20] [--threads]
"""
import argparse
import fcntl
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LINPHONE_LOCK = "/tmp/rovuzo-linphonecsh.lock"
LINES = 8


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_even_port():
    while True:
        p = free_port()
        if p % 2 == 0 and p < 65000:
            return p


def switches(pid):
    """Voluntary context switches per thread name, and the total."""
    per = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = next(int(x.split()[1]) for x in f if x.startswith("voluntary_ctxt_switches:"))
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            continue
        per[name] = per.get(name, 0) + n
    return per


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


class Run:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="rovuzo-idle-")
        self.procs = []
        self.env = dict(os.environ)
        for d in ("home", "data/Rovuzo", "config", "run", "lhome/.local/share/linphone"):
            os.makedirs(os.path.join(self.dir, d), mode=0o700, exist_ok=True)
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        self.env.update(XDG_RUNTIME_DIR=self.dir + "/run", HOME=self.dir + "/home",
                        XDG_DATA_HOME=self.dir + "/data", XDG_CONFIG_HOME=self.dir + "/config",
                        QT_QPA_PLATFORM="offscreen")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("PULSE_SERVER", None)
        self.pulse = False
        self.linphone = False
        self.lpid = None
        self.lock = None

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env or self.env, cwd=self.dir)
        self.procs.append(p)
        return p

    def sh(self, argv, env=None, timeout=20):
        return subprocess.run(argv, env=env or self.env, capture_output=True, text=True, timeout=timeout)

    def setup(self):
        a = self.args
        r = self.sh(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                     "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=idle_out",
                     "--load=module-null-source source_name=idle_in"])
        if r.returncode != 0:
            sys.exit("peer missing: pulseaudio did not start: " + r.stderr)
        self.pulse = True
        self.sh(["pactl", "set-default-sink", "idle_out"])
        self.sh(["pactl", "set-default-source", "idle_in"])

        # Kamailio as registrar.
        self.kport = free_port()
        multiarch = self.sh(["gcc", "-print-multiarch"]).stdout.strip() or "x86_64-linux-gnu"
        cfg = os.path.join(self.dir, "kamailio.cfg")
        with open(cfg, "w") as f:
            f.write(f"""#!KAMAILIO
debug=1
log_stderror=yes
children=2
auto_aliases=no
listen=udp:127.0.0.1:{self.kport}
mpath="/usr/lib/{multiarch}/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
modparam("registrar", "gruu_enabled", 0)
request_route {{
  if (!mf_process_maxfwd_header("10")) {{ sl_send_reply("483", "Too Many Hops"); exit; }}
  if (is_method("REGISTER")) {{ if (!save("location")) sl_reply_error(); exit; }}
  if (!lookup("location")) {{ sl_send_reply("404", "Not Found"); exit; }}
  t_relay();
}}
""")
        self.start("kamailio", ["/usr/sbin/kamailio", "-f", cfg, "-D", "-E", "-m", "32", "-M", "8",
                                "-P", self.dir + "/kamailio.pid", "-Y", self.dir])
        self.domain = f"127.0.0.1:{self.kport}"

        # The program: eight lines on the registrar, no STUN.
        ids = [f"a{i}" for i in range(1, LINES + 1)]
        ini = os.path.join(self.dir, "data/Rovuzo/config.ini")
        with open(ini, "w") as f:
            f.write(f"[logging]\nenabled=1\n[sip]\nstun=\n[accounts]\norder={','.join(ids)}\nselected=a1\n")
            for i, ident in enumerate(ids, 1):
                f.write(f"[account.{ident}]\ndomain={self.domain}\nusername=user{i}\ntransport=0\n"
                        f"require_srtp=0\nproxy_mode=off\n")
        os.chmod(ini, 0o600)
        self.program = self.start("rovuzo", [os.path.join(a.build, "app/ui/rovuzo")])

        # Linphone's client with one line; one daemon per user at a time (its
        # command pipe has a fixed name), hence the lock shared with the tests.
        self.lock = open(LINPHONE_LOCK, "a+")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.lhome = self.dir + "/lhome"
        self.lenv = dict(self.env, HOME=self.lhome)
        with open(self.lhome + "/rc", "w") as f:
            f.write(f"[sip]\nsip_port={free_port()}\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\n"
                    f"use_ipv6=0\n[rtp]\naudio_rtp_port={free_even_port()}\n")
        r = self.sh(["linphonecsh", "init", "-c", self.lhome + "/rc"], env=self.lenv)
        if r.returncode != 0:
            sys.exit("peer missing: linphonecsh init failed: " + r.stdout + r.stderr)
        self.linphone = True
        wait_for(lambda: self.sh(["linphonecsh", "generic", "ipv6 disable"], env=self.lenv).returncode == 0, 10)
        self.sh(["linphonecsh", "register", "--host", self.domain, "--username", "linphone",
                 "--password", "unused"], env=self.lenv)
        self.lpid = self.linphone_pid()
        if not self.lpid:
            sys.exit("linphone's client has no process")

        users = ["linphone"] + [f"user{i}" for i in range(1, LINES + 1)]
        if not wait_for(lambda: all(self.answers(u) for u in users), 60):
            sys.exit("not every line registered: " + " ".join(u for u in users if not self.answers(u)) +
                     f"; see {self.dir}")

    def answers(self, user):
        """Whether `user` is registered and answers an OPTIONS through the registrar."""
        r = subprocess.run(["sipp", "-m", "1", "-s", user, "-p", str(free_port()),
                            "-i", "127.0.0.1", "-timeout", "3", "-nostdin",
                            "-sf", os.path.join(HERE, "options.xml"), self.domain],
                           capture_output=True, text=True, env=self.env, timeout=10, cwd=self.dir)
        return r.returncode == 0

    def linphone_pid(self):
        rc = self.lhome + "/rc"
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                cmd = open(f"/proc/{name}/cmdline", "rb").read().decode(errors="replace")
            except OSError:
                continue
            if "linphonec" in cmd and rc in cmd and "linphonecsh" not in cmd:
                return int(name)
        return None

    def window(self, seconds):
        """Wake-ups per second of both over the same window, and per thread."""
        pids = {"rovuzo": self.program.pid, "linphone": self.lpid}
        before = {k: switches(p) for k, p in pids.items()}
        t0 = time.monotonic()
        time.sleep(seconds)
        after = {k: switches(p) for k, p in pids.items()}
        dt = time.monotonic() - t0
        out = {}
        for k in pids:
            per = {n: (after[k][n] - before[k].get(n, 0)) / dt for n in after[k]}
            out[k] = (sum(per.values()), per)
        return out

    def close(self):
        if self.linphone:
            self.sh(["linphonecsh", "exit"], env=self.lenv)
            if self.lpid:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.kill(self.lpid, sig)
                    except ProcessLookupError:
                        break
                    if wait_for(lambda: not os.path.exists(f"/proc/{self.lpid}"), 1):
                        break
        if self.lock:
            self.lock.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.pulse:
            self.sh(["pulseaudio", "-k"])
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "../../build"))
    ap.add_argument("--runs", type=int, default=5, help="measuring windows (the median is taken)")
    ap.add_argument("--window", type=float, default=20, help="seconds per window")
    ap.add_argument("--settle", type=float, default=10, help="seconds after registering before measuring")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs)")
    ap.add_argument("--threads", action="store_true", help="print each window's wake-ups per thread")
    args = ap.parse_args()
    for tool in ("sipp", "kamailio", "linphonecsh", "pulseaudio"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("peer missing: " + tool)
    run = Run(args)
    try:
        run.setup()
        time.sleep(args.settle)
        ours, theirs = [], []
        for i in range(args.runs):
            w = run.window(args.window)
            ours.append(w["rovuzo"][0])
            theirs.append(w["linphone"][0])
            print(f"window {i + 1}: rovuzo {ours[-1]:.1f}/s, linphone {theirs[-1]:.1f}/s", flush=True)
            if args.threads:
                for who in ("rovuzo", "linphone"):
                    for name, n in sorted(w[who][1].items(), key=lambda x: -x[1]):
                        if n >= 0.05:
                            print(f"    {who:<8} {name:<16} {n:6.2f}/s")
        o, t = statistics.median(ours), statistics.median(theirs)
        print(f"idle wake-ups per second, medians of {args.runs} windows of {args.window:.0f} s:")
        print(f"  rovuzo, {LINES} lines registered   {o:.1f}/s (aim <= 10)")
        print(f"  linphone, 1 line registered {t:.1f}/s")
        print(f"  ratio {o / t:.2f}")
    finally:
        run.close()


if __name__ == "__main__":
    main()
