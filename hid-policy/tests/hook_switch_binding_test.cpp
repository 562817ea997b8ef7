/*
 * Checks how a hook switch binding is compared, printed, matched against input reports and stored.
 * Most tests walk a table of cases and compare the library's result with a literal expectation.
 * Two storage forms are covered: a JSON array, which keeps all the fields, and a set of INI keys,
 * which holds one binding and drops its trigger. The strictness differs as well: one fault rejects
 * a whole JSON array, while the INI reader skips unreadable optional parts and gives up only when
 * one of the four required numbers is absent or unreadable.
 */
#include <rovuzo/hid/hook_switch_binding.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace rovuzo {

// Readable failure output.
void PrintTo(const HookSwitchBinding &b, std::ostream *os)
{
	*os << b.summary();
}
// Google Test finds these overloads by argument-dependent lookup, so they must stay directly in
// rovuzo; inside the unnamed namespace below they would not be found. Masks print in decimal here
// but in hex in summary(), so a mask of 0x10 appears as 3:16 in one and 3:0x10 in the other.
void PrintTo(const HookSwitchBinding::ByteDiff &d, std::ostream *os)
{
	*os << d.index << ':' << d.mask;
}

namespace {

using Trigger = HookSwitchBinding::Trigger;
using Diff = HookSwitchBinding::ByteDiff;
using Bytes = std::vector<std::uint8_t>;

// Supplies the four required numbers so that a case states only what it varies. The values match
// the INI defaults in withFour(), where the page 0xFF00 is written as 65280; change both together.
HookSwitchBinding binding(std::vector<Diff> diffs = {}, std::optional<Trigger> trigger = std::nullopt,
	std::optional<std::int64_t> reportId = std::nullopt)
{
	return HookSwitchBinding{4660, 22136, 0xFF00, 1, reportId, std::move(diffs), trigger};
}

TEST(HookSwitchKind, RawNames)
{
	EXPECT_EQ(rawValue(HookSwitchKind::telephony), "telephony");
	EXPECT_EQ(rawValue(HookSwitchKind::custom), "custom");
	EXPECT_EQ(rawValue(HookSwitchKind::report), "report");
	EXPECT_EQ(rawValue(HookSwitchKind::drop), "drop");
	EXPECT_EQ(kHookSwitchKinds.fromRaw("report"), HookSwitchKind::report);
	// Lookup is case-sensitive and reports an unknown name as nullopt.
	EXPECT_EQ(kHookSwitchKinds.fromRaw("Report"), std::nullopt);
}

// A stored trigger always wins in these cases, even when it disagrees with the diffs. Without one,
// the diffs decide: a non-empty list gives reportDiff, an empty one elementValue. Whether it is a
// report binding follows from that effective trigger, so elementValue with diffs present is still
// not one.
TEST(HookSwitchBindingTrigger, EffectiveTriggerAndReportBinding)
{
	struct Case {
		const char *name;
		HookSwitchBinding b;
		Trigger effective;
		bool report;
	} cases[] = {
		{"no trigger, no diffs", binding(), Trigger::elementValue, false},
		{"no trigger, one diff", binding({{2, 1}}), Trigger::reportDiff, true},
		{"reportCallback with diffs", binding({{2, 1}}, Trigger::reportCallback), Trigger::reportCallback,
			true},
		{"reportCallback without diffs", binding({}, Trigger::reportCallback), Trigger::reportCallback, true},
		{"elementValue with diffs", binding({{2, 1}}, Trigger::elementValue), Trigger::elementValue, false},
		{"reportDiff without diffs", binding({}, Trigger::reportDiff), Trigger::reportDiff, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.b.effectiveTrigger(), c.effective);
		EXPECT_EQ(c.b.isReportBinding(), c.report);
	}
}

TEST(HookSwitchBindingSummary, Texts)
{
	// Ids print in decimal, page, usage and masks in upper-case hex. Unset optionals and an empty
	// diff list are left out, but a report id of 0 is present and prints as rid=0. For negative
	// values the sign comes after the prefix, so -255 becomes 0x-FF.
	struct Case {
		HookSwitchBinding b;
		const char *text;
	} cases[] = {
		{binding({{3, 0x10}}, Trigger::reportDiff, 2),
			"vid=4660 pid=22136 page=0xFF00 usage=0x1 trigger=reportDiff rid=2 diff=3:0x10"},
		{HookSwitchBinding{1, 2, 11, 0x20, {}, {}, {}}, "vid=1 pid=2 page=0xB usage=0x20"},
		// The stored trigger is shown, not the effective one.
		{binding({{0, 255}, {7, 1}}), "vid=4660 pid=22136 page=0xFF00 usage=0x1 diff=0:0xFF,7:0x1"},
		{binding({}, Trigger::elementValue, 0),
			"vid=4660 pid=22136 page=0xFF00 usage=0x1 trigger=elementValue rid=0"},
		{HookSwitchBinding{-1, 0, -255, 0, {}, {{1, -1}}, Trigger::reportCallback},
			"vid=-1 pid=0 page=0x-FF usage=0x0 trigger=reportCallback diff=1:0x-1"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.b.summary(), c.text);
}

TEST(HookSwitchByteDiffs, OneEntryPerChangedByte)
{
	// Each mask is the XOR of the two bytes, so 0x80 against 0x81 gives 0x01 at index 3. Reports
	// of different lengths yield an empty list, the same result as identical reports, so a caller
	// cannot tell these apart from the list alone.
	struct Case {
		Bytes baseline, current;
		std::vector<Diff> expected;
	} cases[] = {
		{{0x01, 0x00}, {0x01, 0x20}, {{1, 0x20}}},
		{{0x01, 0x00}, {0x01, 0x00, 0x00}, {}},
		{{0xFF, 0x0F, 0x00, 0x80}, {0x00, 0x0F, 0x03, 0x81}, {{0, 0xFF}, {2, 0x03}, {3, 0x01}}},
		{{0x05}, {0x05}, {}},
		{{}, {}, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hookSwitchByteDiffs(c.baseline, c.current), c.expected);
}

// One diff is enough for a match: its index must lie inside the report and its mask must overlap
// the bits that changed. For bit4At1, byte 1 goes from 0x10 to 0x00, so the changed bits are 0x10;
// mask 0x10 hits and 0xEF misses.
TEST(HookSwitchReportDiffMatches, MasksAndBounds)
{
	const Bytes base{0x00, 0x10, 0x00, 0x00};
	const Bytes bit4At1{0x00, 0x00, 0x00, 0x00};
	const Bytes allAt3{0x00, 0x10, 0x00, 0xFF};
	// Masks are clamped to 0..255, not truncated. Truncation would turn 0x100 into 0 and -1 into
	// 0xFF, reversing both results. An entry out of bounds is skipped without ending the search,
	// as the {9, 1} entry before the matching {3, 0x80} shows. A length mismatch fails even though
	// byte 1 differs in both reports.
	struct Case {
		const char *name;
		Bytes current;
		std::vector<Diff> diffs;
		bool matches;
	} cases[] = {
		{"index past the report", allAt3, {{5, 0x10}}, false},
		{"index equal to the length", allAt3, {{4, 0xFF}}, false},
		{"negative index", allAt3, {{-1, 0xFF}}, false},
		{"masked bit changed", bit4At1, {{1, 0x10}}, true},
		{"other bits only", bit4At1, {{1, 0xEF}}, false},
		{"negative mask counts as 0", allAt3, {{3, -1}}, false},
		{"mask 0x1FF counts as 0xFF", allAt3, {{3, 0x1FF}}, true},
		{"mask 0x100 counts as 0xFF", allAt3, {{3, 0x100}}, true},
		{"later diff matches", allAt3, {{0, 0xFF}, {9, 1}, {3, 0x80}}, true},
		{"no diffs", allAt3, {}, false},
		{"different length", {0x00, 0x00, 0x00}, {{1, 0x10}}, false},
		{"unchanged report", base, {{1, 0xFF}, {3, 0xFF}}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(hookSwitchReportDiffMatches(base, c.current, c.diffs), c.matches);
	}
}

TEST(HookSwitchBindingEquality, AllSevenFieldsCount)
{
	// Both optionals are set and the two diffs differ, so that resetting a field or swapping the
	// diffs really changes the value.
	const HookSwitchBinding a = binding({{1, 0x20}, {3, 0x01}}, Trigger::reportDiff, 2);
	struct Case {
		const char *name;
		std::function<void(HookSwitchBinding &)> change;
	} cases[] = {
		{"vendor", [](auto &b) { b.vendorId = 1; }},
		{"product", [](auto &b) { b.productId = 1; }},
		{"usage page", [](auto &b) { b.usagePage = 1; }},
		{"usage", [](auto &b) { b.usage = 2; }},
		{"report id absent", [](auto &b) { b.reportId.reset(); }},
		{"report id other", [](auto &b) { b.reportId = 0; }},
		{"diff order", [](auto &b) { std::swap(b.byteDiffs[0], b.byteDiffs[1]); }},
		{"diff mask", [](auto &b) { b.byteDiffs[1].mask = 0x02; }},
		{"diff index", [](auto &b) { b.byteDiffs[1].index = 4; }},
		{"extra diff",
			[](auto &b) {
				// Repeats the first entry exactly, so equality has to compare the diffs as a list;
				// a comparison as sets would miss the change.
				b.byteDiffs.push_back({1, 0x20});
			}},
		{"trigger absent", [](auto &b) { b.trigger.reset(); }},
		{"trigger other", [](auto &b) { b.trigger = Trigger::reportCallback; }},
	};
	const std::hash<HookSwitchBinding> hash;
	HookSwitchBinding same = a;
	EXPECT_EQ(same, a);
	// Equal bindings must hash alike, as unordered containers require. Unequal hashes are not
	// demanded below, since collisions are allowed.
	EXPECT_EQ(hash(same), hash(a));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		HookSwitchBinding other = a;
		c.change(other);
		EXPECT_NE(other, a);
		// Checks that deduplication uses the same notion of equality, so bindings that differ in a
		// single field both survive.
		EXPECT_EQ(uniqueHookSwitchBindings({a, other}).size(), 2u);
	}
	// Absent and zero-valued optionals must not collide as equal.
	EXPECT_NE(binding({}, std::nullopt, std::nullopt), binding({}, Trigger::elementValue, 0));
}

TEST(HookSwitchBindingEquality, UniqueKeepsFirstOccurrencesInOrder)
{
	const auto a = binding();
	const auto b = binding({{1, 2}});
	// Has the same effective trigger as b, because diffs without a trigger already mean
	// reportDiff. Both are kept, since equality looks at the stored trigger.
	const auto c = binding({{1, 2}}, Trigger::reportDiff);
	EXPECT_EQ(uniqueHookSwitchBindings({b, a, b, c, a, c}), (std::vector<HookSwitchBinding>{b, a, c}));
	EXPECT_TRUE(uniqueHookSwitchBindings({}).empty());
}

TEST(HookSwitchBindingJson, DecodesValidArrays)
{
	// Absent and null optionals decode alike. Masks arrive unclamped, so -1 stays -1, and
	// duplicates remain; removing them is left to uniqueHookSwitchBindings().
	struct Case {
		const char *name;
		const char *json;
		std::vector<HookSwitchBinding> expected;
	} cases[] = {
		{"empty array", "[]", {}},
		{"minimal", R"([{"vendorId":1,"productId":2,"usagePage":11,"usage":32,"byteDiffs":[]}])",
			{{1, 2, 11, 32, {}, {}, {}}}},
		{"every field, any key order",
			R"([{"trigger":"reportCallback","byteDiffs":[{"mask":16,"index":3},{"index":0,"mask":-1}],)"
			R"("reportId":2,"usage":1,"usagePage":65280,"productId":22136,"vendorId":4660}])",
			{binding({{3, 16}, {0, -1}}, Trigger::reportCallback, 2)}},
		{"null trigger and report id",
			R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[],"reportId":null,"trigger":null}])",
			{{1, 2, 3, 4, {}, {}, {}}}},
		{"unknown keys ignored",
			R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[{"index":1,"mask":2,"x":0}],"note":"x"}])",
			{{1, 2, 3, 4, {}, {{1, 2}}, {}}}},
		{"duplicates kept by the decoder",
			R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[]},)"
			R"({"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[],"trigger":"elementValue"},)"
			R"({"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[]}])",
			{{1, 2, 3, 4, {}, {}, {}}, {1, 2, 3, 4, {}, {}, Trigger::elementValue},
				{1, 2, 3, 4, {}, {}, {}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts non-empty to prove that a successful decode clears the caller's error text.
		std::string error = "stale";
		const auto decoded = decodeHookSwitchBindings(c.json, error);
		// Has to be an ASSERT, because the next line dereferences the optional.
		ASSERT_TRUE(decoded.has_value()) << error;
		EXPECT_EQ(*decoded, c.expected);
		EXPECT_EQ(error, "");
	}
}

