#!/bin/sh
# Runs a test binary against a private gnome-keyring-daemon on its own D-Bus
# session bus, with HOME and the runtime folder in a temporary directory.
set -u

if ! command -v dbus-run-session >/dev/null 2>&1; then
	ROVUZO_SECRET_TEST_SKIP="peer missing: dbus-run-session is not installed" exec "$@"
fi
if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
	ROVUZO_SECRET_TEST_SKIP="peer missing: gnome-keyring-daemon is not installed" exec "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rovuzo-keyring.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run"

HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
dbus-run-session -- sh -c '
	printf %s pw | gnome-keyring-daemon --login >/dev/null || exit 1
	gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1
	ROVUZO_SECRET_TEST_KEYRING=1 "$@"
' run_with_keyring "$@"
