/*
 * Drives the USB HID remote and its manager over a fake backend and checks the events, log lines
 * and written reports that come out. A test lists its nodes, starts the rig, feeds in reports and
 * moves the manual clock with main.advance, which also runs the work that has come due. Reports go
 * straight to the HID manager, while what the remote writes is read from the peer end of a socket
 * pair. Both takeEvents and written empty what they return, so a check sees just what came since
 * the one before it. Expected log lines are compared as text, so a changed wording in the remote
 * has to be changed here too.
 */
#include "remote_rig.h"

#include <chrono>
#include <thread>
#include <unistd.h>

using namespace rovuzo;
using namespace rovuzo::headset_test;

// Four nodes tell the matching rules apart: a telephony headset, a keyboard that nothing matches,
// a keyboard that a binding names, and a headset that matches but cannot be opened. Two of them
// end up open.
TEST(USBHIDRemote, StartMatchesTelephonyAndBoundDevicesOnly)
{
	Rig rig;
	addHeadset(rig);
	rig.backend->nodes.push_back(makeNode("/dev/hidraw2", 1, 2, "Keyboard", keyboard));
	// Has the same descriptor as the keyboard above, so just the vendor and product ids of the
	// binding can bring it in.
	rig.backend->nodes.push_back(makeNode("/dev/hidraw3", 4660, 22136, "Bound Pad", keyboard));
	rig.backend->nodes.push_back(
		makeNode("/dev/hidraw4", 5013, 398, "Locked Headset", platform::recorded::vendorHeadset));
	// The fake backend answers this open with EACCES, and the strerror text of it becomes the
	// reason expected below.
	rig.backend->openErrors["/dev/hidraw4"] = EACCES;
	HookSwitchBinding bound;
	bound.vendorId = 4660;
	bound.productId = 22136;
	bound.usagePage = 0x07;
	bound.usage = 0xE0;
	// Differs in the usage alone, so both bindings name one device and vendorProduct stays at 1.
	HookSwitchBinding same = bound;
	same.usage = 0xE1;
	rig.remote().setHookSwitchBindings({bound, same});
	// Cleared so that the indexes below count from the first line of the start and not from the
	// setup.
	rig.logs.clear();
	rig.start();

	EXPECT_EQ(rig.logs.at(0),
		"Remote USB HID matching updated reason=start(test) telephony=2 vendorProduct=1 total=3")
		<< "two bindings of one device give one dictionary";
	EXPECT_EQ(rig.logs.at(1), "Remote USB HID start (test) open=0");
	EXPECT_EQ(rig.logs.at(2), "Remote USB HID devices present: 2");
	const auto devices = rig.remote().manager()->devices();
	ASSERT_EQ(devices.size(), 2u);
	// The location is logged in decimal, 0x01200000 being 18874368, and the id in upper-case hex.
	// The id is given at run time, so the expected text is built from the open device.
	EXPECT_EQ(
		rig.logs.at(3), "Remote USB HID present: " + headsetLabel + " location=18874368 id=0x" + [&] {
			char b[20];
			std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(devices[0]->id()));
			return std::string(b);
		}());
	EXPECT_TRUE(rig.logged("Remote USB HID device not opened: 5013:398 Locked Headset node=/dev/hidraw4 "
			       "reason=Permission denied"));
	const auto unopened = rig.remote().unopenedDevices();
	ASSERT_EQ(unopened.size(), 1u);
	EXPECT_EQ(unopened[0].device.logLabel(), "5013:398 Locked Headset [USB]");
	EXPECT_EQ(unopened[0].node, "/dev/hidraw4");
	EXPECT_EQ(unopened[0].reason, "Permission denied");
	EXPECT_TRUE(unopened[0].accessDenied);
	ASSERT_EQ(rig.access.size(), 1u) << "the start tells once";
	EXPECT_EQ(rig.access[0].unopened, unopened);
	EXPECT_EQ(rig.access[0].connected, 2u) << "the headsets opened by then";
	// the matched callbacks follow on the main queue
	EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(),
			  [](const std::string &l) { return l.starts_with("Remote USB HID device matched: "); }),
		2);

	// Both ways in are tried, through the manager and on the remote itself, and neither may match
	// or open anything again.
	rig.logs.clear();
	rig.manager->setUSBHIDEnabled(true, "again");
	rig.remote().start("again");
	EXPECT_TRUE(rig.logs.empty()) << "a second start changes nothing";
	rig.remote().stop("test");
	EXPECT_TRUE(rig.logged("Remote USB HID stop (test)"));
	// The HID manager is gone after a stop, so rig.device and rig.report, which go through it,
	// must not be used from here on.
	EXPECT_EQ(rig.remote().manager(), nullptr);
	ASSERT_EQ(rig.access.size(), 2u);
	EXPECT_TRUE(rig.access[1].unopened.empty()) << "a stop leaves nothing unopened";
	EXPECT_EQ(rig.access[1].connected, 0u);
	rig.logs.clear();
	rig.remote().stop("test");
	EXPECT_TRUE(rig.logs.empty()) << "a stop while stopped logs nothing";
}