// A fault in a later element discards the valid ones before it, so callers never receive a partial
// list.
TEST(HookSwitchBindingJson, AnyFaultRejectsTheWholeArray)
{
	const std::string good = R"({"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[]})";
	struct Case {
		// Faulty elements are numbered from 0 in the error: with a good binding first, the stray 3
		// is "binding 1". The out-of-range vendor id is 2^64 - 1, too large for the signed 64-bit
		// fields.
		const char *name;
		std::string json;
		const char *errorMentions;
	} cases[] = {
		{"missing byteDiffs", "[" + good + R"(,{"vendorId":1,"productId":2,"usagePage":3,"usage":4}])",
			"byteDiffs"},
		{"missing vendorId", R"([{"productId":2,"usagePage":3,"usage":4,"byteDiffs":[]}])", "vendorId"},
		{"null usage", R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":null,"byteDiffs":[]}])", "usage"},
		{"string product", R"([{"vendorId":1,"productId":"2","usagePage":3,"usage":4,"byteDiffs":[]}])",
			"productId"},
		{"fractional page", R"([{"vendorId":1,"productId":2,"usagePage":3.5,"usage":4,"byteDiffs":[]}])",
			"usagePage"},
		{"out of range",
			R"([{"vendorId":18446744073709551615,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[]}])",
			"vendorId"},
		{"string report id",
			R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[],"reportId":"2"}])",
			"reportId"},
		{"unknown trigger",
			"[" + good + "," +
				R"({"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[],"trigger":"ReportDiff"}])",
			"trigger"},
		{"diff without mask",
			R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[{"index":1}]}])", "mask"},
		{"diff not an object", R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":[5]}])",
			"index"},
		{"byteDiffs not an array", R"([{"vendorId":1,"productId":2,"usagePage":3,"usage":4,"byteDiffs":{}}])",
			"byteDiffs"},
		{"element not an object", "[" + good + ",3]", "binding 1"},
		{"not an array", good, "array"},
		{"malformed", "[" + good, "malformed"},
		{"empty text", "", "malformed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string error;
		EXPECT_EQ(decodeHookSwitchBindings(c.json, error), std::nullopt);
		// Only a fragment is matched, which leaves the rest of the wording free to change.
		EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
	}
}

