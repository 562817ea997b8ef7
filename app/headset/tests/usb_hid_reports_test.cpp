// The remote's raw input reports, replayed on the manual clock: report-diff
// bindings with their baselines and repeats, report-callback bindings, and
// the three-interface vendor headset's cohorts and mute frames.
#include "remote_rig.h"

#include <functional>

using namespace rovuzo;
using namespace rovuzo::headset_test;

namespace {

using Action = std::function<void(Rig &)>;
// The clock moves by afterMs before the action runs, so the times of a list add up: {10, a}, {600,
// b} runs a at 10 ms and b at 610 ms.
struct Step {
	int afterMs = 0;
	Action action;
	Step(int ms, Action a = {}) : afterMs(ms), action(std::move(a)) {}
};

bool anyStartsWith(const std::vector<std::string> &logs, const std::string &prefix)
{
	return std::any_of(logs.begin(), logs.end(), [&](const std::string &l) { return l.starts_with(prefix); });
}

std::string hexId(std::uint64_t id)
{
	char b[20];
	std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(id));
	return b;
}

const std::string padNode = "/dev/hidraw8";
const std::string padLabel = "4660:22136 State Pad [USB]";

// Watches bit 0x04 of payload byte 1. Positions in byteDiffs leave out the leading report id: in
// {0x02, 0x10, 0x04, 0x00} the 0x02 is the id, 0x10 is byte 0 and 0x04 is byte 1.
HookSwitchBinding padBinding()
{
	HookSwitchBinding b;
	b.vendorId = 4660;
	b.productId = 22136;
	b.usagePage = 0xFF00;
	b.usage = 1;
	b.reportId = 2;
	b.byteDiffs = {{1, 0x04}};
	return b;
}

Action report(const std::string &node, Bytes bytes)
{
	return [node, bytes](Rig &rig) { rig.report(node, bytes); };
}

// The clock stays where the last step left it, so a further call on the same rig goes on from
// there. A closing step without an action gives pending timers time to come due before the events
// are read.
void run(Rig &rig, const std::vector<Step> &steps)
{
	for (const auto &s : steps) {
		rig.main.advance(std::chrono::milliseconds(s.afterMs));
		if (s.action)
			s.action(rig);
	}
}

} // namespace

