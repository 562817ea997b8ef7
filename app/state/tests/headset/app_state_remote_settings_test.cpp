// The Remote pane's side of the state: the headset switches, the user's
// hook-switch bindings in config.ini, learning a binding from the remote's
// event, the headsets it could not open, and the HID discovery trace.
#include "fake_app_services.h"

#include <rovuzo/core/config/ini_file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using ::testing::ElementsAre;
using testing_support::StateHarness;
using Trigger = HookSwitchBinding::Trigger;

HIDDeviceInfo pad()
{
	HIDDeviceInfo d;
	d.vendorId = 4660;
	d.productId = 22136;
	d.product = "Desk Pad";
	d.transport = "USB";
	d.instanceId = 3;
	return d;
}

HookSwitchBinding padBinding(std::int64_t mask = 0x10)
{
	return HookSwitchBinding{4660, 22136, 0xB, 0x20, 2, {{3, mask}}, Trigger::reportDiff};
}

ActiveCall liveCall(int id, CallState state = CallState::confirmed)
{
	return ActiveCall(id, "a", CallDirection::incoming, "sip:" + std::to_string(id) + "@b.example", std::nullopt,
		std::nullopt, state, true, false, false, std::nullopt, false);
}

class RemoteSettings : public ::testing::Test {
protected:
	void SetUp() override
	{
		h.start(config);
		h.main->drain();
		h.calls->clear();
		h.log->lines.clear();
	}
	INIFile saved() const { return INIFile::parse(h.configuration->text.value_or("")); }
	std::vector<std::string> headsetCalls() const { return h.callsStartingWith("headset."); }

	std::string config = "[remote]\nusb_hid_user_configured=1\nusb_hid_enabled=1\n";
	StateHarness h;
};

TEST_F(RemoteSettings, SwitchingUsbHidOffClosesLearningBeforeTheRemoteStops)
{
	h.headset->usbEnabled = true;
	h.state->startHookSwitchLearning();
	ASSERT_TRUE(h.state->remoteHookSwitchLearningPresented.get());
	h.calls->clear();

	h.state->setRemoteUSBHIDEnabled(false, "settings");
	EXPECT_FALSE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.learn stop", "headset.bindings 3", "headset.stop settings"));
	EXPECT_TRUE(h.log->has("Remote USB HID disabled (settings)"));
	EXPECT_EQ(saved().string("remote", "usb_hid_enabled"), "0");
	EXPECT_EQ(saved().string("remote", "usb_hid_user_configured"), "1");
	const auto contexts = h.headset->contextReasons.size();

	h.calls->clear();
	h.state->setRemoteUSBHIDEnabled(true, "settings");
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.bindings 3", "headset.start settings"));
	ASSERT_EQ(h.headset->contextReasons.size(), contexts + 1) << "switching on re-sends the context";
	EXPECT_EQ(h.headset->contextReasons.back(), "usb-hid-enabled-settings");
	EXPECT_EQ(saved().string("remote", "usb_hid_enabled"), "1");
	EXPECT_TRUE(h.log->has("Remote USB HID enabled (settings)"));
}

TEST_F(RemoteSettings, MuteSyncAndDiagnosticsSaveAndReachTheRemote)
{
	h.state->isMuted.set(true);
	h.state->setRemoteHeadsetMuteSyncEnabled(true, "settings");
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.muteSync 1"));
	EXPECT_EQ(h.headset->muteIndicator, std::vector<bool>{true}) << "the mute state is shown at once";
	EXPECT_EQ(saved().string("remote", "headset_mute_sync"), "1");
	h.state->setRemoteHeadsetMuteSyncEnabled(false, "settings");
	EXPECT_EQ(h.headset->muteIndicator.size(), 1u) << "switching off leaves the indicator";

	h.state->setRemoteUSBHIDDiagnosticsEnabled(true, "settings");
	EXPECT_EQ(saved().string("remote", "usb_hid_diagnostics"), "1");
	EXPECT_EQ(h.log->lines, (std::vector<std::string>{"Remote USB HID headset mute sync on (settings)",
					"Remote USB HID headset mute sync off (settings)",
					"Remote USB HID diagnostics enabled (settings)"}));
	EXPECT_EQ(headsetCalls().back(), "headset.diagnostics 1");
}

