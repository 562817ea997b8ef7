/*
 * Turns raw call counters into display figures, with no value where nothing was measured.
 */
#include "rovuzo/core/engine/call_stats.h"

namespace rovuzo {

namespace {

std::optional<double> positiveMicrosToMillis(std::int64_t usec)
{
	// Zero counts as not measured, so it gives no value instead of 0 ms; 2500 gives 2.5.
	if (usec <= 0)
		return std::nullopt;
	return static_cast<double>(usec) / 1000.0;
}

} // namespace

// The share of lost packets among received and lost together: 95 received and 5 lost give 5.0.
// Without packets there is no value.
std::optional<double> CallStats::rxLossPercent() const
{
	// Summed wide so two large counters cannot overflow.
	const __int128 total = static_cast<__int128>(rxPackets) + rxLoss;
	if (total <= 0)
		return std::nullopt;
	return static_cast<double>(rxLoss) / static_cast<double>(total) * 100.0;
}

std::optional<double> CallStats::rttMeanMs() const
{
	return positiveMicrosToMillis(rttMeanUsec);
}
std::optional<double> CallStats::rttLastMs() const
{
	return positiveMicrosToMillis(rttLastUsec);
}
std::optional<double> CallStats::jitterMeanMs() const
{
	return positiveMicrosToMillis(jitterMeanUsec);
}
std::optional<double> CallStats::jitterLastMs() const
{
	return positiveMicrosToMillis(jitterLastUsec);
}

} // namespace rovuzo
