#include <rovuzo/app/headset/remote_pane_rules.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

HIDDeviceOpenFailure failure(const std::string &product, bool accessDenied)
{
	HIDDeviceOpenFailure f;
	f.device.vendorId = 5013;
	f.device.productId = 398;
	f.device.product = product;
	f.device.transport = "USB";
	f.node = "/dev/hidraw4";
	f.reason = accessDenied ? "Permission denied" : "cannot read report descriptor: Input/output error";
	f.accessDenied = accessDenied;
	return f;
}

TEST(RemotePaneRules, MappingsSummaryFollowsTheCount)
{
	EXPECT_EQ(remoteMappingsSummary(0),
		(RemoteMappingsSummary{"Using built-in headset mappings and the default Telephony Hook Switch mapping.",
			{"Default", Tone::neutral, std::nullopt}}));
	EXPECT_EQ(remoteMappingsSummary(1),
		(RemoteMappingsSummary{"1 custom mapping(s) saved.", {"Custom", Tone::accent, std::nullopt}}));
	EXPECT_EQ(remoteMappingsSummary(12).text, "12 custom mapping(s) saved.");
}

TEST(RemotePaneRules, UnopenedHeadsetsNameTheUdevRuleOnlyWhenAccessWasRefused)
{
	const auto locked = failure("Locked", true);
	const auto broken = failure("Broken", false);
	const std::vector<UnopenedHeadsetRow> rows = {{"5013:398 Locked [USB]", "/dev/hidraw4: Permission denied"}};
	EXPECT_EQ(unopenedHeadsetRows({locked}), rows);
	EXPECT_EQ(unopenedHeadsetsChip(2), (ChipLook{"2 not opened", Tone::danger, std::nullopt}));
	EXPECT_FALSE(unopenedHeadsetsNextStep({broken}));
	EXPECT_FALSE(unopenedHeadsetsNextStep({}));
	const auto one = unopenedHeadsetsNextStep({locked});
	ASSERT_TRUE(one);
	EXPECT_EQ(*one, "Rovuzo may not open this headset yet. Install the udev rule 70-rovuzo-headsets.rules (see the "
			"README, \"USB headsets\"), then unplug the headset and plug it in again.");
	EXPECT_TRUE(unopenedHeadsetsNextStep({broken, locked})->starts_with("Rovuzo may not open these headsets"));
}

TEST(RemotePaneRules, PresenceLineOnlyWhenNoHeadsetIsThere)
{
	const struct {
		std::size_t connected, unopened;
		bool said;
	} cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {2, 1, false}};
	for (const auto &c : cases) {
		const auto text = remoteHeadsetPresenceText(c.connected, c.unopened);
		EXPECT_EQ(text.has_value(), c.said) << c.connected << " open, " << c.unopened << " unopened";
		if (text) {
			EXPECT_TRUE(text->starts_with("No headset is connected.")) << *text;
		}
	}
}

TEST(RemotePaneRules, LearningSheetSaysWhyNoPressCanBeSeen)
{
	const HookSwitchBinding binding{4660, 22136, 0xB, 0x20, 2, {{3, 0x10}}, HookSwitchBinding::Trigger::reportDiff};
	HIDDeviceInfo pad;
	pad.vendorId = 4660;
	pad.productId = 22136;
	pad.product = "Desk Pad";
	struct Case {
		const char *name;
		std::optional<HookSwitchBinding> learned;
		std::optional<HIDDeviceInfo> device;
		std::optional<std::size_t> devices;
		std::vector<HIDDeviceOpenFailure> unopened;
		HookSwitchLearningSheetView want;
	} cases[] = {
		{"listening", std::nullopt, std::nullopt, 2, {failure("Locked", true)}, {}},
		{"captured with its device", binding, pad, 1, {},
			{true, "Captured: " + binding.summary(), "Device: 4660:22136 Desk Pad", std::nullopt, true}},
		{"captured without a device", binding, std::nullopt, 1, {},
			{true, "Captured: " + binding.summary(), std::nullopt, std::nullopt, true}},
		{"the remote is not running", std::nullopt, std::nullopt, std::nullopt, {},
			{false, std::nullopt, std::nullopt,
				"The USB HID remote is not running, so no button press can be seen. The log says why "
				"it "
				"did not start.",
				false}},
		{"no headset connected", std::nullopt, std::nullopt, 0, {},
			{false, std::nullopt, std::nullopt,
				"No USB headset is connected. Plug the headset in, then listen again.", false}},
		{"the only headset refused", std::nullopt, std::nullopt, 0, {failure("Locked", true)},
			{false, std::nullopt, std::nullopt,
				"No headset could be opened, so no button press can be seen. Rovuzo may not open this "
				"headset yet. Install the udev rule 70-rovuzo-headsets.rules (see the README, \"USB "
				"headsets\"), then unplug the headset and plug it in again. Then listen again.",
				false}},
		{"the only headset is faulty", std::nullopt, std::nullopt, 0, {failure("Broken", false)},
			{false, std::nullopt, std::nullopt,
				"No headset could be opened, so no button press can be seen. 5013:398 Broken [USB] "
				"(/dev/hidraw4: cannot read report descriptor: Input/output error).",
				false}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(hookSwitchLearningSheetView(c.learned, c.device, c.devices, c.unopened), c.want);
	}
}

} // namespace
} // namespace rovuzo
