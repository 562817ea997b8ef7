/*
 * Folds journal events one by one into a summary per call, and writes the summaries out as text or
 * JSON lines. An event is matched to its call by UUID; an unknown UUID starts a call only if the
 * event says enough. Folding fills identity once, lets later media values win, works out
 * connection and end from several kinds of event, and keeps the events in time order. The exports
 * read those kept events, so a call folded in counted mode has a summary but no event lines.
 */
#include <rovuzo/app/journal/call_journal_call.h>

#include <rovuzo/core/journal/call_journal.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace rovuzo {

namespace {

// Absent and blank text both become an empty view. The view points into the argument, which must
// outlive it.
std::string_view trimmed(const std::optional<std::string> &text)
{
	return text ? trimWhitespaceAndNewlines(*text) : std::string_view();
}

bool contains(std::string_view text, std::string_view part)
{
	return text.find(part) != std::string_view::npos;
}

void takeIfNonEmpty(std::optional<std::string> &field, const std::optional<std::string> &value)
{
	if (value && !value->empty())
		field = value;
}

// Zero is a value here and replaces an earlier number; only an absent one leaves the field alone.
void takeIfPresent(std::optional<std::int64_t> &field, const std::optional<std::int64_t> &value)
{
	if (value)
		field = value;
}

bool startsWith(const std::optional<std::string> &text, std::string_view prefix)
{
	return text && text->starts_with(prefix);
}

bool isEqual(const std::optional<std::string> &text, std::string_view value)
{
	return text && *text == value;
}

// The reason tags of our own hang-ups and refusals.
bool isCallEndingUserAction(std::string_view action)
{
	// Matched exactly, so a tag must be spelled as it is journaled. An unlisted tag leaves
	// endedByUserAction unset.
	static constexpr std::string_view tags[] = {"hangup", "auto-hang", "remote-drop", "decline", "popup-decline",
		"auto-reject", "dnd-decline", "account-auto-reject"};
	return std::find(std::begin(tags), std::end(tags), action) != std::end(tags);
}

} // namespace

bool mentionsAnsweredElsewhere(const std::optional<std::string> &text)
{
	if (!text)
		return false;
	const std::string lower = asciiLowercased(trimWhitespaceAndNewlines(*text));
	return contains(lower, "completed elsewhere") || contains(lower, "answered elsewhere");
}

// A reason of just "Disconnected", in any letter case, says little, so the status text is
// preferred: "Disconnected" with "Busy Here" gives "Busy Here". If the status is empty too, the
// reason is returned after all.
std::string preferredEndText(std::string_view reason, std::string_view statusText)
{
	if (!reason.empty() && asciiLowercased(reason) != "disconnected")
		return std::string(reason);
	return std::string(statusText.empty() ? reason : statusText);
}

bool CallJournalCall::wasAnsweredElsewhere() const
{
	return mentionsAnsweredElsewhere(endReason);
}

bool CallJournalCall::isAddressLost() const
{
	return direction == "incoming" && endReason && *endReason == AddressLostCallEnds::lostJournalReason;
}

// A call still in progress is not missed, as an end time is required. One the user declined still
// counts, since endedByUserAction is not consulted.
bool CallJournalCall::isMissed() const
{
	return direction == "incoming" && !connectedAt && endedAt && !wasAnsweredElsewhere() && !isAddressLost();
}

// A remote address or a direction is always enough. Without them, two kinds of event are turned
// away: a summary with no samples, and a disconnect whose status is exactly "Hangup". A confirmed
// state without either field still starts a call.
bool canStartJournalCall(const CallJournalEvent &e)
{
	if (!trimmed(e.remoteURI).empty() || !trimmed(e.direction).empty())
		return true;
	const bool emptySummary = e.kind() == CallJournalEventKind::callStats && isEqual(e.action, "summary") &&
				  (!e.statsSummary || e.statsSummary->samples == 0);
	const bool plainHangup = e.kind() == CallJournalEventKind::callState && isEqual(e.state, "disconnected") &&
				 trimmed(e.statusText) == "Hangup";
	return !emptySummary && !plainHangup;
}

