/*
 * Turns one recorded call and its events into the titles, chips, rows and timeline text of a
 * journal window, and works out which calls match a search. A list row takes its title and chips
 * from the call, then chooses the chips that fit from widths the caller has measured. The detail
 * part derives rows, tiles and a sorted timeline from the same record. Functions keep no state
 * between calls, so what matters is that their inputs agree: matchesFilter needs a query in the
 * form normalizedQuery returns, and the width lists must follow the order of their chips.
 */
#include <rovuzo/app/journal/journal_window_rules.h>

#include <rovuzo/app/calls/end_reason_words.h>

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <chrono>

namespace rovuzo::journal_window {

namespace {

bool nonEmpty(const std::optional<std::string> &text)
{
	return text && !text->empty();
}

// A missing end of the span gives 0, and so does a negative span, as when the wall clock was set
// back during the call. Fractions are cut off, not rounded: 59.9 seconds count as 59.
std::int64_t secondsBetween(const std::optional<WallTime> &from, const std::optional<WallTime> &to)
{
	if (!from || !to)
		return 0;
	const auto s = std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count();
	return s < 0 ? 0 : s;
}

// Lowers the field but not the query, so the caller must pass the query in lower case or capitals
// in it will not match. An empty query is found in any field.
bool containsLowered(std::string_view field, std::string_view query)
{
	return asciiLowercased(field).find(query) != std::string::npos;
}

std::string threeValues(double a, double b, double c)
{
	return formatDouble(a, 1) + " / " + formatDouble(b, 1) + " / " + formatDouble(c, 1);
}

} // namespace

// An empty contact name counts as a missing one, so the title falls back to the URI instead of
// going blank.
std::string displayTitle(const CallJournalCall &c)
{
	if (nonEmpty(c.contactName))
		return *c.contactName;
	return c.remoteURI.empty() ? "Unknown" : c.remoteURI;
}

// Gives the URI only when the contact name took the title, so the same address is not shown twice.
std::optional<std::string> displaySubtitle(const CallJournalCall &c)
{
	if (nonEmpty(c.contactName) && !c.remoteURI.empty())
		return c.remoteURI;
	return std::nullopt;
}

// Takes "@" or ":" as the sign of an address. A contact name that holds one of them is treated the
// same way.
bool titleElidesInMiddle(std::string_view title)
{
	return title.find_first_of("@:") != std::string_view::npos;
}

// Raises the first character of each word and lowers the rest, so "OUTGOING call" becomes
// "Outgoing Call". Words are parted by ASCII white space alone: "on-hold" becomes "On-hold".
std::string capitalized(std::string_view text)
{
	std::string out(text);
	bool wordStart = true;
	for (char &ch : out) {
		if (isAsciiSpace(ch)) {
			wordStart = true;
			continue;
		}
		ch = wordStart ? static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch) : asciiLower(ch);
		wordStart = false;
	}
	return out;
}

bool isIncomingDirection(std::string_view direction)
{
	return direction == "incoming";
}

// Returns 0 both for a call that never connected and for one without an end time. durationText
// checks connectedAt itself to tell the first case apart.
std::int64_t connectedSeconds(const CallJournalCall &c)
{
	return secondsBetween(c.connectedAt, c.endedAt);
}

std::int64_t totalSeconds(const CallJournalCall &c)
{
	return secondsBetween(c.createdAt, c.endedAt);
}

// Minutes do not roll over into hours: 3725 seconds give "62:05". Expects a value of 0 or more,
// which secondsBetween ensures for durationText.
std::string minutesSecondsText(std::int64_t seconds)
{
	const auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + formatInt(v); };
	return two(seconds / 60) + ":" + two(seconds % 60);
}

// No text at all means the call never connected. A connected call without an end time still gives
// "00:00".
std::optional<std::string> durationText(const CallJournalCall &c)
{
	if (!c.connectedAt)
		return std::nullopt;
	return minutesSecondsText(connectedSeconds(c));
}

bool hasLoss(const CallJournalCall &c)
{
	return c.finalRxLoss && *c.finalRxLoss > 0;
}

