/*
 * Tracks which calls are reconnecting and decides what to announce, and remembers how calls ended
 * after their address was lost. Calls join the set through network events and leave it through
 * recovery, failure or hangup; an episode lasts from the first call joining to the last one
 * leaving. Time comes in as an argument, so the delayed announcement and the offline limit take
 * effect only when tick is called.
 */
#include <rovuzo/core/engine/call_reconnect.h>

#include <array>
#include <utility>

namespace rovuzo {

namespace {

constexpr std::array<std::pair<CallReconnectTracker::Announcement, std::string_view>, 3> kAnnouncements{{
	{CallReconnectTracker::Announcement::reconnecting, "Reconnecting"},
	{CallReconnectTracker::Announcement::reconnected, "Reconnected"},
	{CallReconnectTracker::Announcement::callLost, "Call lost"},
}};

} // namespace

std::string_view rawValue(CallReconnectTracker::Announcement announcement)
{
	for (const auto &[value, raw] : kAnnouncements)
		if (value == announcement)
			return raw;
	return {};
}

std::optional<CallReconnectTracker::Announcement> reconnectAnnouncementFromRaw(std::string_view raw)
{
	for (const auto &[value, text] : kAnnouncements)
		if (text == raw)
			return value;
	return std::nullopt;
}

// Must run before the call is inserted: only an empty set starts an episode, and calls that join
// later keep the first start time.
void CallReconnectTracker::openEpisode(MonoTime at)
{
	if (reconnectingCallIds_.empty()) {
		episodeStartedAt_ = at;
		announced_ = false;
	}
}

void CallReconnectTracker::closeEpisode()
{
	if (reconnectingCallIds_.empty()) {
		episodeStartedAt_.reset();
		announced_ = false;
	}
}

bool CallReconnectTracker::remove(int callId)
{
	if (reconnectingCallIds_.erase(callId) == 0)
		return false;
	closeEpisode();
	return true;
}

CallReconnectTracker::Effect CallReconnectTracker::networkWentOffline(const std::vector<int> &liveCallIds, MonoTime at)
{
	// Repeated offline reports keep the first time, so they do not push back the limit checked in
	// tick.
	if (!offlineSince_)
		offlineSince_ = at;
	if (!liveCallIds.empty()) {
		openEpisode(at);
		reconnectingCallIds_.insert(liveCallIds.begin(), liveCallIds.end());
	}
	return Effect::none();
}

CallReconnectTracker::Effect CallReconnectTracker::networkCameBack()
{
	offlineSince_.reset();
	return Effect::none();
}

CallReconnectTracker::Effect CallReconnectTracker::callNetwork(int callId, SipCallNetworkPhase phase, MonoTime at)
{
	switch (phase) {
	case SipCallNetworkPhase::moving:
	case SipCallNetworkPhase::mediaReconnecting:
		openEpisode(at);
		reconnectingCallIds_.insert(callId);
		return Effect::none();
	case SipCallNetworkPhase::moved:
	case SipCallNetworkPhase::rebuilt:
	case SipCallNetworkPhase::mediaReconnected: {
		// Read before remove, which clears the flag when the last call leaves. "Reconnected" is
		// thus said once, for the last call, and only if "Reconnecting" was said before.
		const bool wasAnnounced = announced_;
		if (!remove(callId))
			return Effect::none();
		if (wasAnnounced && reconnectingCallIds_.empty())
			return Effect{Announcement::reconnected, {}};
		return Effect::none();
	}
	case SipCallNetworkPhase::failed:
		if (!remove(callId))
			return Effect::none();
		// The effect carries the call's id here, while mediaLost below announces the loss without
		// one, even for a call that was not tracked.
		return Effect{Announcement::callLost, {callId}};
	case SipCallNetworkPhase::mediaLost:
		remove(callId);
		return Effect{Announcement::callLost, {}};
	case SipCallNetworkPhase::addressLost:
		break;
	}
	return Effect::none();
}

CallReconnectTracker::Effect CallReconnectTracker::callEnded(int callId)
{
	if (!remove(callId))
		return Effect::none();
	return Effect{Announcement::callLost, {}};
}

void CallReconnectTracker::forget(int callId)
{
	remove(callId);
}

CallReconnectTracker::Effect CallReconnectTracker::tick(MonoTime at)
{
	if (reconnectingCallIds_.empty())
		return Effect::none();
	if (offlineSince_ && at - *offlineSince_ >= offlineLimit) {
		// Copied before the set is cleared, since the effect has to name every call given up.
		std::vector<int> ended(reconnectingCallIds_.begin(), reconnectingCallIds_.end());
		reconnectingCallIds_.clear();
		closeEpisode();
		return Effect{Announcement::callLost, std::move(ended)};
	}
	if (!announced_ && episodeStartedAt_ && at - *episodeStartedAt_ >= announcementDelay) {
		announced_ = true;
		return Effect{Announcement::reconnecting, {}};
	}
	return Effect::none();
}

std::optional<std::string> AddressLostCallEnds::note(
	int callId, CallDirection direction, bool answered, bool endedByUser)
{
	// The first note for a call decides; later ones neither change the outcome nor announce again.
	if (ends_.contains(callId))
		return std::nullopt;
	if (endedByUser) {
		ends_.emplace(callId, End::endedByUser);
		return std::nullopt;
	}
	if (direction == CallDirection::outgoing || answered) {
		ends_.emplace(callId, End::lost);
		return std::string(lostAnnouncement);
	}
	ends_.emplace(callId, End::missed);
	return std::string(missedAnnouncement);
}

std::optional<std::string> AddressLostCallEnds::journalReason(int callId) const
{
	auto it = ends_.find(callId);
	if (it == ends_.end())
		return std::nullopt;
	// A missed call uses its announcement text as the reason too; one ended by the user has none.
	switch (it->second) {
	case End::lost:
		return std::string(lostJournalReason);
	case End::missed:
		return std::string(missedAnnouncement);
	case End::endedByUser:
		break;
	}
	return std::nullopt;
}

} // namespace rovuzo
