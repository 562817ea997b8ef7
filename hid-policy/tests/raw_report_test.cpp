/*
 * Tests the path of a raw report from delivery to interpretation. The gate decides whether a
 * report is accepted and hands back the previous accepted payload of the same interface. The
 * normalizer removes a leading report id, and the classifier then judges the endpoint, its watches
 * and, for one headset, the payload. Only the gate keeps state, so its steps depend on their
 * order, while the other tables hold independent rows.
 */
#include <rovuzo/hid/raw_report.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace rovuzo {

void PrintTo(const RemoteRawReportDelivery &d, std::ostream *os)
{
	*os << d.describe();
}

namespace {

using Delivery = RemoteRawReportDelivery;
using Reason = RemoteRawReportIgnoreReason;
using Profile = RemoteHookReportProfile;

// Ordered comparisons with NaN are false, so a bad time stamp cannot be caught by comparing times
// alone. These two values exercise the refusal of non-finite input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One delivery to the gate. The three times share one clock and are in seconds: when the report
// arrived, when it was handed over, and when the current call context began.
struct GateStep {
	std::string name;
	std::uint64_t interfaceID;
	ReportBytes payload;
	double arrivedAt;
	double deliveredAt;
	double contextBeganAt;
	Delivery expected;
};

TEST(RemoteRawReportDeliveryGate, ReplaysDeliveriesOnTwoInterfaces)
{
	// The payloads differ so that an expected previous payload shows exactly which earlier report
	// the gate had stored.
	const ReportBytes a{0x01, 0x10};
	const ReportBytes b{0x01, 0x20};
	const ReportBytes c{0x01, 0x30};
	// Both limits are inclusive: arrival at 10.0 with a context start of 10.0 and delivery at 10.5
	// is accepted, while 10.6 is too late. On one interface a time stamp must be later than the
	// last accepted one. A refusal stores nothing: payload c, refused at 11.0 for late delivery,
	// is accepted with that same time stamp afterwards and carries b as its predecessor.
	const std::vector<GateStep> steps = {
		{"zero time stamp", 1, a, 0.0, 1.0, 0.0, Delivery::ignored(Reason::invalidTimestamp)},
		{"negative time stamp", 1, a, -1.0, 1.0, -5.0, Delivery::ignored(Reason::invalidTimestamp)},
		{"nan arrival", 1, a, kNaN, 1.0, 0.0, Delivery::ignored(Reason::invalidTimestamp)},
		{"infinite delivery", 1, a, 1.0, kInf, 0.0, Delivery::ignored(Reason::invalidTimestamp)},
		{"nan context start", 1, a, 1.0, 1.0, kNaN, Delivery::ignored(Reason::invalidTimestamp)},
		{"infinite context start", 1, a, 1.0, 1.0, -kInf, Delivery::ignored(Reason::invalidTimestamp)},
		{"delivered before it arrived", 1, a, 2.0, 1.5, 0.0, Delivery::ignored(Reason::invalidTimestamp)},
		{"made before the context began", 1, a, 9.0, 9.1, 9.5, Delivery::ignored(Reason::staleCallContext)},
		{"delivered 0.6 s late", 1, a, 10.0, 10.6, 9.5, Delivery::ignored(Reason::delayedDelivery)},
		{"first accepted, delivered exactly 0.5 s late", 1, a, 10.0, 10.5, 10.0,
			Delivery::accepted(std::nullopt)},
		{"same time stamp again", 1, b, 10.0, 10.5, 10.0, Delivery::ignored(Reason::duplicateOrOutOfOrder)},
		{"earlier time stamp", 1, b, 9.75, 10.0, 9.5, Delivery::ignored(Reason::duplicateOrOutOfOrder)},
		{"same time stamp on another interface", 2, c, 10.0, 10.0, 10.0, Delivery::accepted(std::nullopt)},
		{"next carries the first accepted payload", 1, b, 10.25, 10.25, 10.0, Delivery::accepted(a)},
		{"refused late report leaves the frame", 1, c, 11.0, 12.0, 10.0,
			Delivery::ignored(Reason::delayedDelivery)},
		{"following report sees the last accepted", 1, c, 11.0, 11.0, 10.0, Delivery::accepted(b)},
		{"other interface keeps its own frame", 2, a, 10.5, 10.5, 10.0, Delivery::accepted(c)},
	};
	// Shared by all steps, since later rows rely on frames stored by earlier ones. The argument is
	// the longest allowed delivery delay in seconds.
	RemoteRawReportDeliveryGate gate(0.5);
	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(gate.ingest(s.interfaceID, s.payload, s.arrivedAt, s.deliveredAt, s.contextBeganAt),
			s.expected);
	}
	// One stored frame for each of the two interfaces, however many reports were accepted.
	EXPECT_EQ(gate.previousByInterface().size(), 2u);
	gate.reset();
	EXPECT_TRUE(gate.previousByInterface().empty());
	// Time stamp 10.0 is older than the 11.0 last accepted on this interface, so acceptance
	// without a predecessor shows that the reset cleared both time and payload.
	EXPECT_EQ(gate.ingest(1, a, 10.0, 10.0, 10.0), Delivery::accepted(std::nullopt));
}