// The quiet report at 10 ms becomes the baseline after 0.5 s, so the step at 610 ms is the first
// that can act. In the case that tests this rule the press comes at 110 ms and the run ends at 410
// ms, before anything has settled.
TEST(USBHIDReports, ReportDiffBindingActsAgainstItsBaseline)
{
	const Bytes quiet = {0x02, 0x10, 0x00, 0x00}, pressed = {0x02, 0x10, 0x04, 0x00},
		    otherBits = {0x02, 0x10, 0x08, 0x00};
	struct Case {
		const char *name;
		HookSwitchBinding binding;
		std::vector<Step> steps;
		std::vector<std::string> events;
	};
	HookSwitchBinding noDiffs = padBinding();
	noDiffs.byteDiffs.clear();
	noDiffs.trigger = HookSwitchBinding::Trigger::reportDiff;
	// For repeats the gap to the previous report decides. Reports at 10, 610, 810 and 1210 ms have
	// gaps of 600, 200 and 400 ms, and only the 200 ms one toggles; a gap of 30 ms is too short.
	// With the indicator on from 610 ms, the repeat at 1010 ms toggles although its gap is a full
	// second.
	const Case cases[] = {
		{"the watched bit goes off hook, its return on hook", padBinding(),
			{{10, report(padNode, quiet)}, {600, report(padNode, pressed)}, {300},
				{0, report(padNode, quiet)}},
			{"offHook report reportStateEdge at=610 ctx=0", "onHook report reportStateEdge at=910 ctx=0"}},
		{"other bits of the byte are no press", padBinding(),
			{{10, report(padNode, quiet)}, {600, report(padNode, otherBits)}, {300}}, {}},
		{"without diffs any change is a press", noDiffs,
			{{10, report(padNode, quiet)}, {600, report(padNode, otherBits)}, {300}},
			{"offHook report reportStateEdge at=610 ctx=0"}},
		{"nothing acts before the baseline settles", padBinding(),
			{{10, report(padNode, quiet)}, {100, report(padNode, pressed)}, {300}}, {}},
		{"a repeat within 0.25 s is a toggle, a slower one nothing", padBinding(),
			{{10, report(padNode, quiet)}, {600, report(padNode, quiet)}, {200, report(padNode, quiet)},
				{400, report(padNode, quiet)}},
			{"toggle report reportFastRepeat at=810 ctx=0"}},
		{"a repeat within 0.05 s is dropped", padBinding(),
			{{10, report(padNode, quiet)}, {600, report(padNode, quiet)}, {30, report(padNode, quiet)}},
			{}},
		{"with the off-hook indicator on a slow repeat is a toggle", padBinding(),
			{{10, report(padNode, quiet)}, {600, [](Rig &rig) { rig.remote().setOffHookIndicator(true); }},
				{400, report(padNode, quiet)}},
			{"toggle report reportIndicatorRepeat at=1010 ctx=0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig rig;
		rig.backend->nodes.push_back(makeNode(padNode, 4660, 22136, "State Pad", vendorStateDevice));
		rig.remote().setHookSwitchBindings({c.binding});
		rig.start();
		run(rig, c.steps);
		EXPECT_EQ(rig.takeEvents(), c.events);
	}

	// The log lines of the baseline and of a press.
	Rig rig;
	rig.backend->nodes.push_back(makeNode(padNode, 4660, 22136, "State Pad", vendorStateDevice));
	rig.remote().setHookSwitchBindings({padBinding()});
	rig.start();
	const std::string key = "dev=0x" + hexId(rig.device(padNode)->id()) +
				" vid=4660 pid=22136 page=0xFF00 usage=0x1 rid=2 cookie=1";
	const std::string summary = padBinding().summary();
	run(rig, {{0, report(padNode, quiet)}, {500}, {100, report(padNode, pressed)}});
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch report baseline pending started device=" + padLabel + " " +
			       summary + " " + key + " bytes=3 reason=baseline-missing"));
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch report baseline finalized device=" + padLabel + " " +
			       summary + " " + key + " bytes=3 duration=500ms reason=baseline-missing:settled"));
	// chg is the old byte XOR the new one, 0x00 ^ 0x04 = 0x04. bytes=3 leaves out the report id,
	// and int=16 equals the first payload byte, 0x10.
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch report trace seq=1 watched=1 changed=1 device=" + padLabel +
			       " " + summary + " " + key + " int=16 bytes=3 1:0x00->0x04 chg=0x04 set=0x04"));
	// The press must not replace the baseline, or the bit's return to 0 would look like a new
	// change instead of on hook.
	EXPECT_EQ(rig.remote().reportBaselines().at(
			  HIDElementKey{rig.device(padNode)->id(), 4660, 22136, 0xFF00, 1, 2, 1}),
		(Bytes{0x10, 0x00, 0x00}));
}

