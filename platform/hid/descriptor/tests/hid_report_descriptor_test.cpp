/*
 * Tests the descriptor parser and the value functions with recorded descriptors and short handmade
 * ones. Elements and reports are turned into strings, so one comparison covers every printed
 * property and a mismatch shows up readably. The first three tests look at parsing: full results,
 * the sharing of fields among usages, and the exact error texts with their byte positions. The
 * last two parse the recorded descriptors again and use cookies from the first test's lists to
 * read and write values.
 */
#include <rovuzo/platform/hid_report_descriptor.h>

#include "recorded_descriptors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace rovuzo::platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One element in a compact, comparable form.
std::string describe(const HidElement &e)
{
	char buf[200];
	std::snprintf(buf, sizeof buf, "#%lld t=%d %X/%X rid=%u off=%u %ux%u [%d,%d]%s%s",
		static_cast<long long>(e.cookie), static_cast<int>(e.type), e.usagePage, e.usage, e.reportId,
		e.bitOffset, e.reportSize, e.reportCount, e.logicalMin, e.logicalMax, e.isRelative ? " rel" : "",
		e.isArray ? " array" : "");
	return buf;
}

std::string describe(const HidReportLayout &r)
{
	const char *kind = r.kind == HidReportKind::input ? "in" : r.kind == HidReportKind::output ? "out" : "feat";
	return std::string(kind) + " " + std::to_string(r.reportId) + " len=" + std::to_string(r.byteLength);
}

// A failed expectation does not end the test, so an empty descriptor is returned and the caller's
// comparisons still run.
HidReportDescriptor parsed(const Bytes &bytes)
{
	auto p = parseHidReportDescriptor(bytes);
	EXPECT_TRUE(p.descriptor) << p.error;
	return p.descriptor ? *p.descriptor : HidReportDescriptor{};
}

} // namespace

// Checks everything the parser derives from whole descriptors. Lengths include the id byte when
// reports are numbered: 106 fields of 8 bits make 107 bytes. In the unnumbered phone the four
// array elements share offset 16, as each is one possible value of the same fields.
TEST(HidReportDescriptor, RecordedDescriptorsGiveTheirElementsAndReports)
{
	struct Case {
		const char *name;
		const Bytes &bytes;
		std::vector<std::string> elements;
		std::vector<std::string> reports;
		std::size_t maxInput;
		bool numbered;
		std::uint32_t primaryPage, primaryUsage;
		std::vector<std::uint32_t> applicationPages;
	} cases[] = {
		{"telephony headset", recorded::telephonyHeadset,
			{
				"#1 t=1 B/20 rid=1 off=0 1x1 [0,1]",
				"#2 t=1 B/2F rid=1 off=1 1x1 [0,1] rel",
				"#3 t=1 B/26 rid=1 off=2 1x1 [0,1] rel",
				"#4 t=129 8/9 rid=2 off=0 1x1 [0,1]",
				"#5 t=129 8/17 rid=2 off=1 1x1 [0,1]",
				"#6 t=129 8/18 rid=2 off=2 1x1 [0,1]",
				"#7 t=1 C/E9 rid=3 off=0 1x1 [0,1]",
				"#8 t=1 C/EA rid=3 off=1 1x1 [0,1]",
			},
			{"in 1 len=2", "out 2 len=2", "in 3 len=2"}, 2, true, 0x0B, 0x05, {0x0B, 0x0C}},
		{"vendor headset", recorded::vendorHeadset,
			{
				"#1 t=1 FFFF/1 rid=1 off=0 8x106 [0,255]",
				"#2 t=129 FFFF/1 rid=1 off=0 8x106 [0,255]",
				"#3 t=1 B/20 rid=2 off=0 1x1 [0,1]",
				"#4 t=1 B/2F rid=2 off=1 1x1 [0,1] rel",
			},
			{"in 1 len=107", "out 1 len=107", "in 2 len=2"}, 107, true, 0xFFFF, 0x01, {0xFFFF, 0x0B}},
		{"report-callback headset", recorded::callbackHeadset, {"#1 t=1 B/20 rid=2 off=0 1x1 [0,1]"},
			{"in 2 len=3"}, 3, true, 0x0B, 0x05, {0x0B}},
		{"unnumbered phone", recorded::unnumberedPhone,
			{
				"#1 t=1 B/20 rid=0 off=0 1x1 [0,1]",
				"#2 t=3 1/38 rid=0 off=1 8x1 [-127,127] rel",
				"#3 t=2 B/B0 rid=0 off=16 1x1 [0,1] array",
				"#4 t=2 B/B1 rid=0 off=16 1x1 [0,1] array",
				"#5 t=2 B/B2 rid=0 off=16 1x1 [0,1] array",
				"#6 t=2 B/B3 rid=0 off=16 1x1 [0,1] array",
			},
			{"in 0 len=3"}, 3, false, 0x0B, 0x01, {0x0B}},
	};
	for (const auto &c : cases) {
		// Names the case in failure output, since all cases run through the same expectations.
		SCOPED_TRACE(c.name);
		const HidReportDescriptor d = parsed(c.bytes);
		std::vector<std::string> elements, reports;
		for (const auto &e : d.elements)
			elements.push_back(describe(e));
		for (const auto &r : d.reports)
			reports.push_back(describe(r));
		EXPECT_EQ(elements, c.elements);
		EXPECT_EQ(reports, c.reports);
		EXPECT_EQ(d.maxInputReportSize(), c.maxInput);
		EXPECT_EQ(d.numbered, c.numbered);
		EXPECT_EQ(d.primaryUsagePage, c.primaryPage);
		EXPECT_EQ(d.primaryUsage, c.primaryUsage);
		EXPECT_EQ(d.applicationUsagePages, c.applicationPages);
	}
}