TEST(RemoteRawReportDeliveryGate, ResultAccessors)
{
	const auto first = Delivery::accepted(std::nullopt);
	EXPECT_TRUE(first.isAccepted());
	EXPECT_EQ(first.previousPayload(), std::nullopt);
	EXPECT_EQ(first.ignoreReason(), std::nullopt);
	const auto next = Delivery::accepted(ReportBytes{0x02});
	EXPECT_EQ(next.previousPayload(), ReportBytes{0x02});
	// Acceptance with no predecessor must stay distinguishable from acceptance with one.
	EXPECT_NE(first, next);
	const auto refused = Delivery::ignored(Reason::staleCallContext);
	EXPECT_FALSE(refused.isAccepted());
	EXPECT_EQ(refused.ignoreReason(), Reason::staleCallContext);
	EXPECT_EQ(rawValue(Reason::delayedDelivery), "delayedDelivery");
	EXPECT_EQ(remoteRawReportIgnoreReasonFromRaw("duplicateOrOutOfOrder"), Reason::duplicateOrOutOfOrder);
	// Names must match in full; the beginning of a valid reason is not enough.
	EXPECT_EQ(remoteRawReportIgnoreReasonFromRaw("stale"), std::nullopt);
}

struct NormalizeCase {
	std::string name;
	std::int64_t callbackReportID;
	// Consulted only when the callback id is 0. Empty means there is no id at all, which differs
	// from an id of zero.
	std::optional<std::int64_t> bindingReportID;
	ReportBytes bytes;
	ReportBytes expected;
};

