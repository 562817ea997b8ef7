/*
 * Tests how a hook switch binding is mapped to a report profile, and how its elements are looked
 * up on attached devices. The profile test varies one property of a matching binding at a time.
 * The lookup test runs fake devices through resolveBindingElements and checks three results
 * together: which devices were queried, the exact log lines, and the baselines stored for elements
 * with a readable value.
 */
#include <rovuzo/hid/binding_elements.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {
namespace {

using Trigger = HookSwitchBinding::Trigger;

// Builds a binding that meets the device and element conditions of the synchronized profile, so a
// test needs to vary just the diffs and the trigger.
HookSwitchBinding epos(std::vector<HookSwitchBinding::ByteDiff> diffs, std::optional<Trigger> trigger)
{
	HookSwitchBinding b;
	b.vendorId = kEPOSImpactVendorID;
	b.productId = kEPOSImpactProductID;
	b.usagePage = 0xFFFF;
	b.usage = 1;
	b.reportId = 1;
	b.byteDiffs = std::move(diffs);
	b.trigger = trigger;
	return b;
}

TEST(BindingReportProfile, FollowsTheEffectiveTriggerAndTheDiffSet)
{
	// These three diffs equal the watches the classifier demands; dropping or changing one leads
	// to rejection.
	const std::vector<HookSwitchBinding::ByteDiff> watched = {{8, 0x02}, {10, 0x99}, {12, 0x30}};
	HookSwitchBinding generic = epos(watched, std::nullopt);
	// Changing the vendor alone makes the device unprotected, so the result is generic although
	// the rest still matches.
	generic.vendorId = 4660;
	HookSwitchBinding otherElement = epos(watched, std::nullopt);
	// The device stays protected here, so a wrong usage is rejected and not treated as generic.
	otherElement.usage = 2;
	const struct {
		const char *what;
		HookSwitchBinding binding;
		RemoteHookReportProfile expected;
	} cases[] = {
		{"diffs without trigger act as reportDiff", epos(watched, std::nullopt),
			RemoteHookReportProfile::synchronizedEPOSImpact},
		{"explicit reportDiff", epos(watched, Trigger::reportDiff),
			RemoteHookReportProfile::synchronizedEPOSImpact},
		{"duplicate and reordered diffs collapse to the same watches",
			epos({{12, 0x30}, {8, 0x02}, {10, 0x99}, {8, 0x02}}, std::nullopt),
			RemoteHookReportProfile::synchronizedEPOSImpact},
		{"reportCallback is not a report diff", epos(watched, Trigger::reportCallback),
			RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint},
		{"a watch missing", epos({{8, 0x02}, {10, 0x99}}, std::nullopt),
			RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint},
		{"another element", otherElement, RemoteHookReportProfile::rejectedProtectedEPOSImpactEndpoint},
		{"another vendor", generic, RemoteHookReportProfile::generic},
	};
	for (const auto &c : cases)
		EXPECT_EQ(reportProfile(c.binding), c.expected) << c.what;
}

// A device whose answers are set by the test. It returns its whole list whatever page and usage
// are asked for, so filtering by element is not exercised here; the recorded queries show what was
// requested.
class FakeDevice : public HIDDevice {
public:
	std::optional<HIDDeviceInfo> info;
	std::optional<std::vector<HIDElementInfo>> list;
	std::map<std::int64_t, std::optional<ReportBytes>> values; // by cookie
	// Mutable because elements() is const yet has to record each query.
	mutable std::vector<std::pair<std::int64_t, std::int64_t>> asked;