TEST_F(RemoteSettings, ALearnedBindingIsSavedListedAndRemovable)
{
	h.headset->usbEnabled = true;
	h.state->startHookSwitchLearning();
	EXPECT_EQ(h.state->remoteHookSwitchLearningDevices.get(), 1u);
	h.headset->relay(RemoteHookSwitchLearnedEvent{padBinding(), pad()});
	h.main->drain();

	EXPECT_EQ(h.state->remoteHookSwitchLearnedBinding.get(), padBinding());
	EXPECT_EQ(h.state->remoteHookSwitchLearnedDevice.get(), pad());
	EXPECT_TRUE(h.state->remoteHookSwitchLearningPresented.get()) << "the sheet stays until Done";
	EXPECT_EQ(h.state->settings.get().remoteHookSwitchBindings, std::vector<HookSwitchBinding>{padBinding()});
	ASSERT_EQ(h.headset->bindings.size(), 4u);
	EXPECT_EQ(h.headset->bindings.back(), padBinding());
	const INIFile ini = saved();
	EXPECT_EQ(ini.string("remote", "hook_switch_bindings"), encodeHookSwitchBindings({padBinding()}));
	EXPECT_EQ(ini.string("remote", "hook_switch_vendor_id"), "4660");
	EXPECT_EQ(ini.string("remote", "hook_switch_report_id"), "2");
	EXPECT_EQ(ini.string("remote", "hook_switch_byte_diffs"), "3:0x10");
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch binding learned device=4660:22136 Desk Pad [USB] " +
			       padBinding().summary()));

	// The same press again, and a built-in one: shown, not stored twice.
	for (const auto &binding : {padBinding(), builtInHookSwitchBindings()[1]}) {
		SCOPED_TRACE(binding.summary());
		const auto writes = h.configuration->writes;
		h.state->handleRemoteControlEvent(RemoteHookSwitchLearnedEvent{binding, std::nullopt});
		EXPECT_EQ(h.state->remoteHookSwitchLearnedBinding.get(), binding);
		EXPECT_EQ(h.state->settings.get().remoteHookSwitchBindings.size(), 1u);
		EXPECT_EQ(h.configuration->writes, writes);
		EXPECT_EQ(h.log->lines.at(h.log->lines.size() - 2),
			"Remote USB HID hook switch binding already exists; ignoring duplicate device=unknown " +
				binding.summary());
		EXPECT_EQ(h.log->lines.back(),
			"Remote USB HID hook switch binding learned device=unknown " + binding.summary());
	}

	// Removing one that is not there still saves, pushes and logs.
	const auto writes = h.configuration->writes;
	h.calls->clear();
	h.state->removeHookSwitchBinding(padBinding(0x20), "settings");
	EXPECT_EQ(h.configuration->writes, writes + 1);
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.bindings 4"));
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch binding removed (settings) " + padBinding(0x20).summary()));

	h.state->removeHookSwitchBinding(padBinding(), "settings");
	EXPECT_TRUE(h.state->settings.get().remoteHookSwitchBindings.empty());
	EXPECT_EQ(h.headset->bindings, builtInHookSwitchBindings());
	EXPECT_FALSE(saved().string("remote", "hook_switch_bindings")) << "an empty list removes the keys";
	EXPECT_FALSE(saved().string("remote", "hook_switch_vendor_id"));
}

TEST_F(RemoteSettings, LearningSwitchesUsbHidOnAndEndsWithTheSheet)
{
	h.state->setRemoteUSBHIDEnabled(false, "settings");
	h.headset->learningDevices = std::nullopt;
	h.calls->clear();
	h.log->lines.clear();
	h.state->startHookSwitchLearning();
	EXPECT_TRUE(h.state->settings.get().remoteUSBHIDEnabled);
	EXPECT_TRUE(h.log->has("Remote USB HID enabled (hook-switch-learn)"));
	EXPECT_THAT(headsetCalls(),
		ElementsAre("headset.bindings 3", "headset.start hook-switch-learn", "headset.learn start"));
	EXPECT_TRUE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_FALSE(h.state->remoteHookSwitchLearningDevices.get().has_value()) << "the remote did not run";

	h.calls->clear();
	h.state->cancelHookSwitchLearning("settings");
	EXPECT_FALSE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.learn stop"));
	EXPECT_EQ(h.log->lines.back(), "Remote USB HID hook switch learn cancelled (settings)");

	h.state->remoteHookSwitchLearningPresented.set(true);
	h.calls->clear();
	h.state->hookSwitchLearningSheetDismissed();
	EXPECT_FALSE(h.state->remoteHookSwitchLearningPresented.get());
	EXPECT_THAT(headsetCalls(), ElementsAre("headset.learn stop"));
}

TEST_F(RemoteSettings, UnopenedHeadsetsArePublishedAsTheRemoteTells)
{
	HIDDeviceOpenFailure locked;
	locked.device = pad();
	locked.device.instanceId = 0;
	locked.node = "/dev/hidraw4";
	locked.reason = "Permission denied";
	locked.accessDenied = true;
	h.headset->relay(RemoteDeviceAccessEvent{{locked}});
	h.main->drain();
	EXPECT_EQ(h.state->remoteUnopenedHeadsets.get(), std::vector<HIDDeviceOpenFailure>{locked});
	EXPECT_EQ(h.log->lines, std::vector<std::string>{"Remote USB HID headsets not opened=1 [4660:22136 Desk Pad "
							 "[USB] node=/dev/hidraw4 reason=Permission denied]"});
	EXPECT_EQ(h.state->remoteConnectedHeadsets.get(), 0u);
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{{locked}, 2});
	EXPECT_EQ(h.log->lines.size(), 1u) << "the same list logs nothing";
	EXPECT_EQ(h.state->remoteConnectedHeadsets.get(), 2u);
	h.state->handleRemoteControlEvent(RemoteDeviceAccessEvent{});
	EXPECT_TRUE(h.state->remoteUnopenedHeadsets.get().empty());
	EXPECT_EQ(h.state->remoteConnectedHeadsets.get(), 0u);
}

