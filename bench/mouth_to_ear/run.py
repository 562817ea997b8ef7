#!/usr/bin/env python3
"""Mouth-to-ear latency of a call through Kamailio, the program against
linphone's command-line client, on private PulseAudio null devices.

Each party has a sound server of its own with the same devices: a sink
"out" (what it plays) and a microphone "mic" that hears what is played into
the sink "feed". During a call a tone burst is played into one side's feed
every two seconds, alternating sides; the measurer records each side's
feed.monitor (what its microphone hears) and out.monitor (what it plays) and
times the burst's onset in both: the difference is the mouth-to-ear latency
of that direction. The same is done for a call between two linphone clients
on the same devices (the comparator). Each call gives the median of its
bursts per direction; the figures are medians over --calls calls, and the
ratios are ours over the comparator's in the same direction:
  rovuzo -> linphone against linphone -> linphone
  linphone -> rovuzo against linphone -> linphone (the other direction)
All of it runs on a test host of the run's own (a network namespace, see
bench/test_hosts.py), so no call goes to the machine's addresses.

Usage: bench/mouth_to_ear/run.py [--build build] [--calls 5] [--bursts 6]
"""
import argparse
import array
import ctypes
import fcntl
import os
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
sys.path.insert(0, os.path.dirname(HERE))
import test_hosts  # noqa: E402
RATE = 16000            # the measurer's sampling rate
CHUNK = RATE // 200     # 5 ms per read
THRESHOLD = 3000        # onset: the first sample past this after a quiet spell
QUIET = 0.5             # seconds below the threshold before an onset counts
BURST_MS = 200
# Benchmarks and tests that run linphone's clients take turns through this
# lock: other runs at the same time would take the machine's time from this
# one's audio threads.
LINPHONE_LOCK = "/tmp/rovuzo-linphonecsh.lock"
# Two users for linphone's clients: linphonecsh reaches its daemon through
# one pipe per user, and these leave the tests' own users alone.
UIDS = (47073, 47074)


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_even_port():
    while True:
        p = free_port()
        if p % 2 == 0 and p < 65000:
            return p


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class BufferAttr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


PA = ctypes.CDLL("libpulse-simple.so.0")
PA.pa_simple_new.restype = ctypes.c_void_p
PA.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                             ctypes.POINTER(SampleSpec), ctypes.c_void_p, ctypes.POINTER(BufferAttr),
                             ctypes.POINTER(ctypes.c_int)]
PA.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
PA.pa_simple_get_latency.restype = ctypes.c_uint64
PA.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
PA.pa_simple_free.argtypes = [ctypes.c_void_p]


class Tap(threading.Thread):
    """Records one source of one sound server and keeps the times (monotonic
    seconds) at which a burst began in it."""

    def __init__(self, server, source):
        super().__init__(daemon=True)
        self.onsets = []
        self.running = True
        err = ctypes.c_int(0)
        ss = SampleSpec(3, RATE, 1)  # s16le mono
        attr = BufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, CHUNK * 2)
        self.pa = PA.pa_simple_new(("unix:" + server).encode(), b"mouth-to-ear", 2, source.encode(), b"tap",
                                   ctypes.byref(ss), None, ctypes.byref(attr), ctypes.byref(err))
        if not self.pa:
            raise RuntimeError(f"cannot record {source} on {server} (error {err.value})")
        self.start()

    def run(self):
        buf = ctypes.create_string_buffer(CHUNK * 2)
        err = ctypes.c_int(0)
        last_loud = -1e9
        while self.running:
            if PA.pa_simple_read(self.pa, buf, CHUNK * 2, ctypes.byref(err)) < 0:
                break
            now = time.monotonic()
            # The newest sample read was captured the stream's latency ago.
            end = now - PA.pa_simple_get_latency(self.pa, ctypes.byref(err)) / 1e6
            s = array.array("h", buf.raw)
            if max(s) < THRESHOLD and -min(s) < THRESHOLD:
                continue
            for i, x in enumerate(s):
                if x >= THRESHOLD or -x >= THRESHOLD:
                    t = end - (len(s) - 1 - i) / RATE
                    if t - last_loud >= QUIET:
                        self.onsets.append(t)
                    last_loud = t
        PA.pa_simple_free(self.pa)

    def stop(self):
        self.running = False
        self.join(timeout=2)