// The percentage is the share of expected packets, received plus lost: 5 lost and 95 received give
// 5 / 100, "Loss 5 (5.0%)". Without a received count, or with a sum of 0, the percentage is left
// out, which also avoids a division by zero.
std::string lossText(const CallJournalCall &c)
{
	if (!c.finalRxLoss)
		return "Loss";
	const std::int64_t loss = *c.finalRxLoss;
	std::string text = "Loss " + formatInt(loss);
	if (c.finalRxPackets && loss + *c.finalRxPackets > 0)
		text += " (" + formatDouble(double(loss) / double(loss + *c.finalRxPackets) * 100.0, 1) + "%)";
	return text;
}

// The order of the pushes is the order on screen, which differs from the order of importance in
// rowChipRank. That function recognises chips by the symbols and labels set here, so change both
// together.
std::vector<Chip> rowChips(const CallJournalCall &c)
{
	std::vector<Chip> chips;
	if (c.sipCapture)
		chips.push_back({{"Capture", Tone::accent, {}}, false, true});
	if (c.isMissed())
		chips.push_back({{"Missed", Tone::warning, {}}, false, true});
	if (c.wasAnsweredElsewhere())
		chips.push_back({{"Elsewhere", Tone::neutral, {}}, false, true});
	if (auto d = durationText(c))
		chips.push_back({{*d, Tone::neutral, "timer"}, true, true});
	if (hasLoss(c))
		chips.push_back({{lossText(c), Tone::warning, "waveform.path.ecg"}, false, true});
	return chips;
}

namespace {

// Lower ranks are kept first when a row is too narrow for every chip.
int rowChipRank(const Chip &chip)
{
	// Chips are told apart by the literals rowChips sets. The capture chip matches none of them
	// and lands on 4, so it is the last to be given room.
	if (chip.look.symbol == "timer")
		return 0;
	if (chip.look.text == "Missed")
		return 1;
	if (chip.look.text == "Elsewhere")
		return 2;
	if (chip.look.symbol == "waveform.path.ecg")
		return 3;
	return 4;
}

} // namespace

// Returns indices into chips, in display order, for those that fit in the available width. Widths
// of 35, 30 and 45 for capture, timer and loss, with 75 available and spacing 5, go like this: the
// timer takes 30, loss would reach 80 and is skipped, capture reaches 70 and stays. The result is
// 0 and 1.
std::vector<std::size_t> fittingRowChips(
	const std::vector<Chip> &chips, const std::vector<int> &widths, int available, int spacing)
{
	// The shorter of the two lists sets the count, so a chip without a measured width is ignored
	// and no index runs past either list.
	std::vector<std::size_t> byRank(std::min(chips.size(), widths.size()));
	for (std::size_t i = 0; i < byRank.size(); ++i)
		byRank[i] = i;
	// A stable sort leaves chips of equal rank in their display order.
	std::stable_sort(byRank.begin(), byRank.end(),
		[&](std::size_t a, std::size_t b) { return rowChipRank(chips[a]) < rowChipRank(chips[b]); });
	std::vector<std::size_t> kept;
	int used = 0;
	for (std::size_t i : byRank) {
		// Spacing is counted between chips, so the first one kept needs none.
		const int need = widths[i] + (kept.empty() ? 0 : spacing);
		// Skips the chip instead of stopping, so a narrower chip of lower importance can still use
		// the room. A negative width excludes a chip.
		if (widths[i] < 0 || used + need > available)
			continue;
		used += need;
		kept.push_back(i);
	}
	// Chips were collected by rank. Sorting the indices brings back the display order.
	std::sort(kept.begin(), kept.end());
	return kept;
}

// Decides whether the chips share the line with direction and date or get a line of their own,
// then hands out the room left to right.
RowMetaLayout rowMetaLayout(const RowMetaWidths &w, int available, int spacing)
{
	RowMetaLayout layout;
	available = std::max(available, 0);
	// Compares the widest direction and date, not this row's own, so rows that get the same
	// measure and duration chip width break at the same point.
	layout.chipsOnOwnLine = w.widestDirectionAndDate + spacing + w.durationChip > available;
	const int afterDirection = std::max(available - w.direction - spacing, 0);
	// On their own line the chips may use the full width, and the date gets all that the direction
	// leaves.
	if (layout.chipsOnOwnLine) {
		layout.dateRoom = afterDirection;
		layout.chips = fittingRowChips(w.chips, w.chipWidths, available, spacing);
		return layout;
	}
	// The date is served before the chips. With 300 available, spacing 8, direction 60 and date
	// 90, 232 remain after the direction, the date takes 90 and the chips get 232 - 90 - 8 = 134.
	// If that rest is negative, no chip is kept.
	layout.dateRoom = std::min(w.date, afterDirection);
	layout.chips = fittingRowChips(w.chips, w.chipWidths, afterDirection - layout.dateRoom - spacing, spacing);
	return layout;
}

