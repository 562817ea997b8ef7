/*
 * Judges raw headset reports in separate steps: which hook profile a device and its binding fall
 * under, how a leading report ID byte is removed, and whether a frame is timely enough to use.
 * Classification and normalisation depend on their arguments alone. The delivery gate keeps the
 * last accepted frame of each interface and returns the one before it, so that its caller can
 * compare the two payloads.
 */
#include <rovuzo/hid/raw_report.h>

#include <algorithm>
#include <cmath>

namespace rovuzo {

namespace {

constexpr std::int64_t kVendorPage = 0xFFFF;
constexpr std::int64_t kEPOSHookUsage = 1;
constexpr std::int64_t kEPOSHookReportID = 1;
constexpr std::int64_t kTelephonyPage = 0x0B;
constexpr std::int64_t kHookSwitchUsage = 0x20;
constexpr std::int64_t kShokzHookReportID = 2;

} // namespace

const RemoteHookReportWatches &RemoteHookReportProfileClassifier::synchronizedEPOSImpactWatches()
{
	static const RemoteHookReportWatches watches{{8, 0x02}, {10, 0x99}, {12, 0x30}};
	return watches;
}

RemoteHookReportProfile RemoteHookReportProfileClassifier::classify(std::int64_t vendorID, std::int64_t productID,
	std::int64_t usagePage, std::int64_t usage, std::optional<std::int64_t> reportID, bool isReportDiff,
	const RemoteHookReportWatches &watches)
{
	// Both IDs must match for the stricter rules below to apply, so another product from the same
	// vendor is generic.
	if (vendorID != kEPOSImpactVendorID || productID != kEPOSImpactProductID)
		return RemoteHookReportProfile::generic;
	// An absent reportID compares unequal to a number, so it fails here. Once the device has
	// matched, a single deviation leads to rejection and not back to the generic profile.
	if (usagePage == kVendorPage && usage == kEPOSHookUsage && reportID == kEPOSHookReportID && isReportDiff &&
		watches == synchronizedEPOSImpactWatches())
		return RemoteHookReportProfile::synchronizedEPOSImpact;
	return RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint;
}

bool RemoteHookReportProfileClassifier::isExplicitEPOSHookElement(
	std::int64_t usagePage, std::int64_t usage, bool isBoolean)
{
	return usagePage == kTelephonyPage && usage == kHookSwitchUsage && isBoolean;
}

bool RemoteHookReportProfileClassifier::isValidatedShokzHookCallback(std::int64_t vendorID, std::int64_t productID,
	std::int64_t usagePage, std::int64_t usage, std::optional<std::int64_t> reportID, bool isReportCallback,
	const RemoteHookReportWatches &watches, const ReportBytes &normalizedPayload)
{
	// The payload must be exactly two zero bytes, so a report still carrying its ID byte does not
	// match; normalise it first.
	return isReportCallback && isProtectedShokzHookEndpoint(vendorID, productID) && usagePage == kTelephonyPage &&
	       usage == kHookSwitchUsage && reportID == kShokzHookReportID && watches.empty() &&
	       normalizedPayload == ReportBytes{0x00, 0x00};
}

bool RemoteHookReportProfileClassifier::isProtectedShokzHookEndpoint(std::int64_t vendorID, std::int64_t productID)
{
	return vendorID == kShokzVendorID && productID == kShokzProductID;
}

ReportBytes RemoteHookReportPayloadNormalizer::normalize(
	std::int64_t callbackReportID, std::optional<std::int64_t> bindingReportID, const ReportBytes &bytes)
{
	// Stripping needs at least two bytes so that the result keeps one. Past this check a zero
	// callback ID implies a binding ID, which makes the dereference below valid.
	if (bytes.size() < 2 || (callbackReportID == 0 && !bindingReportID))
		return bytes;
	const std::int64_t chosen = callbackReportID != 0 ? callbackReportID : *bindingReportID;
	const auto prefix = static_cast<std::uint8_t>(std::clamp<std::int64_t>(chosen, 0, 255));
	// With ID 2, the bytes 02 00 00 become 00 00, while 00 00 comes back unchanged because its
	// first byte is not the ID.
	if (bytes.front() == prefix)
		return ReportBytes(bytes.begin() + 1, bytes.end());
	return bytes;
}

std::optional<ReportBytes> RemoteRawReportDelivery::previousPayload() const
{
	if (auto *a = std::get_if<Accepted>(&value_))
		return a->previousPayload;
	return std::nullopt;
}

std::optional<RemoteRawReportIgnoreReason> RemoteRawReportDelivery::ignoreReason() const
{
	if (auto *r = std::get_if<RemoteRawReportIgnoreReason>(&value_))
		return *r;
	return std::nullopt;
}

std::string RemoteRawReportDelivery::describe() const
{
	if (auto reason = ignoreReason())
		return "ignored(" + std::string(rawValue(*reason)) + ")";
	auto previous = previousPayload();
	return previous ? "accepted(previous=" + hexString(*previous) + ")" : "accepted(first)";
}

RemoteRawReportDelivery RemoteRawReportDeliveryGate::ingest(std::uint64_t interfaceID, const ReportBytes &payload,
	double arrivedAt, double deliveredAt, double contextBeganAt)
{
	using Reason = RemoteRawReportIgnoreReason;
	// Finiteness is tested first because comparisons with NaN are false, so a NaN would otherwise
	// slip past the age and order checks.
	if (!std::isfinite(arrivedAt) || !std::isfinite(deliveredAt) || !(arrivedAt > 0) ||
		!std::isfinite(contextBeganAt) || arrivedAt > deliveredAt)
		return RemoteRawReportDelivery::ignored(Reason::invalidTimestamp);
	if (arrivedAt < contextBeganAt)
		return RemoteRawReportDelivery::ignored(Reason::staleCallContext);
	// A frame whose age equals the maximum still passes.
	if (deliveredAt - arrivedAt > maximumDeliveryAge_)
		return RemoteRawReportDelivery::ignored(Reason::delayedDelivery);

	auto it = previousByInterface_.find(interfaceID);
	// Equal arrival times are refused too. Refusals leave the stored frame untouched, so they do
	// not affect what the next frame is compared with.
	if (it != previousByInterface_.end() && !(it->second.arrivedAt < arrivedAt))
		return RemoteRawReportDelivery::ignored(Reason::duplicateOrOutOfOrder);

	std::optional<ReportBytes> previous;
	if (it != previousByInterface_.end()) {
		// The old payload must be moved out before the assignment below replaces it.
		previous = std::move(it->second.payload);
		it->second = Frame{arrivedAt, payload};
	} else {
		previousByInterface_.emplace(interfaceID, Frame{arrivedAt, payload});
	}
	return RemoteRawReportDelivery::accepted(std::move(previous));
}

} // namespace rovuzo