TEST(RemoteHookReportPayloadNormalizer, StripsTheExpectedReportIdPrefix)
{
	// A non-zero callback id decides alone: with 3 the leading 02 stays, even though the binding
	// says 2. Ids are clamped to a byte, not wrapped, so 300 becomes 255 and strips FF, whereas
	// wrapping would give 44. A binding id of -4 becomes 0 and strips a leading 00, but with no id
	// anywhere the same 00 stays. A single byte is kept so that stripping cannot leave an empty
	// payload.
	const std::vector<NormalizeCase> cases = {
		{"callback id matches", 2, std::nullopt, {0x02, 0x00, 0x00}, {0x00, 0x00}},
		{"binding id matches when the callback has none", 0, 2, {0x02, 0x00, 0x00}, {0x00, 0x00}},
		{"callback id wins over the binding", 3, 2, {0x02, 0x00, 0x00}, {0x02, 0x00, 0x00}},
		{"callback id differs", 3, std::nullopt, {0x02, 0x00, 0x00}, {0x02, 0x00, 0x00}},
		{"one byte is never stripped", 2, 2, {0x02}, {0x02}},
		{"empty stays empty", 2, 2, {}, {}},
		{"no id anywhere", 0, std::nullopt, {0x00, 0x05}, {0x00, 0x05}},
		{"two bytes become one", 1, std::nullopt, {0x01, 0x7F}, {0x7F}},
		{"negative binding id counts as zero", 0, -4, {0x00, 0x05}, {0x05}},
		{"large callback id counts as 255", 300, std::nullopt, {0xFF, 0x05}, {0x05}},
		{"only the first byte is looked at", 2, std::nullopt, {0x00, 0x02, 0x02}, {0x00, 0x02, 0x02}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(RemoteHookReportPayloadNormalizer::normalize(c.callbackReportID, c.bindingReportID, c.bytes),
			c.expected);
	}
}

// One endpoint description with the profile it must get. The watches pair a byte index with a
// mask.
struct ClassifyCase {
	std::string name;
	std::int64_t vendorID;
	std::int64_t productID;
	std::int64_t usagePage;
	std::int64_t usage;
	std::optional<std::int64_t> reportID;
	bool isReportDiff;
	RemoteHookReportWatches watches;
	Profile expected;
};

TEST(RemoteHookReportProfileClassifier, ProfilesOfTheTwoHeadsetModels)
{
	const RemoteHookReportWatches eposWatches{{8, 0x02}, {10, 0x99}, {12, 0x30}};
	// Three near misses of the full set: one entry absent, one entry too many, and one mask that
	// differs in its lowest bit.
	const RemoteHookReportWatches partial{{8, 0x02}, {10, 0x99}};
	const RemoteHookReportWatches extra{{8, 0x02}, {10, 0x99}, {12, 0x30}, {13, 0x01}};
	const RemoteHookReportWatches otherMask{{8, 0x02}, {10, 0x98}, {12, 0x30}};
	// For vendor 0x1395 with product 0x018E the result is all or nothing: page, usage, report id,
	// diff mode and the exact watches must agree, otherwise the endpoint is rejected and does not
	// fall back to generic. That holds even on the telephony page. With another vendor or product
	// the same mismatches do not matter and the profile is generic.
	const std::vector<ClassifyCase> cases = {
		{"epos synchronized", 0x1395, 0x018E, 0xFFFF, 1, 1, true, eposWatches, Profile::synchronizedEPOSImpact},
		{"epos partial watches", 0x1395, 0x018E, 0xFFFF, 1, 1, true, partial,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos extra watch", 0x1395, 0x018E, 0xFFFF, 1, 1, true, extra,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos other mask", 0x1395, 0x018E, 0xFFFF, 1, 1, true, otherMask,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos not report diff", 0x1395, 0x018E, 0xFFFF, 1, 1, false, eposWatches,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos no report id", 0x1395, 0x018E, 0xFFFF, 1, std::nullopt, true, eposWatches,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos report id 2", 0x1395, 0x018E, 0xFFFF, 1, 2, true, eposWatches,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos other usage", 0x1395, 0x018E, 0xFFFF, 2, 1, true, eposWatches,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos telephony page", 0x1395, 0x018E, 0x0B, 0x20, 1, true, eposWatches,
			Profile::rejectedProtectedEPOSImpactEndpoint},
		{"epos other product", 0x1395, 0x018F, 0x0B, 0x20, std::nullopt, false, {}, Profile::generic},
		{"other vendor same product", 0x1234, 0x018E, 0xFFFF, 1, 1, true, partial, Profile::generic},
		{"shokz", 0x3511, 0x2F06, 0x0B, 0x20, 2, false, {}, Profile::generic},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(RemoteHookReportProfileClassifier::classify(
				  c.vendorID, c.productID, c.usagePage, c.usage, c.reportID, c.isReportDiff, c.watches),
			c.expected);
	}
}

// Adds the payload to the endpoint description, because this check also looks at the report's
// content.
struct ShokzCase {
	std::string name;
	std::int64_t vendorID;
	std::int64_t productID;
	std::int64_t usagePage;
	std::int64_t usage;
	std::optional<std::int64_t> reportID;
	bool isReportCallback;
	RemoteHookReportWatches watches;
	ReportBytes payload;
	bool expected;
};

TEST(RemoteHookReportProfileClassifier, ValidatedShokzHookCallback)
{
	// Each row after the first changes one property of the valid one, so a failing row points at
	// the condition that was lost. The payload must be exactly two zero bytes. A report that still
	// starts with its id, 02 00 00, is refused, so it has to be normalized before this check.
	const std::vector<ShokzCase> cases = {
		{"valid", 0x3511, 0x2F06, 0x0B, 0x20, 2, true, {}, {0x00, 0x00}, true},
		{"not a callback binding", 0x3511, 0x2F06, 0x0B, 0x20, 2, false, {}, {0x00, 0x00}, false},
		{"other product", 0x3511, 0x2F07, 0x0B, 0x20, 2, true, {}, {0x00, 0x00}, false},
		{"other vendor", 0x3512, 0x2F06, 0x0B, 0x20, 2, true, {}, {0x00, 0x00}, false},
		{"other page", 0x3511, 0x2F06, 0x0C, 0x20, 2, true, {}, {0x00, 0x00}, false},
		{"drop usage", 0x3511, 0x2F06, 0x0B, 0x26, 2, true, {}, {0x00, 0x00}, false},
		{"report id 1", 0x3511, 0x2F06, 0x0B, 0x20, 1, true, {}, {0x00, 0x00}, false},
		{"no report id", 0x3511, 0x2F06, 0x0B, 0x20, std::nullopt, true, {}, {0x00, 0x00}, false},
		{"with watches", 0x3511, 0x2F06, 0x0B, 0x20, 2, true, {{0, 0x01}}, {0x00, 0x00}, false},
		{"prefix still present", 0x3511, 0x2F06, 0x0B, 0x20, 2, true, {}, {0x02, 0x00, 0x00}, false},
		{"non-zero byte", 0x3511, 0x2F06, 0x0B, 0x20, 2, true, {}, {0x00, 0x01}, false},
		{"one byte", 0x3511, 0x2F06, 0x0B, 0x20, 2, true, {}, {0x00}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(RemoteHookReportProfileClassifier::isValidatedShokzHookCallback(c.vendorID, c.productID,
				  c.usagePage, c.usage, c.reportID, c.isReportCallback, c.watches, c.payload),
			c.expected);
	}
	EXPECT_TRUE(RemoteHookReportProfileClassifier::isProtectedShokzHookEndpoint(0x3511, 0x2F06));
	// Vendor and product must match together. These two lines each mix one half of the pair with a
	// number from the other headset.
	EXPECT_FALSE(RemoteHookReportProfileClassifier::isProtectedShokzHookEndpoint(0x3511, 0x018E));
	EXPECT_FALSE(RemoteHookReportProfileClassifier::isProtectedShokzHookEndpoint(0x1395, 0x2F06));
}

// Page, usage and the boolean flag are all required, and each refused call alters just one of
// them.
TEST(RemoteHookReportProfileClassifier, ExplicitHookElementIsTheBooleanTelephonyHookSwitch)
{
	EXPECT_TRUE(RemoteHookReportProfileClassifier::isExplicitEPOSHookElement(0x0B, 0x20, true));
	EXPECT_FALSE(RemoteHookReportProfileClassifier::isExplicitEPOSHookElement(0x0B, 0x20, false));
	EXPECT_FALSE(RemoteHookReportProfileClassifier::isExplicitEPOSHookElement(0x0B, 0x26, true));
	EXPECT_FALSE(RemoteHookReportProfileClassifier::isExplicitEPOSHookElement(0xFFFF, 0x20, true));
}

} // namespace
} // namespace rovuzo