// Returns the index of the first item on each line. Three items of 40 with spacing 10 and 100
// available give 0 and 2: the second ends at 90, the third would end at 140.
std::vector<std::size_t> flowLineStarts(const std::vector<int> &widths, int spacing, int available)
{
	std::vector<std::size_t> starts;
	int x = 0;
	for (std::size_t i = 0; i < widths.size(); ++i) {
		// An item that starts a line is placed without a width check, so one wider than the
		// available room gets a line to itself and the loop still moves on.
		if (starts.empty() || x + spacing + widths[i] > available) {
			starts.push_back(i);
			x = widths[i];
		} else {
			x += spacing + widths[i];
		}
	}
	return starts;
}

// The sidebar minimum wins when both minimums cannot be met: a total of 500 with preferred 250,
// sidebar minimum 180 and detail minimum 400 gives max(180, 100) = 180, which leaves the detail
// 320.
int sidebarWidth(int total, int preferred, int sidebarMinimum, int detailMinimum)
{
	return std::max(sidebarMinimum, std::min(preferred, total - detailMinimum));
}

std::optional<JournalWriteNotice> journalWriteNotice(const JournalWriteState &state)
{
	switch (state.kind) {
	case JournalWriteState::Kind::fine:
		return std::nullopt;
	case JournalWriteState::Kind::failing:
		return JournalWriteNotice{"The call journal could not be written" +
						  (state.error.empty() ? std::string() : " (" + state.error + ")") +
						  ". Calls are not being recorded.",
			true};
	// Leaves the switch for the return below, whose flag is false where the failing notice has
	// true.
	case JournalWriteState::Kind::recovered:
		break;
	}
	return JournalWriteNotice{"The call journal is written again. Calls in the meantime were not recorded.", false};
}

// Counts below 1, negative ones included, give the plain label.
std::string missedSegmentLabel(std::int64_t unseen)
{
	return unseen < 1 ? "Missed" : "Missed (" + formatInt(unseen) + ")";
}

// Brings the search text into the form matchesFilter compares with. A search of white space alone
// becomes empty and so matches every text.
std::string normalizedQuery(std::string_view search)
{
	return asciiLowercased(trimWhitespaceAndNewlines(search));
}

// The missed test comes before the test for an empty query, so the missed filter also works when
// nothing is typed.
bool matchesFilter(const CallJournalCall &c, std::string_view query, bool missedOnly)
{
	if (missedOnly && !c.isMissed())
		return false;
	if (query.empty())
		return true;
	// A missing contact name is searched as an empty string, which cannot contain the query, as
	// that is not empty here.
	return containsLowered(c.remoteURI, query) || containsLowered(c.contactName.value_or(""), query) ||
	       containsLowered(c.accountName, query) || containsLowered(c.direction, query);
}

// ---- Detail pane

std::string captureModeText(const SipCaptureManifest &m)
{
	return m.contentMode == SipCaptureContentMode::full ? "Full + SDP" : "Headers";
}

std::string framesText(std::int64_t n)
{
	return formatInt(n) + (n == 1 ? " frame" : " frames");
}

// The same share as in lossText but with two decimals, so small losses stay visible: 995 received
// and 5 lost give "0.50%".
std::string finalRxText(std::int64_t packets, std::int64_t loss)
{
	std::string text = formatInt(packets) + " packets, loss " + formatInt(loss);
	if (packets + loss > 0)
		text += " (" + formatDouble(double(loss) / double(packets + loss) * 100.0, 2) + "%)";
	return text;
}

// Takes microseconds and shows milliseconds: a minimum of 1500 reads "1.5". Use bufferText for
// values already in milliseconds.
std::string metricText(const std::optional<CallStatsSummaryMetric> &m)
{
	if (!m)
		return "n/a";
	return threeValues(double(m->min) / 1000.0, double(m->avg) / 1000.0, double(m->max) / 1000.0);
}

std::string bufferText(const std::optional<CallStatsSummaryMetric> &m)
{
	if (!m)
		return "n/a";
	return threeValues(double(m->min), double(m->avg), double(m->max));
}

