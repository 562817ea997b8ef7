/*
 * Pins the wording and choices offered for a call: policy texts, labels, transfer candidates, the
 * overview of one call and its statistics. The tests hand small hand-built calls, accounts and
 * figures to free functions and compare the results with fixed values, so a changed word or a
 * changed order fails. There is no fixture; only the statistics test touches process-wide state,
 * the C and C++ locales, and it has to restore both before its first check.
 */
#include <rovuzo/app/calls/call_sheet_rules.h>

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace rovuzo {
namespace {

// The defaults describe an outgoing call that is neither held nor reconnecting and has no URI or
// account, so a row spells out only what it is about. The arguments of ActiveCall are positional,
// with several neighbouring flags of the same type, so a swapped pair would still compile.
ActiveCall makeCall(int id, CallState state, std::string uri = "", bool onHold = false, bool reconnecting = false,
	std::optional<std::string> account = std::nullopt)
{
	return ActiveCall(id, std::move(account), CallDirection::outgoing, std::move(uri), std::nullopt, std::nullopt,
		state, true, onHold, false, std::nullopt, reconnecting);
}

TEST(CallSheetRules, PolicySheetTexts)
{
	EXPECT_EQ(outgoingPolicySheetSubtitle(2), "2 connected call(s)");
	std::vector<std::string> titles;
	for (const auto &c : outgoingPolicyChoices())
		titles.push_back(c.title);
	// The whole vector is compared, which fixes the order as well as the words. The order matters
	// because the first entry is the preselected one.
	EXPECT_EQ(titles,
		(std::vector<std::string>{"Keep both calls active", "Hold existing call(s)", "Conference calls"}));
	EXPECT_EQ(outgoingPolicyChoices().front().policy, NewOutgoingCallPolicy::parallel) << "the preselected choice";
}

TEST(CallSheetRules, LabelsTargetsAndCandidates)
{
	// One call for each case the rules tell apart: 1 is a plain connected call, 2 has no URI, 4 is
	// held, and 3, 5 and 6 are in states other than confirmed. The checks below use positions, so
	// calls[3] is the call with id 4.
	const std::vector<ActiveCall> calls{makeCall(1, CallState::confirmed, "sip:a@x"),
		makeCall(2, CallState::confirmed, ""), makeCall(3, CallState::ringing, "sip:c@x"),
		makeCall(4, CallState::confirmed, "sip:d@x", true), makeCall(5, CallState::connecting, "sip:e@x"),
		makeCall(6, CallState::disconnected, "sip:f@x")};
	EXPECT_EQ(sheetCallLabel(calls, 1), "sip:a@x");
	EXPECT_EQ(sheetCallLabel(calls, 2), "Call 2") << "empty URI";
	EXPECT_EQ(sheetCallLabel(calls, 42), "Call 42") << "no longer listed";
	EXPECT_EQ(trimmedTarget(" \t 200\n"), "200");
	EXPECT_EQ(trimmedTarget(" \n "), "");

	std::vector<int> ids;
	// Of ids 1 to 6, 1 is the call being transferred and 3, 5 and 6 are not confirmed, which
	// leaves 2 and 4 in their listed order.
	for (const auto &c : attendedTransferCandidates(calls, 1))
		ids.push_back(c.id());
	EXPECT_EQ(ids, (std::vector<int>{2, 4})) << "confirmed ones, held too, never the call itself";

	// A lone candidate is chosen at once. With two the user has to decide, so nothing is
	// preselected, just as with none.
	EXPECT_EQ(preselectedCandidate({calls[0]}), 1);
	EXPECT_EQ(preselectedCandidate({calls[0], calls[1]}), std::nullopt);
	EXPECT_EQ(preselectedCandidate({}), std::nullopt);
	// A choice whose call left the candidates is cleared before submitting.
	EXPECT_EQ(currentChoice(4, {calls[1], calls[3]}), 4);
	EXPECT_EQ(currentChoice(4, {calls[1]}), std::nullopt);
	EXPECT_EQ(currentChoice(std::nullopt, {calls[1]}), std::nullopt);
}

TEST(CallSheetRules, CallInfoOverview)
{
	SipAccount work;
	work.id = "w";
	work.name = "Work";
	const std::vector<SipAccount> accounts{work};
	struct Case {
		const char *name;
		std::vector<ActiveCall> calls;
		// The expected values are, in order, the state text, its tone, the remote address and the
		// name of the line. An empty URI reads "Unknown", and an account id that matches no
		// account gives no line name instead of the raw id.
		CallInfoOverview want;
	} cases[] = {
		{"not listed", {}, {"Unknown", Tone::neutral, "Unknown", std::nullopt}},
		{"idle", {makeCall(7, CallState::idle, "sip:b@x")}, {"Idle", Tone::neutral, "sip:b@x", std::nullopt}},
		{"ringing", {makeCall(7, CallState::ringing)}, {"Ringing", Tone::accent, "Unknown", std::nullopt}},
		{"connecting", {makeCall(7, CallState::connecting)},
			{"Connecting", Tone::accent, "Unknown", std::nullopt}},
		{"connected", {makeCall(7, CallState::confirmed, "sip:b@x", false, false, "w")},
			{"Connected", Tone::success, "sip:b@x", "Work"}},
		{"held", {makeCall(7, CallState::confirmed, "", true)},
			{"On Hold", Tone::warning, "Unknown", std::nullopt}},
		{"held and reconnecting", {makeCall(7, CallState::confirmed, "", true, true)},
			{"Reconnecting\u2026", Tone::warning, "Unknown", std::nullopt}},
		{"ended, unknown line", {makeCall(7, CallState::disconnected, "", false, false, "gone")},
			{"Disconnected", Tone::danger, "Unknown", std::nullopt}},
	};
	// Each row asks for call 7. The first passes an empty list, so it covers a call that is gone.
	// Reconnecting takes precedence over held, since a call with both flags must not read "On
	// Hold".
	for (const auto &c : cases)
		EXPECT_EQ(callInfoOverview(c.calls, 7, accounts), c.want) << c.name;

	AudioProfile desk;
	desk.id = "desk";
	desk.name = "Desk";
	EXPECT_EQ(audioProfileName({desk}, "desk"), "Desk");
	// "auto" has a name of its own although no profile in the list carries that id.
	EXPECT_EQ(audioProfileName({desk}, "auto"), "Auto");
	SoundDevice mic;
	mic.id = 3;
	mic.name = "USB Mic";
	EXPECT_EQ(currentDeviceName({mic}, 3), "USB Mic");
	// A device id that is not in the list is shown as its number.
	EXPECT_EQ(currentDeviceName({mic}, -1), "-1");
}

// A numeric punctuation with a comma, for streams that would use it.
struct CommaDecimal : std::numpunct<char> {
	char do_decimal_point() const override { return ','; }
	char do_thousands_sep() const override { return '.'; }
	// "\3" is the byte 3, not the digit, and asks for groups of three: a stream using this facet
	// would print 12345997 as 12.345.997.
	std::string do_grouping() const override { return "\3"; }
};

TEST(CallSheetRules, StatisticsBlocks)
{
	std::vector<std::string> placeholders;
	// Without statistics the rows still appear, with a dash for each figure and the units kept, so
	// the layout does not depend on data having arrived.
	for (const auto &b : callStatsBlocks(std::nullopt))
		for (const auto &r : b.rows)
			placeholders.push_back(r.label + "=" + r.value);
	EXPECT_EQ(placeholders,
		(std::vector<std::string>{"Local SIP=—", "Remote SIP=—", "Codec=—", "Secure (SRTP)=—", "Local RTP=—",
			"Remote RTP=—", "RX Packets=—", "RX Loss=—", "RX Discard=—", "Jitter (mean/last)=— / —",
			"RTT (mean/last)=— / —", "Jitter Buffer (avg/max)=— / — ms", "JB Prefetch / Size=— / — frames",
			"JB Lost / Discard / Empty=— / — / —", "Stream info status=—", "Stream stat status=—"}));

	// The figures read the same under a comma-decimal locale.
	const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
	// A C++ locale built from a custom facet has no name, so making it global leaves the C locale
	// alone, and printf-style formatting needs this separate call. The first installed name wins;
	// with none installed, only the C++ half is exercised.
	for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
		if (std::setlocale(LC_NUMERIC, name))
			break;
	// The braces zero the fields that are not set below, and several checks rely on those zeros.
	CallStats s{};
	s.codec = "opus/48000/2";
	s.localSip = "sip:alice@x";
	s.hasSRTP = false;
	s.rxPackets = 12345997;
	s.rxLoss = 3;
	s.jitterMeanUsec = 4500;
	s.rttMeanUsec = 999999;
	s.rttLastUsec = 1;
	s.jbMaxDelayMs = 60;
	s.jbEmpty = 1234567;
	s.streamInfoStatus = -22;
	// The texts have to be built while both locales are in force; the checks can then run after
	// the restore.
	auto blocks = callStatsBlocks(s);
	// Restored before the ASSERT below, which leaves the test on failure and would otherwise pass
	// the comma locale on to later tests.
	std::setlocale(LC_NUMERIC, "C");
	std::locale::global(previous);

	// An ASSERT, because the lines below index four blocks and would read out of range if fewer
	// came back.
	ASSERT_EQ(blocks.size(), 4u);
	EXPECT_EQ(
		(std::vector<std::string>{blocks[0].eyebrow, blocks[1].eyebrow, blocks[2].eyebrow, blocks[3].eyebrow}),
		(std::vector<std::string>{"Signaling", "Media", "Quality", "Debug"}));
	EXPECT_EQ(blocks[0].rows[0], (StatsRow{"Local SIP", "sip:alice@x", true}));
	EXPECT_EQ(blocks[0].rows[1].value, "—") << "empty text";
	EXPECT_EQ(blocks[1].rows[0].value, "opus/48000/2");
	EXPECT_EQ(blocks[1].rows[1].value, "No");
	const auto &q = blocks[2].rows;
	EXPECT_EQ(q[0].value, "12345997") << "no grouping";
	// The share is lost / (received + lost): 3 of 12346000 is about 0.00002%, which rounds to
	// 0.00.
	EXPECT_EQ(q[1].value, "3 (0.00%)");
	// 4500 µs is 4.5 ms. The last jitter was left at zero, which reads as a dash and not as 0.0
	// ms.
	EXPECT_EQ(q[3].value, "4.5 ms / —");
	// 999999 µs rounds up to 1000.0 ms, and 1 µs rounds to 0.0 ms: a tiny but non-zero value is
	// still shown as a number.
	EXPECT_EQ(q[4].value, "1000.0 ms / 0.0 ms");
	// Unlike the times above, a zero jitter buffer figure is printed as 0.
	EXPECT_EQ(q[5].value, "0 / 60 ms");
	EXPECT_EQ(q[7].value, "0 / 0 / 1234567");
	EXPECT_EQ(blocks[3].rows[0].value, "-22");
}

TEST(CallSheetRules, LossText)
{
	// Sets just the two counters the loss text depends on and wraps the result, because the
	// function takes an optional.
	auto with = [](std::int64_t packets, std::int64_t loss) {
		CallStats s{};
		s.rxPackets = packets;
		s.rxLoss = loss;
		return std::optional<CallStats>(s);
	};
	struct Case {
		std::int64_t packets, loss;
		const char *want;
	} cases[] = {
		{0, 0, "0"}, {997, 3, "3 (0.30%)"}, {0, 5, "5 (100.00%)"},
		{100, -2, "-2"},                                     // a negative cumulative loss: no percentage
		{3000000000LL, 1000000000LL, "1000000000 (25.00%)"}, // beyond 32 bits
	};
	// Traced: 3 lost beside 997 received is 3 / 1000 = 0.30%; 5 lost with none received is 5 / 5 =
	// 100%. With both at zero there is nothing to divide by, so a bare "0" is expected.
	for (const auto &c : cases)
		EXPECT_EQ(statsLossText(with(c.packets, c.loss)), c.want)
			<< c.packets << " received, " << c.loss << " lost";
	EXPECT_EQ(statsLossText(std::nullopt), "—");
}

} // namespace
} // namespace rovuzo