class Party:
    """One user agent's sound server (devices "out", "feed" and "mic")."""

    def __init__(self, run, name, uid=0):
        self.run, self.name, self.uid = run, name, uid
        run.parties.append(self)
        self.home = os.path.join(run.dir, name)
        self.rundir = os.path.join(self.home, "run")
        for d in ("", "run", ".local/share/linphone", "data/Rovuzo", "config"):
            os.makedirs(os.path.join(self.home, d), mode=0o700, exist_ok=True)
        if uid:
            for root, dirs, files in os.walk(self.home):
                for n in dirs + files:
                    os.lchown(os.path.join(root, n), uid, uid)
            os.lchown(self.home, uid, uid)
        self.env = dict(run.env, HOME=self.home, XDG_RUNTIME_DIR=self.rundir)
        r = self.sh(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                     "--load=module-native-protocol-unix auth-anonymous=1",
                     "--load=module-null-sink sink_name=out", "--load=module-null-sink sink_name=feed",
                     "--load=module-remap-source source_name=mic master=feed.monitor"])
        if r.returncode != 0:
            sys.exit("peer missing: pulseaudio did not start: " + r.stdout + r.stderr)
        self.pulse = True
        self.sh(["pactl", "set-default-sink", "out"])
        self.sh(["pactl", "set-default-source", "mic"])
        self.server = os.path.join(self.rundir, "pulse/native")

    def argv(self, argv):
        if not self.uid:
            return argv
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "env",
                f"HOME={self.home}", f"XDG_RUNTIME_DIR={self.rundir}"] + argv

    def sh(self, argv, timeout=20):
        return subprocess.run(self.argv(argv), env=self.env, capture_output=True, text=True, timeout=timeout)

    def burst(self):
        """Plays one tone burst into this party's microphone."""
        subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                          "--server=unix:" + self.server, "--device=feed", self.run.burst_file],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        if getattr(self, "pulse", False):
            self.sh(["pulseaudio", "-k"])


class Linphone(Party):
    def __init__(self, run, name, uid, user):
        super().__init__(run, name, uid)
        self.user = user
        rc = os.path.join(self.home, "rc")
        with open(rc, "w") as f:
            f.write(f"[sip]\nsip_port={free_port()}\nsip_tcp_port=-1\nsip_tls_port=-1\ndefault_proxy=-1\n"
                    f"use_ipv6=0\n[rtp]\naudio_rtp_port={free_even_port()}\n[sound]\nechocancellation=0\n")
        os.lchown(rc, uid, uid)
        r = self.cmd(["init", "-c", rc, "-a"])
        if r.returncode != 0:
            sys.exit("peer missing: linphonecsh init failed: " + r.stdout + r.stderr)
        self.started = True
        wait_for(lambda: self.cmd(["generic", "ipv6 disable"]).returncode == 0, 10)
        self.cmd(["register", "--host", run.domain, "--username", user, "--password", "unused"])
        self.pid = self.find_pid(rc)

    def cmd(self, args):
        return self.sh(["timeout", "10", "linphonecsh"] + args)

    @staticmethod
    def find_pid(rc):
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

    def call(self, user):
        self.cmd(["generic", f"call sip:{user}@{self.run.domain}"])

    def in_call(self):
        return "Call" in self.cmd(["generic", "calls"]).stdout and "StreamsRunning" in \
            self.cmd(["generic", "calls"]).stdout

    def hang_up(self):
        self.cmd(["generic", "terminate all"])
        wait_for(lambda: "on-hook" in self.cmd(["status", "hook"]).stdout, 10)

    def close(self):
        if getattr(self, "started", False):
            self.cmd(["exit"])
            if self.pid:
                for sig in (signal.SIGTERM, signal.SIGKILL):
                    try:
                        os.kill(self.pid, sig)
                    except ProcessLookupError:
                        break
                    if wait_for(lambda: not os.path.exists(f"/proc/{self.pid}"), 1):
                        break
        super().close()


class Program(Party):
    def __init__(self, run, build):
        super().__init__(run, "rovuzo")
        ini = os.path.join(self.home, "data/Rovuzo/config.ini")
        # One line, automatic answer, no voice processing (noise suppression
        # takes a steady tone away).
        with open(ini, "w") as f:
            f.write(f"[logging]\nenabled=1\n[sip]\nstun=\n[accounts]\norder=a\nselected=a\n"
                    f"[account.a]\ndomain={run.domain}\nusername=alice\ntransport=0\nrequire_srtp=0\n"
                    f"proxy_mode=off\n[calls]\nincoming_policy=autoAnswer\nauto_answer_delay_seconds=0\n"
                    f"[profiles]\norder=auto,desk\nselected=desk\nauto_switch=0\n"
                    f"[profile.desk]\nname=Desk\necho=0\nnoise_suppression=0\n")
        os.chmod(ini, 0o600)
        env = dict(self.env, XDG_DATA_HOME=self.home + "/data", XDG_CONFIG_HOME=self.home + "/config")
        self.proc = subprocess.Popen([os.path.join(build, "app/ui/rovuzo")], env=env, cwd=self.home,
                                     stdout=open(os.path.join(self.home, "rovuzo.log"), "w"),
                                     stderr=subprocess.STDOUT)
        self.user = "alice"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        super().close()