std::optional<CallStatsSummary> summaryStatistics(const CallJournalCall &c)
{
	// The first summary event decides. If it carries no statistics the result is empty, even when
	// a later one has them.
	for (const auto &e : c.events)
		if (e.kind() == CallJournalEventKind::callStats && e.action && *e.action == "summary")
			return e.statsSummary;
	return std::nullopt;
}

std::vector<Chip> identityChips(const CallJournalCall &c)
{
	std::vector<Chip> chips;
	chips.push_back(
		{{capitalized(c.direction), isIncomingDirection(c.direction) ? Tone::neutral : Tone::accent, {}}});
	if (!c.accountName.empty())
		chips.push_back({{c.accountName, Tone::neutral, {}}});
	if (nonEmpty(c.codec))
		chips.push_back({{*c.codec, Tone::neutral, {}}, true});
	// Three states: an unknown value adds no chip, while a known false adds a warning.
	if (c.hasSRTP)
		chips.push_back(
			{*c.hasSRTP ? ChipLook{"SRTP", Tone::success, {}} : ChipLook{"No SRTP", Tone::warning, {}}});
	if (c.sipCapture)
		chips.push_back({{captureModeText(*c.sipCapture), Tone::accent, {}}, false, true});
	return chips;
}

// Chooses between the stored reason and words built from the call's facts. A reason that does not
// merely echo the engine is returned unchanged.
std::optional<std::string> callEndText(const CallJournalCall &c)
{
	if (!c.endReason)
		return std::nullopt;
	const std::string &reason = *c.endReason;
	// A reason counts as the engine's own if it equals the trimmed status text or reads
	// "disconnected" in any letter case. For example, reason "Busy Here" with status text "Busy
	// Here " goes on to callEndWords.
	const bool engineReason = (c.endStatusText && trimWhitespaceAndNewlines(*c.endStatusText) == reason) ||
				  asciiLowercased(reason) == "disconnected";
	if ((!c.endStatusCode && !c.endStatusText) || !engineReason)
		return reason;
	CallEndFacts facts;
	facts.incoming = isIncomingDirection(c.direction);
	facts.connected = c.connectedAt.has_value();
	// An unset initiator compares unequal to both "local" and "remote", so without a recorded
	// initiator farEndBye stays false.
	facts.endedByUs = c.endedByUserAction || c.endInitiator == "local";
	facts.farEndBye = c.endInitiator == "remote" && c.endMethod == "BYE";
	facts.statusCode = static_cast<int>(c.endStatusCode.value_or(0));
	facts.text = c.endStatusText.value_or(std::string());
	return callEndWords(facts);
}

std::vector<MetricRowValue> detailRows(const CallJournalCall &c, const DateFormatter &dateText)
{
	std::vector<MetricRowValue> rows;
	rows.push_back({"Created", dateText(c.createdAt)});
	if (c.connectedAt)
		rows.push_back({"Connected", dateText(*c.connectedAt)});
	if (c.endedAt)
		rows.push_back({"Ended", dateText(*c.endedAt)});
	if (auto words = callEndText(c))
		rows.push_back({"End reason", *words, Tone::warning});
	const auto address = [&](const char *label, const std::optional<std::string> &v) {
		if (nonEmpty(v))
			rows.push_back({label, *v, Tone::neutral, true});
	};
	address("Local RTP", c.localRtp);
	address("Remote RTP", c.remoteRtp);
	address("Local SIP", c.localSip);
	address("Remote SIP", c.remoteSip);
	// Needs both counts, since the row states the loss as a share of the two together.
	if (c.finalRxPackets && c.finalRxLoss)
		rows.push_back({"Final RX", finalRxText(*c.finalRxPackets, *c.finalRxLoss),
			*c.finalRxLoss > 0 ? Tone::warning : Tone::neutral});
	return rows;
}

std::vector<QualityTile> qualityTiles(const CallStatsSummary &s)
{
	return {{"Samples", formatInt(s.samples)}, {"RTT", metricText(s.rttMeanUsec)},
		{"Jitter", metricText(s.jitterMeanUsec)}, {"Buffer", bufferText(s.jbAvgDelayMs)}};
}

// ---- Timeline

bool isPeriodicStats(const CallJournalEvent &e)
{
	return e.kind() == CallJournalEventKind::callStats && e.action && *e.action == "periodic";
}