TEST(USBHIDReports, ReportBaselinesSettleOrWaitAtMostFiveSeconds)
{
	Rig rig;
	rig.backend->nodes.push_back(makeNode(padNode, 4660, 22136, "State Pad", vendorStateDevice));
	rig.remote().setHookSwitchBindings({padBinding()});
	rig.start();
	const HIDElementKey key{rig.device(padNode)->id(), 4660, 22136, 0xFF00, 1, 2, 1};
	// all-zero payloads never become a baseline
	run(rig, {{10, report(padNode, {0x02, 0x00, 0x00, 0x00})}, {600}});
	// 600 ms have passed since the zero report, more than the 0.5 s of settling, so the baseline
	// is missing because of the zeros and not for lack of time.
	EXPECT_FALSE(rig.remote().reportBaselines().contains(key));
	// a payload every 0.3 s: adopted at the first one 5 s after the start
	for (int i = 0; i < 18; ++i)
		run(rig, {{300, report(padNode, {0x02, static_cast<std::uint8_t>(0x10 + i), 0x00, 0x00})}});
	// The reports come at 910, 1210 and so on up to 6010 ms, each with a new first byte, and gaps
	// of 300 ms never leave the 0.5 s of calm that settling needs. The wait counts from the first
	// nonzero report, so its limit is 5910 ms: the report at 5710 ms is too early, and the last
	// one, i = 17 at 6010 ms, is adopted with 0x10 + 17 = 0x21.
	ASSERT_TRUE(rig.remote().reportBaselines().contains(key));
	EXPECT_EQ(rig.remote().reportBaselines().at(key), (Bytes{0x10 + 17, 0x00, 0x00}));
	EXPECT_TRUE(anyStartsWith(rig.logs, "Remote USB HID hook switch report baseline finalized device=" + padLabel))
		<< "adopted";
	EXPECT_TRUE(std::any_of(rig.logs.begin(), rig.logs.end(),
		[](const std::string &l) { return l.find("reason=baseline-missing:max-wait") != std::string::npos; }));

	// an all-zero baseline (captured by the indicator write) is repaired
	Rig repair;
	repair.backend->nodes.push_back(makeNode(padNode, 4660, 22136, "State Pad", vendorStateDevice));
	repair.remote().setHookSwitchBindings({padBinding()});
	repair.start();
	run(repair, {{10, report(padNode, {0x02, 0x00, 0x00, 0x00})},
			    {10, [](Rig &r) { r.remote().setOffHookIndicator(false); }},
			    {100, report(padNode, {0x02, 0x10, 0x04, 0x00})}, {600}});
	// The indicator write at 20 ms stores the zero payload as the baseline. At 120 ms the watched
	// bit 0x04 is set against 0x00, which would otherwise be a press; the report starts a repair
	// instead, and that settles before the run ends at 720 ms.
	EXPECT_TRUE(repair.takeEvents().empty()) << "no press against an all-zero baseline";
	EXPECT_TRUE(anyStartsWith(repair.logs, "Remote USB HID hook switch report baseline repair pending: all-zero -> "
					       "nonzero device=" +
						       padLabel));
	EXPECT_TRUE(std::any_of(repair.logs.begin(), repair.logs.end(),
		[](const std::string &l) { return l.find("reason=baseline-all-zero:settled") != std::string::npos; }));
}

