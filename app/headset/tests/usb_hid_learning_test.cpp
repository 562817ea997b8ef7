// Hook-switch learning on the remote: element presses and raw reports of the
// headsets present at the start become bindings.
#include "remote_rig.h"

using namespace rovuzo;
using namespace rovuzo::headset_test;

namespace {

const std::string callbackNode = "/dev/hidraw9";

void addCallbackHeadset(Rig &rig)
{
	rig.backend->nodes.push_back(
		makeNode(callbackNode, 4661, 1, "Callback Headset", platform::recorded::callbackHeadset, 0x02100000));
}

// Replays reports at the given gaps (ms before each).
void replay(Rig &rig, const std::vector<std::pair<int, Bytes>> &reports)
{
	// The gap comes before its report, so the first one counts from the start of learning and the
	// later ones are the deltas that the log names.
	for (const auto &[ms, bytes] : reports) {
		rig.main.advance(std::chrono::milliseconds(ms));
		rig.report(callbackNode, bytes);
	}
}

} // namespace

// Learning needs a started remote; then the first press of the hook element gives the binding and
// ends it.
TEST(USBHIDLearning, AnElementPressIsLearntAndEndsLearning)
{
	Rig rig;
	addHeadset(rig);
	// Called before the start, so it has to fail and leave learning off.
	rig.remote().startHookSwitchLearning();
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch learn failed: not started"));
	EXPECT_FALSE(rig.remote().isLearningHookSwitch());

	rig.start();
	rig.remote().startHookSwitchLearning();
	EXPECT_EQ(rig.remote().hookSwitchLearningAllowedDevices(), std::set<std::string>{"2830:4660"});
	EXPECT_TRUE(
		rig.logged("Remote USB HID hook switch learn started allowed=1 (tip: some headsets require "
			   "pressing the button twice; if nothing happens while idle, try pressing during a call)"));
	rig.report(headsetNode, {0x01, 0x02}); // the phone-mute bit teaches nothing
	EXPECT_TRUE(rig.remote().isLearningHookSwitch());
	// Bit 0 of report 1 is the hook switch, hence usage=0x20 and rid=1 in the binding.
	rig.report(headsetNode, {0x01, 0x01});
	EXPECT_FALSE(rig.remote().isLearningHookSwitch());
	EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"learned vid=2830 pid=4660 page=0xB usage=0x20 "
							     "trigger=elementValue rid=1"});
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch learned (bool) device=" + headsetLabel +
			       " vid=2830 pid=4660 page=0xB usage=0x20 trigger=elementValue rid=1 int=1"));
	// An ordinary press goes off hook 0.2 s after its edge, so 300 ms is long enough for a stray
	// event to show.
	rig.main.advance(300ms);
	EXPECT_TRUE(rig.takeEvents().empty()) << "the press that taught the binding does nothing else";

	// stopping without a result
	rig.remote().startHookSwitchLearning();
	// Stopping also has to empty the set of allowed devices, which was filled when learning
	// started.
	rig.remote().stopHookSwitchLearning();
	EXPECT_EQ(rig.logs.back(), "Remote USB HID hook switch learn cancelled");
	EXPECT_TRUE(rig.remote().hookSwitchLearningAllowedDevices().empty());
}

