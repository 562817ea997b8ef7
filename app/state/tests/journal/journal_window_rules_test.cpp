// What the journal window shows for a call: rows, filter, detail pane,
// timeline lines and the call-back target.
#include <rovuzo/app/journal/journal_window_rules.h>

#include "journal_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

using namespace testing_support;
using namespace journal_window;
using Kind = CallJournalEventKind;

const std::string kA = "0A000000-0000-4000-8000-000000000001";

CallJournalCall callWith(const std::function<void(CallJournalCall &)> &change)
{
	// Times in these tests count from here: at(n) is n seconds after creation. The change runs
	// last and can override the defaults.
	CallJournalCall c;
	c.id = kA;
	c.createdAt = at(0);
	change(c);
	return c;
}

std::string plainTime(WallTime t)
{
	// Stands in for the window's time formatter, so the expected texts do not depend on locale or
	// time zone; at(9) becomes T+9.
	return "T+" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - at(0)).count());
}

TEST(JournalWindowRules, TitleAndSubtitle)
{
	struct Case {
		std::optional<std::string> contact;
		std::string remote;
		std::string title;
		std::optional<std::string> subtitle;
		bool middle;
	};
	// A non-empty contact name is the title and pushes the address into the subtitle; without one
	// the address moves up, and with neither the title is Unknown. A single space counts as a
	// name. The middle is elided for a title containing an at sign, address or not, as Ann@Work
	// shows.
	const Case cases[] = {
		{"Bob", "sip:bob@x", "Bob", "sip:bob@x", false},
		{"", "sip:bob@x", "sip:bob@x", std::nullopt, true},
		{std::nullopt, "", "Unknown", std::nullopt, false},
		{"Bob", "", "Bob", std::nullopt, false},
		{" ", "", " ", std::nullopt, false},
		{"Ann@Work", "", "Ann@Work", std::nullopt, true},
	};
	for (const auto &c : cases) {
		auto call = callWith([&](CallJournalCall &x) {
			x.contactName = c.contact;
			x.remoteURI = c.remote;
		});
		const std::string label = c.contact.value_or("<none>") + " | " + c.remote;
		EXPECT_EQ(displayTitle(call), c.title) << label;
		EXPECT_EQ(displaySubtitle(call), c.subtitle) << label;
		EXPECT_EQ(titleElidesInMiddle(displayTitle(call)), c.middle) << label;
	}
	EXPECT_EQ(capitalized("incoming"), "Incoming");
	// Letters after the first of a word are lowered, so a direction in capitals reads the same.
	// The direction test below it is exact about case, unlike the display.
	EXPECT_EQ(capitalized("OUTGOING call"), "Outgoing Call");
	EXPECT_TRUE(isIncomingDirection("incoming"));
	EXPECT_FALSE(isIncomingDirection("Incoming"));
}

TEST(JournalWindowRules, DurationsAndLoss)
{
	struct Case {
		std::optional<int> connected, ended; // seconds after creation
		std::optional<std::int64_t> packets, loss;
		std::optional<std::string> duration;
		std::string total, lossText;
		bool hasLoss;
	};
	// The duration runs from connection to end, the total from creation to end: 4510 - 10 = 4500 s
	// is 75:00, with minutes running past 60. An end before the connection gives 00:00. The loss
	// share is loss over packets plus loss, 12 / 353 = 3.4%, and is left out in the rows without
	// received packets.
	const Case cases[] = {
		{std::nullopt, 30, {}, {}, std::nullopt, "00:30", "Loss", false},
		{10, std::nullopt, {}, {}, "00:00", "00:00", "Loss", false},
		{10, 4510, 341, 12, "75:00", "75:10", "Loss 12 (3.4%)", true},
		{20, 10, {}, 5, "00:00", "00:10", "Loss 5", true},
		{0, 59, 10, 0, "00:59", "00:59", "Loss 0 (0.0%)", false},
		{0, 1, 0, 0, "00:01", "00:01", "Loss 0", false},
		{0, 1, 0, -2, "00:01", "00:01", "Loss -2", false},
	};
	for (const auto &c : cases) {
		auto call = callWith([&](CallJournalCall &x) {
			if (c.connected)
				x.connectedAt = at(*c.connected);
			// The extra 900 ms must be cut off, not rounded: 30.9 s still reads 00:30.
			if (c.ended)
				x.endedAt = at(*c.ended) + std::chrono::milliseconds(900);
			x.finalRxPackets = c.packets;
			x.finalRxLoss = c.loss;
		});
		const std::string label = std::to_string(c.connected.value_or(-1)) + ".." +
					  std::to_string(c.ended.value_or(-1)) + " loss " +
					  std::to_string(c.loss.value_or(-99));
		EXPECT_EQ(durationText(call), c.duration) << label;
		EXPECT_EQ(minutesSecondsText(totalSeconds(call)), c.total) << label;
		EXPECT_EQ(lossText(call), c.lossText) << label;
		EXPECT_EQ(hasLoss(call), c.hasLoss) << label;
	}
}

