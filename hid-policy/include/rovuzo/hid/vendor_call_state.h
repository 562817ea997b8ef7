// The call state an EPOS IMPACT headset reports in its vendor input report, and
// the change between consecutive reports of one interface.
#pragma once

#include <rovuzo/hid/report_bytes.h>

#include <cstddef>
#include <map>
#include <string_view>

namespace rovuzo {

enum class EPOSImpactCallState { inCall, idle, unknown };
enum class EPOSImpactCallStateChange { sameState, enteredCall, buttonOnHook, leftCallWithoutButton, other };

std::string_view rawValue(EPOSImpactCallState state);
std::string_view rawValue(EPOSImpactCallStateChange change);

// Byte 12, bits 0x30: 0x10 in a call, 0x20 idle; anything else, or a shorter
// payload, unknown.
EPOSImpactCallState decodeEPOSImpactCallState(const ReportBytes &payload);
// Byte 10 with both bits 0x06 set: the call was left by the headset's button.
bool hasEPOSImpactButtonOnHookMarker(const ReportBytes &payload);
EPOSImpactCallStateChange classifyEPOSImpactCallStateChange(const ReportBytes &previous, const ReportBytes &current);

// The last vendor report per key (the remote keys by interface id).
template <typename Key>
class EPOSImpactCallStateHistory {
public:
	struct Frame {
		ReportBytes payload;
		double arrivedAt = 0;
		bool operator==(const Frame &) const = default;
	};

	void reset() { frames_.clear(); }
	void remove(const Key &interfaceID) { frames_.erase(interfaceID); }

	// The first report of a key, and a report not later than the stored one,
	// give sameState; only a later report replaces the stored frame.
	EPOSImpactCallStateChange record(const Key &interfaceID, const ReportBytes &payload, double arrivedAt)
	{
		auto it = frames_.find(interfaceID);
		if (it == frames_.end()) {
			frames_.emplace(interfaceID, Frame{payload, arrivedAt});
			return EPOSImpactCallStateChange::sameState;
		}
		if (!(it->second.arrivedAt < arrivedAt))
			return EPOSImpactCallStateChange::sameState;
		const auto change = classifyEPOSImpactCallStateChange(it->second.payload, payload);
		it->second = Frame{payload, arrivedAt};
		return change;
	}

	const std::map<Key, Frame> &frames() const { return frames_; }

private:
	std::map<Key, Frame> frames_;
};

} // namespace rovuzo