class Run:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="rovuzo-m2e-")
        os.chmod(self.dir, 0o755)
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        for v in ("DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE"):
            self.env.pop(v, None)
        self.parties = []
        self.kamailio = None
        self.burst_file = os.path.join(self.dir, "burst.raw")
        import math
        with open(self.burst_file, "wb") as f:
            n = RATE * BURST_MS // 1000
            f.write(array.array("h", (int(16000 * math.sin(2 * math.pi * 1000 * i / RATE)) for i in range(n)))
                    .tobytes() + bytes(RATE // 5 * 2))

    def setup(self):
        self.kport = free_port()
        multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip() \
            or "x86_64-linux-gnu"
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
        self.kamailio = subprocess.Popen(["/usr/sbin/kamailio", "-f", cfg, "-D", "-E", "-m", "32", "-M", "8",
                                          "-P", self.dir + "/kamailio.pid", "-Y", self.dir],
                                         stdout=open(self.dir + "/kamailio.log", "w"), stderr=subprocess.STDOUT)
        self.domain = f"127.0.0.1:{self.kport}"
        self.program = Program(self, os.path.abspath(self.args.build))
        self.l1 = Linphone(self, "l1", UIDS[0], "linphone1")
        self.l2 = Linphone(self, "l2", UIDS[1], "linphone2")
        if not wait_for(lambda: "(a): 200 OK" in self.program_log(), 30):
            sys.exit(f"the program did not register; see {self.dir}")

    def program_log(self):
        try:
            with open(os.path.join(self.program.home, "data/Rovuzo/rovuzo.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def call(self, caller, callee):
        """One call from linphone `caller` to `callee`; the per-direction
        medians (ms) of the bursts: (callee -> caller, caller -> callee)."""
        a = self.args
        caller.call(callee.user)
        if not wait_for(caller.in_call, 20):
            caller.hang_up()
            raise RuntimeError(f"{caller.user}'s call to {callee.user} did not connect; see {self.dir}")
        time.sleep(a.settle)
        taps = {(p, d): Tap(p.server, d + ".monitor") for p in (caller, callee) for d in ("feed", "out")}
        time.sleep(0.5)
        for _ in range(a.bursts):
            caller.burst()
            time.sleep(1.0)
            callee.burst()
            time.sleep(1.0)
        time.sleep(0.5)
        for t in taps.values():
            t.stop()
        caller.hang_up()
        time.sleep(1)

        def direction(src, dst):
            out = []
            heard = taps[(dst, "out")].onsets
            for t in taps[(src, "feed")].onsets:
                later = [h - t for h in heard if 0 < h - t < 1.8]
                if later:
                    out.append(1000 * later[0])
            if len(out) < a.bursts // 2:
                raise RuntimeError(f"{dst.user} heard {len(out)} of {src.user}'s {a.bursts} bursts; see {self.dir}")
            return statistics.median(out), out

        back, back_all = direction(callee, caller)
        forth, forth_all = direction(caller, callee)
        if a.verbose:
            print(f"    {callee.user}->{caller.user} {' '.join(f'{x:.0f}' for x in back_all)}; "
                  f"{caller.user}->{callee.user} {' '.join(f'{x:.0f}' for x in forth_all)}", flush=True)
        return back, forth

    def close(self):
        for p in reversed(self.parties):
            p.close()
        if self.kamailio and self.kamailio.poll() is None:
            self.kamailio.terminate()
            try:
                self.kamailio.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.kamailio.kill()
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "../../build"))
    ap.add_argument("--calls", type=int, default=5, help="calls per pair (the median is taken)")
    ap.add_argument("--bursts", type=int, default=6, help="bursts per direction in each call")
    ap.add_argument("--settle", type=float, default=12, help="seconds from the answer to the first burst (linphone's client plays late at first)")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs)")
    ap.add_argument("--verbose", action="store_true", help="print every burst's latency")
    args = ap.parse_args()
    for tool in ("kamailio", "linphonecsh", "pulseaudio", "pacat", "setpriv"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("peer missing: " + tool)
    test_hosts.run_inside("m2e")
    lock = open(LINPHONE_LOCK, "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    run = Run(args)
    try:
        run.setup()
        to_ours, from_ours, l_back, l_forth = [], [], [], []
        for i in range(args.calls):
            # linphone1 calls the program: back is rovuzo -> linphone1.
            b, f = run.call(run.l1, run.program)
            from_ours.append(b)
            to_ours.append(f)
            b, f = run.call(run.l1, run.l2)
            l_back.append(b)
            l_forth.append(f)
            print(f"call {i + 1}: rovuzo -> linphone {from_ours[-1]:.1f} ms, linphone -> rovuzo {to_ours[-1]:.1f} "
                  f"ms; linphone2 -> linphone1 {l_back[-1]:.1f} ms, linphone1 -> linphone2 {l_forth[-1]:.1f} ms",
                  flush=True)
        med = statistics.median
        ref = med(l_back + l_forth)
        print(f"mouth-to-ear through Kamailio, medians of {args.calls} calls ({args.bursts} bursts each way):")
        print(f"  rovuzo -> linphone   {med(from_ours):6.1f} ms")
        print(f"  linphone -> rovuzo   {med(to_ours):6.1f} ms")
        print(f"  linphone -> linphone {med(l_back):6.1f} ms (callee to caller), {med(l_forth):.1f} ms "
              f"(caller to callee)")
        print(f"  ratios (aim <= 1.0): rovuzo -> linphone {med(from_ours) / med(l_back):.2f}, "
              f"linphone -> rovuzo {med(to_ours) / med(l_forth):.2f} (against the same direction between two "
              f"linphone clients; {med(from_ours) / ref:.2f} and {med(to_ours) / ref:.2f} against both)")
    finally:
        run.close()


if __name__ == "__main__":
    main()