TEST(USBHIDReports, MuteSuppressionKeepsReportsFromTheHook)
{
	// A pad whose report 1 carries a phone-mute bit and report 2 the state bytes.
	const Bytes descriptor = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
		0x95, 0x01, 0x09, 0x2F, 0x81, 0x02, 0x95, 0x07, 0x81, 0x03, 0x06, 0x00, 0xFF, 0x85, 0x02, 0x26, 0xFF,
		0x00, 0x75, 0x08, 0x95, 0x03, 0x09, 0x01, 0x81, 0x02, 0xC0};
	Rig rig;
	rig.backend->nodes.push_back(makeNode(padNode, 4660, 22136, "State Pad", descriptor));
	// The binding listens to report 1, which also carries the mute bit, so a mute press is at the
	// same time a candidate for a hook toggle.
	HookSwitchBinding callback;
	callback.vendorId = 4660;
	callback.productId = 22136;
	callback.usagePage = 0x0B;
	callback.usage = 0x20;
	callback.reportId = 1;
	callback.trigger = HookSwitchBinding::Trigger::reportCallback;
	rig.remote().setHookSwitchBindings({callback});
	rig.remote().setHeadsetMuteSync(true);
	rig.start();
	// the mute press's own report is cancelled by the press it carries
	run(rig, {{2000, report(padNode, {0x01, 0x01})}, {300}});
	EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"muteState true"});
	EXPECT_TRUE(rig.logged(
		"Remote USB HID hook switch report callback cancelled: phone-mute device=" + padLabel + " count=1"));
	// its release 0.3 s later extends the window to 0.5 s from the release
	run(rig, {{0, report(padNode, {0x01, 0x00})}});
	EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"muteState false"});
	// Cleared so that the ignored line can only come from the next report. The release at 2300 ms
	// moves the window's end to 2800 ms, and the report at 2780 ms falls 20 ms short of it.
	rig.logs.clear();
	run(rig, {{480, report(padNode, {0x01, 0x00})}, {300}});
	EXPECT_TRUE(anyStartsWith(rig.logs, "Remote USB HID hook switch report callback ignored: mute suppression "
					    "remaining="))
		<< "0.78 s after the press, inside the extended window";
	EXPECT_TRUE(rig.takeEvents().empty());
	// a quiet second later the report acts
	run(rig, {{1000, report(padNode, {0x01, 0x00})}, {200}});
	// The report at 4080 ms is past the window and 1.3 s after the one at 2780 ms, so it meets the
	// rule of a quiet second as well. Its mute bit is unchanged, which is why no muteState event
	// comes with it.
	EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"toggle report unvalidatedReportCallback at=4080 ctx=0"});
}

// A report acts only after a second without reports, counted from the registration for the first
// one. It then stays pending for 0.12 s, during which a context change or an unplugging cancels
// it, and the event carries the time of the report, not of the toggle.
TEST(USBHIDReports, ReportCallbackBindingsToggleAfterTheirDelay)
{
	const std::string node = "/dev/hidraw9";
	const Bytes release = {0x02, 0x00, 0x00};
	HookSwitchBinding callback;
	callback.vendorId = 4661;
	callback.productId = 1;
	callback.usagePage = 0x0B;
	callback.usage = 0x20;
	callback.reportId = 2;
	callback.trigger = HookSwitchBinding::Trigger::reportCallback;
	// For a first report at 2000 ms the toggle is due at 2120 ms: repeats at 2050 and 2100 ms find
	// it pending, one at 2150 ms is throttled. Ignored reports restart the quiet second too, so
	// with one every 500 ms even the report at 4000 ms does nothing. A gap of exactly 1 s, from
	// 2000 to 3000 ms, is enough.
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::vector<std::string> events;
		std::string logPrefix; // a line the case must write
	} cases[] = {
		{"one report toggles 0.12 s later, stamped at the report", {{2000, report(node, release)}, {200}},
			{"toggle report unvalidatedReportCallback at=2000 ctx=0"}, ""},
		{"a burst within 0.12 s is one toggle",
			{{2000, report(node, release)}, {50, report(node, release)}, {50, report(node, release)},
				{200}},
			{"toggle report unvalidatedReportCallback at=2000 ctx=0"},
			"Remote USB HID hook switch report callback ignored: pending device="},
		{"a report 0.15 s after the first is throttled",
			{{2000, report(node, release)}, {150, report(node, release)}, {200}},
			{"toggle report unvalidatedReportCallback at=2000 ctx=0"},
			"Remote USB HID hook switch report callback ignored: throttled device="},
		{"periodic reports never act again",
			{{2000, report(node, release)}, {500, report(node, release)}, {500, report(node, release)},
				{500, report(node, release)}, {500, report(node, release)}, {200}},
			{"toggle report unvalidatedReportCallback at=2000 ctx=0"},
			"Remote USB HID hook switch report callback ignored: no quiet gap delta=0.500s device="},
		{"a report within 1 s of the registration is no press", {{500, report(node, release)}, {200}}, {},
			"Remote USB HID hook switch report callback ignored: no quiet gap delta=0.500s device="},
		{"a report after a quiet second acts again",
			{{2000, report(node, release)}, {1000, report(node, release)}, {200}},
			{"toggle report unvalidatedReportCallback at=2000 ctx=0",
				"toggle report unvalidatedReportCallback at=3000 ctx=0"},
			""},
		{"a call context change between the stages cancels",
			{{2000, report(node, release)},
				{50,
					[](Rig &rig) {
						// Runs at 2050 ms, 70 ms before the toggle is due; a toggle meant for the
						// old context must not reach the new call.
						rig.remote().setCallContext(1, 7, RemoteHookCallPhase::active, "test");
					}},
				{200}},
			{},
			"Remote USB HID hook switch report callbacks cancelled count=1 reason=call-context-changed"},
		{"unplugging between the stages cancels",
			{{2000, report(node, release)}, {50, [node](Rig &rig) { rig.backend->removed(node); }}, {200}},
			{}, "Remote USB HID hook switch report callback cancelled: device-removed device="},
		{"another report id is no match", {{2000, report(node, {0x03, 0x00, 0x00})}, {200}}, {}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Rig rig;
		rig.backend->nodes.push_back(
			makeNode(node, 4661, 1, "Callback Headset", platform::recorded::callbackHeadset, 0x02100000));
		rig.remote().setDiagnosticsEnabled(true);
		rig.remote().setHookSwitchBindings({callback});
		rig.start();
		run(rig, c.steps);
		EXPECT_EQ(rig.takeEvents(), c.events);
		if (!c.logPrefix.empty()) {
			EXPECT_TRUE(anyStartsWith(rig.logs, c.logPrefix)) << c.logPrefix;
		}
	}

	// the log line of a toggle, with the report's first bytes
	Rig rig;
	rig.backend->nodes.push_back(
		makeNode(node, 4661, 1, "Callback Headset", platform::recorded::callbackHeadset, 0x02100000));
	rig.remote().setDiagnosticsEnabled(true);
	rig.remote().setHookSwitchBindings({callback});
	rig.start();
	run(rig, {{2000, report(node, release)}, {200}});
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch report callback -> toggle device=4661:1 Callback Headset "
			       "[USB] " +
			       callback.summary() + " reportId=2 bytes=3 prefix=02 00 00"));
}