// Handmade items without any collection, which the parser accepts. Most set no logical range,
// hence [0,0]; the array elements show [0,1] because that range is fixed for them. The padding
// case shows that two 8-bit fields without a usage still push the next element to offset 16.
TEST(HidReportDescriptor, VariableItemSharesFieldsAmongItsUsages)
{
	struct Case {
		const char *name;
		Bytes bytes;
		std::vector<std::string> elements;
	} cases[] = {
		// three usages, five fields: the last usage takes three fields
		{"fewer usages than fields",
			{0x06, 0x00, 0xFF, 0x75, 0x08, 0x95, 0x05, 0x09, 0x01, 0x09, 0x02, 0x09, 0x03, 0x81, 0x02},
			{"#1 t=1 FF00/1 rid=0 off=0 8x1 [0,0]", "#2 t=1 FF00/2 rid=0 off=8 8x1 [0,0]",
				"#3 t=1 FF00/3 rid=0 off=16 8x3 [0,0]"}},
		{"more usages than fields", {0x05, 0x09, 0x75, 0x01, 0x95, 0x02, 0x19, 0x01, 0x29, 0x05, 0x81, 0x02},
			{"#1 t=2 9/1 rid=0 off=0 1x1 [0,0]", "#2 t=2 9/2 rid=0 off=1 1x1 [0,0]"}},
		{"padding has no element", {0x75, 0x08, 0x95, 0x02, 0x81, 0x03, 0x09, 0x07, 0x95, 0x01, 0x81, 0x02},
			{"#1 t=1 0/7 rid=0 off=16 8x1 [0,0]"}},
		// usage page given after the usage still applies at the main item
		{"page after usage", {0x09, 0x2F, 0x05, 0x0B, 0x75, 0x01, 0x95, 0x01, 0xB1, 0x02},
			{"#1 t=257 B/2F rid=0 off=0 1x1 [0,0]"}},
		{"locals cleared by each main item",
			{0x05, 0x0B, 0x09, 0x20, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x81, 0x02},
			{"#1 t=1 B/20 rid=0 off=0 1x1 [0,0]"}},
		{"keyboard array gives scan codes",
			{0x05, 0x07, 0x75, 0x08, 0x95, 0x01, 0x19, 0x04, 0x29, 0x05, 0x81, 0x00},
			{"#1 t=4 7/4 rid=0 off=0 1x1 [0,1] array", "#2 t=4 7/5 rid=0 off=0 1x1 [0,1] array"}},
		{"negative minimum with two-byte maximum",
			{0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02},
			{"#1 t=1 0/1 rid=0 off=0 16x1 [-32768,32767]"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const HidReportDescriptor d = parsed(c.bytes);
		std::vector<std::string> elements;
		for (const auto &e : d.elements)
			elements.push_back(describe(e));
		EXPECT_EQ(elements, c.elements);
	}
}

// Each case breaks one rule, and the number after "at" is the offset of the offending item's
// prefix byte. The limit cases go just past the limit: 17 pushes fail at byte 16, and 33 two-byte
// collections at byte 64. In the report length case 4096 data bytes would fit, but the id byte
// makes 4097.
TEST(HidReportDescriptor, MalformedOrOversizedDescriptorsAreRefused)
{
	// Builds n copies of unit followed by tail, for the cases that need depth or bulk.
	auto repeat = [](Bytes unit, std::size_t n, Bytes tail = {}) {
		Bytes out;
		for (std::size_t i = 0; i < n; ++i)
			out.insert(out.end(), unit.begin(), unit.end());
		out.insert(out.end(), tail.begin(), tail.end());
		return out;
	};
	// 1024 one-bit usages per item; five items make 5120 elements
	const Bytes manyElements = repeat({0x19, 0x00, 0x2A, 0xFF, 0x03, 0x75, 0x01, 0x96, 0x00, 0x04, 0x81, 0x02}, 5);
	struct Case {
		const char *name;
		Bytes bytes;
		std::string error;
	} cases[] = {
		{"empty", {}, "empty descriptor"},
		{"too long", Bytes(4097, 0x00), "descriptor of 4097 bytes exceeds 4096"},
		{"truncated short item", {0x05, 0x0B, 0x06, 0xFF}, "truncated item at 2"},
		{"truncated long item", {0xFE, 0x05, 0x10, 0x00}, "truncated long item at 0"},
		{"report id 0", {0x85, 0x00}, "report id 0 out of range at 0"},
		{"report id above 255", {0x86, 0x00, 0x01}, "report id 256 out of range at 0"},
		{"report count too big", {0x96, 0x01, 0x10}, "report count 4097 exceeds 4096 at 0"},
		{"report size too big", {0x76, 0x01, 0x01}, "report size 257 exceeds 256 at 0"},
		{"report too long", {0x85, 0x01, 0x75, 0x08, 0x96, 0x00, 0x10, 0x09, 0x01, 0x81, 0x02},
			"report 1 exceeds 4096 bytes at 9"},
		{"pop without push", {0xB4}, "pop without push at 0"},
		{"push too deep", repeat({0xA4}, 17), "push depth exceeds 16 at 16"},
		{"end without collection", {0xC0}, "end collection without collection at 0"},
		{"unclosed collection", {0xA1, 0x01}, "unclosed collection at end"},
		{"collections too deep", repeat({0xA1, 0x00}, 33), "collection depth exceeds 32 at 64"},
		{"numbered after unnumbered", {0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02, 0x85, 0x01},
			"report id after an unnumbered report at 8"},
		{"unnumbered after numbered, through pop",
			{0xA4, 0x85, 0x01, 0xB4, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02},
			"unnumbered report after a report id at 10"},
		{"too many elements", manyElements, "more than 4096 elements at 58"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto p = parseHidReportDescriptor(c.bytes);
		EXPECT_FALSE(p.descriptor);
		EXPECT_EQ(p.error, c.error);
	}
	// A long item is skipped whole; the items after it count.
	const auto longItem = parseHidReportDescriptor(
		Bytes{0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x0B, 0x09, 0x20, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02});
	ASSERT_TRUE(longItem.descriptor) << longItem.error;
	ASSERT_EQ(longItem.descriptor->elements.size(), 1u);
	EXPECT_EQ(longItem.descriptor->elements[0].usage, 0x20u);
}

// Runs each report through splitHidReport and reads one element both as an integer and as bytes.
// The same value can look different in the two: the wheel's -2 is the byte 0xFE.
TEST(HidReportDescriptor, ElementValuesAreReadFromReports)
{
	const auto telephony = parsed(recorded::telephonyHeadset);
	const auto vendor = parsed(recorded::vendorHeadset);
	const auto phone = parsed(recorded::unnumberedPhone);
	// One id byte and 106 data bytes. The marks sit at payload bytes 8 and 105, so the bytes
	// result must cover the whole frame, while the integer is 0 because it takes only the first
	// field.
	Bytes vendorReport(107, 0);
	vendorReport[0] = 0x01;
	vendorReport[1 + 8] = 0x02;
	vendorReport[1 + 105] = 0x99;
	Bytes vendorPayload(vendorReport.begin() + 1, vendorReport.end());

	// The wheel has 8 bits from offset 1. In 0xFD 0x01 that is the upper seven bits of the first
	// byte and the lowest of the second, giving 0xFE or -2; 0x0E shifted down by one gives 7. For
	// the array keys, 0x31 read as two 4-bit fields holds 1 and 3, so the first and third usages
	// are set and the second is not.
	struct Case {
		const char *name;
		const HidReportDescriptor &d;
		Bytes report;
		std::int64_t cookie;
		std::int64_t integer;
		Bytes bytes;
	} cases[] = {
		{"hook switch set", telephony, {0x01, 0x05}, 1, 1, {0x01}},
		{"phone mute clear", telephony, {0x01, 0x05}, 2, 0, {0x00}},
		{"drop set", telephony, {0x01, 0x05}, 3, 1, {0x01}},
		{"volume down", telephony, {0x03, 0x02}, 8, 1, {0x01}},
		{"vendor frame", vendor, vendorReport, 1, 0, vendorPayload},
		{"vendor telephony hook", vendor, {0x02, 0x01}, 3, 1, {0x01}},
		{"unaligned signed wheel", phone, {0xFD, 0x01, 0x31}, 2, -2, {0xFE}},
		{"unaligned wheel positive", phone, {0x0E, 0x00, 0x00}, 2, 7, {0x07}},
		{"array key in first field", phone, {0x00, 0x00, 0x31}, 3, 1, {0x01}},
		{"array key absent", phone, {0x00, 0x00, 0x31}, 4, 0, {0x00}},
		{"array key in second field", phone, {0x00, 0x00, 0x31}, 5, 1, {0x01}},
		{"short report reads zero", phone, {0x01}, 2, 0, {0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto view = splitHidReport(c.d, c.report);
		// Ends the test on failure, since the view is dereferenced below; the same goes for the
		// element pointer.
		ASSERT_TRUE(view);
		const HidElement *e = c.d.element(c.cookie);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(view->reportId, e->reportId);
		EXPECT_EQ(hidElementInteger(*e, view->payload), c.integer);
		EXPECT_EQ(hidElementBytes(*e, view->payload), c.bytes);
	}
	// A numbered report needs at least its id byte, and cookies run from 1 to 8 for this
	// descriptor, so 0 and 9 lie just outside.
	EXPECT_FALSE(splitHidReport(telephony, Bytes{}));
	EXPECT_EQ(telephony.element(0), nullptr);
	EXPECT_EQ(telephony.element(9), nullptr);
}

// Checks that a write changes the element's own bits and no others, and that unsuitable calls are
// refused. The buffers are payloads, without the id byte.
TEST(HidReportDescriptor, ElementValuesAreWrittenIntoReports)
{
	const auto telephony = parsed(recorded::telephonyHeadset);
	const auto vendor = parsed(recorded::vendorHeadset);
	const auto phone = parsed(recorded::unnumberedPhone);

	// LED mute and ring in output report 2, leaving off-hook alone
	Bytes leds{0x02};
	// The payload starts with bit 1 set. Cookies 4 and 6 are bits 0 and 2, so setting both gives
	// 0x07, and clearing cookie 4 again leaves 0x06.
	EXPECT_TRUE(setHidElementInteger(*telephony.element(4), leds, 1));
	EXPECT_TRUE(setHidElementInteger(*telephony.element(6), leds, 1));
	EXPECT_EQ(leds, Bytes{0x07});
	EXPECT_TRUE(setHidElementInteger(*telephony.element(4), leds, 0));
	EXPECT_EQ(leds, Bytes{0x06});

	// a whole vendor frame
	Bytes frame(106, 0);
	Bytes value(106, 0);
	value[10] = 0x99;
	EXPECT_TRUE(setHidElementBytes(*vendor.element(2), frame, value));
	EXPECT_EQ(frame, value);
	// Both refusals turn on size: the value must be exactly 106 bytes long, and the payload must
	// have room for all of them.
	EXPECT_FALSE(setHidElementBytes(*vendor.element(2), frame, Bytes(105, 0))) << "wrong length";
	Bytes shortFrame(100, 0);
	EXPECT_FALSE(setHidElementBytes(*vendor.element(2), shortFrame, value)) << "payload too short";

	// unaligned: the wheel's bits straddle two bytes and keep their neighbours
	Bytes report{0x01, 0xFE, 0x00};
	// The value 0x80 has only its top bit set, which lands in bit 0 of the second byte and turns
	// 0xFE into 0xFF. Bit 0 of the first byte lies before the wheel and stays 1.
	EXPECT_TRUE(setHidElementBytes(*phone.element(2), report, Bytes{0x80}));
	EXPECT_EQ(report, (Bytes{0x01, 0xFF, 0x00}));
	EXPECT_EQ(hidElementInteger(*phone.element(2), report), -128);
	// Cookie 3 is one of several usages selected through the same fields, so it has no bits of its
	// own to write.
	EXPECT_FALSE(setHidElementInteger(*phone.element(3), report, 1)) << "array element";
}