std::vector<CallJournalEvent> timelineEvents(const CallJournalCall &c, bool showPeriodicStats)
{
	std::vector<CallJournalEvent> events;
	// Filters into a copy, so the sort below leaves the call's own event order untouched.
	for (const auto &e : c.events)
		if (showPeriodicStats || !isPeriodicStats(e))
			events.push_back(e);
	// Events with equal timestamps keep the order in which they were recorded.
	std::stable_sort(events.begin(), events.end(),
		[](const CallJournalEvent &a, const CallJournalEvent &b) { return a.timestamp() < b.timestamp(); });
	return events;
}

std::optional<std::string> timelineSubtitle(const CallJournalCall &c, bool expanded)
{
	if (expanded)
		return std::nullopt;
	// Counts all events, including periodic ones the timeline may be hiding.
	return formatInt(c.events.size()) + " events";
}

std::optional<std::string> periodicStatsHint(const CallJournalCall &c, bool showPeriodicStats)
{
	// The hint is for a user who asked for periodic stats and sees none. One periodic event is
	// enough to suppress it.
	if (!showPeriodicStats || std::ranges::any_of(c.events, isPeriodicStats))
		return std::nullopt;
	return "No periodic stats recorded for this call. Enable \"Summary + periodic\" in Settings > Logging to "
	       "capture them.";
}

// Builds a line of the form "time kind key=value ...". The calls below fix the order of the
// fields, and an unset field leaves no trace.
std::string timelineLine(
	const CallJournalEvent &e, const DateFormatter &timeText, const std::optional<std::string> &endText)
{
	std::string line = timeText(e.timestamp()) + " " + std::string(text(e.kind()));
	const auto add = [&](std::string_view key, const std::string &value) {
		line += ' ';
		line += key;
		line += value;
	};
	// Unlike filled, this writes a field that is set but empty, so "state=" can appear with
	// nothing after it.
	const auto present = [&](std::string_view key, const std::optional<std::string> &v) {
		if (v)
			add(key, *v);
	};
	const auto filled = [&](std::string_view key, const std::optional<std::string> &v) {
		if (nonEmpty(v))
			add(key, *v);
	};
	const auto number = [&](std::string_view key, const std::optional<std::int64_t> &v,
				    std::string_view unit = {}) {
		if (v)
			add(key, formatInt(*v) + std::string(unit));
	};
	// Converts microseconds: 12345 is written as "12.3ms".
	const auto millis = [&](std::string_view key, const std::optional<std::int64_t> &v) {
		if (v)
			add(key, formatDouble(double(*v) / 1000.0, 1) + "ms");
	};
	present("state=", e.state);
	filled("reason=", e.reason);
	present("endedBy=", e.endInitiator);
	filled("endMethod=", e.endMethod);
	number("q850=", e.endQ850Cause);
	filled("q850Text=", e.endQ850Text);
	number("astCause=", e.endAsteriskHangupCauseCode);
	filled("astText=", e.endAsteriskHangupCause);
	present("action=", e.action);
	present("value=", e.value);
	filled("route=", e.selectedTarget);
	filled("transport=", e.signalingTransport);
	filled("routeSource=", e.signalingRouteSource);
	// False and unknown both print nothing here, whereas inviteSent below prints a known false.
	if (e.authenticationContinuationUsed.value_or(false))
		add("authContinuation=true", "");
	number("candidates=", e.candidateCount);
	number("skipped=", e.skippedCandidateCount);
	number("fallbacks=", e.fallbackCount);
	number("dns=", e.dnsElapsedMilliseconds, "ms");
	number("connect=", e.connectElapsedMilliseconds, "ms");
	number("tls=", e.tlsElapsedMilliseconds, "ms");
	if (e.inviteTransmitted)
		add("inviteSent=", *e.inviteTransmitted ? "true" : "false");
	filled("failure=", e.failurePhase);
	filled("codec=", e.codec);
	filled("localRtp=", e.localRtp);
	filled("remoteRtp=", e.remoteRtp);
	filled("localSip=", e.localSip);
	filled("remoteSip=", e.remoteSip);
	number("sipListen=", e.sipListenPort);
	number("rx=", e.rxPackets);
	number("loss=", e.rxLoss);
	millis("rttMean=", e.rttMeanUsec);
	millis("jitterMean=", e.jitterMeanUsec);
	if (const auto &s = e.statsSummary) {
		add("summary=samples:", formatInt(s->samples));
		// Guarding each metric keeps the "n/a" of metricText and bufferText out of the line.
		if (s->rttMeanUsec)
			add("rttMean(min/avg/max)=", metricText(s->rttMeanUsec));
		if (s->jitterMeanUsec)
			add("jitterMean(min/avg/max)=", metricText(s->jitterMeanUsec));
		if (s->jbAvgDelayMs)
			add("jbAvgDelay(min/avg/max)=", bufferText(s->jbAvgDelayMs));
	}
	number("status=", e.statusCode);
	// A session the far end ended reads as a reset: the call's words stand in.
	const bool endRecord = e.kind() == CallJournalEventKind::callState && e.state == "disconnected";
	// The call's words replace the status text only on the disconnect record, and only when that
	// text is an engine error. Words that start with "Transport failure" do not replace it. In the
	// other cases the status text is written without a key.
	if (endRecord && endText && e.statusText && isEngineErrorText(*e.statusText) &&
		!endText->starts_with("Transport failure"))
		add("ended=", *endText);
	else
		filled("", e.statusText);
	filled("profile=", e.profileName);
	filled("pb=", e.playbackDeviceName);
	filled("cap=", e.captureDeviceName);
	return line;
}

