#!/usr/bin/env python3
"""One call's cost in the running program against linphone's command-line
client, side by side in one run.

SIPp calls through Kamailio (PCMA, 20 ms, RTP both ways from a raw A-law
file); the program (line "alice", automatic answer) and linphone's client
(user "linphone", automatic answer) each take the call in turn, on the same
private PulseAudio server with null devices. During each call the callee's
CPU time (all threads, each thread's time on a CPU in ns from schedstat)
and voluntary context switches (its wake-ups) are read from /proc over a
window in the middle of the call. Each figure is the
median of --calls calls per callee; the ratios are ours over linphone's.
Then SIPp places eight calls at once to the program and one alone: the cost
of each extra call is (eight - one) / 7. All of it runs on a test host of
the run's own (a network namespace, see bench/test_hosts.py), so no call
goes to the machine's addresses.

Both callees run at their defaults, echo cancellation on: linphone's client
runs its speex canceller at the codec's 8 kHz and opens its sound streams
at 8 kHz (the sound server converts them to the devices' rates); the
program runs WebRTC echo cancellation, noise suppression and a high-pass
filter at 48 kHz and converts in its own process. The sound server's CPU
in the same window is printed beside each, and a second ratio adds it to
each side. --our-ec off --linphone-ec off compares the two without echo
cancellation (and without the program's noise suppression). The aim's
ratios are those of the defaults, the callee's process alone.

Usage: bench/call_cost/run.py [--build build] [--calls 5] [--hold 12]
       [--our-ec off] [--linphone-ec on|off] [--threads] [--keep]
"""
import argparse
import fcntl
import math
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import test_hosts  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")
LINPHONE_LOCK = "/tmp/rovuzo-linphonecsh.lock"


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_even_port():
    while True:
        p = free_port()
        if p % 2 == 0 and p < 65000:
            return p


def alaw(sample):
    """One 16-bit sample to A-law (G.711)."""
    sign = 0x80 if sample >= 0 else 0
    if sample < 0:
        sample = -sample - 1
    sample = min(sample, 32635) >> 3
    if sample < 32:
        code = sample >> 1
    else:
        seg = int(math.log2(sample >> 4)) + 1 if sample >= 32 else 0
        seg = min(seg, 7)
        code = (seg << 4) | ((sample >> seg) & 0x0F)
    return (code | sign) ^ 0x55


def task_cpu(pid, tid):
    """CPU seconds of one thread: its time on a CPU in ns from schedstat
    (the tick counts of stat are 10 ms coarse per thread), else stat."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK


def cost(pid):
    """CPU seconds and voluntary context switches of all threads of pid."""
    cpu = 0.0
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            cpu += task_cpu(pid, tid)
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return cpu, switches


def threads(pid):
    """CPU seconds and voluntary switches per thread name."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            cpu = task_cpu(pid, tid)
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                sw = next(int(x.split()[1]) for x in f if x.startswith("voluntary_ctxt_switches:"))
        except (FileNotFoundError, ProcessLookupError, IndexError, StopIteration):
            continue
        c, n = out.get(name, (0.0, 0))
        out[name] = (c + cpu, n + sw)
    return out


def measure(pid, seconds, by_thread=False, server=None):
    """CPU % and wake-ups/s of pid over `seconds`; with `server`, also those
    of the sound server in the same window."""
    c0, s0 = cost(pid)
    v0 = cost(server) if server else (0.0, 0)
    th0 = threads(pid) if by_thread else {}
    sv0 = threads(server) if by_thread and server else {}
    t0 = time.monotonic()
    time.sleep(seconds)
    c1, s1 = cost(pid)
    v1 = cost(server) if server else (0.0, 0)
    dt = time.monotonic() - t0
    if by_thread:
        for label, p, before in (("", pid, th0), ("sound server: ", server, sv0)):
            if not p:
                continue
            after = threads(p)
            rows = sorted(((after[k][1] - before.get(k, (0, 0))[1]) / dt,
                           100 * (after[k][0] - before.get(k, (0, 0))[0]) / dt, k) for k in after)
            for w, c, k in reversed(rows):
                if w >= 1 or c >= 0.1:
                    print(f"    {label}{k:<16} {c:5.2f} % {w:6.0f}/s")
    return 100.0 * (c1 - c0) / dt, (s1 - s0) / dt, 100.0 * (v1[0] - v0[0]) / dt


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


