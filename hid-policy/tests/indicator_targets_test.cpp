/*
 * Checks which HID elements receive a mute indicator write, in what order, and what a failed write
 * does to the device. Rows of element descriptors go through the selector, and the returned list
 * is compared with the expected one, order included. The write policy is asked separately, once
 * for each indicator used here.
 */
#include <rovuzo/hid/indicator_targets.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuzo {

// The test framework finds this overload by argument-dependent lookup, so it has to stay in the
// descriptor's namespace. The switch back to std::dec matters because the base is sticky on the
// stream and would affect later output.
void PrintTo(const HIDElementDescriptor &d, std::ostream *os)
{
	*os << "(0x" << std::hex << d.usagePage << ", 0x" << d.usage << std::dec << ", " << rawValue(d.kind) << ")";
}

namespace {

using D = HIDElementDescriptor;
using K = HIDElementDescriptor::Kind;

TEST(MuteIndicatorTargets, SelectsPhoneMuteThenLedMute)
{
	struct Case {
		std::string name;
		std::vector<D> elements;
		std::vector<D> expected;
	};
	const std::vector<Case> cases = {
		{"no elements", {}, {}},
		{"phone mute input and led output", {{0x0B, 0x2F, K::input}, {0x08, 0x09, K::output}},
			{{0x08, 0x09, K::output}}},
		{"first phone mute feature wins, then led",
			{{0x0B, 0x2F, K::feature}, {0x0B, 0x2F, K::output}, {0x08, 0x09, K::output}},
			{{0x0B, 0x2F, K::feature}, {0x08, 0x09, K::output}}},
		{"led listed first is still written second", {{0x08, 0x09, K::output}, {0x0B, 0x2F, K::output}},
			{{0x0B, 0x2F, K::output}, {0x08, 0x09, K::output}}},
		{"led feature is not a target", {{0x08, 0x09, K::feature}}, {}},
		{"led input is not a target", {{0x08, 0x09, K::input}}, {}},
		{"only one led", {{0x08, 0x09, K::output}, {0x08, 0x09, K::output}}, {{0x08, 0x09, K::output}}},
		{"other usages are ignored",
			{{0x0B, 0x20, K::output}, {0x08, 0x18, K::output}, {0x0C, 0x2F, K::output},
				{0x08, 0x2F, K::output}},
			{}},
		{"phone mute without led", {{0x0B, 0x2F, K::output}}, {{0x0B, 0x2F, K::output}}},
	};
	// Vector equality is positional, so an LED listed before phone mute must still come out
	// second.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(MuteIndicatorTargets::select(c.elements), c.expected);
	}
	// The rows spell usages as plain numbers, and these lines tie those numbers to the named
	// constants.
	EXPECT_EQ(D::telephonyPage, 0x0B);
	EXPECT_EQ(D::phoneMuteUsage, 0x2F);
	EXPECT_EQ(D::ledPage, 0x08);
	EXPECT_EQ(D::ledMuteUsage, 0x09);
}

TEST(HeadsetIndicatorWritePolicy, OnlyAFailedOffHookWriteDisablesTheDevice)
{
	using I = HeadsetIndicatorWritePolicy::Indicator;
	EXPECT_TRUE(HeadsetIndicatorWritePolicy::disablesDeviceAfterFatalWriteFailure(I::offHook));
	EXPECT_FALSE(HeadsetIndicatorWritePolicy::disablesDeviceAfterFatalWriteFailure(I::mute));
}

} // namespace
} // namespace rovuzo
