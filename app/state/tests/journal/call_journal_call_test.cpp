// Folding journal records into call summaries, the missed-call rules, and
// the text and JSON-lines renderings of calls.
#include <rovuzo/app/journal/call_journal_call.h>

#include "journal_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {
namespace {

using namespace testing_support;
using Kind = CallJournalEventKind;

// Checks the rules that turn journal records into call summaries, and the exact text and JSON
// lines made from those summaries, without a file, queue or store. The fold tests feed records one
// by one into a map keyed by call id and then read the summary that results. The rendering tests
// mostly fill a CallJournalCall by hand and compare whole strings, so a changed label, order or
// separator fails them. Times are seconds after one fixed base, which the expected texts show as
// 07:00:00.
const std::string kCallA = "0A000000-0000-4000-8000-000000000001";
const std::string kCallB = "0B000000-0000-4000-8000-000000000002";

// Folds in the order of the vector, not by timestamp, so a test can let a record arrive late. The
// empty last argument means that no capture source is consulted.
CallJournalCallMap foldAll(const std::vector<CallJournalEvent> &events)
{
	CallJournalCallMap calls;
	for (const auto &e : events)
		foldJournalEvent(e, calls, {});
	return calls;
}

// The fold's return value says whether the record found or started a call; on false the map must
// stay empty.
TEST(CallJournalFold, FirstRecordWithoutPartyStartsACallUnlessItIsAnEmptySummaryOrAPlainHangup)
{
	struct Case {
		const char *name;
		CallJournalEvent event;
		bool starts;
	};
	// The status " Hangup\n" still counts as a plain hangup despite its white space, and a
	// direction of blanks counts as no party. A remote URI, or another status such as "Busy Here",
	// is enough to start a call.
	const Case cases[] = {
		{"summary without samples", journalEvent(kCallA, Kind::callStats, 0, {.action = "summary"}), false},
		{"summary with 0 samples",
			journalEvent(
				kCallA, Kind::callStats, 0, {.action = "summary", .statsSummary = CallStatsSummary{}}),
			false},
		{"summary with samples",
			journalEvent(kCallA, Kind::callStats, 0,
				{.action = "summary", .statsSummary = CallStatsSummary{.samples = 3}}),
			true},
		{"hangup",
			journalEvent(kCallA, Kind::callState, 0, {.state = "disconnected", .statusText = " Hangup\n"}),
			false},
		{"busy", journalEvent(kCallA, Kind::callState, 0, {.state = "disconnected", .statusText = "Busy Here"}),
			true},
		{"hangup with blank direction",
			journalEvent(kCallA, Kind::callState, 0,
				{.direction = "  ", .state = "disconnected", .statusText = "Hangup"}),
			false},
		{"hangup with a party",
			journalEvent(kCallA, Kind::callState, 0,
				{.remoteURI = "sip:bob@x", .state = "disconnected", .statusText = "Hangup"}),
			true},
		{"periodic stats", journalEvent(kCallA, Kind::callStats, 0, {.action = "periodic"}), true},
	};
	for (const auto &c : cases) {
		CallJournalCallMap calls;
		EXPECT_EQ(foldJournalEvent(c.event, calls, {}), c.starts) << c.name;
		EXPECT_EQ(calls.size(), c.starts ? 1u : 0u) << c.name;
		// The same record folds into a call that exists.
		CallJournalCallMap known = foldAll({journalEvent(kCallA, Kind::callCreated, 0, {})});
		// The filter applies to a call's first record only: once callCreated is there, even an
		// empty summary or a plain hangup is kept, which makes two records.
		EXPECT_TRUE(foldJournalEvent(c.event, known, {})) << c.name;
		EXPECT_EQ(known.at(kCallA).events.size(), 2u) << c.name;
	}
}

TEST(CallJournalFold, IdentityKeepsTheFirstValueAndMediaTheLast)
{
	// Each later record offers rival values. The account name goes from "" to "Office" and then
	// refuses "Home", while the codec goes from "PCMU" past the ignored "" to "opus".
	auto calls = foldAll({
		journalEvent(kCallA, Kind::callCreated, 10,
			{.accountId = "office",
				.accountName = "",
				.direction = "outgoing",
				.remoteURI = "sip:bob@x",
				.contactName = "",
				.codec = "PCMU",
				.hasSRTP = true}),
		journalEvent(kCallA, Kind::callState, 11,
			{.accountId = "home",
				.accountName = "Office",
				.direction = "incoming",
				.remoteURI = "sip:eve@x",
				.contactName = "Bob",
				.state = "early"}),
		journalEvent(kCallA, Kind::callMedia, 12,
			{.accountName = "Home", .contactName = "Eve", .codec = "", .hasSRTP = false}),
		journalEvent(kCallA, Kind::callStats, 13, {.codec = "opus", .localRtp = "10.0.0.1:4000"}),
	});
	const auto &c = calls.at(kCallA);
	EXPECT_EQ(c.accountId, "office");
	EXPECT_EQ(c.accountName, "Office") << "an empty name is replaced";
	EXPECT_EQ(c.direction, "outgoing");
	EXPECT_EQ(c.remoteURI, "sip:bob@x");
	EXPECT_EQ(c.contactName, "Bob");
	EXPECT_EQ(c.codec, "opus") << "an empty codec does not replace one";
	// The last record leaves hasSRTP unset, which does not touch the value; an explicit false is a
	// value of its own and does replace true.
	EXPECT_EQ(c.hasSRTP, false) << "false replaces true";
	EXPECT_EQ(c.localRtp, "10.0.0.1:4000");
	EXPECT_EQ(c.createdAt, at(10));
}

TEST(CallJournalFold, ConnectionIsTheFirstConfirmationOrAudio)
{
	// Media without audio at second 3 does not connect the call. Audio at 4 does, and neither the
	// confirmation at 5 nor the audio at 6 moves that time.
	auto calls = foldAll({
		journalEvent(kCallA, Kind::callCreated, 0, {.direction = "incoming"}),
		journalEvent(kCallA, Kind::callMedia, 3, {.hasAudio = false}),
		journalEvent(kCallA, Kind::callMedia, 4, {.hasAudio = true}),
		journalEvent(kCallA, Kind::callState, 5, {.state = "confirmed"}),
		journalEvent(kCallA, Kind::callMedia, 6, {.hasAudio = true}),
	});
	EXPECT_EQ(calls.at(kCallA).connectedAt, at(4));
}

TEST(CallJournalFold, EndReasons)
{
	// The previous reason, if set, is folded as a disconnection at second 1, before the one under
	// test at second 2.
	struct Case {
		std::optional<std::string> previous; // from an earlier disconnection
		std::optional<std::string> reason, status;
		std::optional<std::string> expected;
	};
	// A bare "disconnected" gives way to a status text, and stays only when there is none. Wording
	// for a call answered elsewhere or transferred is found in either field, whatever its case,
	// and becomes one fixed phrase; it wins even over "Call lost". The spelling "Transfered" is
	// matched too. A disconnection without any text keeps the reason known before.
	const Case cases[] = {
		{{}, "disconnected", "Busy Here", "Busy Here"},
		{{}, "Disconnected", "", "Disconnected"},
		{{}, "Call lost", "", "Call lost"},
		{{}, "Call lost", "Call completed elsewhere", "Answered elsewhere"},
		{{}, "  CALL COMPLETED ELSEWHERE \n", "", "Answered elsewhere"},
		{{}, "", "Answered Elsewhere", "Answered elsewhere"},
		{{}, "", "Call Transfered", "Transferred"},
		{{}, "disconnected", "call transferred by peer", "Transferred"},
		{{}, " Declined ", "", "Declined"},
		{"Busy Here", "", "", "Busy Here"},
		{"Busy Here", {}, {}, "Busy Here"},
		{{}, {}, {}, {}},
	};
	for (const auto &c : cases) {
		const std::string label = c.reason.value_or("<none>") + " | " + c.status.value_or("<none>");
		std::vector<CallJournalEvent> events = {
			journalEvent(kCallA, Kind::callCreated, 0, {.direction = "incoming"})};
		if (c.previous)
			events.push_back(journalEvent(
				kCallA, Kind::callState, 1, {.state = "disconnected", .reason = c.previous}));
		events.push_back(journalEvent(kCallA, Kind::callState, 2,
			{.state = "disconnected", .reason = c.reason, .statusText = c.status}));
		auto calls = foldAll(events);
		EXPECT_EQ(calls.at(kCallA).endReason, c.expected) << label;
		// In the rows with a previous disconnection the end moves from second 1 to second 2.
		// Statistics behave differently: they do not move an end that is already set.
		EXPECT_EQ(calls.at(kCallA).endedAt, at(2)) << label << ": the later disconnection ends the call";
	}
}

TEST(CallJournalFold, StatisticsEndTheCallAndOnlyFinalSamplesSetTheCounters)
{
	// No disconnection is recorded here: the summary with samples alone ends the call at its own
	// time and supplies the reason "Hangup".
	auto calls = foldAll({
		journalEvent(kCallA, Kind::callCreated, 0, {.direction = "outgoing"}),
		journalEvent(kCallA, Kind::callStats, 5,
			{.action = "summary", .rxPackets = 9, .statsSummary = CallStatsSummary{.samples = 2}}),
	});
	EXPECT_EQ(calls.at(kCallA).endedAt, at(5));
	EXPECT_EQ(calls.at(kCallA).endReason, "Hangup");
	EXPECT_FALSE(calls.at(kCallA).finalRxPackets) << "a summary sets no counters";

	// The first sample sets all five counters; the second carries only rxPackets, so 20 becomes 25
	// and the others stay.
	for (auto e : {journalEvent(kCallA, Kind::callStats, 6,
			       {.action = "final-hangup",
			       .txPackets = 10,
			       .rxPackets = 20,
			       .rxLoss = 1,
			       .rttMeanUsec = 300,
			       .jitterMeanUsec = 400}),
		     journalEvent(kCallA, Kind::callStats, 7, {.action = "hangup", .rxPackets = 25})})
		foldJournalEvent(e, calls, {});
	const auto &c = calls.at(kCallA);
	EXPECT_EQ(c.endedAt, at(5)) << "the first end stays";
	EXPECT_EQ(c.finalTxPackets, 10);
	EXPECT_EQ(c.finalRxPackets, 25);
	EXPECT_EQ(c.finalRxLoss, 1) << "an absent counter keeps the earlier value";
	EXPECT_EQ(c.finalRttMeanUsec, 300);
	EXPECT_EQ(c.finalJitterMeanUsec, 400);

	// A known end reason stays; a "final" sample before any end ends the call.
	auto ended = foldAll({journalEvent(kCallB, Kind::callCreated, 0, {.direction = "incoming"}),
		journalEvent(kCallB, Kind::callState, 1, {.state = "early", .reason = "x"}),
		journalEvent(kCallB, Kind::callStats, 3, {.action = "final", .rxLoss = 2})});
	EXPECT_EQ(ended.at(kCallB).endedAt, at(3));
	// The "x" came with an "early" state, not with a disconnection, so it does not become the end
	// reason.
	EXPECT_EQ(ended.at(kCallB).endReason, "Hangup");
	EXPECT_EQ(ended.at(kCallB).finalRxLoss, 2);
}

TEST(CallJournalFold, CreationMovesBackOnlyAndRecordsStayInTimeOrder)
{
	// Creation starts at 10, ignores the 12 and moves back to 8. The records end up ordered by
	// time as 8, 9, 10, 12, 12, and the two at 12 keep the order in which they arrived.
	auto calls = foldAll({
		journalEvent(kCallA, Kind::callState, 10, {.remoteURI = "sip:bob@x", .state = "calling"}, "first"),
		journalEvent(kCallA, Kind::callCreated, 12, {}, "later creation"),
		journalEvent(kCallA, Kind::callCreated, 8, {}, "earlier creation"),
		journalEvent(kCallA, Kind::callState, 12, {.state = "early"}, "tie"),
		journalEvent(kCallA, Kind::userAction, 9, {.action = "mute"}, "late arrival"),
	});
	const auto &c = calls.at(kCallA);
	EXPECT_EQ(c.createdAt, at(8));
	std::vector<std::string> order;
	// The last argument given to journalEvent comes back as the record's value, which serves as
	// its label here.
	for (const auto &e : c.events)
		order.push_back(*e.value);
	EXPECT_EQ(order,
		(std::vector<std::string>{"earlier creation", "late arrival", "first", "later creation", "tie"}));
}

TEST(CallJournalFold, EveryFoldReadsTheCapture)
{
	std::optional<SipCaptureManifest> current;
	int reads = 0;
	// Captures by reference, so setting or resetting `current` between folds changes what the next
	// fold is told.
	CaptureManifestSource source = [&](const std::string &) {
		++reads;
		return current;
	};
	CallJournalCallMap calls;
	foldJournalEvent(journalEvent(kCallA, Kind::callCreated, 0, {.direction = "outgoing"}), calls, source);
	EXPECT_FALSE(calls.at(kCallA).sipCapture);
	current = SipCaptureManifest{.callUUID = kCallA, .frameCount = 3};
	foldJournalEvent(journalEvent(kCallA, Kind::callState, 1, {.state = "early"}), calls, source);
	EXPECT_EQ(calls.at(kCallA).sipCapture->frameCount, 3);
	current.reset();
	foldJournalEvent(journalEvent(kCallA, Kind::callState, 2, {.state = "confirmed"}), calls, source);
	EXPECT_FALSE(calls.at(kCallA).sipCapture) << "a capture that went away clears it";
	// Three folds make four reads in all, so the number is not simply one per fold. A change in
	// how often the fold asks its source shows up here.
	EXPECT_EQ(reads, 4);
}

TEST(CallJournalCall, MissedAnsweredElsewhereAndLost)
{
	struct Case {
		const char *direction;
		bool connected, ended;
		std::optional<std::string> endReason;
		bool missed, elsewhere, lost;
	};
	// A missed call is exactly "incoming", never connected, ended, and neither lost nor answered
	// elsewhere. "Call lost" must match in case, so "call lost" is an ordinary missed call, while
	// the answered-elsewhere wording is matched without regard to case or outer blanks. None of
	// the three holds for an outgoing call.
	const Case cases[] = {
		{"incoming", false, true, "Busy Here", true, false, false},
		{"incoming", false, true, {}, true, false, false},
		{"incoming", false, false, {}, false, false, false},
		{"incoming", true, true, "Hangup", false, false, false},
		{"outgoing", false, true, "Busy Here", false, false, false},
		{"Incoming", false, true, "Busy Here", false, false, false},
		{"incoming", false, true, "Call lost", false, false, true},
		{"incoming", false, true, "call lost", true, false, false},
		{"incoming", false, true, "Answered elsewhere", false, true, false},
		{"incoming", false, true, " Call COMPLETED elsewhere ", false, true, false},
		{"outgoing", false, true, "Call lost", false, false, false},
	};
	for (const auto &c : cases) {
		// Filled directly rather than folded, because the fold would rewrite an end reason such as
		// " Call COMPLETED elsewhere " before the predicates saw it.
		CallJournalCall call;
		call.direction = c.direction;
		if (c.connected)
			call.connectedAt = at(1);
		if (c.ended)
			call.endedAt = at(2);
		call.endReason = c.endReason;
		const std::string label = std::string(c.direction) + (c.connected ? " connected" : "") +
					  (c.ended ? " ended " : " ") + c.endReason.value_or("<none>");
		EXPECT_EQ(call.isMissed(), c.missed) << label;
		EXPECT_EQ(call.wasAnsweredElsewhere(), c.elsewhere) << label;
		EXPECT_EQ(call.isAddressLost(), c.lost) << label;
	}
	EXPECT_FALSE(mentionsAnsweredElsewhere(std::nullopt));
	EXPECT_EQ(preferredEndText("", ""), "");
	// The generic word is recognised in any case, but it is still returned, as it was written,
	// when there is nothing better.
	EXPECT_EQ(preferredEndText("DISCONNECTED", ""), "DISCONNECTED");
	EXPECT_EQ(preferredEndText("DISCONNECTED", "Not Found"), "Not Found");
}

// ---- Text and JSON lines

CallJournalCall fullCall()
{
	// Mixes empty, absent and set fields, since the text treats them differently: an empty
	// operation id or end reason still prints its label, while an empty remote RTP address prints
	// no line.
	CallJournalCall c;
	c.id = kCallA;
	c.operationId = "";
	c.accountName = "Office";
	c.direction = "incoming";
	c.remoteURI = "sip:bob@example.org";
	c.codec = "opus";
	c.hasSRTP = false;
	c.localRtp = "10.0.0.1:4000";
	c.remoteRtp = "";
	c.remoteSip = "192.0.2.7:5060";
	c.createdAt = at(0);
	c.connectedAt = at(2);
	// The fraction shows that durations are cut, not rounded: 59.9 s connected prints as 59s and
	// 61.9 s in total as 61s.
	c.endedAt = at(61) + std::chrono::milliseconds(900);
	c.endReason = "";
	c.sipCapture = SipCaptureManifest{.callUUID = kCallA,
		.state = SipCaptureState::completed,
		.contentMode = SipCaptureContentMode::full,
		.frameCount = 7};
	// Loss is a share of received plus lost packets: 5 / (995 + 5) gives the 0.50% in the text.
	c.finalRxPackets = 995;
	c.finalRxLoss = 5;
	// Listed out of time order (61, 0, 2, 3) because the text has to sort them. In the record at
	// second 2 the empty state, action and value print as bare "state=", "action=" and "value=",
	// while the empty reason and codec print nothing. A negative loss is printed as it stands.
	c.events = {
		journalEvent(kCallA, Kind::callStats, 61,
			{.action = "summary",
				.statusCode = 200,
				.rxPackets = 1200,
				.rxLoss = -2,
				.statsSummary = CallStatsSummary{.samples = 12,
					.rttMeanUsec = CallStatsSummaryMetric{38000, 41200, 50000},
					.jbAvgDelayMs = CallStatsSummaryMetric{40, 60, 80}}}),
		journalEvent(kCallA, Kind::callCreated, 0, {.remoteURI = "sip:bob@example.org"}),
		journalEvent(kCallA, Kind::callState, 2,
			{.state = "",
				.reason = "",
				.action = "",
				.value = "",
				.statusText = "Call is up",
				.codec = ""}),
		journalEvent(kCallA, Kind::callStats, 3, {.statsSummary = CallStatsSummary{.samples = 0}}),
	};
	return c;
}

TEST(CallJournalText, OneCallLineByLine)
{
	// The last record's line has no line feed after it, which lets the whole-journal text choose
	// its own separator between calls.
	const std::string expected =
		"Call " + kCallA +
		"\n"
		"Operation: \n"
		"Account: Office\n"
		"Direction: incoming\n"
		"Remote: sip:bob@example.org\n"
		"Codec: opus\n"
		"SRTP: no\n"
		"Local RTP: 10.0.0.1:4000\n"
		"Remote SIP: 192.0.2.7:5060\n"
		"Created: 2026-12-13 07:00:00 +0000\n"
		"Connected: 2026-12-13 07:00:02 +0000\n"
		"Ended: 2026-12-13 07:01:01 +0000\n"
		"End reason: \n"
		"SIP capture: Full + SDP (completed, 7 frames)\n"
		"Duration (connected): 59s\n"
		"Duration (total): 61s\n"
		"Final RX: 995 packets, loss 5 (0.50%)\n"
		"Events:\n"
		"  - 2026-12-13 07:00:00 +0000 callCreated\n"
		"  - 2026-12-13 07:00:02 +0000 callState state= action= value= Call is up\n"
		"  - 2026-12-13 07:00:03 +0000 callStats summary=samples:0\n"
		"  - 2026-12-13 07:01:01 +0000 callStats action=summary rx=1200 loss=-2 summary=samples:12"
		" rttMean(min/avg/max)=38000/41200/50000 jbAvgDelay(min/avg/max)=40/60/80 status=200";
	EXPECT_EQ(journalCallText(fullCall()), expected);
}

TEST(CallJournalText, OptionalLinesAndDurations)
{
	struct Case {
		const char *name;
		std::function<void(CallJournalCall &)> change;
		std::string expected;
	};
	// The lines every case shares. Creation is at second 10, so the total durations below count
	// from there.
	const std::string head = "Call " + kCallB + "\nCreated: 2026-12-13 07:00:10 +0000\n";
	const std::string tail = "Events:";
	// Both durations need an end time, so a call still running shows 0s twice. One that ended at
	// second 40 without being answered shows 0s connected and 40 - 10 = 30s in total.
	const Case cases[] = {
		{"bare", [](CallJournalCall &) {}, head + "Duration (connected): 0s\nDuration (total): 0s\n" + tail},
		{"never answered", [](CallJournalCall &c) { c.endedAt = at(40); },
			head + "Ended: 2026-12-13 07:00:40 +0000\nDuration (connected): 0s\nDuration (total): 30s\n" +
				tail},
		{"still running", [](CallJournalCall &c) { c.connectedAt = at(12); },
			head +
				"Connected: 2026-12-13 07:00:12 +0000\nDuration (connected): 0s\nDuration (total): "
				"0s\n" +
				tail},
		{"end before connection",
			[](CallJournalCall &c) {
				// Connected at 20 but ended at 15 would give -5 s; the connected duration stops at
				// 0, while the total is still 15 - 10 = 5s.
				c.connectedAt = at(20);
				c.endedAt = at(15);
			},
			head +
				"Connected: 2026-12-13 07:00:20 +0000\nEnded: 2026-12-13 07:00:15 +0000\n"
				"Duration (connected): 0s\nDuration (total): 5s\n" +
				tail},
		{"empty party fields",
			[](CallJournalCall &c) {
				// Empty party and address fields leave out their lines altogether, so the result
				// equals the bare call's text.
				c.accountName = c.direction = c.remoteURI = "";
				c.localSip = "";
			},
			head + "Duration (connected): 0s\nDuration (total): 0s\n" + tail},
		{"no packets", [](CallJournalCall &c) { c.finalRxPackets = c.finalRxLoss = 0; },
			head + "Duration (connected): 0s\nDuration (total): 0s\nFinal RX: 0 packets, loss 0\n" + tail},
		{"mostly lost",
			[](CallJournalCall &c) {
				// Here 2 / (1 + 2) gives 66.67%. With both counters at 0, as in the case above,
				// there is nothing to divide by and the percentage is left out; with only one
				// counter set the whole line is missing.
				c.finalRxPackets = 1;
				c.finalRxLoss = 2;
			},
			head +
				"Duration (connected): 0s\nDuration (total): 0s\nFinal RX: 1 packets, loss 2 "
				"(66.67%)\n" +
				tail},
		{"one counter only", [](CallJournalCall &c) { c.finalRxLoss = 2; },
			head + "Duration (connected): 0s\nDuration (total): 0s\n" + tail},
		{"headers capture",
			[](CallJournalCall &c) {
				// State and content mode are left at their defaults, which print as "armed" and
				// "Headers".
				c.sipCapture = SipCaptureManifest{.callUUID = kCallB, .frameCount = 1};
			},
			head +
				"SIP capture: Headers (armed, 1 frames)\nDuration (connected): 0s\nDuration (total): "
				"0s\n" +
				tail},
	};
	for (const auto &c : cases) {
		CallJournalCall call;
		call.id = kCallB;
		call.createdAt = at(10);
		// Runs after the id and creation time are set, so each case states only what differs from
		// the bare call.
		c.change(call);
		EXPECT_EQ(journalCallText(call), c.expected) << c.name;
	}
}

TEST(CallJournalText, WholeJournalIsNewestFirst)
{
	CallJournalCallMap calls;
	// An empty journal gives empty text in both formats, with no heading or stray line feed.
	EXPECT_EQ(journalText(calls), "");
	EXPECT_EQ(journalJSONL(calls), "");
	// Call A has the latest record, at second 9, but B was created later (5 against 0). B must
	// come first, which shows that creation time decides the order and not the last activity.
	calls = foldAll({
		journalEvent(kCallA, Kind::callCreated, 0, {.remoteURI = "sip:a@x"}),
		journalEvent(kCallB, Kind::callCreated, 5, {.remoteURI = "sip:b@x"}),
		journalEvent(kCallA, Kind::callState, 9, {.state = "disconnected"}),
	});
	// One blank line stands between calls, and nothing follows the last one.
	EXPECT_EQ(journalText(calls), journalCallText(calls.at(kCallB)) + "\n\n" + journalCallText(calls.at(kCallA)));
	const std::string jsonl = journalJSONL(calls);
	const auto lines = splitLines(jsonl);
	ASSERT_EQ(lines.size(), 3u) << jsonl;
	// Calls go newest first here too, but within a call the records stay oldest first: B's only
	// record, then A's creation, then A's end.
	EXPECT_NE(lines[0].find("\"callUUID\":\"" + kCallB + "\""), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find("\"kind\":\"callCreated\""), std::string::npos) << lines[1];
	EXPECT_NE(lines[2].find("\"state\":\"disconnected\""), std::string::npos) << lines[2];
}

TEST(CallJournalJSONL, OneRecordPerLineWithSortedKeysAndEscapedSlashes)
{
	CallJournalCall c;
	c.id = kCallA;
	// Only records produce lines, so a call with an id but no records gives an empty string.
	EXPECT_EQ(journalCallJSONL(c), "");
	c.events = {journalEvent(kCallA, Kind::callCreated, 0, {.direction = "outgoing", .remoteURI = "sip:bob@x/y"}),
		journalEvent(kCallA, Kind::userAction, 1, {.action = "mute"})};
	// Keys are in alphabetical order, unset fields are left out, and the slash in "x/y" is written
	// as "\/". The record ids are read back from the records because the test does not choose
	// them. A line feed separates the two records, with none after the second.
	const std::string expected =
		"{\"callUUID\":\"" + kCallA + "\",\"direction\":\"outgoing\",\"id\":\"" + c.events[0].id().string() +
		"\",\"kind\":\"callCreated\",\"remoteURI\":\"sip:bob@x\\/y\",\"schemaVersion\":7,"
		"\"timestamp\":\"2026-12-13T07:00:00Z\"}\n"
		"{\"action\":\"mute\",\"callUUID\":\"" +
		kCallA + "\",\"id\":\"" + c.events[1].id().string() +
		"\",\"kind\":\"userAction\",\"schemaVersion\":7,\"timestamp\":\"2026-12-13T07:00:01Z\"}";
	EXPECT_EQ(journalCallJSONL(c), expected);
}

} // namespace
} // namespace rovuzo