// The callback is accepted at 100 ms, where an unvalidated one would fail for want of a quiet
// second since the registration. In return the payload has to fit: 02 00 00 toggles, while 02 01
// 00 at 400 ms is refused as a callback and acts through the telephony element alone, so one press
// does not count twice.
TEST(USBHIDReports, ProtectedCallbackEndpointNeedsItsExactReport)
{
	const std::string node = "/dev/hidraw10";
	HookSwitchBinding shokz;
	shokz.vendorId = 0x3511;
	shokz.productId = 0x2F06;
	shokz.usagePage = 0x0B;
	shokz.usage = 0x20;
	shokz.reportId = 2;
	shokz.trigger = HookSwitchBinding::Trigger::reportCallback;
	Rig rig;
	rig.backend->nodes.push_back(
		makeNode(node, 0x3511, 0x2F06, "Shokz", platform::recorded::callbackHeadset, 0x02200000));
	rig.remote().setHookSwitchBindings({shokz});
	rig.start();
	// validated: no quiet gap needed
	run(rig, {{100, report(node, {0x02, 0x00, 0x00})}, {200}, {100, report(node, {0x02, 0x01, 0x00})}, {200}});
	EXPECT_EQ(rig.takeEvents(), (std::vector<std::string>{"toggle report validatedReportCallback at=100 ctx=0",
					    "offHook telephony telephonyElement at=400 ctx=0"}))
		<< "the second report is the hook element's press, not a callback";
	EXPECT_TRUE(rig.logged("Remote USB HID hook switch report callback ignored: protected callback profile "
			       "mismatch device=13585:12038 Shokz [USB] " +
			       shokz.summary() + " reportId=2 bytes=2"));
}