	std::optional<HIDDeviceInfo> deviceInfo() const override { return info; }
	std::optional<std::vector<HIDElementInfo>> elements(std::int64_t page, std::int64_t usage) const override
	{
		asked.emplace_back(page, usage);
		return list;
	}
	std::optional<ReportBytes> currentValue(const HIDElementInfo &e) const override
	{
		// A cookie missing from the map and one mapped to nullopt both read as having no value.
		auto it = values.find(e.cookie);
		return it == values.end() ? std::nullopt : it->second;
	}
};

HIDDeviceInfo device(std::int64_t vid, std::int64_t pid, std::uint64_t instance)
{
	HIDDeviceInfo d;
	d.vendorId = vid;
	d.productId = pid;
	d.product = "Headset";
	d.transport = "USB";
	d.instanceId = instance;
	return d;
}

TEST(ResolveBindingElements, PrimesTheReadableElementsOfMatchingDevices)
{
	HookSwitchBinding binding;
	binding.vendorId = 4660;
	binding.productId = 22136;
	binding.usagePage = 0xFF00;
	binding.usage = 1;

	auto match = std::make_shared<FakeDevice>();
	match->info = device(4660, 22136, 0x1F);
	match->list.emplace();
	// The report ID is cookie % 2, so odd cookies carry 1 and even ones 0. Seven elements are one
	// more than the six that get an element line in the expected log.
	for (std::int64_t cookie = 1; cookie <= 7; ++cookie)
		match->list->push_back({2, 0xFF00, 1, cookie % 2, 8, 2, 0, 255, cookie});
	// Four kinds of reading are covered: bytes for cookies 1 and 7, no value for 2, an empty value
	// for 3, and no entry for 4 to 6. Just 1 and 7 may be primed.
	match->values = {{1, ReportBytes{1, 2}}, {2, std::nullopt}, {3, ReportBytes{}}, {7, ReportBytes{9}}};

	// Has a usable list but the wrong product, so it should be skipped before its elements are
	// requested.
	auto otherProduct = std::make_shared<FakeDevice>();
	otherProduct->info = device(4660, 1, 0x2F);
	otherProduct->list = match->list;
	// Without device info there is nothing to match against the binding, so its list must add no
	// log lines.
	auto undescribed = std::make_shared<FakeDevice>();
	undescribed->list = match->list;
	// Matches the binding but cannot supply a list, so it is queried once and contributes no
	// output.
	auto noList = std::make_shared<FakeDevice>();
	noList->info = device(4660, 22136, 0x3F);

	// The matching device comes last, which shows that the three before it do not end the search.
	const std::vector<std::shared_ptr<const HIDDevice>> devices = {otherProduct, undescribed, noList, match};
	HookSwitchReportBaselines baselines;
	std::vector<std::string> lines;
	resolveBindingElements(binding, &devices, baselines, [&](const std::string &l) { lines.push_back(l); });

	EXPECT_TRUE(otherProduct->asked.empty());
	EXPECT_EQ(noList->asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0xFF00, 1}}));
	// The heading counts all seven elements, but element lines stop after cookie 6. The limit
	// applies to logging alone: cookie 7 has no element line and is still primed.
	const std::vector<std::string> expected = {
		"Remote USB HID hook switch binding elements device=4660:22136 Headset [USB] count=7",
		"Remote USB HID hook switch binding element type=2 rid=1 size=8 count=2 logical=0..255 cookie=1",
		"Remote USB HID hook switch binding element type=2 rid=0 size=8 count=2 logical=0..255 cookie=2",
		"Remote USB HID hook switch binding element type=2 rid=1 size=8 count=2 logical=0..255 cookie=3",
		"Remote USB HID hook switch binding element type=2 rid=0 size=8 count=2 logical=0..255 cookie=4",
		"Remote USB HID hook switch binding element type=2 rid=1 size=8 count=2 logical=0..255 cookie=5",
		"Remote USB HID hook switch binding element type=2 rid=0 size=8 count=2 logical=0..255 cookie=6",
		"Remote USB HID hook switch report baseline primed device=4660:22136 Headset [USB] dev=0x1F vid=4660 "
		"pid=22136 page=0xFF00 usage=0x1 rid=1 cookie=1 bytes=2",
		"Remote USB HID hook switch report baseline primed device=4660:22136 Headset [USB] dev=0x1F vid=4660 "
		"pid=22136 page=0xFF00 usage=0x1 rid=1 cookie=7 bytes=1",
	};
	EXPECT_EQ(lines, expected);

	// The instance 0x1F and the cookie are part of the key, so elements that share page, usage and
	// report ID stay apart.
	const HIDElementKey first{0x1F, 4660, 22136, 0xFF00, 1, 1, 1};
	const HIDElementKey seventh{0x1F, 4660, 22136, 0xFF00, 1, 1, 7};
	const std::map<HIDElementKey, ReportBytes> primed = {{first, {1, 2}}, {seventh, {9}}};
	// Priming fills both maps with the same bytes, so baseline and last report start out equal.
	EXPECT_EQ(baselines.hookSwitchReportBaselineByElement, primed);
	EXPECT_EQ(baselines.hookSwitchReportLastBytesByElement, primed);

	// Without a HID manager nothing happens.
	lines.clear();
	HookSwitchReportBaselines untouched;
	resolveBindingElements(binding, nullptr, untouched, [&](const std::string &l) { lines.push_back(l); });
	EXPECT_TRUE(lines.empty());
	EXPECT_TRUE(untouched.hookSwitchReportBaselineByElement.empty());
}

} // namespace
} // namespace rovuzo