// A report that differs from a baseline seen twice gives a report-diff binding. The same report
// repeated gives a report-callback binding, but not at any rhythm: gaps of 1.5 s and 2.2 s teach,
// gaps of 1 s each are periodic, and 0.5, 0.7 and 0.3 s hold no quiet gap.
TEST(USBHIDLearning, RawReportsTeachReportBindings)
{
	// Report 5 is not in the descriptor, so only the raw path sees it.
	const Bytes b = {0x05, 0x00, 0x00}, x = {0x05, 0x10, 0x00};
	// Offsets in diff= leave out the report id. In the first case byte 1 goes from 0x00 to 0x10,
	// written as 0:0x10; in the last one bytes 4 to 9 change, and the four kept are 3 to 6. An
	// empty logPrefix skips the log check.
	struct Case {
		const char *name;
		std::vector<std::pair<int, Bytes>> reports;
		std::vector<std::string> events;
		std::string logPrefix;
	} cases[] = {
		{"baseline, press, release, press: a report-diff binding on the second press",
			{{100, b}, {1000, x}, {1000, b}, {1000, x}},
			{"learned vid=4661 pid=1 page=0xB usage=0x20 trigger=reportDiff rid=5 diff=0:0x10"},
			"Remote USB HID hook switch learn ignored (report): baseline not stable repeats=1 delta=1.000s "
			"device=4661:1 Callback Headset [USB]"},
		{"identical reports at uneven, quiet gaps: a report-callback binding", {{100, b}, {1500, b}, {2200, b}},
			{"learned vid=4661 pid=1 page=0xB usage=0x20 trigger=reportCallback rid=5"},
			"Remote USB HID hook switch learn ignored (report-callback): press again delta=1.500s"},
		{"periodic identical reports never teach", {{100, b}, {1000, b}, {1000, b}, {1000, b}, {1000, b}}, {},
			"Remote USB HID hook switch learn ignored (report-callback): periodic delta=1.000s"},
		{"identical reports without a quiet gap never teach", {{100, b}, {500, b}, {700, b}, {300, b}}, {},
			"Remote USB HID hook switch learn ignored (report-callback): no quiet gap delta=0.500s"},
		{"a repeat after a change never teaches a callback", {{100, b}, {1000, x}, {1500, x}, {2200, x}}, {},
			""},
		{"nine changed bytes are too many",
			{{100, Bytes(11, 0)}, {1000, Bytes(11, 0)}, {1000, Bytes{0x05, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}},
			{}, "Remote USB HID hook switch learn ignored (report): too many diffs diffBytes=9 device="},
		{"six changed bytes keep the first four",
			{{100, Bytes(11, 0)}, {1000, Bytes(11, 0)}, {1000, Bytes{0x05, 0, 0, 0, 2, 2, 2, 2, 2, 2, 0}}},
			{"learned vid=4661 pid=1 page=0xB usage=0x20 trigger=reportDiff rid=5 "
			 "diff=3:0x2,4:0x2,5:0x2,6:0x2"},
			""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Bytes(11, 0) begins with 0, but the reports of a case need the common id 5; the others
		// have it already.
		for (auto &[ms, bytes] : c.reports)
			bytes[0] = 0x05;
		Rig rig;
		addCallbackHeadset(rig);
		rig.remote().setDiagnosticsEnabled(true);
		rig.start();
		rig.remote().startHookSwitchLearning();
		replay(rig, c.reports);
		// Read without a further wait, so the binding has to be announced while the last report is
		// handled.
		EXPECT_EQ(rig.takeEvents(), c.events);
		if (!c.logPrefix.empty()) {
			EXPECT_TRUE(std::any_of(rig.logs.begin(), rig.logs.end(), [&](const std::string &l) {
				return l.starts_with(c.logPrefix);
			})) << c.logPrefix;
		}
	}
}

// With no binding set, raw reports are registered for the time of learning: not after the start,
// then with learning, and removed at its end.
TEST(USBHIDLearning, OnlyAllowedDevicesReportWhileLearning)
{
	Rig rig;
	addCallbackHeadset(rig);
	rig.start();
	// The whole line is compared, so this text must be kept in step with the positive check below;
	// a stale wording would match nothing and pass.
	EXPECT_FALSE(rig.logged("Remote USB HID input report callback registered device=4661:1 Callback Headset "
				"[USB] maxInput=3 open=0 reason=start(test)"))
		<< "no report binding: no raw reports";
	rig.remote().startHookSwitchLearning();
	EXPECT_TRUE(rig.logged("Remote USB HID input report callback registered device=4661:1 Callback Headset [USB] "
			       "maxInput=3 open=0 reason=hook-switch-learning-started"));
	// No binding is set, so the one vendorProduct entry is there for the headset being learnt,
	// next to the two telephony entries.
	EXPECT_TRUE(rig.logged("Remote USB HID matching updated reason=hook-switch-learning-started telephony=2 "
			       "vendorProduct=1 total=3"));
	rig.remote().stopHookSwitchLearning();
	EXPECT_TRUE(rig.logged("Remote USB HID input report callbacks removed count=1 "
			       "reason=hook-switch-learning-stopped"));
}