// Returns false, with the map untouched, when the event may not start a call. Otherwise the call
// is moved out of the map, changed and put back, so its map entry must not be read in between.
bool foldJournalEvent(const CallJournalEvent &e, CallJournalCallMap &calls, const CaptureManifestSource &manifest,
	JournalRecords records)
{
	auto found = calls.find(e.callUUID());
	const bool isNew = found == calls.end();
	if (isNew && !canStartJournalCall(e))
		return false;
	CallJournalCall c;
	if (isNew)
		c.sipCapture = manifest ? manifest(e.callUUID()) : std::nullopt;
	else
		c = std::move(found->second);
	foldJournalEventInto(e, c, isNew, records);
	// Asked again after each event, so the capture details follow the source. If there is no
	// source, or it has nothing, earlier details are cleared.
	c.sipCapture = manifest ? manifest(e.callUUID()) : std::nullopt;
	calls.insert_or_assign(e.callUUID(), std::move(c));
	return true;
}

void foldJournalEventInto(const CallJournalEvent &e, CallJournalCall &c, bool isNew, JournalRecords records)
{
	// Missing texts are stored as empty strings, which the steps below treat as unknown and fill
	// from a later event.
	if (isNew) {
		c.id = e.callUUID();
		c.operationId = e.operationId();
		c.accountName = e.accountName.value_or(std::string());
		c.accountId = e.accountId;
		c.direction = e.direction.value_or(std::string());
		c.remoteURI = e.remoteURI.value_or(std::string());
		c.contactName = e.contactName;
		c.createdAt = e.timestamp();
	}
	// Identity: the first value stays.
	if (!c.operationId && e.operationId())
		c.operationId = e.operationId();
	if (c.accountName.empty() && e.accountName)
		c.accountName = *e.accountName;
	if (!c.accountId && e.accountId)
		c.accountId = e.accountId;
	if (c.direction.empty() && e.direction)
		c.direction = *e.direction;
	if (c.remoteURI.empty() && e.remoteURI)
		c.remoteURI = *e.remoteURI;
	if ((!c.contactName || c.contactName->empty()) && e.contactName && !e.contactName->empty())
		c.contactName = e.contactName;

	// Media: the last report wins.
	takeIfNonEmpty(c.codec, e.codec);
	takeIfNonEmpty(c.localRtp, e.localRtp);
	takeIfNonEmpty(c.remoteRtp, e.remoteRtp);
	takeIfNonEmpty(c.localSip, e.localSip);
	takeIfNonEmpty(c.remoteSip, e.remoteSip);
	// A reported false also replaces an earlier true; only an absent value keeps the old one.
	if (e.hasSRTP)
		c.hasSRTP = e.hasSRTP;

	switch (e.kind()) {
	case CallJournalEventKind::callCreated:
		// Another event may have started the call, so the creation time can move back to this
		// record but not forward.
		if (e.timestamp() < c.createdAt)
			c.createdAt = e.timestamp();
		break;
	case CallJournalEventKind::callState:
		if (isEqual(e.state, "confirmed") && !c.connectedAt)
			c.connectedAt = e.timestamp();
		if (isEqual(e.state, "disconnected")) {
			// Each disconnect overwrites the end details, including an end time guessed earlier
			// from statistics. The end reason changes only if this event has a text for it, so an
			// earlier "Hangup" can remain.
			c.endedAt = e.timestamp();
			c.endStatusCode = e.statusCode;
			c.endStatusText = e.statusText;
			c.endInitiator = e.endInitiator;
			c.endMethod = e.endMethod;
			const std::string reason(trimmed(e.reason));
			const std::string status(trimmed(e.statusText));
			if (mentionsAnsweredElsewhere(reason) || mentionsAnsweredElsewhere(status)) {
				c.endReason = "Answered elsewhere";
			} else {
				std::string chosen = preferredEndText(reason, status);
				const std::string lower = asciiLowercased(chosen);
				// Both spellings are looked for, since the text may arrive with either one.
				if (contains(lower, "call transfered") || contains(lower, "call transferred"))
					c.endReason = "Transferred";
				else if (!chosen.empty())
					c.endReason = std::move(chosen);
			}
		}
		break;
	case CallJournalEventKind::callMedia:
		// Audio marks the call as connected when no confirmed state has been seen; whichever of
		// the two is folded first sets the time.
		if (e.hasAudio.value_or(false) && !c.connectedAt)
			c.connectedAt = e.timestamp();
		break;
	case CallJournalEventKind::callStats:
		// Closing statistics can end a call whose disconnect has not been folded. Actions that
		// begin with "final" or "hangup" count, and so does "summary".
		if (!c.endedAt && (startsWith(e.action, "final") || startsWith(e.action, "hangup") ||
					  isEqual(e.action, "summary"))) {
			c.endedAt = e.timestamp();
			if (!c.endReason)
				c.endReason = "Hangup";
		}
		// Tested after the step above, so the event that ended the call can also supply its final
		// figures. A "summary" ends the call but gives none.
		if (c.endedAt && (startsWith(e.action, "final") || startsWith(e.action, "hangup"))) {
			takeIfPresent(c.finalTxPackets, e.txPackets);
			takeIfPresent(c.finalRxPackets, e.rxPackets);
			takeIfPresent(c.finalRxLoss, e.rxLoss);
			takeIfPresent(c.finalJitterMeanUsec, e.jitterMeanUsec);
			takeIfPresent(c.finalRttMeanUsec, e.rttMeanUsec);
		}
		break;
	case CallJournalEventKind::userAction:
		// Counted only before the end is known; an action folded afterwards does not change who
		// ended the call.
		if (!c.endedAt && e.action && isCallEndingUserAction(*e.action))
			c.endedByUserAction = true;
		break;
	case CallJournalEventKind::transferStatus:
	case CallJournalEventKind::signalingRoute:
	case CallJournalEventKind::audioQuality:
		break;
	}

	++c.recordCount;
	// The first record sets the time outright, as there is nothing to compare with; later ones
	// only move it forward.
	if (c.recordCount == 1 || c.lastRecordAt < e.timestamp())
		c.lastRecordAt = e.timestamp();
	if (records == JournalRecords::counted)
		return;
	// Events mostly belong at the end, so the search runs only for a late one. With records at 10,
	// 20, 20 and 30, a new one at 20 goes before 30, which keeps equal times in order of arrival.
	if (!c.events.empty() && e.timestamp() < c.events.back().timestamp()) {
		// After every kept record with the same or an earlier time.
		auto at = std::upper_bound(c.events.begin(), c.events.end(), e.timestamp(),
			[](WallTime t, const CallJournalEvent &x) { return t < x.timestamp(); });
		c.events.insert(at, e);
	} else {
		c.events.push_back(e);
	}
	// A record takes kilobytes and an ended call gets few more: its list
	// keeps no spare room.
	if (c.endedAt)
		c.events.shrink_to_fit();
}