// ---- Actions

std::string callExportName(const CallJournalCall &c, std::string_view extension)
{
	// The extension must bring its own dot, as none is added here.
	return "call-" + c.id + std::string(extension);
}

std::string captureExportName(const CallJournalCall &c, std::string_view extension)
{
	return "call-" + c.id + "-sip" + std::string(extension);
}

std::string journalTooLongToCopyText(std::size_t limitBytes)
{
	// Shifting by 20 bits gives whole MiB, rounded down.
	return "The call journal is larger than " + formatInt(static_cast<std::int64_t>(limitBytes >> 20)) +
	       " MiB, more than Copy puts on the clipboard. Export it to a file instead.";
}

std::string journalExportProgressText(std::size_t written, std::size_t total)
{
	return "Exported " + formatInt(static_cast<std::int64_t>(written)) + " of " +
	       formatInt(static_cast<std::int64_t>(total)) + " calls";
}

// Reduces a recorded URI to something that can be dialled:
// "<sip:100@host;transport=tcp;tag=7?x=1>" becomes "sip:100@host;transport=tcp".
std::string cleanedCallTarget(std::string_view remoteURI)
{
	std::string_view text = trimWhitespaceAndNewlines(remoteURI);
	// Unwrapping comes first, so a display name before the brackets and parameters behind them are
	// gone before "?" and ";" are looked for. Without a closing bracket the rest of the text is
	// taken.
	if (const auto open = text.find('<'); open != std::string_view::npos) {
		const auto close = text.find('>', open);
		text = text.substr(
			open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
	}
	if (const auto q = text.find('?'); q != std::string_view::npos)
		text = text.substr(0, q);
	std::string out;
	std::size_t start = 0;
	bool first = true;
	// The bound includes the size itself, so empty text and a trailing ";" each yield an empty
	// piece, which adds nothing.
	while (start <= text.size()) {
		const auto semi = text.find(';', start);
		const std::string_view piece =
			text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
		if (first) {
			out = std::string(piece);
		} else {
			// With no "=", find returns npos and the whole piece is taken as the name.
			const std::string name = asciiLowercased(piece.substr(0, piece.find('=')));
			if (name == "user" || name == "transport")
				out += ";" + std::string(piece);
		}
		first = false;
		if (semi == std::string_view::npos)
			break;
		start = semi + 1;
	}
	return std::string(trimWhitespaceAndNewlines(out));
}

std::optional<CallBackPlan> callBackPlan(const CallJournalCall &c, const std::vector<SipAccount> &accounts)
{
	if (trimWhitespaceAndNewlines(c.remoteURI).empty())
		return std::nullopt;
	CallBackPlan plan{cleanedCallTarget(c.remoteURI), std::nullopt};
	// A second check is needed because a URI such as "<>" is not blank but has nothing left after
	// cleaning.
	if (plan.target.empty())
		return std::nullopt;
	// The account is named only if it still exists and is enabled. Otherwise the plan keeps its
	// target and leaves the account unset.
	if (c.accountId)
		for (const auto &a : accounts)
			if (a.enabled && a.id == *c.accountId) {
				plan.accountId = a.id;
				break;
			}
	return plan;
}

} // namespace rovuzo::journal_window