class Run:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="rovuzo-callcost-")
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

    def log(self, name):
        return open(os.path.join(self.dir, name + ".log"), "w")

    def start(self, name, argv, env=None, cwd=None):
        p = subprocess.Popen(argv, stdout=self.log(name), stderr=subprocess.STDOUT, env=env or self.env,
                             cwd=cwd or self.dir)
        self.procs.append(p)
        return p

    def sh(self, argv, env=None, timeout=20):
        return subprocess.run(argv, env=env or self.env, capture_output=True, text=True, timeout=timeout)

    def setup(self):
        a = self.args
        r = self.sh(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                     "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=bench_out",
                     "--load=module-null-source source_name=bench_in"])
        if r.returncode != 0:
            sys.exit("peer missing: pulseaudio did not start: " + r.stderr)
        self.pulse = True
        try:
            with open(self.dir + "/run/pulse/pid") as f:
                self.pulse_pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            self.pulse_pid = None
        self.sh(["pactl", "set-default-sink", "bench_out"])
        self.sh(["pactl", "set-default-source", "bench_in"])

        # Kamailio as registrar and record-routing proxy.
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
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
modparam("registrar", "gruu_enabled", 0)
request_route {{
  if (!mf_process_maxfwd_header("10")) {{ sl_send_reply("483", "Too Many Hops"); exit; }}
  if (has_totag()) {{
    if (loose_route()) {{ t_relay(); exit; }}
    if (is_method("ACK")) {{ if (t_check_trans()) {{ t_relay(); }} exit; }}
    t_relay(); exit;
  }}
  if (is_method("CANCEL")) {{ if (t_check_trans()) {{ t_relay(); }} exit; }}
  if (is_method("REGISTER")) {{ if (!save("location")) sl_reply_error(); exit; }}
  if (is_method("INVITE")) record_route();
  if (!lookup("location")) {{ sl_send_reply("404", "Not Found"); exit; }}
  t_relay();
}}
""")
        self.start("kamailio", ["/usr/sbin/kamailio", "-f", cfg, "-D", "-E", "-m", "32", "-M", "8",
                                "-P", self.dir + "/kamailio.pid", "-Y", self.dir])
        self.domain = f"127.0.0.1:{self.kport}"

        # The program: one line, automatic answer (also beside other calls),
        # no STUN.
        ini = os.path.join(self.dir, "data/Rovuzo/config.ini")
        with open(ini, "w") as f:
            f.write(f"[logging]\nenabled=1\n[sip]\nstun=\n[accounts]\norder=a\nselected=a\n"
                    f"[account.a]\ndomain={self.domain}\nusername=alice\ntransport=0\nrequire_srtp=0\n"
                    f"proxy_mode=off\n[calls]\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=0\n"
                    f"auto_answer_while_busy=1\nauto_answer_while_busy_policy=parallel\n")
            if a.our_ec == "off":
                # The bridge's echo cancellation follows the audio profile's
                # echo switch from the first echo command on; the engine's
                # environment sets it only at start. Noise suppression, its
                # level and the delay come from the environment, which the
                # program writes from the profile unless set from outside.
                f.write("[profiles]\norder=plain\nselected=plain\nauto_switch=0\n"
                        "[profile.plain]\nname=Plain\necho=0\nnoise_suppression=0\n")
        os.chmod(ini, 0o600)
        penv = dict(self.env)
        if a.our_ec == "off":
            penv.update(ROVUZO_ENGINE_AEC_ECHO="0", ROVUZO_ENGINE_AEC_NS="0")
        self.program = self.start("rovuzo", [os.path.join(a.build, "app/ui/rovuzo")], env=penv)

        # Linphone's client: one daemon per user at a time (its command pipe
        # has a fixed name), hence the lock shared with the tests.
        self.lock = open(LINPHONE_LOCK, "a+")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.lhome = self.dir + "/lhome"
        self.lenv = dict(self.env, HOME=self.lhome)
        lport, lrtp = free_port(), free_even_port()
        with open(self.lhome + "/rc", "w") as f:
            f.write(f"[sip]\nsip_port={lport}\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\nuse_ipv6=0\n"
                    f"[rtp]\naudio_rtp_port={lrtp}\n")
        init = ["linphonecsh", "init", "-c", self.lhome + "/rc", "-a"]
        if a.keep:
            init += ["-d", "6", "-l", self.dir + "/linphonec-debug.log"]
        r = self.sh(init, env=self.lenv)
        if r.returncode != 0:
            sys.exit("peer missing: linphonecsh init failed: " + r.stdout + r.stderr)
        self.linphone = True
        wait_for(lambda: self.sh(["linphonecsh", "generic", "ipv6 disable"], env=self.lenv).returncode == 0, 10)
        self.sh(["linphonecsh", "register", "--host", self.domain, "--username", "linphone",
                 "--password", "unused"], env=self.lenv)
        self.lpid = self.linphone_pid()
        if a.linphone_ec != "default":
            self.sh(["linphonecsh", "generic", "ec " + a.linphone_ec], env=self.lenv)
        self.linphone_ec = self.sh(["linphonecsh", "generic", "ec show"], env=self.lenv).stdout.strip()

        if not wait_for(lambda: "alice" in self.contacts() and "linphone" in self.contacts(), 30):
            sys.exit("the program or linphone did not register: " + self.contacts())

        # Ten seconds of a 440 Hz tone in A-law.
        self.pcma = os.path.join(self.dir, "tone.pcma")
        with open(self.pcma, "wb") as f:
            f.write(bytes(alaw(int(8000 * math.sin(2 * math.pi * 440 * i / 8000))) for i in range(80000)))

    def contacts(self):
        """The users that answer an OPTIONS through the registrar."""
        users = ""
        for user in ("alice", "linphone"):
            r = subprocess.run(["sipp", "-m", "1", "-s", user, "-p", str(free_port()),
                                "-i", "127.0.0.1", "-timeout", "3", "-nostdin",
                                "-sf", os.path.join(HERE, "options.xml"), self.domain],
                               capture_output=True, text=True, env=self.env, timeout=10, cwd=self.dir)
            if r.returncode == 0:
                users += user + " "
        return users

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

    def call(self, user, pid, calls=1):
        """Places `calls` calls at once to `user` and measures `pid`
        during them; returns (CPU %, wake-ups/s)."""
        a = self.args
        hold = int(a.hold * 1000)
        if user == "linphone":
            # Linphone's client sometimes keeps a call that SIPp has ended
            # and then answers no other: start each call on hook.
            self.sh(["linphonecsh", "generic", "terminate all"], env=self.lenv)
            wait_for(lambda: "on-hook" in self.sh(["linphonecsh", "status", "hook"], env=self.lenv).stdout, 10)
        # SIPp reads the stream's file name when it loads the scenario.
        scenario = os.path.join(self.dir, "uac.xml")
        with open(os.path.join(HERE, "uac.xml")) as f:
            text = f.read().replace("[pcma]", self.pcma).replace("[hold_ms]", str(hold))
        with open(scenario, "w") as f:
            f.write(text)
        sipp = self.start(f"sipp-{user}", [
            "sipp", "-sf", scenario, "-s", user, "-m", str(calls), "-l", str(calls),
            "-r", str(calls), "-i", "127.0.0.1", "-p", str(free_port()), "-mi", "127.0.0.1", "-mp", str(free_even_port()),
            "-nostdin", "-trace_msg", "-timeout", str(int(a.hold + 30)), self.domain], env=self.env)
        # Answered and audio running: measure the middle of the call.
        time.sleep(a.settle)
        cpu, wakes, server = measure(pid, a.hold - a.settle - 2, a.threads, self.pulse_pid)
        rc = sipp.wait(timeout=a.hold + 40)
        if rc != 0:
            raise RuntimeError(f"SIPp's call to {user} failed ({rc}); see {self.dir}/sipp-{user}.log")
        time.sleep(1)
        return cpu, wakes, server

    def idle(self, pid, seconds):
        return measure(pid, seconds)[:2]

    def close(self):
        if self.linphone:
            self.sh(["linphonecsh", "exit"], env=self.lenv)
            # The daemon may ignore SIGTERM: SIGKILL after a second.
            if self.lpid:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.kill(self.lpid, sig)
                    except ProcessLookupError:
                        break
                    if wait_for(lambda: not os.path.exists(f"/proc/{self.lpid}"), 1):
                        break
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
    ap.add_argument("--calls", type=int, default=5, help="calls per callee (the median is taken)")
    ap.add_argument("--hold", type=float, default=12, help="seconds each call lasts")
    ap.add_argument("--settle", type=float, default=3, help="seconds before measuring")
    ap.add_argument("--eight", action=argparse.BooleanOptionalAction, default=True)
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs)")
    ap.add_argument("--linphone-ec", choices=("default", "on", "off"), default="default",
                    help="linphone's echo canceller (its 'ec' command); its default is on")
    ap.add_argument("--our-ec", choices=("default", "off"), default="default",
                    help="the program's echo cancellation and noise suppression (default: both on)")
    ap.add_argument("--threads", action="store_true", help="print each call's cost per thread")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("sipp", "kamailio", "linphonecsh", "pulseaudio"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("peer missing: " + tool)
    test_hosts.run_inside("callcost")
    run = Run(args)
    try:
        run.setup()
        ours_ec = "off" if args.our_ec == "off" else "on (WebRTC, with noise suppression and high-pass, 48 kHz)"
        print(f"echo cancellation: rovuzo {ours_ec}; linphone: {run.linphone_ec}")
        ours, theirs = [], []
        for i in range(args.calls):
            ours.append(run.call("alice", run.program.pid))
            theirs.append(run.call("linphone", run.lpid))
            print(f"call {i + 1}: rovuzo {ours[-1][0]:.2f} % {ours[-1][1]:.0f}/s (sound server {ours[-1][2]:.2f} %), "
                  f"linphone {theirs[-1][0]:.2f} % {theirs[-1][1]:.0f}/s (sound server {theirs[-1][2]:.2f} %)",
                  flush=True)
        med = lambda v, k: statistics.median(x[k] for x in v)
        oc, ow, os_, tc, tw, ts = med(ours, 0), med(ours, 1), med(ours, 2), med(theirs, 0), med(theirs, 1), med(theirs, 2)
        both = lambda v: statistics.median(x[0] + x[2] for x in v)
        print(f"one SIPp call (PCMA, 20 ms), medians of {args.calls}:")
        print(f"  rovuzo   {oc:.2f} % of a core, {ow:.0f} wake-ups/s; the sound server meanwhile {os_:.2f} %")
        print(f"  linphone {tc:.2f} % of a core, {tw:.0f} wake-ups/s; the sound server meanwhile {ts:.2f} %")
        print(f"  CPU ratio {oc / tc:.2f} (aim <= 1.0), wake-up ratio {ow / tw:.2f} (aim <= 1.0)")
        # Linphone opens its streams at the codec's 8 kHz and the sound
        # server converts them to the devices' rate; the program converts
        # in its own process. With the server's time counted, each side
        # pays for its conversions.
        if run.pulse_pid:
            print(f"  CPU ratio with the sound server's time added to each: {both(ours) / both(theirs):.2f}")
        if args.eight:
            eight = [run.call("alice", run.program.pid, 8) for _ in range(args.calls)]
            e = med(eight, 0)
            per = (e - oc) / 7
            print(f"eight calls at once: rovuzo {e:.2f} % of a core, {med(eight, 1):.0f} wake-ups/s; "
                  f"{per:.2f} % of a core per extra call (aim <= 0.6)")
    finally:
        run.close()


if __name__ == "__main__":
    main()