namespace {

// Gives the text newly allocated storage with the same content. After the swap the old buffer is
// in fresh and moves to released, so the caller decides when it is freed.
void renew(std::string &text, std::vector<std::string> &released)
{
	std::string fresh(text.data(), text.size());
	text.swap(fresh);
	released.push_back(std::move(fresh));
}

void renew(std::optional<std::string> &text, std::vector<std::string> &released)
{
	if (text)
		renew(*text, released);
}

} // namespace

// Covers the call's own texts and those of its capture; the texts inside the kept events stay
// where they are. A text field added to the call needs its own line here.
void renewTextStorage(CallJournalCall &call, std::vector<std::string> &released)
{
	renew(call.id, released);
	renew(call.operationId, released);
	renew(call.accountName, released);
	renew(call.accountId, released);
	renew(call.direction, released);
	renew(call.remoteURI, released);
	renew(call.contactName, released);
	renew(call.endReason, released);
	renew(call.codec, released);
	renew(call.localRtp, released);
	renew(call.remoteRtp, released);
	renew(call.localSip, released);
	renew(call.remoteSip, released);
	if (auto &m = call.sipCapture) {
		renew(m->callUUID, released);
		renew(m->sipCallId, released);
		renew(m->direction, released);
		renew(m->remoteURI, released);
	}
}

void sortNewestFirst(std::vector<CallJournalCall> &calls)
{
	// The sort is stable, so calls created at the same moment keep their given order.
	std::stable_sort(calls.begin(), calls.end(),
		[](const CallJournalCall &a, const CallJournalCall &b) { return a.createdAt > b.createdAt; });
}

