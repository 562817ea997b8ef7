/*
 * Replays mute input through the policies that turn it into mute state, toggles or nothing. The
 * decoder and the repeat guard hold state, so their steps run in order on one object and each
 * answer depends on the steps before it. The sync setting, the report diff, the frame policy and
 * the intent policy are called as plain questions and are covered by tables or single checks. Time
 * is passed in as a number, so nothing waits on a real clock.
 */
#include <rovuzo/hid/mute_policy.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rovuzo {

void PrintTo(const PhoneMuteDecoder::Output &o, std::ostream *os)
{
	*os << o.describe();
}

namespace {

using Out = PhoneMuteDecoder::Output;

TEST(HeadsetMuteSync, FollowsTheSettingAndAdmitsEverySignalOnlyWhenOn)
{
	EXPECT_FALSE(HeadsetMuteSync::defaultEnabled);
	EXPECT_FALSE(HeadsetMuteSync{}.isEnabled);
	// A missing setting and an explicit false both end up disabled, so only an explicit true turns
	// syncing on.
	EXPECT_FALSE(HeadsetMuteSync::fromConfig(std::nullopt).isEnabled);
	EXPECT_FALSE(HeadsetMuteSync::fromConfig(false).isEnabled);
	const auto on = HeadsetMuteSync::fromConfig(true);
	EXPECT_TRUE(on.isEnabled);
	// Iterating over the listed signals means a signal added to that list is covered without
	// touching this test.
	for (auto signal : kRemoteMuteSignals.cases()) {
		EXPECT_TRUE(on.admits(signal));
		EXPECT_FALSE(HeadsetMuteSync{false}.admits(signal));
	}
	EXPECT_TRUE(on.writesMuteIndicator());
	EXPECT_FALSE(HeadsetMuteSync{}.writesMuteIndicator());
	EXPECT_EQ(remoteMuteSignalFromRaw("eposVendorReport"), RemoteMuteSignal::eposVendorReport);
	// An unknown name gives no value instead of falling back to some signal. The enumerator is
	// phoneMuteElement, so the shorter spelling must not match.
	EXPECT_EQ(remoteMuteSignalFromRaw("phoneMute"), std::nullopt);
}

// A decoder step: an element value (relative or absolute), an expiry, or a reset.
struct DecoderStep {
	enum class Op { ingest, expire, reset } op;
	// The defaults let a reset step be built from its operation alone. The replay reads expected
	// only for ingest steps.
	std::int64_t value = 0;
	bool relative = false;
	Out expected = Out::none();
};

DecoderStep abs(std::int64_t v, Out o)
{
	return {DecoderStep::Op::ingest, v, false, o};
}
DecoderStep rel(std::int64_t v, Out o)
{
	return {DecoderStep::Op::ingest, v, true, o};
}
DecoderStep expire()
{
	return {DecoderStep::Op::expire, 0, false, Out::none()};
}
DecoderStep resetStep()
{
	return {DecoderStep::Op::reset};
}

TEST(PhoneMuteDecoder, ReplaysElementValues)
{
	// Absolute values are reduced to muted or not, and only a change is reported: -1 gives
	// state(true), then 5 gives nothing because both count as muted. Relative values ignore that
	// state: every 1 toggles and 0 does nothing. A relative press between two absolute 1s
	// therefore leaves the second one without output.
	const std::vector<std::pair<std::string, std::vector<DecoderStep>>> scenarios = {
		{"absolute 1, 1, 0, then reset and 0",
			{abs(1, Out::state(true)), abs(1, Out::none()), abs(0, Out::state(false)), resetStep(),
				abs(0, Out::state(false))}},
		{"absolute first 0 is a state", {abs(0, Out::state(false)), abs(0, Out::none())}},
		{"any non-zero absolute value is muted", {abs(-1, Out::state(true)), abs(5, Out::none())}},
		{"relative 1 then 0",
			{rel(1, Out::toggle()), rel(0, Out::none()), rel(1, Out::toggle()), rel(1, Out::toggle())}},
		{"relative presses leave the absolute state alone",
			{abs(1, Out::state(true)), rel(1, Out::toggle()), abs(1, Out::none())}},
		{"expiry changes nothing", {abs(1, Out::state(true)), expire(), abs(1, Out::none())}},
	};
	for (const auto &[name, steps] : scenarios) {
		SCOPED_TRACE(name);
		// A new decoder for each scenario keeps the last absolute state from leaking into the next
		// one.
		PhoneMuteDecoder decoder;
		double at = 1.0;
		for (const auto &step : steps) {
			// Steps are 0.05 s apart, well inside the 0.2 s press window. Two relative 1s in a row
			// still toggle twice, so closeness in time does not merge presses.
			at += 0.05;
			switch (step.op) {
			case DecoderStep::Op::ingest:
				EXPECT_EQ(decoder.ingest(step.value, step.relative, at), step.expected);
				break;
			case DecoderStep::Op::expire:
				EXPECT_EQ(decoder.expirePress(at), Out::none());
				break;
			case DecoderStep::Op::reset:
				decoder.reset();
				// Forgetting the state is what makes the 0 after a reset report state(false)
				// again, although the last value before the reset was also 0.
				EXPECT_EQ(decoder.lastState(), std::nullopt);
				break;
			}
			// Checked after every step, relative presses included: no press is left open for
			// expirePress to act on.
			EXPECT_EQ(decoder.pressAt(), std::nullopt);
		}
	}
	EXPECT_EQ(PhoneMuteDecoder::pressWindow, 0.2);
}

struct MuteOnlyCase {
	std::string name;
	ReportBytes previous;
	ReportBytes current;
	// Signed so that a row can pass -1, which must be refused as an index just like 3 in a
	// three-byte payload.
	std::int64_t triggerIndex;
	bool expected;
};

TEST(ReportDiffMuteTrigger, OnlyTheMuteByteChanged)
{
	// A change counts only if the payloads have equal length, the index lies inside them, and that
	// byte is the sole difference. Going from 00 05 00 to 00 04 00 with index 1 qualifies; if byte
	// 0 changes as well, it does not.
	const std::vector<MuteOnlyCase> cases = {
		{"mute byte only", {0x00, 0x05, 0x00}, {0x00, 0x04, 0x00}, 1, true},
		{"second byte differs too", {0x01, 0x05, 0x00}, {0x00, 0x04, 0x00}, 1, false},
		{"index past the end", {0x00, 0x05, 0x00}, {0x00, 0x04, 0x00}, 3, false},
		{"negative index", {0x00, 0x05, 0x00}, {0x00, 0x04, 0x00}, -1, false},
		{"identical payloads", {0x00, 0x05, 0x00}, {0x00, 0x05, 0x00}, 1, false},
		{"change elsewhere only", {0x00, 0x05, 0x00}, {0x00, 0x05, 0x01}, 1, false},
		{"different lengths", {0x00, 0x05}, {0x00, 0x04, 0x00}, 1, false},
		{"last byte", {0x00, 0x05, 0x00}, {0x00, 0x05, 0x80}, 2, true},
		{"empty payloads", {}, {}, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(ReportDiffMuteTrigger::isMuteOnlyChange(c.previous, c.current, c.triggerIndex, {0, 1, 2}),
			c.expected);
		// The watched indexes never change the answer.
		EXPECT_EQ(
			ReportDiffMuteTrigger::isMuteOnlyChange(c.previous, c.current, c.triggerIndex, {}), c.expected);
	}
}

TEST(EPOSVendorMuteFramePolicy, MuteFramesAreNeverHookPresses)
{
	struct Case {
		bool sync, recognized, muteOnly;
		HeadsetMuteFrameOutcome expected;
	};
	// The first result flag follows recognized alone. The second needs all three inputs, so a
	// recognized frame with sync off still gives {true, false}.
	const std::vector<Case> cases = {
		{true, true, true, {true, true}},
		{false, true, true, {true, false}},
		{true, true, false, {true, false}},
		{false, true, false, {true, false}},
		{true, false, true, {false, false}},
		{false, false, false, {false, false}},
	};
	for (const auto &c : cases) {
		// These rows carry no name, so the trace is built from the inputs to identify a failing
		// one.
		SCOPED_TRACE(testing::Message()
			     << "sync=" << c.sync << " recognized=" << c.recognized << " muteOnly=" << c.muteOnly);
		EXPECT_EQ(EPOSVendorMuteFramePolicy::decide(HeadsetMuteSync{c.sync}, c.recognized, c.muteOnly),
			c.expected);
	}
}

using Guard = EPOSVendorMuteRepeatGuard<std::string>;

// One guard operation and, for isMuteRepeat, its expected answer.
struct GuardStep {
	std::string name;
	// All operations share this signature so that one list can mix them. Recording and transition
	// steps return a fixed false, so their expected value says nothing about the guard.
	std::function<bool(Guard &)> run;
	bool expected;
};

TEST(EPOSVendorMuteRepeatGuard, ReplaysMuteFrames)
{
	const ReportBytes mute{0x01, 0x00, 0x08};
	const ReportBytes other{0x01, 0x00, 0x00};
	const std::string a = "5013:398#1";
	const std::string b = "5013:398#2";
	auto record = [](std::string key, ReportBytes p, double at) {
		// Capturing by copy is required, because the returned function runs long after this
		// factory's parameters are gone.
		return [=](Guard &g) {
			g.recordMute(key, p, at);
			return false;
		};
	};
	auto repeat = [](std::string key, ReportBytes p, double at) {
		return [=](Guard &g) { return g.isMuteRepeat(key, p, at); };
	};
	auto transition = [](std::string key, ReportBytes p) {
		return [=](Guard &g) {
			g.noteStateTransition(key, p);
			return false;
		};
	};
	// One guard runs through all rows, so their order matters. A match moves the stored time
	// forward: recorded at 0, matched at 2 and 4.5, it still matches at 7.5, exactly 3.0 later. At
	// 11.0 the gap is 3.5, so the match fails, and that failure does not restart the window for
	// 11.5. Recording at 25 after 30 keeps 30, which is why 33.0 still matches.
	const std::vector<GuardStep> steps = {
		{"nothing recorded", repeat(a, mute, 0.0), false},
		{"record at 0", record(a, mute, 0.0), false},
		{"repeat at 2", repeat(a, mute, 2.0), true},
		{"extended by the repeat, still at 4.5", repeat(a, mute, 4.5), true},
		{"another payload is no repeat", repeat(a, other, 5.0), false},
		{"and leaves the entry", repeat(a, mute, 7.5), true},
		{"another key is independent", repeat(b, mute, 7.5), false},
		{"gap above 3 s", repeat(a, mute, 11.0), false},
		{"entry gone", repeat(a, mute, 11.5), false},
		{"record again", record(a, mute, 20.0), false},
		{"same payload transition keeps it", transition(a, mute), false},
		{"still a repeat", repeat(a, mute, 23.0), true},
		{"a state transition ends it", transition(a, other), false},
		{"no longer a repeat", repeat(a, mute, 23.5), false},
		{"record at 30", record(a, mute, 30.0), false},
		{"record the same payload earlier keeps the later time", record(a, mute, 25.0), false},
		{"exactly the gap after 30", repeat(a, mute, 33.0), true},
		{"record another payload replaces", record(a, other, 34.0), false},
		{"old payload is no repeat", repeat(a, mute, 34.5), false},
		{"new payload is", repeat(a, other, 37.0), true},
	};
	Guard guard(3.0);
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(s.run(guard), s.expected);
	}
	// Only the first key was ever recorded. Asking about the second key must not create an entry.
	EXPECT_EQ(guard.entries().size(), 1u);
	guard.reset();
	EXPECT_TRUE(guard.entries().empty());
	// This is only 0.5 s after the last match, so the false answer comes from the reset and not
	// from the gap.
	EXPECT_FALSE(guard.isMuteRepeat(a, other, 37.5));
}

// The flag is whether the warm-up is running. It changes the decision for vendor reports only,
// while a phone mute element toggles either way.
TEST(RemoteMuteIntentPolicy, OnlyVendorReportsWaitOutTheWarmup)
{
	using D = RemoteMuteIntentDecision;
	EXPECT_EQ(RemoteMuteIntentPolicy::decide(RemoteMuteSignal::phoneMuteElement, true), D::toggle);
	EXPECT_EQ(RemoteMuteIntentPolicy::decide(RemoteMuteSignal::phoneMuteElement, false), D::toggle);
	EXPECT_EQ(RemoteMuteIntentPolicy::decide(RemoteMuteSignal::eposVendorReport, true), D::ignoreReportWarmup);
	EXPECT_EQ(RemoteMuteIntentPolicy::decide(RemoteMuteSignal::eposVendorReport, false), D::toggle);
}

} // namespace
} // namespace rovuzo