TEST(JournalWindowRules, RowChipsInOrder)
{
	auto everything = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.endedAt = at(5);
		x.sipCapture = SipCaptureManifest{.callUUID = kA};
		x.finalRxLoss = 3;
	});
	EXPECT_EQ(rowChips(everything), (std::vector<Chip>{{{"Capture", Tone::accent, {}}, false, true},
						{{"Missed", Tone::warning, {}}, false, true},
						{{"Loss 3", Tone::warning, "waveform.path.ecg"}, false, true}}));
	auto elsewhere = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.connectedAt = at(1);
		x.endedAt = at(3);
		x.endReason = "Answered elsewhere";
	});
	EXPECT_EQ(rowChips(elsewhere), (std::vector<Chip>{{{"Elsewhere", Tone::neutral, {}}, false, true},
					       {{"00:02", Tone::neutral, "timer"}, true, true}}));
	EXPECT_EQ(missedSegmentLabel(0), "Missed");
	EXPECT_EQ(missedSegmentLabel(1), "Missed (1)");
}

TEST(JournalWindowRules, WriteNoticeSaysWhyRecordsAreLostAndWhenTheyAreWrittenAgain)
{
	using K = JournalWriteState::Kind;
	// The flag in the notice is true while writing fails and false once it works again. A failure
	// without an error text leaves out the brackets, and the fine state yields no notice at all.
	const struct {
		JournalWriteState state;
		std::optional<JournalWriteNotice> notice;
	} cases[] = {
		{{K::fine, ""}, std::nullopt},
		{{K::failing, "No space left on device"},
			JournalWriteNotice{"The call journal could not be written (No space left on device). Calls are "
					   "not being recorded.",
				true}},
		{{K::failing, ""},
			JournalWriteNotice{
				"The call journal could not be written. Calls are not being recorded.", true}},
		{{K::recovered, ""},
			JournalWriteNotice{
				"The call journal is written again. Calls in the meantime were not recorded.", false}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.state.error);
		EXPECT_EQ(journalWriteNotice(c.state), c.notice);
	}
}