// ---- Exports

namespace {

std::int64_t wholeSeconds(const std::optional<WallTime> &from, const std::optional<WallTime> &to)
{
	if (!from || !to)
		return 0;
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count();
	return seconds < 0 ? 0 : seconds;
}

std::string metricText(const CallStatsSummaryMetric &m)
{
	return formatInt(m.min) + "/" + formatInt(m.avg) + "/" + formatInt(m.max);
}

std::string eventLine(const CallJournalEvent &e)
{
	std::string line = "  - " + SipCaptureStore::textDate(e.timestamp()) + " " + std::string(text(e.kind()));
	const auto part = [&](std::string_view key, const std::string &value) {
		line += key;
		line += value;
	};
	const auto nonEmpty = [&](std::string_view key, const std::optional<std::string> &value) {
		if (value && !value->empty())
			part(key, *value);
	};
	// State, action and value are printed whenever present, even if empty; the texts passed
	// through nonEmpty need content as well.
	if (e.state)
		part(" state=", *e.state);
	nonEmpty(" reason=", e.reason);
	if (e.action)
		part(" action=", *e.action);
	if (e.value)
		part(" value=", *e.value);
	nonEmpty(" codec=", e.codec);
	nonEmpty(" localRtp=", e.localRtp);
	nonEmpty(" remoteRtp=", e.remoteRtp);
	nonEmpty(" localSip=", e.localSip);
	nonEmpty(" remoteSip=", e.remoteSip);
	if (e.rxPackets)
		part(" rx=", formatInt(*e.rxPackets));
	if (e.rxLoss)
		part(" loss=", formatInt(*e.rxLoss));
	if (const auto &s = e.statsSummary) {
		part(" summary=samples:", formatInt(s->samples));
		if (s->rttMeanUsec)
			part(" rttMean(min/avg/max)=", metricText(*s->rttMeanUsec));
		if (s->jitterMeanUsec)
			part(" jitterMean(min/avg/max)=", metricText(*s->jitterMeanUsec));
		if (s->jbAvgDelayMs)
			part(" jbAvgDelay(min/avg/max)=", metricText(*s->jbAvgDelayMs));
	}
	if (e.statusCode)
		part(" status=", formatInt(*e.statusCode));
	nonEmpty(" ", e.statusText);
	return line;
}

std::vector<const CallJournalCall *> newestFirst(const CallJournalCallMap &calls)
{
	// Holds pointers into the map, so the map must not be changed while the list is in use.
	std::vector<const CallJournalCall *> list;
	list.reserve(calls.size());
	for (const auto &[id, call] : calls)
		list.push_back(&call);
	std::stable_sort(list.begin(), list.end(),
		[](const CallJournalCall *a, const CallJournalCall *b) { return a->createdAt > b->createdAt; });
	return list;
}

void appendJSONL(std::string &out, const CallJournalCall &call)
{
	for (const auto &e : call.events) {
		std::string line;
		try {
			line = call_journal::encodeLine(e);
		} catch (const std::exception &) {
			continue; // a record that does not encode is left out
		}
		// Removes the line break that ends an encoded line, since breaks are added between records
		// instead. The output therefore has none at its end.
		line.pop_back();
		// The test looks at the whole output, not this call's part, so records of different calls
		// are also separated by exactly one break.
		if (!out.empty())
			out += '\n';
		out += line;
	}
}

} // namespace

