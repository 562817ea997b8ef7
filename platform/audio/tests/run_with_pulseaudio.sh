#!/bin/sh
# Runs a test binary against a private PulseAudio server with two null sinks
# and a null source, in a temporary runtime folder; stops the server after.
# The binary's temporary files (its test-run log folder too) go in that
# folder, which is removed at exit.
set -u

if ! command -v pulseaudio >/dev/null 2>&1; then
	ROVUZO_AUDIO_TEST_SKIP="peer missing: pulseaudio is not installed" exec "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rovuzo-pulse.XXXXXX") || exit 1
mkdir -m 700 "$tmp/run" "$tmp/home"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
unset PULSE_SERVER PULSE_RUNTIME_PATH

# The daemon makes its runtime folder again as it exits: the folder goes
# once the daemon has gone (at most 5 s).
stop() {
	pid=$(cat "$tmp/run/pulse/pid" 2>/dev/null)
	pulseaudio -k >/dev/null 2>&1
	i=0
	while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	rm -rf "$tmp"
}
trap stop EXIT INT TERM

pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
	--load=module-native-protocol-unix \
	--load="module-null-sink sink_name=rovuzo_test_out sink_properties=\"device.description='Rovuzo Test Output'\"" \
	--load="module-null-sink sink_name=rovuzo_test_out2 sink_properties=\"device.description='Rovuzo Second Output'\"" \
	--load="module-null-source source_name=rovuzo_test_in description='Rovuzo Test Input'" \
	>"$tmp/pulseaudio.log" 2>&1 || { cat "$tmp/pulseaudio.log" >&2; exit 1; }

i=0
until pactl info >/dev/null 2>&1; do
	i=$((i + 1))
	if [ "$i" -gt 50 ]; then
		echo "PulseAudio did not start" >&2
		cat "$tmp/pulseaudio.log" >&2
		exit 1
	fi
	sleep 0.1
done
pactl set-default-sink rovuzo_test_out || exit 1
pactl set-default-source rovuzo_test_in || exit 1

TMPDIR="$tmp" ROVUZO_AUDIO_TEST_SERVER=1 "$@"
