/*
 * Gives the model's small types their fixed texts, labels and sums, and lists the built-in hook
 * switch bindings. Call samples enter through CallStatsAggregate::add, which feeds one aggregate
 * per metric, and summary() later reads out minimum, mean and maximum for each.
 */
#include <rovuzo/app/model/app_state_types.h>

namespace rovuzo {

MicrophoneAccessState microphoneAccessState(int authorizationStatus)
{
	switch (authorizationStatus) {
	case 1:
		return MicrophoneAccessState::restricted;
	case 2:
		return MicrophoneAccessState::denied;
	case 3:
		return MicrophoneAccessState::authorized;
	// Zero and unknown numbers count as not yet decided.
	default:
		return MicrophoneAccessState::notDetermined;
	}
}

std::string_view rawValue(TransferPrompt::Kind kind)
{
	return kind == TransferPrompt::Kind::blind ? "blind" : "attended";
}

// Reverses rawValue; the match is exact, so "Blind" gives an empty result.
std::optional<TransferPrompt::Kind> transferPromptKindFromRaw(std::string_view raw)
{
	if (raw == "blind")
		return TransferPrompt::Kind::blind;
	if (raw == "attended")
		return TransferPrompt::Kind::attended;
	return std::nullopt;
}

std::string TransferPrompt::id() const
{
	// Includes the kind, so both prompts for one call have different ids, such as "blind-7" and
	// "attended-7".
	return std::string(rawValue(kind)) + "-" + std::to_string(callId);
}

std::string URLHandlerAppInfo::displayLabel() const
{
	if (bundleIdentifier == ownBundleIdentifier)
		return "Rovuzo";
	if (bundleIdentifier == legacyBundleIdentifier)
		return displayName + " (legacy)";
	return displayName;
}

void CallStatsMetricAggregate::add(std::int64_t value)
{
	// Zero or less counts as no measurement and would distort the minimum and mean. The sample
	// itself is still counted, so sampleCount can exceed a metric's count.
	if (value <= 0)
		return;
	++count;
	sum += value;
	if (value < min)
		min = value;
	if (value > max)
		max = value;
}

void CallStatsAggregate::add(const CallStats &sample)
{
	++sampleCount;
	rttMean.add(sample.rttMeanUsec);
	jitterMean.add(sample.jitterMeanUsec);
	jbAvgDelay.add(sample.jbAvgDelayMs);
}

std::optional<CallStatsSummaryMetric> CallStatsMetricAggregate::summary() const
{
	// Avoids a division by zero and keeps the starting min and max from being reported.
	if (count < 1)
		return std::nullopt;
	// The mean is a whole number, rounded down: 10, 15, 20 and 20 sum to 65 and give 16.
	return CallStatsSummaryMetric{min, sum / count, max};
}

CallStatsSummary CallStatsAggregate::summary() const
{
	return {sampleCount, rttMean.summary(), jitterMean.summary(), jbAvgDelay.summary()};
}

const std::vector<HookSwitchBinding> &builtInHookSwitchBindings()
{
	using Diff = HookSwitchBinding::ByteDiff;
	using Trigger = HookSwitchBinding::Trigger;
	// Built once on first use and kept until the program ends, so the returned reference stays
	// valid.
	static const std::vector<HookSwitchBinding> bindings{
		{0x1395, 0x018E, 0xFFFF, 1, 1, {Diff{8, 0x02}, Diff{10, 0x99}, Diff{12, 0x30}}, Trigger::reportDiff},
		{0x1395, 0x018E, 0x0B, 0x20, 3, {}, Trigger::elementValue},
		{0x3511, 0x2F06, 0x0B, 0x20, 2, {}, Trigger::reportCallback},
	};
	return bindings;
}

bool isReportBased(const HookSwitchBinding &binding)
{
	return binding.isReportBinding();
}

} // namespace rovuzo