TEST(JournalWindowRules, NarrowRowsKeepTheDurationAndDropTheLesserChips)
{
	// A connected call answered elsewhere, with a capture and loss: widths
	// Capture 60, Elsewhere 70, 01:05 50, Loss 90; 6 between chips.
	auto call = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.connectedAt = at(1);
		x.endedAt = at(66);
		x.endReason = "Answered elsewhere";
		x.sipCapture = SipCaptureManifest{.callUUID = kA};
		x.finalRxLoss = 4;
	});
	const auto chips = rowChips(call);
	ASSERT_EQ(chips.size(), 4u);
	// Index by index the widths belong to the chips, which is why the count is asserted first;
	// with another number of chips the table would measure the wrong ones.
	const std::vector<int> widths = {60, 70, 50, 90};
	auto missed = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.endedAt = at(5);
		x.sipCapture = SipCaptureManifest{.callUUID = kA};
		x.finalRxLoss = 3;
	});
	const auto missedChips = rowChips(missed); // Capture, Missed, Loss
	const std::vector<int> missedWidths = {60, 55, 80};
	struct Case {
		const std::vector<Chip> *chips;
		const std::vector<int> *widths;
		int available;
		std::vector<std::size_t> kept;
	};
	// Chips are placed by rank: the duration, then Elsewhere or Missed, then the loss, then
	// Capture, and one that does not fit is skipped while the search goes on. At 221 the duration
	// and Elsewhere take 50 + 6 + 70 = 126, the loss would need 222, but Capture needs 192 and
	// fits. The kept indexes come back in row order, not in rank order.
	const Case cases[] = {
		{&chips, &widths, 300, {0, 1, 2, 3}}, // 60+70+50+90 + 3*6 = 288
		{&chips, &widths, 288, {0, 1, 2, 3}},
		{&chips, &widths, 287, {1, 2, 3}}, // Capture goes first
		{&chips, &widths, 222, {1, 2, 3}},
		{&chips, &widths, 221, {0, 1, 2}}, // then the loss; Capture fits in its place
		{&chips, &widths, 191, {1, 2}},
		{&chips, &widths, 126, {1, 2}},
		{&chips, &widths, 125, {0, 2}}, // no room for Elsewhere: the smaller Capture fits
		{&chips, &widths, 115, {2}},
		{&chips, &widths, 50, {2}}, // the duration stays to the last
		{&chips, &widths, 49, {}},
		{&chips, &widths, 0, {}},
		{&missedChips, &missedWidths, 207, {0, 1, 2}},
		{&missedChips, &missedWidths, 206, {1, 2}},
		{&missedChips, &missedWidths, 140, {0, 1}},
		{&missedChips, &missedWidths, 120, {1}},
		{&missedChips, &missedWidths, 55, {1}},
		{&missedChips, &missedWidths, 54, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fittingRowChips(*c.chips, *c.widths, c.available, 6), c.kept)
			<< "available " << c.available << " chips " << c.chips->size();
	EXPECT_TRUE(fittingRowChips({}, {}, 100, 6).empty());
}

TEST(JournalWindowRules, NarrowListsPutTheChipsOnALineOfTheirOwn)
{
	// Capture 60, Elsewhere 70, 01:05 50, Loss 90; "Incoming" 55, the date
	// 110, the list's widest direction and date 180, 6 between items.
	const auto call = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.connectedAt = at(1);
		x.endedAt = at(66);
		x.endReason = "Answered elsewhere";
		x.sipCapture = SipCaptureManifest{.callUUID = kA};
		x.finalRxLoss = 4;
	});
	// widestDirectionAndDate belongs to the whole list, not to this row, whose own direction and
	// date need 55 + 6 + 110 = 171. Deciding on it makes the rows change layout together instead
	// of one by one.
	const RowMetaWidths widths{.direction = 55,
		.date = 110,
		.chips = rowChips(call),
		.chipWidths = {60, 70, 50, 90},
		.widestDirectionAndDate = 180,
		.durationChip = 50};
	ASSERT_EQ(widths.chips.size(), 4u);
	struct Case {
		int available;
		RowMetaLayout layout;
	};
	// On a line of their own the chips get the full width: at 235 they need 222 and three fit,
	// where 236 beside the date left 59 and room for the duration alone. The date then gets what
	// the direction leaves, 235 - 55 - 6 = 174, with zero as the floor.
	const Case cases[] = {
		// Beside the date: 400 - 55 - 6 - 110 - 6 = 223 for the chips.
		{400, {false, 110, {1, 2, 3}}},
		{500, {false, 110, {0, 1, 2, 3}}},
		// 180 + 6 + 50: the widest row still has room for its duration.
		{236, {false, 110, {2}}},
		// One pixel less: every row's chips take a line of their own.
		{235, {true, 174, {1, 2, 3}}},
		{150, {true, 89, {1, 2}}},
		{50, {true, 0, {2}}},
		{40, {true, 0, {}}},
		{-5, {true, 0, {}}},
	};
	for (const auto &c : cases) {
		const RowMetaLayout got = rowMetaLayout(widths, c.available, 6);
		EXPECT_EQ(got.chipsOnOwnLine, c.layout.chipsOnOwnLine) << "available " << c.available;
		EXPECT_EQ(got.dateRoom, c.layout.dateRoom) << "available " << c.available;
		EXPECT_EQ(got.chips, c.layout.chips) << "available " << c.available;
	}
	// A row without chips keeps its date whole beside the direction.
	EXPECT_EQ(rowMetaLayout({.direction = 55,
					.date = 110,
					.chips = {},
					.chipWidths = {},
					.widestDirectionAndDate = 180,
					.durationChip = 50},
			  300, 6),
		(RowMetaLayout{false, 110, {}}));
}