// An off-hook edge is held back for 0.2 s. A release within that time turns it into one toggle,
// stamped at the release; without one it goes out as offHook, stamped at the edge. In report 1,
// bit 0 is the hook switch and 0x04 is drop.
TEST(USBHIDRemote, HookSwitchElementBecomesObservations)
{
	struct Step {
		int afterMs = 0;
		std::optional<Bytes> report;
		std::optional<std::uint64_t> context; // a new call context generation
		// Not explicit, so that {300} in a list of steps reads as a plain wait.
		Step(int ms) : afterMs(ms) {}
		Step(int ms, Bytes r) : afterMs(ms), report(std::move(r)) {}
		// The nullopt only picks this constructor: such a step changes the call context and sends
		// no report.
		Step(int ms, std::nullopt_t, std::uint64_t generation) : afterMs(ms), context(generation) {}
	};
	// Most cases end with a 300 ms wait, so an edge still held back has to come out or be given up
	// before the events are read. In the case with the changed context, the edge at 0 saw
	// generation 0, but generation 1 is in force when its 0.2 s end, so it is given up. In the
	// last case the toggle would fall at 150 ms, too soon after the drop at 0.
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::vector<std::string> events;
	} cases[] = {
		{"press and release within 0.2 s is one toggle",
			{{0, Bytes{0x01, 0x01}}, {100, Bytes{0x01, 0x00}}, {300}},
			{"toggle telephony telephonyElement at=100 ctx=0"}},
		{"a press alone goes off hook 0.2 s later, stamped at the edge", {{50, Bytes{0x01, 0x01}}, {300}},
			{"offHook telephony telephonyElement at=50 ctx=0"}},
		{"press, release and press again, spaced",
			{{0, Bytes{0x01, 0x01}}, {300, Bytes{0x01, 0x00}}, {300, Bytes{0x01, 0x01}}, {300}},
			{"offHook telephony telephonyElement at=0 ctx=0",
				"onHook telephony telephonyElement at=300 ctx=0",
				"offHook telephony telephonyElement at=600 ctx=0"}},
		{"an off-hook edge whose call context changes within 0.2 s emits nothing",
			{{0, Bytes{0x01, 0x01}}, {100, std::nullopt, 1}, {300}}, {}},
		{"the context at the edge is the one observed", {{0, std::nullopt, 4}, {0, Bytes{0x01, 0x01}}, {300}},
			{"offHook telephony telephonyElement at=0 ctx=4"}},
		{"drop pressed twice within 0.1 s is one drop",
			{{0, Bytes{0x01, 0x04}}, {100, Bytes{0x01, 0x04}}, {300}},
			{"drop drop telephonyElement at=0 ctx=0"}},
		{"drop value 0 does nothing", {{0, Bytes{0x01, 0x04}}, {300, Bytes{0x01, 0x00}}, {300}},
			{"drop drop telephonyElement at=0 ctx=0"}},
		{"a toggle 0.1 s after a drop falls in the shared debounce",
			{{0, Bytes{0x01, 0x04}}, {100, Bytes{0x01, 0x01}}, {50, Bytes{0x01, 0x00}}, {300}},
			{"drop drop telephonyElement at=0 ctx=0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig rig;
		addHeadset(rig);
		rig.start();
		for (const auto &s : c.steps) {
			// The wait comes first, then the context, then the report, so a step's report is seen
			// at the end of its wait and under its new context.
			rig.main.advance(std::chrono::milliseconds(s.afterMs));
			if (s.context)
				rig.remote().setCallContext(*s.context, 7, RemoteHookCallPhase::ringing, "test");
			if (s.report)
				rig.report(headsetNode, *s.report);
		}
		EXPECT_EQ(rig.takeEvents(), c.events);
	}

	// The log lines of one toggle.
	Rig rig;
	addHeadset(rig);
	rig.start();
	// The line is logged at the release, which is why it ends in int=0 although a press began the
	// toggle.
	rig.report(headsetNode, {0x01, 0x01});
	rig.main.advance(50ms);
	rig.report(headsetNode, {0x01, 0x00});
	const auto dev = rig.device(headsetNode);
	char id[20];
	std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(dev->id()));
	EXPECT_EQ(rig.logs.back(), "Remote USB HID hook switch toggle (telephony) device=" + headsetLabel + " dev=0x" +
					   id + " vid=2830 pid=4660 page=0xB usage=0x20 rid=1 cookie=1 int=0");
	// A hook press also makes its headset the active device, the one the mute indicator is sent
	// to.
	ASSERT_TRUE(rig.remote().activeDeviceInfo());
	EXPECT_EQ(rig.remote().activeDeviceInfo()->instanceId, dev->id());
}