TEST(HookSwitchBindingJson, EncodesCompactlyAndReadsBack)
{
	// An empty list encodes as an array rather than empty text, which the decoder would reject as
	// malformed. In the next check the keys come out in alphabetical order, and unset optionals
	// are omitted instead of written as null.
	EXPECT_EQ(encodeHookSwitchBindings({}), "[]");
	EXPECT_EQ(encodeHookSwitchBindings({{1, 2, 11, 32, {}, {}, {}}}),
		R"([{"byteDiffs":[],"productId":2,"usage":32,"usagePage":11,"vendorId":1}])");

	// Covers values that are easy to lose on the way: an optional report id of 0, a negative mask,
	// and the limits of the 64-bit range.
	const std::vector<HookSwitchBinding> list{
		binding({{3, 0x10}, {0, -1}}, Trigger::reportDiff, 2),
		binding(),
		binding({}, Trigger::elementValue, 0),
		{INT64_MIN, INT64_MAX, 0, -5, {}, {{INT64_MAX, INT64_MIN}}, Trigger::reportCallback},
	};
	const std::string text = encodeHookSwitchBindings(list);
	// The text must stay on a single line.
	EXPECT_EQ(text.find('\n'), std::string::npos);
	EXPECT_NE(text.find(R"("reportId":2)"), std::string::npos);
	EXPECT_NE(text.find(R"("trigger":"reportDiff")"), std::string::npos);
	std::string error;
	EXPECT_EQ(decodeHookSwitchBindings(text, error), list) << error;
}