TEST(JournalWindowRules, NarrowDetailRowsFlowOntoMoreLines)
{
	using Starts = std::vector<std::size_t>;
	// The result lists the index of the first item of each line. At 339 the first three take 80 +
	// 10 + 100 + 10 + 60 = 260 and the fourth would need 340, so it opens a line. A gap counts
	// between items, not at a line's start: at 140 the last two fit exactly, 60 + 10 + 70.
	const std::vector<int> buttons = {80, 100, 60, 70};
	struct Case {
		int available;
		Starts starts;
	} cases[] = {
		{400, {0}},
		// Exactly fits: 80 + 100 + 60 + 70 and three gaps of 10.
		{340, {0}},
		{339, {0, 3}},
		{200, {0, 2}},
		{140, {0, 1, 2}},
		{130, {0, 1, 2, 3}},
		// Narrower than every item: one a line.
		{50, {0, 1, 2, 3}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(flowLineStarts(buttons, 10, c.available), c.starts) << c.available;
	EXPECT_TRUE(flowLineStarts({}, 10, 100).empty());

	// The sidebar keeps its width while the detail has room, then gives way
	// down to its minimum.
	EXPECT_EQ(sidebarWidth(894, 340, 250, 440), 340);
	// The arguments after the total are the wanted width, the sidebar's minimum and the detail's
	// minimum. 780 - 440 = 340 still grants the wish, 714 - 440 = 274 does not, and at 600 the 160
	// left over is raised to 250, at the detail's expense.
	EXPECT_EQ(sidebarWidth(780, 340, 250, 440), 340);
	EXPECT_EQ(sidebarWidth(714, 340, 250, 440), 274);
	EXPECT_EQ(sidebarWidth(600, 340, 250, 440), 250);
	EXPECT_EQ(sidebarWidth(714, 260, 250, 440), 260) << "a sidebar the user narrowed stays so";
}

TEST(JournalWindowRules, SearchAndMissedFilter)
{
	auto missed = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.remoteURI = "sip:Alice@Example.org";
		x.accountName = "Office";
		x.endedAt = at(4);
	});
	auto outgoing = callWith([](CallJournalCall &x) {
		x.direction = "outgoing";
		x.contactName = "Bob Builder";
		x.remoteURI = "sip:200@pbx";
		x.endReason = "Declined";
	});
	struct Case {
		std::string search;
		bool missedOnly;
		bool missedMatches, outgoingMatches;
	};
	// Searched are the contact name, the address, the account name and the direction, so outg
	// finds the outgoing call. The end reason and the call's id are not searched, which the last
	// two rows show. With the missed filter on, a call must pass both it and the query.
	const Case cases[] = {
		{"", false, true, true},
		{" \n\t", false, true, true},
		{"", true, true, false},
		{"ALICE", false, true, false},
		{"example.org", true, true, false},
		{"builder", false, false, true},
		{"builder", true, false, false},
		{"office", false, true, false},
		{"outg", false, false, true},
		{"unknown", false, false, false},
		{"declined", false, false, false},
		{kA.substr(0, 8), false, false, false},
	};
	for (const auto &c : cases) {
		// The query has to be trimmed and lowered before it goes to matchesFilter; a blank one
		// becomes empty and matches both calls.
		const std::string q = normalizedQuery(c.search);
		EXPECT_EQ(matchesFilter(missed, q, c.missedOnly), c.missedMatches)
			<< "'" << c.search << "' " << c.missedOnly;
		EXPECT_EQ(matchesFilter(outgoing, q, c.missedOnly), c.outgoingMatches)
			<< "'" << c.search << "' " << c.missedOnly;
	}
}

