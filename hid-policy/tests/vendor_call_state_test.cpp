/*
 * Exercises reading the call state out of vendor reports and naming the change between two of
 * them. State bits in byte 12 and a marker in byte 10 are decoded first, and the classifier
 * combines both for a pair of reports. The history keeps the latest frame of each interface and
 * classifies each newer report against it, so its steps are order dependent.
 */
#include <rovuzo/hid/vendor_call_state.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rovuzo {

void PrintTo(EPOSImpactCallState s, std::ostream *os)
{
	*os << rawValue(s);
}
void PrintTo(EPOSImpactCallStateChange c, std::ostream *os)
{
	*os << rawValue(c);
}

namespace {

using State = EPOSImpactCallState;
using Change = EPOSImpactCallStateChange;

// A 16-byte vendor report with the given marker byte (10) and state byte (12).
ReportBytes report(std::uint8_t marker, std::uint8_t state)
{
	// Parentheses give sixteen zero bytes; braces would give a list of two.
	ReportBytes r(16, 0x00);
	r[0] = 0x01;
	r[10] = marker;
	r[12] = state;
	return r;
}

// Works on its own copy, so the shared constants keep their full length.
ReportBytes truncated(ReportBytes r, std::size_t size)
{
	r.resize(size);
	return r;
}

const ReportBytes kInCall = report(0x00, 0x10);
const ReportBytes kIdle = report(0x00, 0x20);
const ReportBytes kIdleByButton = report(0x06, 0x20);
const ReportBytes kIdleHalfMarker = report(0x04, 0x20);
const ReportBytes kUnknown = report(0x00, 0x30);

TEST(EPOSImpactCallState, DecodesByteTwelve)
{
	// Exactly one of bits 0x10 and 0x20 must be set. 0xDF has 0x10 without 0x20 and means in call,
	// 0xEF is the reverse and means idle, and 0x30 or 0x00 is unknown. Thirteen bytes are the
	// minimum that includes byte 12.
	const std::vector<std::pair<ReportBytes, State>> cases = {
		{kInCall, State::inCall},
		{kIdle, State::idle},
		{report(0x00, 0x00), State::unknown},
		{kUnknown, State::unknown},
		{report(0x00, 0xDF), State::inCall}, // other bits do not matter
		{report(0xFF, 0xEF), State::idle},
		{truncated(kInCall, 13), State::inCall},
		{truncated(kInCall, 12), State::unknown},
		{{}, State::unknown},
	};
	for (std::size_t i = 0; i < cases.size(); ++i) {
		SCOPED_TRACE("case " + std::to_string(i));
		EXPECT_EQ(decodeEPOSImpactCallState(cases[i].first), cases[i].second);
	}
	// Eleven bytes just include byte 10. Both bits of 0x06 are needed: 0xFF has them, 0x02 has
	// only one.
	EXPECT_TRUE(hasEPOSImpactButtonOnHookMarker(truncated(kIdleByButton, 11)));
	EXPECT_FALSE(hasEPOSImpactButtonOnHookMarker(truncated(kIdleByButton, 10)));
	EXPECT_TRUE(hasEPOSImpactButtonOnHookMarker(report(0xFF, 0x20)));
	EXPECT_FALSE(hasEPOSImpactButtonOnHookMarker(report(0x02, 0x20)));
}

TEST(EPOSImpactCallState, ClassifiesConsecutiveReports)
{
	struct Case {
		std::string name;
		ReportBytes previous;
		ReportBytes current;
		Change expected;
	};
	// The marker counts only on a step from in call to idle. Cut to eleven bytes, a report still
	// holds the marker, but its state is unknown, so the change is other.
	const std::vector<Case> cases = {
		{"in call twice", kInCall, kInCall, Change::sameState},
		{"idle with and without marker", kIdle, kIdleByButton, Change::sameState},
		{"idle to in call", kIdle, kInCall, Change::enteredCall},
		{"unknown to in call", kUnknown, kInCall, Change::enteredCall},
		{"left by button", kInCall, kIdleByButton, Change::buttonOnHook},
		{"half the marker", kInCall, kIdleHalfMarker, Change::leftCallWithoutButton},
		{"left without marker", kInCall, kIdle, Change::leftCallWithoutButton},
		{"unknown to idle", kUnknown, kIdle, Change::other},
		{"in call to unknown", kInCall, kUnknown, Change::other},
		{"eleven bytes after in call", kInCall, truncated(kIdleByButton, 11), Change::other},
		{"unknown twice", kUnknown, truncated(kInCall, 5), Change::sameState},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(classifyEPOSImpactCallStateChange(c.previous, c.current), c.expected);
	}
}

TEST(EPOSImpactCallStateHistory, ReplaysReportsPerInterface)
{
	struct Step {
		std::string name;
		std::uint64_t interfaceID;
		ReportBytes payload;
		double at;
		Change expected;
	};
	// A first report is stored and gives sameState. Stale time stamps are not stored: the change
	// at 1.5 is still measured against the in-call frame from 1.0. The short report at 3.5 is
	// stored even though its state is unknown, which is why idle at 4.0 gives other and not
	// sameState.
	const std::vector<Step> steps = {
		{"first report of 1 never changes", 1, kInCall, 1.0, Change::sameState},
		{"first report of 2 never changes", 2, kIdle, 1.0, Change::sameState},
		{"same time stamp is ignored", 1, kIdleByButton, 1.0, Change::sameState},
		{"earlier time stamp is ignored", 1, kIdleByButton, 0.5, Change::sameState},
		{"stored frame was kept", 1, kIdleByButton, 1.5, Change::buttonOnHook},
		{"back in a call", 1, kInCall, 2.0, Change::enteredCall},
		{"interface 2 compares with its own", 2, kInCall, 2.0, Change::enteredCall},
		{"left elsewhere", 2, kIdle, 3.0, Change::leftCallWithoutButton},
		{"short report after idle", 2, truncated(kInCall, 11), 3.5, Change::other},
		{"idle after unknown", 2, kIdle, 4.0, Change::other},
	};
	EPOSImpactCallStateHistory<std::uint64_t> history;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(history.record(s.interfaceID, s.payload, s.at), s.expected);
	}
	EXPECT_EQ(history.frames().at(1).payload, kInCall);
	EXPECT_EQ(history.frames().at(1).arrivedAt, 2.0);

	history.remove(1);
	// With the old in-call frame still present this would be buttonOnHook. After the removal it
	// counts as a first report and is stored again, hence two frames.
	EXPECT_EQ(history.record(1, kIdleByButton, 5.0), Change::sameState);
	EXPECT_EQ(history.frames().size(), 2u);
	history.reset();
	EXPECT_TRUE(history.frames().empty());
	EXPECT_EQ(history.record(2, kInCall, 6.0), Change::sameState);
}

} // namespace
} // namespace rovuzo
