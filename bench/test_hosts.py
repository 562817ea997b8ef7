"""Test hosts of a benchmark's own: the load never goes to the machine's
addresses.

run_inside() runs the calling script again inside a network namespace made
for the run: the program's host, whose one link is a veth pair to a second
namespace (so the link is up, with a carrier) and whose one non-loopback
address is ADDRESS. Everything the script starts there (the program, its
sound server, SIPp, Kamailio, linphone's clients) sees only that address and
loopback, so its transports sit on ADDRESS and every call goes to it.
Folders, files and Unix sockets are the machine's as before. Both
namespaces are deleted when the run ends. Making them needs root; without
it the script is skipped (exit 77).
"""
import os
import shutil
import subprocess
import sys

# An address of the range kept for benchmarks, never a machine's own.
ADDRESS = "198.18.0.1"
PEER_ADDRESS = "198.18.0.2"
_MARK = "ROVUZO_TEST_HOST"


def inside():
    """The namespace the script runs in, when run_inside() put it there."""
    return os.environ.get(_MARK)


def _ip(args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + args
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)


def run_inside(tag):
    """Returns at once inside the test host; elsewhere runs the script there
    with the same arguments and exits with its status."""
    if inside():
        return
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("peer missing: network namespaces need root and ip", flush=True)
        sys.exit(77)
    host = f"rvz-{tag}-{os.getpid()}"
    peer = host + "-p"
    made = []
    status = 1
    try:
        for ns in (host, peer):
            r = _ip(["netns", "add", ns])
            if r.returncode != 0:
                print(f"peer missing: ip netns add failed: {r.stderr.strip()}", flush=True)
                status = 77
                return
            made.append(ns)
        steps = [
            (host, ["link", "set", "lo", "up"]),
            (peer, ["link", "set", "lo", "up"]),
            (host, ["link", "add", "rvzh0", "type", "veth", "peer", "name", "rvzp0", "netns", peer]),
            (host, ["addr", "add", ADDRESS + "/24", "dev", "rvzh0"]),
            (peer, ["addr", "add", PEER_ADDRESS + "/24", "dev", "rvzp0"]),
            (host, ["link", "set", "rvzh0", "up"]),
            (peer, ["link", "set", "rvzp0", "up"]),
        ]
        for ns, step in steps:
            r = _ip(step, ns)
            if r.returncode != 0:
                print(f"test host {ns}: ip {' '.join(step)} failed: {r.stderr.strip()}", file=sys.stderr)
                return
        env = dict(os.environ, **{_MARK: host})
        script = os.path.abspath(sys.argv[0])
        try:
            status = subprocess.call(["ip", "netns", "exec", host, sys.executable, script] + sys.argv[1:], env=env)
        except KeyboardInterrupt:
            status = 130
    finally:
        for ns in reversed(made):
            _ip(["netns", "del", ns])
        sys.exit(status)