// The end as the window words it, folded from the records the engine's
// reports leave; the records themselves keep the engine's text.
TEST(JournalWindowRules, EndReasonInWords)
{
	// Used as status text for three different ends, to show that the words come from who ended the
	// call and how, not from this text, except where the transport itself failed.
	constexpr const char *reset = "Connection reset by peer [54]";
	struct Case {
		const char *name;
		const char *direction;
		bool connected;
		std::optional<std::string> userAction; // before the end
		std::optional<std::string> endedBy, endMethod;
		int status;
		std::string statusText;
		std::string reason; // the state record's reason
		const char *words;
	};
	// The same 486 reads as a decline when the user's action came before it and as busy otherwise.
	// The same reset with status 0 is the caller's cancel on an unanswered incoming call and a
	// transport failure on a connected outgoing one. A reason other than DISCONNECTED is passed
	// through unchanged.
	const Case cases[] = {
		{"far-end BYE", "outgoing", true, std::nullopt, "remote", "BYE", 200, reset, "DISCONNECTED",
			"The other side hung up"},
		{"caller's CANCEL", "incoming", false, std::nullopt, std::nullopt, std::nullopt, 0, reset,
			"DISCONNECTED", "The caller cancelled"},
		{"our hang-up", "incoming", true, "hangup", "local", "BYE", 200, "", "DISCONNECTED", "You hung up"},
		{"our decline", "incoming", false, "popup-decline", std::nullopt, std::nullopt, 486, "Busy Here",
			"DISCONNECTED", "You declined the call"},
		{"busy", "outgoing", false, std::nullopt, std::nullopt, std::nullopt, 486, "Busy Here", "DISCONNECTED",
			"Busy (486)"},
		{"transport failure", "outgoing", true, std::nullopt, std::nullopt, std::nullopt, 0, reset,
			"DISCONNECTED", "Transport failure: Connection reset by peer [54]"},
		{"our own words stay", "incoming", false, std::nullopt, std::nullopt, std::nullopt, 488,
			"Not Acceptable Here", "Missed call, refused: No common audio format",
			"Missed call, refused: No common audio format"},
	};
	for (const auto &c : cases) {
		// Each case needs its own map, because they share the id kA and would otherwise fold into
		// one call.
		CallJournalCallMap calls;
		const auto fold = [&](Kind kind, int seconds, CallJournalEventDetails d) {
			foldJournalEvent(journalEvent(kA, kind, seconds, std::move(d)), calls, nullptr);
		};
		fold(Kind::callCreated, 0, {.direction = c.direction, .remoteURI = "sip:bob@pbx"});
		if (c.connected)
			fold(Kind::callState, 1, {.state = "confirmed"});
		if (c.userAction)
			fold(Kind::userAction, 2, {.action = c.userAction});
		CallJournalEventDetails end{.state = "disconnected", .reason = c.reason};
		end.endInitiator = c.endedBy;
		end.endMethod = c.endMethod;
		end.statusCode = c.status;
		end.statusText = c.statusText;
		fold(Kind::callState, 3, end);
		const CallJournalCall &call = calls.at(kA);
		EXPECT_EQ(callEndText(call), c.words) << c.name;
		EXPECT_EQ(call.endStatusText, c.statusText) << c.name << ": the record keeps the engine's text";
		const auto rows = detailRows(call, plainTime);
		EXPECT_TRUE(std::find(rows.begin(), rows.end(), MetricRowValue{"End reason", c.words, Tone::warning}) !=
			    rows.end())
			<< c.name;
		// The third argument replaces the engine's own end text in the line. The bracketed error
		// number may therefore appear just in the transport case, whose words quote it.
		const std::string line = timelineLine(call.events.back(), plainTime, callEndText(call));
		const bool transport = std::string_view(c.words).starts_with("Transport failure");
		EXPECT_EQ(line.find("[54]") != std::string::npos, transport) << c.name << ": " << line;
	}
}

