#!/bin/sh
# Runs the network-state cases of a test binary inside a private network
# namespace, once per phase, with the expected address lists from `ip`.
#
# Usage: netstate.sh TEST-BINARY
# The binary is run with --gtest_filter=NetStateInside.* and:
#   RV_NETSTATE_PHASE   1 (first layout) or 2 (after an address change)
#   RV_NETSTATE_ALL     file: "ifname address" of every usable address
#   RV_NETSTATE_RVZ1    file: the same for interface rvz1 only
# Exit status: 0 passed, 77 skipped (not root, no ip), other: failed.
# Only documentation ranges, only inside the namespace; nothing is sent.
set -u

bin=${1:?usage: netstate.sh TEST-BINARY}

if [ "$(id -u)" != 0 ]; then
	echo "environment missing: root for network namespaces"
	exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
	echo "peer missing: ip"
	exit 77
fi

ns="rvz-state-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
if ! out=$(ip netns add "$ns" 2>&1); then
	echo "netstate: ip netns add failed: $out"
	exit 1
fi
all=$(mktemp)
one=$(mktemp)
cleanup() { ip netns del "$ns" 2>/dev/null; rm -f "$all" "$one"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

n() { ip -n "$ns" "$@"; }
fail() { echo "netstate: setup failed: $*"; exit 1; }

n link set lo up || fail "lo up"
n link add rvz0 type veth peer name rvz1 || fail "veth"
for i in rvz0 rvz1; do
	n link set "$i" addrgenmode none || fail "addrgenmode $i"
done
n addr add 198.51.100.2/24 dev rvz0 || fail "addr rvz0"
n addr add 2001:db8:51::2/64 dev rvz0 nodad || fail "addr6 rvz0"
n addr add fe80::2/64 dev rvz0 nodad || fail "ll rvz0"
n addr add 203.0.113.5/24 dev rvz1 || fail "addr rvz1"
n addr add 2001:db8:52::5/64 dev rvz1 nodad || fail "addr6 rvz1"
n link set rvz0 up && n link set rvz1 up || fail "links up"
n route add default via 198.51.100.1 dev rvz0 || fail "default route"
n -6 route add default via 2001:db8:51::1 dev rvz0 || fail "default route v6"

run_phase() {
	n -o addr show up | awk '$2 != "lo" {split($4, a, "/"); print $2, a[1]}' | sort >"$all"
	grep '^rvz1 ' "$all" >"$one"
	ip netns exec "$ns" env RV_NETSTATE_PHASE="$1" RV_NETSTATE_ALL="$all" RV_NETSTATE_RVZ1="$one" \
		"$bin" --gtest_filter='NetStateInside.*' --gtest_brief=1 || { echo "netstate: phase $1 failed"; exit 1; }
}

run_phase 1

# The change: rvz1 trades its IPv4 address for another one.
n addr del 203.0.113.5/24 dev rvz1 || fail "del addr rvz1"
n addr add 192.0.2.9/24 dev rvz1 || fail "new addr rvz1"
run_phase 2

echo "netstate: passed"
exit 0
