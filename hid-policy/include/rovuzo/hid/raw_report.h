// Rules applied to raw HID input reports before any hook logic sees them: the
// delivery gate (invalid, stale, delayed and repeated reports), the report
// profiles allowed for two specific headset models, and report-id stripping.
#pragma once

#include <rovuzo/core/support/json.h>
#include <rovuzo/hid/report_bytes.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace rovuzo {

// A watched report byte and the bits of it that matter.
struct RemoteHookReportWatch {
	std::int64_t index = 0;
	std::int64_t mask = 0;

	auto operator<=>(const RemoteHookReportWatch &) const = default;
};
using RemoteHookReportWatches = std::set<RemoteHookReportWatch>;

enum class RemoteHookReportProfile { generic, synchronizedEPOSImpact, rejectedProtectedEPOSImpactEndpoint };
inline constexpr EnumCase<RemoteHookReportProfile> kRemoteHookReportProfileCases[] = {
	{RemoteHookReportProfile::generic, "generic"},
	{RemoteHookReportProfile::synchronizedEPOSImpact, "synchronizedEPOSImpact"},
	{RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint, "rejectedProtectedEPOSImpactEndpoint"}};
inline constexpr EnumTable<RemoteHookReportProfile> kRemoteHookReportProfiles{kRemoteHookReportProfileCases};
inline std::string_view rawValue(RemoteHookReportProfile v)
{
	return kRemoteHookReportProfiles.raw(v);
}

// Headsets of outside vendors with special report handling.
inline constexpr std::int64_t kEPOSImpactVendorID = 0x1395;
inline constexpr std::int64_t kEPOSImpactProductID = 0x018E;
inline constexpr std::int64_t kShokzVendorID = 0x3511;
inline constexpr std::int64_t kShokzProductID = 0x2F06;

struct RemoteHookReportProfileClassifier {
	// The only watch set the synchronized EPOS IMPACT profile accepts.
	static const RemoteHookReportWatches &synchronizedEPOSImpactWatches();

	// Which profile a hook-switch binding may use. isReportDiff: a report-diff
	// trigger, or no trigger but byte diffs.
	static RemoteHookReportProfile classify(std::int64_t vendorID, std::int64_t productID, std::int64_t usagePage,
		std::int64_t usage, std::optional<std::int64_t> reportID, bool isReportDiff,
		const RemoteHookReportWatches &watches);

	// The telephony hook-switch element as a boolean, whatever the vendor.
	static bool isExplicitEPOSHookElement(std::int64_t usagePage, std::int64_t usage, bool isBoolean);

	static bool isValidatedShokzHookCallback(std::int64_t vendorID, std::int64_t productID, std::int64_t usagePage,
		std::int64_t usage, std::optional<std::int64_t> reportID, bool isReportCallback,
		const RemoteHookReportWatches &watches, const ReportBytes &normalizedPayload);

	static bool isProtectedShokzHookEndpoint(std::int64_t vendorID, std::int64_t productID);
};

struct RemoteHookReportPayloadNormalizer {
	// Strips a leading report-id byte. callbackReportID is the id the report
	// callback delivered (0 when the device uses none).
	static ReportBytes normalize(
		std::int64_t callbackReportID, std::optional<std::int64_t> bindingReportID, const ReportBytes &bytes);
};

enum class RemoteRawReportIgnoreReason { invalidTimestamp, staleCallContext, delayedDelivery, duplicateOrOutOfOrder };
inline constexpr EnumCase<RemoteRawReportIgnoreReason> kRemoteRawReportIgnoreReasonCases[] = {
	{RemoteRawReportIgnoreReason::invalidTimestamp, "invalidTimestamp"},
	{RemoteRawReportIgnoreReason::staleCallContext, "staleCallContext"},
	{RemoteRawReportIgnoreReason::delayedDelivery, "delayedDelivery"},
	{RemoteRawReportIgnoreReason::duplicateOrOutOfOrder, "duplicateOrOutOfOrder"}};
inline constexpr EnumTable<RemoteRawReportIgnoreReason> kRemoteRawReportIgnoreReasons{
	kRemoteRawReportIgnoreReasonCases};
inline std::string_view rawValue(RemoteRawReportIgnoreReason v)
{
	return kRemoteRawReportIgnoreReasons.raw(v);
}
inline std::optional<RemoteRawReportIgnoreReason> remoteRawReportIgnoreReasonFromRaw(std::string_view raw)
{
	return kRemoteRawReportIgnoreReasons.fromRaw(raw);
}

class RemoteRawReportDelivery {
public:
	// previousPayload: the payload accepted before on the same interface.
	static RemoteRawReportDelivery accepted(std::optional<ReportBytes> previousPayload)
	{
		return RemoteRawReportDelivery(Accepted{std::move(previousPayload)});
	}
	static RemoteRawReportDelivery ignored(RemoteRawReportIgnoreReason reason)
	{
		return RemoteRawReportDelivery(reason);
	}

	bool isAccepted() const { return std::holds_alternative<Accepted>(value_); }
	// The previous payload of an accepted report (absent for the first one, and
	// for a refusal).
	std::optional<ReportBytes> previousPayload() const;
	std::optional<RemoteRawReportIgnoreReason> ignoreReason() const;
	std::string describe() const;

	bool operator==(const RemoteRawReportDelivery &) const = default;

private:
	struct Accepted {
		std::optional<ReportBytes> previousPayload;
		bool operator==(const Accepted &) const = default;
	};
	using Value = std::variant<Accepted, RemoteRawReportIgnoreReason>;
	explicit RemoteRawReportDelivery(Value value) : value_(std::move(value)) {}
	Value value_;
};

class RemoteRawReportDeliveryGate {
public:
	struct Frame {
		double arrivedAt = 0;
		ReportBytes payload;
		bool operator==(const Frame &) const = default;
	};

	explicit RemoteRawReportDeliveryGate(double maximumDeliveryAge) : maximumDeliveryAge_(maximumDeliveryAge) {}

	void reset() { previousByInterface_.clear(); }

	// arrivedAt: the report's own time stamp; deliveredAt: when its callback ran;
	// contextBeganAt: when the current headset call context began. All on one
	// monotonic clock, in seconds. Refused reports leave the stored frame alone.
	RemoteRawReportDelivery ingest(std::uint64_t interfaceID, const ReportBytes &payload, double arrivedAt,
		double deliveredAt, double contextBeganAt);

	double maximumDeliveryAge() const { return maximumDeliveryAge_; }
	const std::map<std::uint64_t, Frame> &previousByInterface() const { return previousByInterface_; }

private:
	std::map<std::uint64_t, Frame> previousByInterface_;
	double maximumDeliveryAge_;
};

} // namespace rovuzo
