// The state's side of headset control: the call a headset press targets, the
// hook-switch and mute handlers, and the off-hook indicator.
#include "fake_app_services.h"

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

using testing_support::StateHarness;

ActiveCall call(int id, CallDirection direction, CallState state)
{
	return ActiveCall(id, "a", direction, "sip:" + std::to_string(id) + "@b.example", std::nullopt, std::nullopt,
		state, true, false, false, std::nullopt, false);
}

HIDDeviceInfo headset()
{
	HIDDeviceInfo d;
	d.vendorId = 2830;
	d.productId = 4660;
	d.product = "Test Headset";
	d.transport = "USB";
	d.instanceId = 9;
	return d;
}

// A started state and presses seen now, in the context in force.
struct Rig {
	Rig() { h.start(); }
	RemoteHookSwitchEvent press(RemoteHookActionShape shape, RemoteHookSignal signal, HookSwitchKind kind)
	{
		RemoteHookSwitchEvent e;
		e.observation.sequence = ++sequence;
		e.observation.observedAt = static_cast<double>(sequence);
		e.observation.observedContext = h.state->remoteHookCallContext();
		e.observation.source = {2830, 4660, std::nullopt, 9};
		e.observation.shape = shape;
		e.observation.signal = signal;
		e.kind = kind;
		e.device = headset();
		return e;
	}
	StateHarness h;
	std::uint64_t sequence = 0;
};

TEST(RemoteHandlers, HookPressesAnswerDeclineAndHangUp)
{
	using S = RemoteHookActionShape;
	using G = RemoteHookSignal;
	using K = HookSwitchKind;
	const auto ringing = call(3, CallDirection::incoming, CallState::ringing);
	struct Case {
		const char *name;
		std::vector<ActiveCall> calls;
		S shape;
		G signal;
		K kind;
		std::string log; // the line's start
		std::string command;
	} cases[] = {
		{"a toggle answers a ringing call", {ringing}, S::toggle, G::telephonyElement, K::telephony,
			"Remote hook switch -> answer (usb-hid) call=3 generation=", "answer"},
		{"drop declines it", {ringing}, S::drop, G::telephonyElement, K::drop,
			"Remote hook switch drop -> decline (usb-hid) call=3 generation=", "reject"},
		{"a toggle hangs up an active call", {call(5, CallDirection::outgoing, CallState::confirmed)},
			S::toggle, G::customElement, K::custom,
			"Remote hook switch -> hangup (usb-hid) call=5 generation=", "hangup"},
		{"nothing to act on", {}, S::toggle, G::telephonyElement, K::telephony,
			"Remote hook switch ignored: noActionableCall (usb-hid) call=none generation=", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig rig;
		rig.h.state->setCalls(c.calls);
		rig.h.engine->clearCommands();
		rig.h.state->handleRemoteControlEvent(rig.press(c.shape, c.signal, c.kind));
		EXPECT_TRUE(rig.h.log->hasPrefix(c.log)) << c.log;
		if (!c.command.empty()) {
			EXPECT_EQ(rig.h.engine->commandCount(c.command), 1u) << c.command;
		}
	}
}

TEST(RemoteHandlers, ReportPressesWaitOutTheIncomingPrewarm)
{
	Rig rig;
	rig.h.state->setCalls({call(3, CallDirection::incoming, CallState::ringing)});
	rig.h.audio->incomingPrewarmCall = 3;
	rig.h.audio->incomingPrewarmStartedAt = rig.h.clock->monotonicNow();
	rig.h.main->advance(std::chrono::milliseconds(1000));
	rig.h.engine->clearCommands();
	rig.h.state->handleRemoteControlEvent(
		rig.press(RemoteHookActionShape::toggle, RemoteHookSignal::reportStateEdge, HookSwitchKind::report));
	EXPECT_TRUE(rig.h.log->hasPrefix("Remote hook switch ignored: reportWarmup (usb-hid) call=3 remaining=200ms "
					 "warmup=incoming-prewarm signal=reportStateEdge kind=report"));
	EXPECT_EQ(rig.h.state->callBook().reportWarmupReason.at(3), "report-noise");
	// an element press is never held back
	rig.h.state->handleRemoteControlEvent(rig.press(
		RemoteHookActionShape::toggle, RemoteHookSignal::telephonyElement, HookSwitchKind::telephony));
	EXPECT_EQ(rig.h.engine->commandCount("answer"), 1u);
}

TEST(RemoteHandlers, MuteStatesAndTogglesActOnConfirmedCalls)
{
	Rig rig;
	auto &state = *rig.h.state;
	state.handleRemoteControlEvent(RemoteMuteToggleEvent{RemoteMuteSignal::phoneMuteElement, std::nullopt});
	EXPECT_TRUE(rig.h.log->has("Remote mute toggle ignored: no active call (usb-hid) device=unknown"));
	state.setCalls({call(1, CallDirection::incoming, CallState::ringing)});
	state.handleRemoteControlEvent(RemoteMuteStateEvent{true, headset()});
	EXPECT_TRUE(rig.h.log->has("Remote mute state ignored: call not confirmed (usb-hid) call=1 muted=true "
				   "device=2830:4660 Test Headset [USB]"));
	state.setCalls({call(1, CallDirection::incoming, CallState::confirmed)});
	state.handleRemoteControlEvent(RemoteMuteStateEvent{true, headset()});
	EXPECT_TRUE(rig.h.log->has(
		"Remote mute state applied (usb-hid) call=1 muted=true device=2830:4660 Test Headset [USB]"));
	EXPECT_TRUE(state.isMuted.get());
	const auto lines = rig.h.log->lines.size();
	state.handleRemoteControlEvent(RemoteMuteStateEvent{true, headset()});
	EXPECT_EQ(rig.h.log->lines.size(), lines) << "an equal state changes nothing and logs nothing";
	state.handleRemoteControlEvent(RemoteMuteToggleEvent{RemoteMuteSignal::phoneMuteElement, headset()});
	EXPECT_TRUE(rig.h.log->has(
		"Remote mute toggle (usb-hid) call=1 signal=phoneMuteElement device=2830:4660 Test Headset [USB]"));
	EXPECT_FALSE(state.isMuted.get());
	// a vendor mute frame waits out the call's report warm-up
	state.setRemoteReportHookSwitchWarmup(1, 800, "test");
	state.handleRemoteControlEvent(RemoteMuteToggleEvent{RemoteMuteSignal::eposVendorReport, headset()});
	EXPECT_TRUE(rig.h.log->hasPrefix("Remote mute toggle ignored: reportWarmup (usb-hid) call=1 remaining="));
	EXPECT_FALSE(state.isMuted.get());
}

TEST(RemoteHandlers, OffHookIndicatorFollowsConfirmedCalls)
{
	Rig rig;
	auto &state = *rig.h.state;
	const auto sent = rig.h.headset->offHookIndicator; // at start-up: no call
	ASSERT_EQ(sent, std::vector<bool>{false});
	state.setCalls({call(2, CallDirection::outgoing, CallState::connecting)});
	EXPECT_EQ(rig.h.headset->offHookIndicator.size(), 1u) << "unchanged: not sent again";
	state.setCalls({call(2, CallDirection::outgoing, CallState::confirmed)});
	EXPECT_EQ(rig.h.headset->offHookIndicator, (std::vector<bool>{false, true}));
	EXPECT_EQ(state.callBook().reportWarmupReason.at(2), "offhook-indicator-calls-changed");
	state.setCalls({});
	EXPECT_EQ(rig.h.headset->offHookIndicator, (std::vector<bool>{false, true, false}));
}

} // namespace
} // namespace rovuzo