TEST(JournalWindowRules, DetailPaneOfAFullCall)
{
	auto call = callWith([](CallJournalCall &x) {
		// Spelled with a capital, this is not the exact word incoming, so its chip takes the
		// accent tone; the bare call further down gets the neutral one.
		x.direction = "Incoming";
		x.accountName = "Office";
		x.codec = "opus";
		x.hasSRTP = false;
		x.sipCapture = SipCaptureManifest{.callUUID = kA, .contentMode = SipCaptureContentMode::full};
		x.connectedAt = at(2);
		x.endedAt = at(9);
		// An empty end reason still gets its row, whereas the empty remote RTP address two lines
		// down gets none.
		x.endReason = "";
		x.localRtp = "10.0.0.1:4000";
		x.remoteRtp = "";
		x.remoteSip = "192.0.2.1:5060";
		x.finalRxPackets = 995;
		x.finalRxLoss = 5;
	});
	EXPECT_EQ(identityChips(call),
		(std::vector<Chip>{{{"Incoming", Tone::accent, {}}}, {{"Office", Tone::neutral, {}}},
			{{"opus", Tone::neutral, {}}, true}, {{"No SRTP", Tone::warning, {}}},
			{{"Full + SDP", Tone::accent, {}}, false, true}}));
	EXPECT_EQ(detailRows(call, plainTime),
		(std::vector<MetricRowValue>{{"Created", "T+0"}, {"Connected", "T+2"}, {"Ended", "T+9"},
			{"End reason", "", Tone::warning}, {"Local RTP", "10.0.0.1:4000", Tone::neutral, true},
			{"Remote SIP", "192.0.2.1:5060", Tone::neutral, true},
			{"Final RX", "995 packets, loss 5 (0.50%)", Tone::warning}}));

	auto bare = callWith([](CallJournalCall &x) {
		x.direction = "incoming";
		x.hasSRTP = true;
		// With nothing received and nothing lost there is no share to compute, so the percentage
		// is left out and the tone stays neutral.
		x.finalRxPackets = 0;
		x.finalRxLoss = 0;
	});
	EXPECT_EQ(identityChips(bare),
		(std::vector<Chip>{{{"Incoming", Tone::neutral, {}}}, {{"SRTP", Tone::success, {}}}}));
	EXPECT_EQ(detailRows(bare, plainTime),
		(std::vector<MetricRowValue>{{"Created", "T+0"}, {"Final RX", "0 packets, loss 0", Tone::neutral}}));
	EXPECT_EQ(finalRxText(1, 2), "1 packets, loss 2 (66.67%)");
	EXPECT_EQ(framesText(0), "0 frames");
	EXPECT_EQ(framesText(1), "1 frame");
	EXPECT_EQ(framesText(12), "12 frames");
}

TEST(JournalWindowRules, QualityComesFromTheFirstSummaryRecord)
{
	const CallStatsSummary full{.samples = 12,
		.rttMeanUsec = CallStatsSummaryMetric{12000, 15500, 20049},
		.jbAvgDelayMs = CallStatsSummaryMetric{40, 60, 80}};
	// The match on the action is exact: the record named Summary is passed over, and the second
	// one supplies the figures. The third, a summary without figures, matters after the swap.
	auto call = callWith([&](CallJournalCall &x) {
		x.events = {journalEvent(kA, Kind::callStats, 1, {.action = "Summary", .statsSummary = full}),
			journalEvent(kA, Kind::callStats, 2, {.action = "summary", .statsSummary = full}),
			journalEvent(kA, Kind::callStats, 3, {.action = "summary"})};
	});
	ASSERT_EQ(summaryStatistics(call), full);
	// Microseconds are shown as milliseconds with one decimal, so 20049 becomes 20.0, while the
	// buffer delay is in milliseconds already. A metric without values reads n/a.
	EXPECT_EQ(qualityTiles(full), (std::vector<QualityTile>{{"Samples", "12"}, {"RTT", "12.0 / 15.5 / 20.0"},
					      {"Jitter", "n/a"}, {"Buffer", "40.0 / 60.0 / 80.0"}}));
	std::swap(call.events[1], call.events[2]);
	EXPECT_FALSE(summaryStatistics(call)) << "the first summary record has none; later ones are not consulted";
}