class UnreadableBindings : public RemoteSettings {
protected:
	UnreadableBindings()
	{
		config += "hook_switch_bindings=[{\"vendorId\":\"one\"}]\nhook_switch_vendor_id=7\n"
			  "hook_switch_product_id=8\nhook_switch_usage_page=11\nhook_switch_usage=32\n";
	}
};

TEST_F(UnreadableBindings, TheTextStaysUntilTheUserChangesTheBindings)
{
	// The mirror keys give a binding meanwhile.
	ASSERT_EQ(h.state->settings.get().remoteHookSwitchBindings.size(), 1u);
	EXPECT_EQ(h.state->settings.get().remoteHookSwitchBindings[0].vendorId, 7);
	h.state->setRemoteUSBHIDDiagnosticsEnabled(true, "settings");
	EXPECT_EQ(saved().string("remote", "hook_switch_bindings"), "[{\"vendorId\":\"one\"}]");
	EXPECT_EQ(saved().string("remote", "hook_switch_vendor_id"), "7");

	h.state->handleRemoteControlEvent(RemoteHookSwitchLearnedEvent{padBinding(), pad()});
	const auto bindings = h.state->settings.get().remoteHookSwitchBindings;
	ASSERT_EQ(bindings.size(), 2u);
	EXPECT_EQ(saved().string("remote", "hook_switch_bindings"), encodeHookSwitchBindings(bindings));
}

TEST_F(UnreadableBindings, ClearingThemRemovesTheKeys)
{
	h.state->clearHookSwitchBindings("settings");
	EXPECT_TRUE(h.log->has("Remote USB HID hook switch bindings cleared (settings)"));
	EXPECT_FALSE(saved().string("remote", "hook_switch_bindings"));
	EXPECT_FALSE(saved().string("remote", "hook_switch_vendor_id"));
}

TEST_F(RemoteSettings, DiscoveryTraceFollowsTheLiveCallAndTheSettings)
{
	h.state->setCalls({liveCall(1)});
	h.main->drain();
	ASSERT_EQ(h.headset->traces.size(), 1u);
	const auto &on = h.headset->traces[0];
	EXPECT_TRUE(on.enabled);
	EXPECT_EQ(on.context, "call=1");
	EXPECT_EQ(on.keys, (std::set<std::string>{"13585:12038", "5013:398"}));
	EXPECT_EQ(on.settings.maxEventsPerCall, 200);
	EXPECT_TRUE(h.log->has("Remote USB HID discovery trace enabled call=1 reason=calls-updated"));

	// The same call again: nothing new. New diagnostics: new limits.
	h.state->setCalls({liveCall(1, CallState::ringing)});
	h.main->drain();
	EXPECT_EQ(h.headset->traces.size(), 1u);
	h.state->setRemoteUSBHIDDiagnosticsEnabled(true, "settings");
	h.main->drain();
	ASSERT_EQ(h.headset->traces.size(), 2u);
	EXPECT_EQ(h.headset->traces[1].settings.maxEventsPerCall, 3000);
	EXPECT_TRUE(h.log->has("Remote USB HID discovery trace enabled call=1 reason=usb-hid-diagnostics-updated"));

	// A second call, the first focused on hold; then the focused one ends.
	h.state->setCalls({liveCall(1), liveCall(2, CallState::ringing)});
	h.state->setFocusedCallId(1);
	h.main->drain();
	EXPECT_EQ(h.state->remoteHIDDiscoveryTraceCallId(), 1);
	h.state->setCalls({liveCall(1, CallState::disconnected), liveCall(2, CallState::ringing)});
	h.main->drain();
	EXPECT_EQ(h.headset->traces.back().context, "call=2");

	h.state->setCalls({});
	h.main->drain();
	EXPECT_FALSE(h.headset->traces.back().enabled);
	EXPECT_EQ(h.headset->traces.back().context, "calls-updated");
	EXPECT_TRUE(h.log->has("Remote USB HID discovery trace disabled reason=calls-updated"));
	const auto count = h.headset->traces.size();
	h.state->setCalls({});
	h.main->drain();
	EXPECT_EQ(h.headset->traces.size(), count) << "off stays off quietly";
}

} // namespace
} // namespace rovuzo