std::string journalCallText(const CallJournalCall &c)
{
	std::vector<std::string> lines;
	lines.push_back("Call " + c.id);
	if (c.operationId)
		lines.push_back("Operation: " + *c.operationId);
	if (!c.accountName.empty())
		lines.push_back("Account: " + c.accountName);
	if (!c.direction.empty())
		lines.push_back("Direction: " + c.direction);
	if (!c.remoteURI.empty())
		lines.push_back("Remote: " + c.remoteURI);
	if (c.codec)
		lines.push_back("Codec: " + *c.codec);
	if (c.hasSRTP)
		lines.push_back(std::string("SRTP: ") + (*c.hasSRTP ? "yes" : "no"));
	const auto nonEmpty = [&](std::string_view label, const std::optional<std::string> &v) {
		if (v && !v->empty())
			lines.push_back(std::string(label) + *v);
	};
	nonEmpty("Local RTP: ", c.localRtp);
	nonEmpty("Remote RTP: ", c.remoteRtp);
	nonEmpty("Local SIP: ", c.localSip);
	nonEmpty("Remote SIP: ", c.remoteSip);
	lines.push_back("Created: " + SipCaptureStore::textDate(c.createdAt));
	if (c.connectedAt)
		lines.push_back("Connected: " + SipCaptureStore::textDate(*c.connectedAt));
	if (c.endedAt)
		lines.push_back("Ended: " + SipCaptureStore::textDate(*c.endedAt));
	if (c.endReason)
		lines.push_back("End reason: " + *c.endReason);
	if (const auto &m = c.sipCapture)
		lines.push_back(std::string("SIP capture: ") +
				(m->contentMode == SipCaptureContentMode::full ? "Full + SDP" : "Headers") + " (" +
				std::string(kSipCaptureStates.raw(m->state)) + ", " + formatInt(m->frameCount) +
				" frames)");
	// A call without an end time shows 0 seconds in both lines, however long it has been running.
	lines.push_back("Duration (connected): " + formatInt(wholeSeconds(c.connectedAt, c.endedAt)) + "s");
	lines.push_back("Duration (total): " + formatInt(wholeSeconds(c.createdAt, c.endedAt)) + "s");
	if (c.finalRxPackets && c.finalRxLoss) {
		const std::int64_t p = *c.finalRxPackets, l = *c.finalRxLoss;
		std::string line = "Final RX: " + formatInt(p) + " packets, loss " + formatInt(l);
		// The share is taken of received and lost packets together: 950 received and 50 lost give
		// 50 / 1000, or 5%. With both at 0 the share is left out, which avoids dividing by zero.
		if (p + l >= 1)
			line += " (" + formatDouble(double(l) / double(p + l) * 100.0, 2) + "%)";
		lines.push_back(std::move(line));
	}
	lines.push_back("Events:");
	std::vector<const CallJournalEvent *> events;
	for (const auto &e : c.events)
		events.push_back(&e);
	// Sorts pointers, as the call is const, and keeps the stored order for events with equal
	// times.
	std::stable_sort(events.begin(), events.end(),
		[](const CallJournalEvent *a, const CallJournalEvent *b) { return a->timestamp() < b->timestamp(); });
	for (const auto *e : events)
		lines.push_back(eventLine(*e));

	std::string out;
	for (const auto &l : lines) {
		if (!out.empty())
			out += '\n';
		out += l;
	}
	return out;
}

namespace {

std::string textOf(const std::vector<const CallJournalCall *> &calls)
{
	std::string out;
	for (const auto *c : calls) {
		if (!out.empty())
			out += "\n\n";
		out += journalCallText(*c);
	}
	return out;
}

std::string jsonlOf(const std::vector<const CallJournalCall *> &calls)
{
	std::string out;
	for (const auto *c : calls)
		appendJSONL(out, *c);
	return out;
}

// Keeps the order of the vector. The vector overloads below do not sort, so the caller must pass
// the calls newest first, for instance after sortNewestFirst.
std::vector<const CallJournalCall *> pointers(const std::vector<CallJournalCall> &calls)
{
	std::vector<const CallJournalCall *> list;
	list.reserve(calls.size());
	for (const auto &c : calls)
		list.push_back(&c);
	return list;
}

} // namespace

std::string journalText(const CallJournalCallMap &calls)
{
	return textOf(newestFirst(calls));
}

std::string journalText(const std::vector<CallJournalCall> &newestFirst)
{
	return textOf(pointers(newestFirst));
}

std::string journalCallJSONL(const CallJournalCall &call)
{
	std::string out;
	appendJSONL(out, call);
	return out;
}

std::string journalJSONL(const CallJournalCallMap &calls)
{
	return jsonlOf(newestFirst(calls));
}

std::string journalJSONL(const std::vector<CallJournalCall> &newestFirst)
{
	return jsonlOf(pointers(newestFirst));
}

} // namespace rovuzo