// A press can fit several bindings of one device, and the most specific one decides what becomes
// of it. The kind of the event, custom or telephony, comes from the element and the binding
// together.
TEST(USBHIDRemote, BindingsDecideTheKindOfAnElementPress)
{
	HookSwitchBinding volumeUp; // the consumer volume key of the headset as its hook
	volumeUp.vendorId = 2830;
	volumeUp.productId = 4660;
	volumeUp.usagePage = 0x0C;
	volumeUp.usage = 0xE9;
	HookSwitchBinding volumeUpReport = volumeUp; // outranks it: report id and a byte diff
	// The press used below is {0x03, 0x01}: report id 3, then a byte whose bit 0 is set, which is
	// just what this id and this diff describe.
	volumeUpReport.reportId = 3;
	volumeUpReport.byteDiffs = {{0, 0x01}};
	// Keeps the diff but names report 4, so a press in report 3 must pass it by and fall back to
	// the plain binding.
	HookSwitchBinding volumeUpOtherReport = volumeUpReport;
	volumeUpOtherReport.reportId = 4;
	HookSwitchBinding eposHook; // the vendor headset's own telephony hook, bound
	eposHook.vendorId = 5013;
	eposHook.productId = 398;
	eposHook.usagePage = 0x0B;
	eposHook.usage = 0x20;

	// Press and release are 100 ms apart, within the 0.2 s of a toggle, so a press that counts
	// gives one toggle at=100.
	struct Case {
		const char *name;
		std::vector<HookSwitchBinding> bindings;
		std::string devnode;
		Bytes press, release;
		std::vector<std::string> events;
	} cases[] = {
		{"a bound element is custom", {volumeUp}, headsetNode, {0x03, 0x01}, {0x03, 0x00},
			{"toggle custom customElement at=100 ctx=0"}},
		{"an unbound element does nothing", {}, headsetNode, {0x03, 0x01}, {0x03, 0x00}, {}},
		// the report-diff binding wins and is left to the raw report path
		{"report id and diffs outrank a plain binding", {volumeUp, volumeUpReport}, headsetNode, {0x03, 0x01},
			{0x03, 0x00}, {}},
		{"a binding of another report id is no candidate", {volumeUp, volumeUpOtherReport}, headsetNode,
			{0x03, 0x01}, {0x03, 0x00}, {"toggle custom customElement at=100 ctx=0"}},
		{"the vendor's boolean hook stays telephony under a binding", {eposHook}, "/dev/hidraw5", {0x02, 0x01},
			{0x02, 0x00}, {"toggle telephony telephonyElement at=100 ctx=0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig rig;
		addHeadset(rig);
		// Present in each case, also in those that press the first headset, so a binding must not
		// act on a device with other ids.
		rig.backend->nodes.push_back(
			makeNode("/dev/hidraw5", 5013, 398, "Vendor Headset", platform::recorded::vendorHeadset));
		rig.remote().setHookSwitchBindings(c.bindings);
		rig.start();
		rig.report(c.devnode, c.press);
		rig.main.advance(100ms);
		rig.report(c.devnode, c.release);
		// Waits out the 0.2 s, so that a late off-hook event would be caught as well.
		rig.main.advance(300ms);
		EXPECT_EQ(rig.takeEvents(), c.events);
	}
}

// What a mute press gives depends on the element: a relative one tells of a press and gives a
// toggle, an absolute one tells of a state and gives that state. With mute sync off neither event
// is sent.
TEST(USBHIDRemote, PhoneMuteFollowsMuteSync)
{
	const std::string absoluteNode = "/dev/hidraw6";
	// Fills a Rig where it stands instead of returning one: the callbacks of a Rig hold its
	// address, so it must not be copied or moved.
	auto rigWith = [&](Rig &rig) {
		addHeadset(rig);
		rig.backend->nodes.push_back(makeNode(absoluteNode, 1118, 1, "Plain Headset", absoluteMuteHeadset));
		rig.start();
	};
	{
		SCOPED_TRACE("sync off: no mute event, a diagnostics line");
		Rig rig;
		rigWith(rig);
		rig.remote().setDiagnosticsEnabled(true);
		// Bit 1 of report 1 is phone mute. Even with sync off the press sets both suppression
		// times, so it still acts on the reports that follow it.
		rig.report(headsetNode, {0x01, 0x02});
		EXPECT_TRUE(rig.takeEvents().empty());
		EXPECT_TRUE(rig.logged(
			"Remote USB HID phone mute ignored: headset mute sync off value=1 device=" + headsetLabel));
		EXPECT_TRUE(rig.logged("Remote USB HID hook switch report callback suppression set device=2830:4660 "
				       "duration=750ms reason=phone-mute"));
		EXPECT_TRUE(rig.logged("Remote USB HID mute release suppression set device=2830:4660 duration=900ms "
				       "reason=phone-mute-press"));
	}
	{
		SCOPED_TRACE("relative element: presses within 0.35 s give one toggle");
		Rig rig;
		rigWith(rig);
		rig.remote().setHeadsetMuteSync(true);
		// The presses fall at 0, 100 and 500 ms. The second is 100 ms after the first and is
		// dropped as a duplicate; the third is past the 0.35 s and counts. No release is sent
		// between them.
		rig.report(headsetNode, {0x01, 0x02});
		rig.main.advance(100ms);
		rig.report(headsetNode, {0x01, 0x02});
		rig.main.advance(400ms);
		rig.report(headsetNode, {0x01, 0x02});
		EXPECT_EQ(rig.takeEvents(),
			(std::vector<std::string>{"muteToggle phoneMuteElement", "muteToggle phoneMuteElement"}));
		EXPECT_TRUE(
			rig.logged("Remote USB HID mute toggle ignored: duplicate delta=100ms device=" + headsetLabel));
	}
	{
		SCOPED_TRACE("absolute element: states, each once");
		Rig rig;
		rigWith(rig);
		rig.remote().setHeadsetMuteSync(true);
		// The values are 1, 1 and 0. The second repeats the known state and gives no event, so two
		// are left.
		rig.report(absoluteNode, {0x01, 0x02});
		rig.report(absoluteNode, {0x01, 0x02});
		rig.report(absoluteNode, {0x01, 0x00});
		EXPECT_EQ(rig.takeEvents(), (std::vector<std::string>{"muteState true", "muteState false"}));
		EXPECT_TRUE(
			rig.logged("Remote USB HID mute state=true relative=false device=1118:1 Plain Headset [USB]"));
	}
}

// Mute is written to the active device alone, and a state is remembered per device once a write
// has worked. That memory is what keeps the same state from being written twice and lets a failed
// write be tried again.
TEST(USBHIDRemote, MuteIndicatorGoesToTheActiveDevice)
{
	Rig rig;
	addHeadset(rig);
	rig.backend->nodes.push_back(makeNode("/dev/hidraw6", 1118, 1, "Plain Headset", absoluteMuteHeadset));
	rig.backend->nodes.push_back(
		makeNode("/dev/hidraw7", 1118, 2, "Read-only Headset", platform::recorded::telephonyHeadset));
	// The fake backend opens this node as read-only, so input still arrives while each write is
	// turned down.
	rig.backend->readOnly.insert("/dev/hidraw7");
	rig.start();

	rig.remote().setMuteIndicator(true);
	EXPECT_TRUE(std::none_of(rig.logs.begin(), rig.logs.end(), [](const std::string &l) {
		return l.starts_with("Remote USB HID mute indicator");
	})) << "with sync off nothing is remembered or written";
	rig.remote().setHeadsetMuteSync(true);
	// Sync is on now, but no headset has been used yet, so there is no target.
	rig.remote().setMuteIndicator(true);
	EXPECT_EQ(rig.logs.back(), "Remote USB HID mute indicator skipped: no active device");

	rig.report(headsetNode, {0x01, 0x01}); // the headset becomes the active device
	rig.logs.clear();
	rig.remote().setMuteIndicator(true);
	EXPECT_EQ(rig.logs.back(),
		"Remote USB HID mute indicator set device=" + headsetLabel + " page=0x8 usage=0x9 v=1 res=ok")
		<< "nothing was written before, so the state goes out now";
	rig.logs.clear();
	rig.remote().setMuteIndicator(true);
	EXPECT_TRUE(rig.logs.empty()) << "a state the headset shows is not written again";
	rig.remote().setMuteIndicator(false);
	EXPECT_EQ(rig.logs.back(),
		"Remote USB HID mute indicator set device=" + headsetLabel + " page=0x8 usage=0x9 v=0 res=ok");
	rig.remote().setMuteIndicator(true);
	// Five calls were made with sync on, but three writes came out: the one without an active
	// device and the repeated true sent nothing. Each write is report id 2 followed by the LED
	// bit.
	EXPECT_EQ(rig.backend->written(headsetNode), (std::vector<Bytes>{{0x02, 0x01}, {0x02, 0x00}, {0x02, 0x01}}));

	// phone-mute feature first, then the LED; a refused write keeps the device
	rig.report("/dev/hidraw6", {0x01, 0x01});
	rig.logs.clear();
	// The hook press has made the plain headset active, and it has both a phone-mute feature and
	// an LED, hence two lines. The result of the first is not compared.
	rig.remote().setMuteIndicator(false);
	ASSERT_EQ(rig.logs.size(), 2u);
	EXPECT_TRUE(rig.logs[0].starts_with("Remote USB HID mute indicator set device=1118:1 Plain Headset [USB] "
					    "page=0xB usage=0x2F v=0 res="));
	EXPECT_EQ(rig.logs[1], "Remote USB HID mute indicator set device=1118:1 Plain Headset [USB] page=0x8 "
			       "usage=0x9 v=0 res=ok");
	EXPECT_TRUE(rig.remote().disabledDeviceInstanceIds().empty());

	// a read-only node: not supported, and its buttons still work
	rig.report("/dev/hidraw7", {0x01, 0x01});
	// Lets the off-hook event of the press come out and drops it, so that the last check sees just
	// the release.
	rig.main.advance(300ms);
	rig.takeEvents();
	rig.logs.clear();
	rig.remote().setMuteIndicator(true);
	EXPECT_EQ(rig.logs.back(), "Remote USB HID mute indicator set device=1118:2 Read-only Headset [USB] page=0x8 "
				   "usage=0x9 v=1 res=not-supported");
	EXPECT_TRUE(rig.remote().disabledDeviceInstanceIds().empty());
	rig.logs.clear();
	// If the refused state had been remembered, this call would log nothing, as it did for the
	// first headset above.
	rig.remote().setMuteIndicator(true);
	EXPECT_EQ(rig.logs.size(), 1u) << "a refused write is not remembered";
	rig.report("/dev/hidraw7", {0x01, 0x00});
	EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"onHook telephony telephonyElement at=300 ctx=0"});
}