namespace {

// The vendor headset's three interfaces of one USB device.
struct VendorHeadset {
	static constexpr std::int64_t location = 0x01300000;
	const std::vector<std::string> nodes{"/dev/hidraw11", "/dev/hidraw12", "/dev/hidraw13"};
	Rig rig;

	explicit VendorHeadset(std::size_t interfaces = 3)
	{
		for (std::size_t i = 0; i < interfaces; ++i)
			rig.backend->nodes.push_back(makeNode(
				nodes[i], 0x1395, 0x018E, "IMPACT", platform::recorded::vendorHeadset, location));
		HookSwitchBinding vendor;
		vendor.vendorId = 0x1395;
		vendor.productId = 0x018E;
		vendor.usagePage = 0xFFFF;
		vendor.usage = 1;
		vendor.reportId = 1;
		// Positions are payload bytes. The mask 0x99 of byte 10 contains the 0x01 of the mute
		// frames, and 0x30 of byte 12 covers both call states; frame() leaves byte 8 at 0, so it
		// never differs.
		vendor.byteDiffs = {{8, 0x02}, {10, 0x99}, {12, 0x30}};
		vendor.trigger = HookSwitchBinding::Trigger::reportDiff;
		rig.remote().setHookSwitchBindings({vendor});
		rig.remote().setDiagnosticsEnabled(true);
		rig.start();
		rig.main.advance(100ms);
		rig.remote().setCallContext(1, 7, RemoteHookCallPhase::active, "test");
	}
	// A 107-byte frame: report id, then the payload with its call-state byte.
	static Bytes frame(std::uint8_t callState, std::uint8_t byte10 = 0)
	{
		Bytes b(107, 0);
		b[0] = 0x01;
		b[1 + 10] = byte10;
		b[1 + 12] = callState;
		return b;
	}
	// The frame on every live interface, 10 ms apart.
	void all(const Bytes &f, std::size_t count = 3)
	{
		for (std::size_t i = 0; i < count; ++i) {
			rig.main.advance(10ms);
			rig.report(nodes[i], f);
		}
	}
};

constexpr std::uint8_t inCall = 0x10, idle = 0x20;

} // namespace

