/*
 * Turns a snapshot of calls, accounts and statistics into the labels, choices and rows that call
 * sheets show. Callers pass the call list with a call id; findCall resolves the id, and a miss
 * yields a fallback text rather than an error. For an attended transfer,
 * attendedTransferCandidates builds the list that preselectedCandidate and currentChoice then
 * take, so a choice is checked against the calls as they are now. The statistics helpers put
 * kMissingValue where there is no sample, and callStatsBlocks assembles their texts into titled
 * blocks.
 */
#include <rovuzo/app/calls/call_sheet_rules.h>

#include <algorithm>
#include <charconv>

namespace rovuzo {

namespace {

bool isSpace(char c)
{
	// The range from '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and
	// carriage return. No locale is consulted.
	return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string decimal(std::int64_t n)
{
	// The longest 64-bit value takes 20 characters with its sign, so 24 bytes fit and the error
	// code needs no check. to_chars writes no terminator; r.ptr marks the end.
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof buf, n);
	return std::string(buf, r.ptr);
}

// Fixed-point text without the process locale.
std::string fixed(double value, int precision)
{
	// The callers pass a percentage, or a 64-bit count divided by 1000, which stays under 20
	// characters with one decimal. A caller with far larger values or a higher precision would
	// need a bigger buffer.
	char buf[64];
	auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
	return std::string(buf, r.ptr);
}

std::string capitalized(std::string_view raw)
{
	std::string s(raw);
	// Changes an ASCII lower-case first letter only; empty text and any other first byte pass
	// through unchanged.
	if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
		s[0] = char(s[0] - 'a' + 'A');
	return s;
}

std::string textOr(const std::optional<CallStats> &stats, const std::string &value)
{
	// An empty value counts as missing even when statistics exist, so a row is not left blank.
	return stats && !value.empty() ? value : std::string(kMissingValue);
}

std::string countText(const std::optional<CallStats> &stats, std::int64_t value)
{
	// A zero is a real count and shows as "0"; only absent statistics give the placeholder.
	return stats ? decimal(value) : std::string(kMissingValue);
}

std::string pairText(const std::optional<CallStats> &stats, std::int64_t a, std::int64_t b, std::string_view unit)
{
	return countText(stats, a) + " / " + countText(stats, b) + " " + std::string(unit);
}

// The result points into the caller's vector, so it is valid only while that vector is alive and
// unchanged. The first call with the id wins; no match gives null.
const ActiveCall *findCall(const std::vector<ActiveCall> &calls, std::int64_t callId)
{
	for (const auto &c : calls)
		if (c.id() == callId)
			return &c;
	return nullptr;
}

} // namespace

std::string outgoingPolicySheetSubtitle(std::int64_t connectedCallCount)
{
	return decimal(connectedCallCount) + " connected call(s)";
}

const std::vector<PolicyChoice> &outgoingPolicyChoices()
{
	// Built on the first call and kept for the life of the program, so callers may hold on to the
	// reference.
	static const std::vector<PolicyChoice> choices{{NewOutgoingCallPolicy::parallel, "Keep both calls active"},
		{NewOutgoingCallPolicy::holdExisting, "Hold existing call(s)"},
		{NewOutgoingCallPolicy::conference, "Conference calls"}};
	return choices;
}

std::string sheetCallLabel(const std::vector<ActiveCall> &calls, std::int64_t callId)
{
	// An unknown id and a call with an empty remote URI end the same way: id 7 becomes "Call 7".
	if (const auto *c = findCall(calls, callId); c && !c->remoteURI.empty())
		return c->remoteURI;
	return "Call " + decimal(callId);
}

std::string trimmedTarget(std::string_view text)
{
	while (!text.empty() && isSpace(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && isSpace(text.back()))
		text.remove_suffix(1);
	return std::string(text);
}

std::vector<ActiveCall> attendedTransferCandidates(const std::vector<ActiveCall> &calls, std::int64_t callId)
{
	std::vector<ActiveCall> out;
	for (const auto &c : calls)
		if (c.id() != callId && c.state == CallState::confirmed)
			out.push_back(c);
	return out;
}

std::optional<int> preselectedCandidate(const std::vector<ActiveCall> &candidates)
{
	// Two or more candidates leave the choice to the user, and none leaves nothing to pick; both
	// give nullopt.
	if (candidates.size() == 1)
		return candidates.front().id();
	return std::nullopt;
}

std::optional<int> currentChoice(std::optional<int> choice, const std::vector<ActiveCall> &candidates)
{
	if (!choice)
		return std::nullopt;
	// A choice survives only while its call is still a candidate. Choice 4 with candidates 2 and 5
	// is dropped to nullopt.
	for (const auto &c : candidates)
		if (c.id() == *choice)
			return choice;
	return std::nullopt;
}

CallInfoOverview callInfoOverview(
	const std::vector<ActiveCall> &calls, std::int64_t callId, const std::vector<SipAccount> &accounts)
{
	// These values are also the answer for an unknown call id. The account name stays nullopt
	// unless a matching account is found below.
	CallInfoOverview out{"Unknown", Tone::neutral, "Unknown", std::nullopt};
	const ActiveCall *c = findCall(calls, callId);
	if (!c)
		return out;
	auto look = [&out](std::string text, Tone tone) {
		out.stateText = std::move(text);
		out.tone = tone;
	};
	switch (c->state) {
	case CallState::idle:
		look(capitalized("idle"), Tone::neutral);
		break;
	case CallState::ringing:
		look(capitalized("ringing"), Tone::accent);
		break;
	case CallState::connecting:
		look(capitalized("connecting"), Tone::accent);
		break;
	case CallState::confirmed:
		// The order sets the priority: a call that is both reconnecting and on hold shows as
		// reconnecting, and "Connected" needs both flags to be off.
		if (c->reconnecting)
			look("Reconnecting\u2026", Tone::warning);
		else if (c->onHold)
			look("On Hold", Tone::warning);
		else
			look("Connected", Tone::success);
		break;
	case CallState::disconnected:
		look(capitalized("disconnected"), Tone::danger);
		break;
	}
	out.remote = c->remoteURI.empty() ? "Unknown" : c->remoteURI;
	if (c->accountId)
		for (const auto &a : accounts)
			if (a.id == *c->accountId) {
				out.accountName = a.name;
				break;
			}
	return out;
}

std::string audioProfileName(const std::vector<AudioProfile> &profiles, std::string_view selectedProfileId)
{
	for (const auto &p : profiles)
		if (p.id == selectedProfileId)
			return p.name;
	// An id that matches no profile, such as one of a removed profile, reads the same as no
	// selection.
	return "Auto";
}

std::string currentDeviceName(const std::vector<SoundDevice> &devices, std::int64_t deviceId)
{
	for (const auto &d : devices)
		if (d.id == deviceId)
			return d.name;
	// A device missing from the list is shown by its number, so the selection stays visible.
	return decimal(deviceId);
}

std::string statsLossText(const std::optional<CallStats> &stats)
{
	if (!stats)
		return std::string(kMissingValue);
	// 64-bit sums: counters near the top of their range do not wrap.
	const std::int64_t expected = stats->rxPackets + stats->rxLoss;
	// Without a positive total there is nothing to divide by, so the bare count is shown: 0
	// packets and 0 lost give "0".
	if (expected < 1 || stats->rxLoss < 0)
		return decimal(stats->rxLoss);
	// The base is received plus lost packets. With 950 received and 50 lost, 50 / 1000 gives "50
	// (5.00%)".
	const double percent = double(stats->rxLoss) / double(expected) * 100.0;
	return decimal(stats->rxLoss) + " (" + fixed(percent, 2) + "%)";
}

std::string statsMeanLastText(const std::optional<CallStats> &stats, std::int64_t meanUsec, std::int64_t lastUsec)
{
	auto part = [&](std::int64_t usec) {
		// A time below 1 microsecond counts as not measured. The two parts are judged separately:
		// a mean of 12340 and a last value of 0 give "12.3 ms", then the placeholder.
		if (!stats || usec < 1)
			return std::string(kMissingValue);
		return fixed(double(usec) / 1000.0, 1) + " ms";
	};
	return part(meanUsec) + " / " + part(lastUsec);
}

std::vector<StatsBlock> callStatsBlocks(const std::optional<CallStats> &stats)
{
	// The default value lets the rows below read fields without a check. The helpers still get the
	// optional itself, since only that tells a missing sample from real zeros.
	const CallStats s = stats.value_or(CallStats{});
	std::vector<StatsBlock> out;
	out.push_back({"Signaling", "SIP endpoints",
		{{"Local SIP", textOr(stats, s.localSip), true}, {"Remote SIP", textOr(stats, s.remoteSip), true}}});
	// The SRTP flag has no empty value of its own, so the row tests the optional directly;
	// otherwise a missing sample would read "No".
	out.push_back({"Media", "RTP session",
		{{"Codec", textOr(stats, s.codec), false},
			{"Secure (SRTP)", stats ? (s.hasSRTP ? "Yes" : "No") : std::string(kMissingValue), false},
			{"Local RTP", textOr(stats, s.localRtp), true},
			{"Remote RTP", textOr(stats, s.remoteRtp), true}}});
	out.push_back({"Quality", "Media quality",
		{{"RX Packets", countText(stats, s.rxPackets), false}, {"RX Loss", statsLossText(stats), false},
			{"RX Discard", countText(stats, s.rxDiscard), false},
			{"Jitter (mean/last)", statsMeanLastText(stats, s.jitterMeanUsec, s.jitterLastUsec), false},
			{"RTT (mean/last)", statsMeanLastText(stats, s.rttMeanUsec, s.rttLastUsec), false},
			{"Jitter Buffer (avg/max)", pairText(stats, s.jbAvgDelayMs, s.jbMaxDelayMs, "ms"), false},
			{"JB Prefetch / Size", pairText(stats, s.jbPrefetch, s.jbSize, "frames"), false},
			{"JB Lost / Discard / Empty",
				countText(stats, s.jbLost) + " / " + countText(stats, s.jbDiscard) + " / " +
					countText(stats, s.jbEmpty),
				false}}});
	out.push_back({"Debug", "Engine status",
		{{"Stream info status", countText(stats, s.streamInfoStatus), false},
			{"Stream stat status", countText(stats, s.streamStatStatus), false}}});
	return out;
}

} // namespace rovuzo