// The off-hook write is the last input report with the bits of the binding flipped, so it cannot
// be made before such a report has come. On hook sends the report as it was.
TEST(USBHIDRemote, OffHookIndicatorFlipsTheBindingsBits)
{
	const std::string node = "/dev/hidraw8";
	HookSwitchBinding binding;
	binding.vendorId = 4660;
	binding.productId = 22136;
	binding.usagePage = 0xFF00;
	binding.usage = 1;
	binding.reportId = 2;
	binding.byteDiffs = {{1, 0x01}, {2, 0xF0}, {3, 0xFF}}; // the last lies past the report

	Rig rig;
	rig.backend->nodes.push_back(makeNode(node, 4660, 22136, "State Pad", vendorStateDevice));
	rig.remote().setHookSwitchBindings({binding});
	rig.start();
	// The wish is kept although the write fails, and the first input report carries it out.
	rig.remote().setOffHookIndicator(true);
	EXPECT_TRUE(rig.logs.back().starts_with(
		"Remote USB HID offhook indicator failed: attempted=1 applied=0 device=4660:22136 offhook=true"))
		<< "no input report seen: no baseline";

	// the state report gives the baseline [0x00, 0x01, 0x30], and the write
	// that failed for want of it is made then
	rig.report(node, {0x02, 0x00, 0x01, 0x30});
	// Byte 1 is 0x01 ^ 0x01 = 0x00 and byte 2 is 0x30 ^ 0xF0 = 0xC0. Byte 0 has no diff and stays,
	// and the diff at offset 3 is left out, as the report has three bytes after its id.
	EXPECT_EQ(rig.backend->written(node), (std::vector<Bytes>{{0x02, 0x00, 0x00, 0xC0}}));
	rig.remote().setOffHookIndicator(true);
	rig.report(node, {0x02, 0x00, 0x01, 0x30});
	EXPECT_TRUE(rig.backend->written(node).empty()) << "written once it could be, and only once";
	rig.remote().setOffHookIndicator(false);
	EXPECT_EQ(rig.logs.back(),
		"Remote USB HID offhook indicator applied: attempted=1 applied=1 device=4660:22136 offhook=false");
	rig.remote().setOffHookIndicator(true);
	rig.remote().setOffHookIndicator(true); // unchanged: not written again
	// On hook brings back the baseline and off hook flips it again. The flips start from the
	// baseline and do not build on the report written before.
	EXPECT_EQ(rig.backend->written(node), (std::vector<Bytes>{{0x02, 0x00, 0x01, 0x30}, {0x02, 0x00, 0x00, 0xC0}}));

	// a report-callback binding is never used for the indicator
	HookSwitchBinding callback = binding;
	// The byte diffs are still in the copy, so it is the trigger alone that rules it out.
	callback.trigger = HookSwitchBinding::Trigger::reportCallback;
	rig.remote().setHookSwitchBindings({callback});
	rig.remote().setOffHookIndicator(false);
	EXPECT_EQ(rig.logs.back(), "Remote USB HID offhook indicator skipped: no report-diff bindings");
}