TEST(USBHIDReports, VendorHeadsetActsOnThreeInterfaceCohorts)
{
	{
		SCOPED_TRACE("a repeat on all three interfaces is one toggle");
		VendorHeadset h;
		h.all(h.frame(inCall));
		h.rig.main.advance(600ms); // the baselines settle
		h.all(h.frame(inCall));
		h.rig.main.advance(300ms);
		h.all(h.frame(inCall));
		const auto events = h.rig.takeEvents();
		// The cohorts run from 740 to 760 ms and from 1070 to 1090 ms. Six repeats make two
		// events, one for each cohort; the wording of the second is not checked.
		ASSERT_EQ(events.size(), 2u);
		EXPECT_TRUE(events[0].starts_with("toggle report reportSynchronizedCohort at=")) << events[0];
		EXPECT_TRUE(anyStartsWith(h.rig.logs, "Remote USB HID EPOS synchronized report cohort observed "
						      "device=5013:398 IMPACT [USB] interfaces=3 span="));
	}
	{
		SCOPED_TRACE("with two interfaces no cohort is possible");
		VendorHeadset h(2);
		h.all(h.frame(inCall), 2);
		h.rig.main.advance(600ms);
		h.all(h.frame(inCall), 2);
		EXPECT_TRUE(h.rig.takeEvents().empty());
		EXPECT_TRUE(
			h.rig.logged("Remote USB HID EPOS repeat cohort unavailable: expected exactly 3 live report "
				     "interfaces device=5013:398 IMPACT [USB] found=2 generation=1"));
	}
	{
		SCOPED_TRACE("a repeat without a call is consumed silently");
		VendorHeadset h;
		h.rig.remote().setCallContext(2, std::nullopt, RemoteHookCallPhase::idle, "test");
		h.all(h.frame(inCall));
		h.rig.main.advance(600ms);
		h.rig.logs.clear();
		h.all(h.frame(inCall));
		EXPECT_TRUE(h.rig.takeEvents().empty());
		// The prefix covers both the cohort unavailable and the repeat ignored lines. The frames
		// still say inCall, so it is the call context, not the headset's state byte, that decides
		// here.
		EXPECT_FALSE(anyStartsWith(h.rig.logs, "Remote USB HID EPOS repeat"));
	}
	{
		SCOPED_TRACE("the headset's own hang-up button on all three is one on-hook");
		VendorHeadset h;
		h.all(h.frame(inCall));
		h.rig.main.advance(600ms);
		// Byte 12 changes from 0x10 to 0x20, both bits inside its mask 0x30, while 0x06 in byte 10
		// has no bit in common with the mask 0x99.
		h.all(h.frame(idle, 0x06));
		h.rig.main.advance(300ms);
		const auto events = h.rig.takeEvents();
		ASSERT_EQ(events.size(), 1u);
		EXPECT_TRUE(events[0].starts_with("onHook report reportButtonOnHook at=")) << events[0];
	}
	{
		SCOPED_TRACE("a report before the call context began is stale");
		VendorHeadset h;
		h.rig.remote().setCallContext(3, 7, RemoteHookCallPhase::active, "test");
		const auto first = h.rig.device(h.nodes[0]);
		// Goes to the manager directly so that the report can carry its own time: 50 ms, while
		// context 3 began at 100 ms.
		h.rig.remote().manager()->handleReport(first->id(), h.frame(inCall), h.rig.monotonicSeconds() - 0.05);
		EXPECT_TRUE(anyStartsWith(h.rig.logs, "Remote USB HID EPOS raw report ignored: "));
		h.rig.logs.clear();
		h.rig.report(h.nodes[0], Bytes(105, 0));
		EXPECT_TRUE(h.rig.logged("Remote USB HID EPOS raw report ignored: invalid shape reportId=0 bytes=105"));
	}
}

TEST(USBHIDReports, VendorMuteFramesToggleMuteAndSilenceTheHook)
{
	for (const bool sync : {true, false}) {
		SCOPED_TRACE(sync ? "mute sync on" : "mute sync off");
		VendorHeadset h;
		h.rig.remote().setHeadsetMuteSync(sync);
		h.all(h.frame(inCall));
		h.rig.main.advance(600ms);
		h.all(h.frame(inCall, 0x01)); // the mute byte, on all three interfaces
		h.rig.main.advance(300ms);
		h.all(h.frame(inCall, 0x01)); // its repeats within 3 s
		h.rig.main.advance(300ms);
		const auto events = h.rig.takeEvents();
		if (sync) {
			// Six mute frames, at 740 to 760 ms and 1070 to 1090 ms, make one toggle, as the other
			// five fall within 3 s of the first.
			EXPECT_EQ(events, std::vector<std::string>{"muteToggle eposVendorReport"});
			EXPECT_TRUE(anyStartsWith(h.rig.logs, "Remote USB HID mute toggle ignored: duplicate delta="));
		} else {
			EXPECT_TRUE(events.empty());
			EXPECT_TRUE(
				anyStartsWith(h.rig.logs, "Remote USB HID vendor mute report not a toggle: sync=false "
							  "muteOnly=true device=5013:398 IMPACT [USB]"));
		}
		// Checked for both settings: with sync off the mute is not passed on, but its frames must
		// still not act on the hook. 900 ms from the first frame at 740 ms reach past the last
		// repeat at 1090 ms.
		EXPECT_TRUE(
			anyStartsWith(h.rig.logs, "Remote USB HID hook switch report suppression set device=5013:398 "
						  "duration=900ms reason=epos-vendor-mute"));
		EXPECT_TRUE(
			anyStartsWith(h.rig.logs, "Remote USB HID EPOS repeat ignored: vendor mute payload device="));
	}
}
