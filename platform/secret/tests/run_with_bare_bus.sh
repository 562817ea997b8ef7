#!/bin/sh
# Runs a test binary on a private D-Bus session bus that starts no services
# (no keyring is activated), with HOME in a temporary directory.
set -u

if ! command -v dbus-daemon >/dev/null 2>&1; then
	ROVUZO_SECRET_TEST_SKIP="peer missing: dbus-daemon is not installed" exec "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rovuzo-bus.XXXXXX") || exit 1
trap 'kill "$bus_pid" 2>/dev/null; rm -rf "$tmp"' EXIT INT TERM
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-pid >"$tmp/pid" &
bus_pid=$!
i=0
while [ ! -S "$tmp/bus" ] && [ $i -lt 100 ]; do
	sleep 0.05
	i=$((i + 1))
done
mkdir -m 700 "$tmp/home"
HOME="$tmp/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus" ROVUZO_SECRET_TEST_BARE_BUS=1 "$@"
