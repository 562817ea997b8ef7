// Network trouble under live calls, turned into what the user is told: when to
// announce "Reconnecting", "Reconnected" or "Call lost", which calls to end
// after a long outage, and how calls whose local address vanished end.
// Plain values used on the main thread; the caller passes the monotonic time,
// so a step of the wall clock changes nothing.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <rovuzo/core/engine/call_model.h>
#include <rovuzo/core/engine/sip_event.h>
#include <rovuzo/core/support/clock.h>

namespace rovuzo {

class CallReconnectTracker {
public:
	enum class Announcement { reconnecting, reconnected, callLost };

	struct Effect {
		std::optional<Announcement> announcement;
		std::vector<int> callsToEnd;

		static Effect none() { return {}; }
		bool operator==(const Effect &) const = default;
	};

	// How long the network may stay away before the calls are ended.
	static constexpr std::chrono::duration<double> offlineLimit{60.0};
	// How long an episode stays silent before "Reconnecting" is announced.
	static constexpr std::chrono::duration<double> announcementDelay{1.5};

	// True while some call is reconnecting: the caller then ticks every 0.5 s.
	bool needsTicks() const { return !reconnectingCallIds_.empty(); }
	bool isReconnecting(int callId) const { return reconnectingCallIds_.contains(callId); }

	Effect networkWentOffline(const std::vector<int> &liveCallIds, MonoTime at);
	Effect networkCameBack();
	Effect callNetwork(int callId, SipCallNetworkPhase phase, MonoTime at);
	Effect callEnded(int callId);
	Effect tick(MonoTime at);
	void forget(int callId);

private:
	void openEpisode(MonoTime at);
	void closeEpisode();
	bool remove(int callId); // closes the episode when the set empties

	std::set<int> reconnectingCallIds_;
	std::optional<MonoTime> offlineSince_;
	std::optional<MonoTime> episodeStartedAt_;
	bool announced_ = false;
};

std::string_view rawValue(CallReconnectTracker::Announcement announcement); // the words announced
std::optional<CallReconnectTracker::Announcement> reconnectAnnouncementFromRaw(std::string_view raw);

// How calls whose local network address disappeared are to be presented.
class AddressLostCallEnds {
public:
	static constexpr std::string_view lostAnnouncement = "Call lost: the network changed";
	static constexpr std::string_view missedAnnouncement = "Missed call: the network changed";
	static constexpr std::string_view lostJournalReason = "Call lost";

	// The announcement to give now, if any; the first note of a call wins.
	std::optional<std::string> note(int callId, CallDirection direction, bool answered, bool endedByUser);
	// The call's later disconnect is an ordinary end, not a busy or failed call.
	bool endsQuietly(int callId) const { return ends_.contains(callId); }
	// The end reason for the call journal, or none to keep the engine's.
	std::optional<std::string> journalReason(int callId) const;
	void forget(int callId) { ends_.erase(callId); }

private:
	enum class End { lost, missed, endedByUser };
	std::map<int, End> ends_;
};

} // namespace rovuzo
