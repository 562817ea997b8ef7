/*
 * Turns decoded mute input and vendor report changes into mute decisions. The decoder remembers
 * the last absolute state between calls, while the other policies work from their arguments alone.
 */
#include <rovuzo/hid/mute_policy.h>

namespace rovuzo {

std::string PhoneMuteDecoder::Output::describe() const
{
	switch (kind) {
	case Kind::state:
		return muted ? "state(true)" : "state(false)";
	case Kind::none:
		return "none";
	case Kind::pendingPress:
		return "pendingPress";
	case Kind::toggle:
		return "toggle";
	}
	return "none";
}

PhoneMuteDecoder::Output PhoneMuteDecoder::ingest(std::int64_t value, bool isRelative, double)
{
	pressAt_.reset();
	// A relative value carries no level, so a nonzero one is a toggle and lastState_ stays as it
	// was.
	if (isRelative)
		return value != 0 ? Output::toggle() : Output::none();
	const bool state = value != 0;
	// Repeats of an absolute value are swallowed: with false stored, the values 1, 1, 0 give
	// state(true), none, state(false).
	if (lastState_ == state)
		return Output::none();
	lastState_ = state;
	return Output::state(state);
}

PhoneMuteDecoder::Output PhoneMuteDecoder::expirePress(double)
{
	pressAt_.reset();
	return Output::none();
}

bool ReportDiffMuteTrigger::isMuteOnlyChange(const ReportBytes &previous, const ReportBytes &current,
	std::int64_t triggerIndex, const std::set<std::int64_t> &)
{
	// Equal sizes are required because the loop below indexes both reports with one counter.
	if (previous.size() != current.size() || triggerIndex < 0 ||
		static_cast<std::uint64_t>(triggerIndex) >= current.size())
		return false;
	const auto trigger = static_cast<std::size_t>(triggerIndex);
	for (std::size_t i = 0; i < current.size(); ++i) {
		const bool differs = previous[i] != current[i];
		// A byte must differ exactly when it is the trigger. With trigger 2, a change at 2 alone
		// passes, while changes at 2 and 5, or no change, fail.
		if (differs != (i == trigger))
			return false;
	}
	return true;
}

HeadsetMuteFrameOutcome EPOSVendorMuteFramePolicy::decide(
	const HeadsetMuteSync &sync, bool recognizedAsMute, bool muteOnlyChange)
{
	return {recognizedAsMute, recognizedAsMute && sync.isEnabled && muteOnlyChange};
}

RemoteMuteIntentDecision RemoteMuteIntentPolicy::decide(RemoteMuteSignal signal, bool reportWarmupActive)
{
	if (signal == RemoteMuteSignal::eposVendorReport && reportWarmupActive)
		return RemoteMuteIntentDecision::ignoreReportWarmup;
	return RemoteMuteIntentDecision::toggle;
}

} // namespace rovuzo
