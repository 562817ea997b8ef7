/*
 * Limits the time spent waiting on a sound server marked silent. While the shared flag is clear
 * callers get their full wait; once it is set, one caller per interval gets a short probe and the
 * others zero.
 */
#include <rovuzo/platform/pulse_server_silence.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace rovuzo::platform {
namespace {

std::atomic<bool> g_silent{false};
// The minimum means no probe yet; it is tested before the subtraction, which would overflow with
// it.
std::atomic<std::int64_t> g_last_probe{std::numeric_limits<std::int64_t>::min()};

} // namespace

std::chrono::milliseconds pulseServerWait(std::chrono::milliseconds full)
{
	if (!g_silent.load())
		return full;
	const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
					 .count();
	std::int64_t last = g_last_probe.load();
	const bool due =
		last == std::numeric_limits<std::int64_t>::min() || now - last >= kPulseSilentProbeEvery.count();
	// When several threads find a probe due, only the one whose exchange succeeds waits.
	if (due && g_last_probe.compare_exchange_strong(last, now))
		return std::min(full, kPulseSilentProbe);
	return std::chrono::milliseconds{0};
}

void markPulseServerSilent(bool silent)
{
	g_silent.store(silent);
}

bool pulseServerSilent()
{
	return g_silent.load();
}

} // namespace rovuzo::platform