// The test calls the added and removed callbacks as a monitor would, and the drain then runs the
// work they leave on the main queue. Without the drain the device list would not have changed yet.
TEST(USBHIDRemote, HotPlugAddsRemovesAndRenumbersDevices)
{
	Rig rig;
	rig.start();
	EXPECT_TRUE(rig.logged("Remote USB HID devices present: 0"));
	const auto headset =
		makeNode(headsetNode, 2830, 4660, "Test Headset", platform::recorded::telephonyHeadset, 0x01200000);
	rig.backend->added(headset);
	rig.main.drain();
	// Holding this reference keeps the first device object alive after its removal, so its id can
	// still be read and compared with the second one.
	const auto first = rig.device(headsetNode);
	ASSERT_TRUE(first);
	EXPECT_TRUE(rig.logs.back().starts_with("Remote USB HID device matched: " + headsetLabel));

	rig.remote().setHeadsetMuteSync(true);
	rig.report(headsetNode, {0x01, 0x01});
	rig.remote().setMuteIndicator(true);
	EXPECT_EQ(rig.backend->written(headsetNode).size(), 1u);

	rig.backend->removed(headsetNode);
	rig.main.drain();
	EXPECT_TRUE(rig.remote().manager()->devices().empty());
	EXPECT_FALSE(rig.remote().activeDeviceInfo()) << "the active device is dropped";
	EXPECT_TRUE(std::any_of(rig.logs.begin(), rig.logs.end(),
		[](const std::string &l) { return l.starts_with("Remote USB HID device removed: " + headsetLabel); }));
	const std::uint64_t firstId = first->id();

	// plugged in again: a new device, and the mute memory was forgotten
	rig.backend->added(headset);
	rig.main.drain();
	const auto second = rig.device(headsetNode);
	ASSERT_TRUE(second);
	EXPECT_NE(second->id(), firstId);
	// A release and then a press make the new device active, as the removal dropped the old one.
	rig.report(headsetNode, {0x01, 0x00});
	rig.report(headsetNode, {0x01, 0x01});
	rig.remote().setMuteIndicator(true);
	// The second open gave the node a new peer, so the list holds just what the new device was
	// sent.
	EXPECT_EQ(rig.backend->written(headsetNode), (std::vector<Bytes>{{0x02, 0x01}, {0x02, 0x01}}))
		<< "the call's state goes to the new device when it is matched, and again once it is the active "
		   "device";

	// a node that does not match is never opened
	const int opens = rig.backend->opens;
	// Matching is done on the node's description before any open, which the unchanged count of
	// opens shows.
	rig.backend->added(makeNode("/dev/hidraw2", 1, 2, "Keyboard", keyboard));
	rig.main.drain();
	EXPECT_EQ(rig.backend->opens, opens);
	// each arrival and removal told how many are open; nothing failed so far
	std::vector<std::size_t> connected;
	for (const auto &a : rig.access) {
		EXPECT_TRUE(a.unopened.empty());
		connected.push_back(a.connected);
	}
	// One entry each for the arrival, the removal and the second arrival. Neither the start
	// without devices nor the keyboard gave one.
	EXPECT_EQ(connected, (std::vector<std::size_t>{1, 0, 1}));
	rig.access.clear();

	// a headset that may not be opened is told on arrival and on removal
	const auto locked =
		makeNode("/dev/hidraw5", 5013, 398, "Locked Headset", platform::recorded::vendorHeadset, 0x01300000);
	// Set before the node arrives, so its very first open fails.
	rig.backend->openErrors[locked.devnode] = EACCES;
	rig.backend->added(locked);
	rig.main.drain();
	ASSERT_EQ(rig.access.size(), 1u);
	ASSERT_EQ(rig.access[0].unopened.size(), 1u);
	EXPECT_EQ(rig.access[0].unopened[0].node, "/dev/hidraw5");
	// The headset from before is still open, and the locked one does not count.
	EXPECT_EQ(rig.access[0].connected, 1u);
	rig.backend->added(locked);
	rig.main.drain();
	EXPECT_EQ(rig.access.size(), 1u) << "the same failure again is no news";
	// The node was never opened, yet its removal has to take it off the unopened list and tell so.
	rig.backend->removed(locked.devnode);
	rig.main.drain();
	ASSERT_EQ(rig.access.size(), 2u);
	EXPECT_TRUE(rig.access[1].unopened.empty());
}