using Keys = std::map<std::string, std::string>;

INIFile remoteSection(const Keys &keys)
{
	INIFile ini;
	for (const auto &[k, v] : keys)
		ini.set("remote", k, v);
	return ini;
}

Keys withFour(Keys more)
{
	Keys keys{{"hook_switch_vendor_id", "4660"}, {"hook_switch_product_id", "22136"},
		{"hook_switch_usage_page", "65280"}, {"hook_switch_usage", "1"}};
	// Overwrites defaults as well as adding keys, which the unreadable vendor case relies on; a
	// plain insert would keep 4660.
	for (auto &[k, v] : more)
		keys.insert_or_assign(k, v);
	return keys;
}

// The four ids are read as decimal, so a vendor of 0x10 is unreadable and there is no binding at
// all. An unreadable report id or diff piece is merely dropped. Within pieces, masks may use a
// lower-case 0x prefix, and leading zeros do not mean octal: +010 is 10. Values are clamped on
// reading, so -2:300 becomes index 0 with mask 255, and 7:-5 becomes mask 0.
TEST(HookSwitchMirrorKeys, ReadsTheLegacyBinding)
{
	struct Case {
		const char *name;
		Keys keys;
		std::optional<HookSwitchBinding> expected;
	} cases[] = {
		{"four numbers", withFour({}), binding()},
		{"report id", withFour({{"hook_switch_report_id", "2"}}), binding({}, std::nullopt, 2)},
		{"unreadable report id", withFour({{"hook_switch_report_id", "two"}}), binding()},
		{"pieces with blanks, bad and empty mask",
			withFour({{"hook_switch_byte_diffs", "1:0x20, 3:16 ,bad,4:"}}), binding({{1, 0x20}, {3, 16}})},
		{"upper-case hex and separators", withFour({{"hook_switch_byte_diffs", "3:0xFF, 5:16"}}),
			binding({{3, 255}, {5, 16}})},
		{"upper-case 0X prefix skipped", withFour({{"hook_switch_byte_diffs", "1:0X1F,2:0x1f"}}),
			binding({{2, 0x1F}})},
		{"clamping and negative index", withFour({{"hook_switch_byte_diffs", "-2:300,7:-5,8:0x1FF,9:-0x3"}}),
			binding({{0, 255}, {7, 0}, {8, 255}, {9, 0}})},
		{"line breaks trimmed, empty pieces dropped",
			withFour({{"hook_switch_byte_diffs", ",,\t2 :\u00A00x0A\r,"}}), binding({{2, 10}})},
		{"unreadable pieces", withFour({{"hook_switch_byte_diffs", ":5,x:1,1:0xZZ,1:2:3,1.5:2,2:0x,3: "}}),
			binding()},
		{"sign and leading zeros", withFour({{"hook_switch_byte_diffs", "+3:+010,04:0x+1"}}),
			binding({{3, 10}, {4, 1}})},
		{"missing usage",
			Keys{{"hook_switch_vendor_id", "1"}, {"hook_switch_product_id", "2"},
				{"hook_switch_usage_page", "3"}},
			std::nullopt},
		{"unreadable vendor", withFour({{"hook_switch_vendor_id", "0x10"}}), std::nullopt},
		{"nothing", {}, std::nullopt},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto read = legacyHookSwitchBinding(remoteSection(c.keys), "remote");
		EXPECT_EQ(read, c.expected);
		if (read) {
			// No INI key carries the trigger, so whoever reads the binding gets the effective one
			// derived from its diffs.
			EXPECT_EQ(read->trigger, std::nullopt);
		}
	}
}

