// The remote's discovery trace: element values of the allowed headsets are
// logged while it is on, within its limits.
#include "remote_rig.h"

using namespace rovuzo;
using namespace rovuzo::headset_test;

namespace {

// Matches only the value lines: the context strings of these traces start with call=, which
// follows the prefix at once, while the enabled and disabled lines go on differently.
std::vector<std::string> traceLines(const Rig &rig)
{
	std::vector<std::string> out;
	for (const auto &l : rig.logs)
		if (l.starts_with("Remote USB HID discovery trace call="))
			out.push_back(l);
	return out;
}

std::string hexId(std::uint64_t id)
{
	char b[20];
	std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(id));
	return b;
}

} // namespace

TEST(USBHIDDiscoveryTrace, TracesAllowedElementValuesWithinItsLimits)
{
	Rig rig;
	addHeadset(rig);
	rig.start();
	// Allowed devices are given as decimal vendor:product, the same numbers as vid=2830 pid=4660
	// in the trace lines.
	rig.remote().configureDiscoveryTrace(true, {"2830:4660"}, "call=7", HIDDiscoveryTracePolicy::settings(false));
	EXPECT_EQ(rig.logs.back(), "Remote USB HID discovery trace enabled=true context=call=7 allowed=1 "
				   "telephony=false dup=false unchanged=false max=200 durationMs=nil");
	rig.logs.clear();
	rig.report(headsetNode, {0x01, 0x01}); // the hook switch: not without diagnostics
	rig.report(headsetNode, {0x03, 0x01}); // volume up
	rig.report(headsetNode, {0x03, 0x00});
	const auto id = hexId(rig.device(headsetNode)->id());
	// The skipped hook report takes no sequence number, so volume up is seq=1. With no earlier
	// value it reads changed=initial, and the release is then compared with it, 0x01->0x00.
	EXPECT_EQ(traceLines(rig),
		(std::vector<std::string>{"Remote USB HID discovery trace call=7 seq=1 device=" + headsetLabel +
						  " type=1 page=0xC usage=0xE9 rid=3 cookie=7 int=1 bytes=1 "
						  "changed=initial bytes=1 dev=0x" +
						  id + " vid=2830 pid=4660 page=0xC usage=0xE9 rid=3 cookie=7",
			"Remote USB HID discovery trace call=7 seq=2 device=" + headsetLabel +
				" type=1 page=0xC usage=0xE9 rid=3 cookie=7 int=0 bytes=1 changed=1 0:0x01->0x00 "
				"dev=0x" +
				id + " vid=2830 pid=4660 page=0xC usage=0xE9 rid=3 cookie=7"}));

	// with diagnostics the telephony elements are traced too, up to the limit
	HIDDiscoveryTraceSettings two = HIDDiscoveryTracePolicy::settings(true);
	// Three hook changes follow, but the trace switches itself off at two lines, so the third
	// change leaves none.
	two.maxEventsPerCall = 2;
	rig.remote().configureDiscoveryTrace(true, {"2830:4660"}, "call=8", two);
	rig.logs.clear();
	rig.report(headsetNode, {0x01, 0x00});
	rig.report(headsetNode, {0x01, 0x01});
	rig.report(headsetNode, {0x01, 0x00});
	EXPECT_EQ(traceLines(rig).size(), 2u);
	EXPECT_TRUE(rig.logged("Remote USB HID discovery trace disabled reason=max-events context=call=8"));
	EXPECT_FALSE(rig.remote().discoveryTraceEnabled());

	// a duration ends it; switching off logs the cleared state
	HIDDiscoveryTraceSettings brief = HIDDiscoveryTracePolicy::settings(true);
	brief.durationMs = 1000;
	rig.remote().configureDiscoveryTrace(true, {"2830:4660"}, "call=9", brief);
	rig.main.advance(1500ms);
	// By now 1500 ms have passed since the trace was switched on, beyond its limit of 1000 ms.
	rig.report(headsetNode, {0x03, 0x01});
	EXPECT_TRUE(rig.logged("Remote USB HID discovery trace disabled reason=expired context=call=9"));
	rig.remote().configureDiscoveryTrace(false, {}, "calls-updated", {});
	EXPECT_EQ(rig.logs.back(), "Remote USB HID discovery trace enabled=false context=calls-updated allowed=0 "
				   "telephony=false dup=false unchanged=false max=0 durationMs=nil");

	// other devices are not traced
	rig.remote().configureDiscoveryTrace(true, {"1:2"}, "call=10", HIDDiscoveryTracePolicy::settings(true));
	rig.logs.clear();
	rig.report(headsetNode, {0x03, 0x02});
	EXPECT_TRUE(traceLines(rig).empty());
}

TEST(USBHIDDiscoveryTrace, ByteValuesListAtMostEightDifferences)
{
	Rig rig;
	rig.backend->nodes.push_back(
		makeNode("/dev/hidraw11", 0x1395, 0x018E, "IMPACT", platform::recorded::vendorHeadset, 0x01300000));
	rig.start();
	rig.remote().configureDiscoveryTrace(true, {"5013:398"}, "call=7", HIDDiscoveryTracePolicy::settings(false));
	Bytes frame(107, 0);
	frame[0] = 0x01;
	frame[1] = 0x01; // the first report sets a byte, so its value changes
	rig.report("/dev/hidraw11", frame);
	// Fills payload bytes 0 to 9 with 0x11 to 0x1A; the index i counts the report id, so frame[1]
	// is byte 0.
	for (int i = 1; i <= 10; ++i)
		frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 + i);
	rig.report("/dev/hidraw11", frame);
	const auto lines = traceLines(rig);
	ASSERT_EQ(lines.size(), 2u);
	// 106 is the frame of 107 bytes without its report id.
	EXPECT_NE(lines[0].find(" bytes=106 changed=initial bytes=106 "), std::string::npos) << lines[0];
	// changed=10 gives the full count although only eight differences are listed. The dev=
	// directly after 7:0x00->0x18 proves that bytes 8 and 9 are left out.
	EXPECT_NE(lines[1].find(" changed=10 0:0x01->0x11 1:0x00->0x12 2:0x00->0x13 3:0x00->0x14 4:0x00->0x15 "
				"5:0x00->0x16 6:0x00->0x17 7:0x00->0x18 dev=0x"),
		std::string::npos)
		<< lines[1];
}
