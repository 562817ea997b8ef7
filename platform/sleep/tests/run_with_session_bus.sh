#!/bin/sh
# Runs a test binary on a private D-Bus session bus of its own.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1; then
	ROVUZO_SLEEP_TEST_SKIP="peer missing: dbus-run-session is not installed" exec "$@"
fi
exec dbus-run-session -- "$@"