TEST(HookSwitchMirrorKeys, WrittenFromTheFirstBinding)
{
	INIFile ini;
	// An unrelated key in the same section, which both writes must leave alone.
	ini.set("remote", "usb_hid_enabled", "1");
	writeHookSwitchBindingMirrorKeys(ini, "remote", binding({{3, 255}, {5, 16}}, Trigger::reportCallback, 2));
	EXPECT_EQ(ini.sections["remote"],
		(INIFile::Section{{"usb_hid_enabled", "1"}, {"hook_switch_vendor_id", "4660"},
			{"hook_switch_product_id", "22136"}, {"hook_switch_usage_page", "65280"},
			{"hook_switch_usage", "1"}, {"hook_switch_report_id", "2"},
			{"hook_switch_byte_diffs", "3:0xFF,5:0x10"}}));
	// The trigger is lost on the way back: reportCallback was written, nothing is read, and with
	// two diffs present the effective trigger becomes reportDiff.
	EXPECT_EQ(legacyHookSwitchBinding(ini, "remote"), binding({{3, 255}, {5, 16}}, std::nullopt, 2));

	// A binding without report id or diffs leaves no stale optional keys behind.
	writeHookSwitchBindingMirrorKeys(ini, "remote", HookSwitchBinding{1, 2, 11, 32, {}, {}, Trigger::elementValue});
	// Compares the whole section, so a leftover hook_switch_report_id or hook_switch_byte_diffs
	// from the first write would fail here. Left in place, such keys would be read back as part of
	// the new binding.
	EXPECT_EQ(ini.sections["remote"], (INIFile::Section{{"usb_hid_enabled", "1"}, {"hook_switch_vendor_id", "1"},
						  {"hook_switch_product_id", "2"}, {"hook_switch_usage_page", "11"},
						  {"hook_switch_usage", "32"}}));
	EXPECT_EQ(legacyHookSwitchBinding(ini, "remote"), (HookSwitchBinding{1, 2, 11, 32, {}, {}, {}}));
}

} // namespace
} // namespace rovuzo