// Device objects can outlive a stop through references held elsewhere, so the stop itself has to
// end the reading and not leave that to the last reference.
TEST(USBHIDRemote, AStoppedRemoteNoLongerReadsTheDevicesItClosed)
{
	Rig rig;
	addHeadset(rig);
	rig.start();
	const auto held = rig.device(headsetNode); // as queued work may hold it
	ASSERT_TRUE(held);
	rig.manager->setUSBHIDEnabled(false, "settings");
	rig.main.drain();
	// The node goes away after the stop: its reader must already be gone,
	// or it would post the end to a queue the remote no longer owns.
	close(rig.backend->peers.at(headsetNode));
	// Taken off the list because the destructor of the fake backend closes each peer it still
	// holds, and this descriptor is closed already.
	rig.backend->peers.erase(headsetNode);
	// A real sleep: a reader thread would run in real time, which the manual clock does not move.
	// It gives a reader that was still there time to see the end of the socket and post it.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(rig.main.pendingWork(), 0u);
}

TEST(RemoteControlManager, RelaysEventsAndSwitchesTheRemote)
{
	Rig rig;
	addHeadset(rig);
	// The manager starts out with the remote off, so this changes nothing and no stop line may
	// appear.
	rig.manager->setUSBHIDEnabled(false, "startup");
	EXPECT_TRUE(rig.logs.empty()) << "off at construction does not stop";
	rig.manager->setUSBHIDEnabled(true, "startup");
	// Differs in its reason alone; as the remote is on already, there must still be just one start
	// line.
	rig.manager->setUSBHIDEnabled(true, "settings");
	EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(),
			  [](const std::string &l) { return l.starts_with("Remote USB HID start ("); }),
		1);
	EXPECT_TRUE(rig.logged("Remote USB HID start (startup) open=0"));

	// events while no handler is installed are lost, not queued
	auto handler = std::move(rig.manager->onEvent);
	// Set by hand, because a std::function that was moved from is left in an unspecified state and
	// need not be empty.
	rig.manager->onEvent = nullptr;
	rig.remote().setDiagnosticsEnabled(true);
	rig.manager->onEvent = std::move(handler);
	EXPECT_FALSE(rig.logged("Remote USB HID diagnostics enabled=true"));
	// Comes after the handler is back, so this line has to arrive while the one for true stays
	// lost.
	rig.remote().setDiagnosticsEnabled(false);
	EXPECT_EQ(rig.logs.back(), "Remote USB HID diagnostics enabled=false") << "the text is relayed unchanged";

	rig.manager->setUSBHIDEnabled(false, "settings");
	EXPECT_EQ(rig.logs.back(), "Remote USB HID stop (settings)");
	// The remote object outlives being switched off, so it can still be asked, and the destructor
	// of the rig can switch it off once more.
	EXPECT_FALSE(rig.remote().isStarted());
}
