#!/bin/sh
# Checks the interface list, the default-route interface and the source
# address choice against `ip` inside a private network namespace.
#
# Usage: run.sh TEST-BINARY
# The binary is run inside the namespace with --gtest_filter=NetNsInside.*
# and the expectations in RV_NETNS_* variables.
# Exit status: 0 passed, 77 skipped (not root, no ip), other: failed.
#
# Only documentation ranges are used, only inside the namespace; the
# namespace has no link to the outside and nothing is sent.
set -u

bin=${1:?usage: run.sh TEST-BINARY}

if [ "$(id -u)" != 0 ]; then
	echo "environment missing: root for network namespaces"
	exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
	echo "peer missing: ip"
	exit 77
fi

ns="rvz-net-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
if ! out=$(ip netns add "$ns" 2>&1); then
	echo "netns: ip netns add failed: $out"
	exit 1
fi
cleanup() { ip netns del "$ns" 2>/dev/null; rm -f "$iflist"; }
iflist=$(mktemp)
trap cleanup EXIT
trap 'exit 1' INT TERM

n() { ip -n "$ns" "$@"; }
fail() { echo "netns: setup failed: $*"; exit 1; }

# rvz0: the default-route interface; rvz1: another interface with
# addresses; rvz2: down, its address must not show.
n link set lo up || fail "lo up"
n link add rvz0 type veth peer name rvz1 || fail "veth rvz0"
n link add rvz2 type veth peer name rvz3 || fail "veth rvz2"
for i in rvz0 rvz1 rvz2 rvz3; do
	n link set "$i" addrgenmode none || fail "addrgenmode $i"
done
n addr add 198.51.100.2/24 dev rvz0 || fail "addr rvz0"
n addr add 2001:db8:51::2/64 dev rvz0 nodad || fail "addr6 rvz0"
n addr add fe80::2/64 dev rvz0 nodad || fail "ll rvz0"
n addr add 203.0.113.5/24 dev rvz1 || fail "addr rvz1"
n addr add 2001:db8:52::5/64 dev rvz1 nodad || fail "addr6 rvz1"
n addr add 198.51.100.222/32 dev rvz2 || fail "addr rvz2"
n link set rvz0 up && n link set rvz1 up && n link set rvz3 up || fail "links up"
n route add default via 198.51.100.1 dev rvz0 || fail "default route"
n -6 route add default via 2001:db8:51::1 dev rvz0 || fail "default route v6"

# Field after "src" and after "dev" in `ip route get` output.
route_src() { n "$@" | awk '{for (i = 1; i < NF; i++) if ($i == "src") {print $(i + 1); exit}}'; }
route_dev() { n "$@" | awk '{for (i = 1; i < NF; i++) if ($i == "dev") {print $(i + 1); exit}}'; }
# First address of the family that is neither loopback nor link-local.
first_addr() { n -o "$1" addr show up | awk '{split($4, a, "/"); if ($2 != "lo" && a[1] !~ /^fe80:/) {print a[1]; exit}}'; }
# The first such address on one interface.
first_addr_on() { n -o "$1" addr show dev "$2" | awk '{split($4, a, "/"); if (a[1] !~ /^fe80:/) {print a[1]; exit}}'; }

run_phase() {
	n -o addr show up | awk '{split($4, a, "/"); print $2, a[1]}' | sort >"$iflist"
	ip netns exec "$ns" env RV_NETNS_IFLIST="$iflist" "$@" "$bin" --gtest_filter='NetNsInside.*' \
		--gtest_brief=1 || { echo "netns: phase failed: $*"; exit 1; }
}

# 1: a default route per family; the probes use it.
run_phase RV_NETNS_PHASE=1 \
	RV_NETNS_DEV4="$(route_dev route get 192.0.2.77)" \
	RV_NETNS_DEV6="$(route_dev -6 route get 2001:db8:ffff::1)" \
	RV_NETNS_DST4=192.0.2.77 RV_NETNS_SRC4="$(route_src route get 192.0.2.77)" \
	RV_NETNS_DST6=2001:db8:ffff::1 RV_NETNS_SRC6="$(route_src -6 route get 2001:db8:ffff::1)" \
	RV_NETNS_DEF4="$(route_src route get 1.1.1.1)" \
	RV_NETNS_DEF6="$(route_src -6 route get 1::1)"

# 2: the probe destinations are unreachable: the default-route interface's
# first usable address stands in.
n route add unreachable 1.1.1.1/32 || fail "unreachable"
n -6 route add unreachable 1::1/128 || fail "unreachable v6"
run_phase RV_NETNS_PHASE=2 \
	RV_NETNS_DEV4="$(route_dev route get 192.0.2.77)" \
	RV_NETNS_DEF4="$(first_addr_on -4 rvz0)" \
	RV_NETNS_DEF6="$(first_addr_on -6 rvz0)"

# 3: no default routes: the first usable address of any interface.
n route del default || fail "del default"
n -6 route del default || fail "del default v6"
run_phase RV_NETNS_PHASE=3 RV_NETNS_DEV4=none RV_NETNS_DEV6=none \
	RV_NETNS_DEF4="$(first_addr -4)" \
	RV_NETNS_DEF6="$(first_addr -6)"

# 4: IPv6 only link-local: the default IPv6 source is unset.
n addr del 2001:db8:51::2/64 dev rvz0 || fail "del addr6"
n addr del 2001:db8:52::5/64 dev rvz1 || fail "del addr6 rvz1"
n -6 route del unreachable 1::1/128 || fail "del unreachable"
n -6 route add 1::/16 via fe80::1 dev rvz0 || fail "ll route"
[ "$(route_src -6 route get 1::1)" = fe80::2 ] || fail "link-local source"
run_phase RV_NETNS_PHASE=4 RV_NETNS_DEF6=unset

echo "netns: passed"
exit 0
