// Headset microphone mute: whether mute sync is on, the phone-mute element
// decoder, vendor mute frames and their repeats, and the application's intent.
#pragma once

#include <rovuzo/core/support/json.h>
#include <rovuzo/hid/report_bytes.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rovuzo {

enum class RemoteMuteSignal { phoneMuteElement, eposVendorReport };
inline constexpr EnumCase<RemoteMuteSignal> kRemoteMuteSignalCases[] = {
	{RemoteMuteSignal::phoneMuteElement, "phoneMuteElement"},
	{RemoteMuteSignal::eposVendorReport, "eposVendorReport"}};
inline constexpr EnumTable<RemoteMuteSignal> kRemoteMuteSignals{kRemoteMuteSignalCases};
inline std::string_view rawValue(RemoteMuteSignal v)
{
	return kRemoteMuteSignals.raw(v);
}
inline std::optional<RemoteMuteSignal> remoteMuteSignalFromRaw(std::string_view raw)
{
	return kRemoteMuteSignals.fromRaw(raw);
}

// The user's headset mute sync setting.
struct HeadsetMuteSync {
	static constexpr bool defaultEnabled = false;

	bool isEnabled = defaultEnabled;

	// Absent gives off.
	static HeadsetMuteSync fromConfig(std::optional<bool> configured)
	{
		return HeadsetMuteSync{configured.value_or(false)};
	}
	// Every mute signal is admitted exactly while sync is on.
	bool admits(RemoteMuteSignal) const { return isEnabled; }
	bool writesMuteIndicator() const { return isEnabled; }

	bool operator==(const HeadsetMuteSync &) const = default;
};

// Turns phone-mute element values into mute states (absolute elements) or
// toggles (relative elements).
class PhoneMuteDecoder {
public:
	static constexpr double pressWindow = 0.2; // seconds

	struct Output {
		enum class Kind { state, none, pendingPress, toggle };
		Kind kind = Kind::none;
		bool muted = false; // meaningful for state only

		static Output state(bool muted) { return {Kind::state, muted}; }
		static Output none() { return {Kind::none, false}; }
		static Output pendingPress() { return {Kind::pendingPress, false}; }
		static Output toggle() { return {Kind::toggle, false}; }

		std::string describe() const;
		bool operator==(const Output &) const = default;
	};

	void reset()
	{
		pressAt_.reset();
		lastState_.reset();
	}
	// The time does not affect the result.
	Output ingest(std::int64_t value, bool isRelative, double at);
	Output expirePress(double at);

	std::optional<double> pressAt() const { return pressAt_; }
	std::optional<bool> lastState() const { return lastState_; }

private:
	std::optional<double> pressAt_;
	std::optional<bool> lastState_;
};

struct ReportDiffMuteTrigger {
	// True when the two payloads are equally long and differ at exactly one
	// position, the mute byte. watchedIndexes do not affect the result.
	static bool isMuteOnlyChange(const ReportBytes &previous, const ReportBytes &current, std::int64_t triggerIndex,
		const std::set<std::int64_t> &watchedIndexes);
};

struct HeadsetMuteFrameOutcome {
	bool suppressesHookHandling = false; // never treat the frame as a hook press
	bool emitsMuteToggle = false;

	bool operator==(const HeadsetMuteFrameOutcome &) const = default;
};

struct EPOSVendorMuteFramePolicy {
	static HeadsetMuteFrameOutcome decide(const HeadsetMuteSync &sync, bool recognizedAsMute, bool muteOnlyChange);
};

// Recognises a vendor mute frame repeated within a quiet gap; each repeat
// extends the quiet period.
template <typename Key>
class EPOSVendorMuteRepeatGuard {
public:
	struct Entry {
		ReportBytes payload;
		double lastSeenAt = 0;
		bool operator==(const Entry &) const = default;
	};

	explicit EPOSVendorMuteRepeatGuard(double quietGap) : quietGap_(quietGap) {}

	void reset() { entries_.clear(); }

	void recordMute(const Key &key, const ReportBytes &payload, double at)
	{
		auto it = entries_.find(key);
		if (it != entries_.end() && it->second.payload == payload) {
			it->second.lastSeenAt = std::max(at, it->second.lastSeenAt);
			return;
		}
		entries_.insert_or_assign(key, Entry{payload, at});
	}

	// A different payload on the key ends its mute frame.
	void noteStateTransition(const Key &key, const ReportBytes &payload)
	{
		auto it = entries_.find(key);
		if (it != entries_.end() && it->second.payload != payload)
			entries_.erase(it);
	}

	bool isMuteRepeat(const Key &key, const ReportBytes &payload, double at)
	{
		auto it = entries_.find(key);
		if (it == entries_.end() || it->second.payload != payload)
			return false;
		if (!(at - it->second.lastSeenAt > quietGap_)) {
			it->second.lastSeenAt = std::max(at, it->second.lastSeenAt);
			return true;
		}
		entries_.erase(it);
		return false;
	}

	double quietGap() const { return quietGap_; }
	const std::map<Key, Entry> &entries() const { return entries_; }

private:
	std::map<Key, Entry> entries_;
	double quietGap_;
};

enum class RemoteMuteIntentDecision { toggle, ignoreReportWarmup };

struct RemoteMuteIntentPolicy {
	// Vendor reports wait out a report warm-up; the phone-mute element never does.
	static RemoteMuteIntentDecision decide(RemoteMuteSignal signal, bool reportWarmupActive);
};

} // namespace rovuzo