TEST(JournalWindowRules, TimelineLines)
{
	struct Case {
		const char *name;
		CallJournalEvent event;
		std::string line;
	};
	// Fields differ in how they treat empty values: state, endedBy, action and value are printed
	// even when empty, while reason, endMethod and localSip are dropped. Of the flags,
	// authentication continuation appears when true and is left out when false, but inviteSent is
	// printed as false too. The status text of the end cause comes last and has no label.
	const Case cases[] = {
		{"summary",
			journalEvent(kA, Kind::callStats, 5,
				{.action = "summary",
					.rxPackets = 1200,
					.rxLoss = 3,
					.rttMeanUsec = 41200,
					.jitterMeanUsec = 3500,
					.statsSummary =
						CallStatsSummary{12, CallStatsSummaryMetric{38000, 41200, 50000},
							CallStatsSummaryMetric{1000, 3500, 9800},
							CallStatsSummaryMetric{40, 60, 80}}}),
			"T+5 callStats action=summary rx=1200 loss=3 rttMean=41.2ms jitterMean=3.5ms "
			"summary=samples:12 "
			"rttMean(min/avg/max)=38.0 / 41.2 / 50.0 jitterMean(min/avg/max)=1.0 / 3.5 / 9.8 "
			"jbAvgDelay(min/avg/max)=40.0 / 60.0 / 80.0"},
		{"empty texts",
			journalEvent(kA, Kind::callState, 0,
				{.state = "",
					.reason = "",
					.endInitiator = "",
					.endMethod = "",
					.action = "",
					.value = ""}),
			"T+0 callState state= endedBy= action= value="},
		{"end cause",
			journalEvent(kA, Kind::callState, 1,
				{.state = "disconnected",
					.reason = "Busy Here",
					.endInitiator = "remote",
					.endMethod = "BYE",
					.endQ850Cause = 17,
					.endQ850Text = "User busy",
					.endAsteriskHangupCause = "Busy",
					.endAsteriskHangupCauseCode = 17,
					.statusText = "Busy Here now"}),
			"T+1 callState state=disconnected reason=Busy Here endedBy=remote endMethod=BYE q850=17 "
			"q850Text=User busy astCause=17 astText=Busy Busy Here now"},
		{"route",
			journalEvent(kA, Kind::signalingRoute, 2,
				{.action = "signaling-route",
					.selectedTarget = "pbx:5061",
					.signalingTransport = "tls",
					.signalingRouteSource = "srv",
					.authenticationContinuationUsed = true,
					.candidateCount = 3,
					.skippedCandidateCount = 1,
					.fallbackCount = 0,
					.dnsElapsedMilliseconds = 12,
					.connectElapsedMilliseconds = 30,
					.tlsElapsedMilliseconds = 45,
					.inviteTransmitted = false,
					.failurePhase = "tls"}),
			"T+2 signalingRoute action=signaling-route route=pbx:5061 transport=tls routeSource=srv "
			"authContinuation=true candidates=3 skipped=1 fallbacks=0 dns=12ms connect=30ms tls=45ms "
			"inviteSent=false failure=tls"},
		{"media and devices",
			journalEvent(kA, Kind::callMedia, 3,
				{.authenticationContinuationUsed = false,
					.profileName = "Desk",
					.captureDeviceName = "Mic",
					.playbackDeviceName = "Speaker",
					.codec = "opus",
					.localRtp = "a",
					.remoteRtp = "b",
					.localSip = "",
					.remoteSip = "d",
					.sipListenPort = 5060,
					.rxLoss = -2}),
			"T+3 callMedia codec=opus localRtp=a remoteRtp=b remoteSip=d sipListen=5060 loss=-2 "
			"profile=Desk "
			"pb=Speaker cap=Mic"},
		{"bare summary", journalEvent(kA, Kind::callStats, 4, {.statsSummary = CallStatsSummary{.samples = 2}}),
			"T+4 callStats summary=samples:2"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(timelineLine(c.event, plainTime), c.line) << c.name;
}

TEST(JournalWindowRules, TimelineEventsHintAndCount)
{
	// The last argument of journalEvent ends up in value, by which labels() names the events. The
	// second and third events differ in the case of their action, and the exact spelling periodic
	// is what marks a periodic record.
	auto call = callWith([](CallJournalCall &x) {
		x.events = {journalEvent(kA, Kind::callCreated, 0, {}, "created"),
			journalEvent(kA, Kind::callStats, 1, {.action = "Periodic"}, "capital"),
			journalEvent(kA, Kind::callStats, 1, {.action = "periodic"}, "periodic"),
			journalEvent(kA, Kind::callStats, 1, {.action = "summary"}, "summary")};
	});
	const auto labels = [](const std::vector<CallJournalEvent> &events) {
		std::vector<std::string> out;
		for (const auto &e : events)
			out.push_back(*e.value);
		return out;
	};
	EXPECT_EQ(labels(timelineEvents(call, false)), (std::vector<std::string>{"created", "capital", "summary"}));
	EXPECT_EQ(labels(timelineEvents(call, true)),
		(std::vector<std::string>{"created", "capital", "periodic", "summary"}));
	// The subtitle counts all four events although one is hidden in this view; with the periodic
	// records shown there is no subtitle.
	EXPECT_EQ(timelineSubtitle(call, false), "4 events");
	EXPECT_EQ(timelineSubtitle(call, true), std::nullopt);
	EXPECT_FALSE(periodicStatsHint(call, true));
	EXPECT_FALSE(periodicStatsHint(call, false));

	// Takes out the one periodic record, so the view that shows them has nothing to show and gives
	// the hint.
	call.events.erase(call.events.begin() + 2);
	EXPECT_EQ(periodicStatsHint(call, true), "No periodic stats recorded for this call. Enable \"Summary + "
						 "periodic\" in Settings > Logging to capture them.");
	call.events.erase(call.events.begin() + 1, call.events.end());
	EXPECT_EQ(timelineSubtitle(call, false), "1 events");
}

TEST(JournalWindowRules, CallBackDialsACleanedTargetOnTheCallsOwnLine)
{
	struct Case {
		std::string remote;
		std::string target;
	};
	// Display name, angle brackets, surrounding blanks and everything from the question mark on
	// are removed. Of the parameters, transport and user stay, with their case kept; tag, maddr,
	// lr and x-foo go. A maddr left in place would send the request to another host than the one
	// in the address.
	const Case cases[] = {
		{"sip:bob@example.org", "sip:bob@example.org"},
		{"  sip:bob@example.org \n", "sip:bob@example.org"},
		{"\"Bob\" <sip:bob@example.org;tag=1>", "sip:bob@example.org"},
		{"sip:bob@example.org:5061;transport=TLS;maddr=evil.example;lr?Subject=x&Route=y",
			"sip:bob@example.org:5061;transport=TLS"},
		{"sip:+4930123@pbx;user=phone;x-foo=1", "sip:+4930123@pbx;user=phone"},
		{"1234", "1234"},
		{"<>", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cleanedCallTarget(c.remote), c.target) << c.remote;

	std::vector<SipAccount> accounts(3);
	accounts[0].id = "home";
	// Two accounts share the id office and the first is disabled, so the lookup must go on past a
	// disabled match instead of stopping there.
	accounts[1].id = "office";
	accounts[1].enabled = false;
	accounts[2].id = "office";
	auto call = callWith([](CallJournalCall &x) {
		x.remoteURI = "sip:bob@x;transport=tcp;ob";
		x.accountId = "office";
	});
	EXPECT_EQ(callBackPlan(call, accounts), (CallBackPlan{"sip:bob@x;transport=tcp", "office"}));
	// Leaves the disabled office account as the sole match, which counts the same as none: the
	// target stays, the account is empty.
	accounts.pop_back();
	EXPECT_EQ(callBackPlan(call, accounts), (CallBackPlan{"sip:bob@x;transport=tcp", std::nullopt}))
		<< "a disabled or removed line leaves the selected line alone";
	call.remoteURI = " \n";
	EXPECT_FALSE(callBackPlan(call, accounts));
	// Not blank, but empty once cleaned; there is nothing to dial, so there is no plan.
	call.remoteURI = "<>";
	EXPECT_FALSE(callBackPlan(call, accounts));
}

} // namespace
} // namespace rovuzo
