/*
 * Checks how codec lists are read from and written to an INI section, and how a line's Opus
 * entries are made to follow the global one. Loading starts from the default profiles, applies the
 * section's keys and places the codecs by the order key; writing gives the order and five keys per
 * codec. Keys and values under the former two-channel Opus id are folded into the one-channel
 * entry. The load and Opus rules run as named tables, each row compared with a whole list so that
 * an unexpected change in any field shows.
 */
#include <rovuzo/app/codecs/codec_preferences.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rovuzo {
namespace {

using Keys = std::map<std::string, std::string>;

INIFile fileWith(const std::string &section, const Keys &keys)
{
	INIFile ini;
	for (const auto &[k, v] : keys)
		ini.set(section, k, v);
	return ini;
}

std::vector<std::string> ids(const std::vector<CodecProfile> &codecs)
{
	std::vector<std::string> out;
	for (const auto &c : codecs)
		out.push_back(c.id());
	return out;
}

// Returns a reference into the given list, so the list must outlive its use and must not grow
// meanwhile. A missing id throws, which fails a row with a wrong id instead of changing nothing.
CodecProfile &find(std::vector<CodecProfile> &codecs, const std::string &id)
{
	for (auto &c : codecs)
		if (c.id() == id)
			return c;
	throw std::logic_error("no codec " + id);
}

TEST(CodecKeySuffix, ReplacesSlashesAndLowerCases)
{
	// The id becomes the tail of a key name, so enable_ plus this suffix gives
	// enable_opus_48000_1. The clock rate and channel count stay in it and keep variants of one
	// codec apart.
	EXPECT_EQ(codecKeySuffix("opus/48000/1"), "opus_48000_1");
	EXPECT_EQ(codecKeySuffix("G722/16000/1"), "g722_16000_1");
	EXPECT_EQ(codecKeySuffix("PCMU/8000/1"), "pcmu_8000_1");
	EXPECT_EQ(codecKeySuffix(""), "");
}

struct LoadCase {
	const char *name;
	Keys keys;
	std::vector<std::string> order;                          // expected ids in order
	std::function<void(std::vector<CodecProfile> &)> expect; // changes from the defaults
};

// Runs ReadsTheSection once for each row of kLoadCases.
class CodecPreferencesLoad : public testing::TestWithParam<LoadCase> {};

const std::vector<std::string> kDefaultOrder{"opus/48000/1", "G722/16000/1", "PCMU/8000/1", "PCMA/8000/1"};

TEST_P(CodecPreferencesLoad, ReadsTheSection)
{
	const LoadCase &c = GetParam();
	const auto loaded = loadCodecPreferences(fileWith("codecs.line", c.keys), "codecs.line");

	EXPECT_EQ(ids(loaded), c.order);
	std::vector<CodecProfile> expected;
	// Builds the expected list from the defaults in the row's order. push_back copies the entry,
	// so the reference into the loop's own defaults list doesn't outlive it.
	for (const auto &id : c.order) {
		auto defaults = CodecProfile::defaults();
		expected.push_back(find(defaults, id));
	}
	// A row with nullptr expects the default fields throughout, with at most the order changed.
	if (c.expect)
		c.expect(expected);
	EXPECT_EQ(loaded, expected);
}

// In the order key the first mention of a codec counts and unnamed codecs follow in default order.
// The third row skips x/1/1, the empty item and " G722/16000/1" with its leading blank, which
// leaves PCMU and Opus in front. For Opus, enable is on when either the current or the former key
// says so, while the current cbr key wins over the former.
const LoadCase kLoadCases[] = {
	{"EmptySectionGivesDefaults", {}, kDefaultOrder, nullptr},
	{"OrderWithFormerStereoOpus", {{"order", "PCMA/8000/1,opus/48000/2"}},
		{"PCMA/8000/1", "opus/48000/1", "G722/16000/1", "PCMU/8000/1"}, nullptr},
	{"OrderIgnoresUnknownEmptyUntrimmedAndRepeatedIds",
		{{"order", "x/1/1,,PCMU/8000/1, G722/16000/1,PCMU/8000/1,opus/48000/1,"}},
		{"PCMU/8000/1", "opus/48000/1", "G722/16000/1", "PCMA/8000/1"}, nullptr},
	{"FormerStereoOpusFirstPlacesOpus",
		{{"order", "G722/16000/1,opus/48000/2,PCMA/8000/1,opus/48000/1,PCMU/8000/1"}},
		{"G722/16000/1", "opus/48000/1", "PCMA/8000/1", "PCMU/8000/1"}, nullptr},
	{"OrderIsCaseSensitive", {{"order", "pcma/8000/1,PCMU/8000/1"}},
		{"PCMU/8000/1", "opus/48000/1", "G722/16000/1", "PCMA/8000/1"}, nullptr},
	{"OpusTakesTheLargerPriorityClampedAndTheLargerBitrate",
		{{"priority_opus_48000_1", "100"}, {"priority_opus_48000_2", "300"}, {"bitrate_opus_48000_1", "32000"},
			{"bitrate_opus_48000_2", "64000"}},
		kDefaultOrder,
		[](auto &l) {
			// The larger of 100 and 300 is taken and then held to the top of the range, 255. The
			// bitrate is the larger of 32000 and 64000 and isn't clamped.
			find(l, "opus/48000/1").priority = 255;
			find(l, "opus/48000/1").maxBitrate = 64000;
		}},
	{"OpusCurrentKeysWinWhenLarger",
		{{"priority_opus_48000_1", "120"}, {"priority_opus_48000_2", "-7"}, {"bitrate_opus_48000_1", "40000"},
			{"bitrate_opus_48000_2", "12000"}},
		kDefaultOrder,
		[](auto &l) {
			find(l, "opus/48000/1").priority = 120;
			find(l, "opus/48000/1").maxBitrate = 40000;
		}},
	{"OpusFormerKeysAloneApply",
		{{"priority_opus_48000_2", "-3"}, {"bitrate_opus_48000_2", "-20000"}, {"cbr_opus_48000_2", "1"}},
		kDefaultOrder,
		[](auto &l) {
			// With only the former keys present, their values replace the defaults and are not
			// weighed against them: -3 is clamped to 0, though Opus starts with a higher priority.
			// The bitrate keeps its negative value.
			auto &o = find(l, "opus/48000/1");
			o.priority = 0;
			o.maxBitrate = -20000;
			o.cbr = true;
		}},
	{"OpusCurrentCbrWinsOverFormer", {{"cbr_opus_48000_1", "0"}, {"cbr_opus_48000_2", "1"}}, kDefaultOrder,
		nullptr},
	{"OpusFormerEnableOverridesCurrentOff", {{"enable_opus_48000_1", "0"}, {"enable_opus_48000_2", "1"}},
		kDefaultOrder, nullptr},
	{"OpusCurrentEnableWhenFormerOff", {{"enable_opus_48000_1", "1"}, {"enable_opus_48000_2", "0"}}, kDefaultOrder,
		nullptr},
	{"OpusCurrentOffAlone", {{"enable_opus_48000_1", "no way"}}, kDefaultOrder,
		[](auto &l) { find(l, "opus/48000/1").enabled = false; }},
	{"OpusFormerOffAloneDisables", {{"enable_opus_48000_2", "0"}}, kDefaultOrder,
		[](auto &l) { find(l, "opus/48000/1").enabled = false; }},
	{"OpusChannelsKeyIgnored", {{"channels_opus_48000_1", "2"}, {"channels_opus_48000_2", "2"}}, kDefaultOrder,
		nullptr},
	{"OtherCodecsReadEveryKey",
		{{"priority_g722_16000_1", "-4"}, {"bitrate_pcmu_8000_1", "-1"}, {"channels_pcma_8000_1", "2"},
			{"enable_pcmu_8000_1", "0"}, {"cbr_g722_16000_1", "false"}, {"priority_pcma_8000_1", "999"},
			{"bitrate_g722_16000_1", "48000"}},
		kDefaultOrder,
		[](auto &l) {
			// Other codecs have a single set of keys. Priorities are clamped at both ends, -4 to 0
			// and 999 to 255, while a bitrate of -1 and a channel count of 2 are taken as they
			// are.
			find(l, "G722/16000/1").priority = 0;
			find(l, "G722/16000/1").cbr = false;
			find(l, "G722/16000/1").maxBitrate = 48000;
			find(l, "PCMU/8000/1").maxBitrate = -1;
			find(l, "PCMU/8000/1").enabled = false;
			find(l, "PCMA/8000/1").channels = 2;
			find(l, "PCMA/8000/1").priority = 255;
		}},
	{"UnreadableNumbersAndUpperCaseKeysIgnored",
		{{"priority_pcmu_8000_1", "abc"}, {"bitrate_pcma_8000_1", "1.5"}, {"priority_G722_16000_1", "7"},
			{"enable_G722_16000_1", "0"}},
		kDefaultOrder, nullptr},
};

// The row's name becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores. Names must also be unique, so a new row needs one of that form.
INSTANTIATE_TEST_SUITE_P(Cases, CodecPreferencesLoad, testing::ValuesIn(kLoadCases),
	[](const auto &info) { return std::string(info.param.name); });

TEST(CodecPreferences, ReadsOnlyTheNamedSection)
{
	INIFile ini;
	ini.set("codecs", "order", "PCMA/8000/1");
	ini.set("codecs", "priority_pcma_8000_1", "1");
	// A section that isn't there gives the defaults and doesn't fall back to the plain "codecs"
	// section. The next check shows that reading that one would have given a different list.
	EXPECT_EQ(loadCodecPreferences(ini, "codecs.other"), CodecProfile::defaults());
	EXPECT_NE(loadCodecPreferences(ini, "codecs"), CodecProfile::defaults());
}

TEST(CodecPreferences, WritesOrderAndFiveKeysPerCodec)
{
	// PCMA stands first with priority 7 against 255, so the written order must come from the list
	// and not from the priorities. Opus holds two channels here but is written with one, while
	// PCMA keeps its two.
	std::vector<CodecProfile> list{
		{"PCMA/8000/1", "PCMA", 7, false, 8000, 2, -1, false},
		{"opus/48000/1", "Opus", 255, true, 48000, 2, 24000, true},
	};
	INIFile ini;
	writeCodecPreferences(ini, list, "codecs.abc");
	const INIFile::Section expected{
		{"order", "PCMA/8000/1,opus/48000/1"},
		{"enable_pcma_8000_1", "0"},
		{"priority_pcma_8000_1", "7"},
		{"bitrate_pcma_8000_1", "-1"},
		{"channels_pcma_8000_1", "2"},
		{"cbr_pcma_8000_1", "0"},
		{"enable_opus_48000_1", "1"},
		{"priority_opus_48000_1", "255"},
		{"bitrate_opus_48000_1", "24000"},
		{"channels_opus_48000_1", "1"},
		{"cbr_opus_48000_1", "1"},
	};
	// Compares the whole file content, so an extra key or a second section fails as well.
	EXPECT_EQ(ini.sections, (INIFile::Sections{{"codecs.abc", expected}}));
}

TEST(CodecPreferences, WrittenListReadsBack)
{
	auto list = CodecProfile::defaults();
	// After the swap PCMA is at index 0 and Opus at index 3; the changes below go by these new
	// places.
	std::swap(list[0], list[3]);
	list[0].enabled = false;
	list[1].priority = 3;
	list[2].maxBitrate = 8000;
	list[3].cbr = true;
	list[3].channels = 2; // Opus is always mono in the file
	INIFile ini;
	writeCodecPreferences(ini, list, "codecs");
	auto expected = list;
	expected[3].channels = 1;
	// Goes through the file's text and not only the object, so a value that is lost in writing or
	// parsing shows up too.
	EXPECT_EQ(loadCodecPreferences(INIFile::parse(ini.serialized()), "codecs"), expected);
}

// Only the id, bitrate and cbr vary between the entries made here. A row's expected entry can thus
// be written with the same helper, as the other fields are equal by construction.
CodecProfile opus(std::string id, std::int64_t bitrate, bool cbr)
{
	return CodecProfile(std::move(id), "Opus line", 99, false, 48000, 1, bitrate, cbr);
}

const CodecProfile kPcmu{"PCMU/8000/1", "PCMU", 180, true, 8000, 1, 64000, true};

struct OpusCase {
	const char *name;
	std::vector<CodecProfile> line;
	std::vector<CodecProfile> global;
	std::vector<CodecProfile> expected;
	bool setAside;
};

class OpusCheck : public testing::TestWithParam<OpusCase> {};

// Both results are checked in each row: the list after the global settings are applied, and the
// flag that tells whether the line had asked for something else.
TEST_P(OpusCheck, FollowsTheGlobalOpusEntry)
{
	const OpusCase &c = GetParam();
	const auto result = applyGlobalOpusSettings(c.line, c.global);
	EXPECT_EQ(result.codecs, c.expected);
	EXPECT_EQ(result.setAside, c.setAside);
}

// An exact id match in the global list comes first; failing that, its first Opus entry is used. In
// the last row opus/8000/1 has no namesake, so it takes 20000 and true from opus/48000/1, and this
// one difference sets the flag. Without Opus on either side the line's list stays as it is.
const OpusCase kOpusCases[] = {
	{"SameSettingsNotSetAside", {kPcmu, opus("opus/48000/1", 32000, false)}, {opus("opus/48000/1", 32000, false)},
		{kPcmu, opus("opus/48000/1", 32000, false)}, false},
	{"OtherCbrTakesGlobalAndIsSetAside", {opus("opus/48000/1", 32000, true), kPcmu},
		{opus("opus/48000/1", 32000, false)}, {opus("opus/48000/1", 32000, false), kPcmu}, true},
	{"OtherBitrateTakesGlobalAndIsSetAside", {opus("opus/48000/1", 64000, false)},
		{kPcmu, opus("opus/48000/1", 20000, true)}, {opus("opus/48000/1", 20000, true)}, true},
	{"NoOpusInLineUnchanged", {kPcmu}, {opus("opus/48000/1", 20000, true)}, {kPcmu}, false},
	{"NoOpusInGlobalUnchanged", {opus("opus/48000/1", 64000, true)}, {kPcmu}, {opus("opus/48000/1", 64000, true)},
		false},
	{"ExactIdPreferred", {opus("opus/48000/1", 1, false)},
		{opus("opus/16000/1", 10000, false), opus("opus/48000/1", 20000, true)},
		{opus("opus/48000/1", 20000, true)}, true},
	{"OtherwiseFirstGlobalOpus", {opus("OPUS/24000/1", 10000, false)},
		{kPcmu, opus("opus/16000/1", 10000, false), opus("opus/48000/1", 20000, true)},
		{opus("OPUS/24000/1", 10000, false)}, false},
	{"EveryOpusEntryChecked", {opus("opus/48000/1", 20000, true), opus("opus/8000/1", 5, false)},
		{opus("opus/48000/1", 20000, true)},
		{opus("opus/48000/1", 20000, true), opus("opus/8000/1", 20000, true)}, true},
};

INSTANTIATE_TEST_SUITE_P(
	Cases, OpusCheck, testing::ValuesIn(kOpusCases), [](const auto &info) { return std::string(info.param.name); });

TEST(OpusCheckFields, KeepsTheLineOwnFieldsOtherThanBitrateAndCbr)
{
	// The two entries share the id and differ in each other field, so a field copied by mistake
	// would show. Only the bitrate, 8000 to 32000, and cbr may change.
	const CodecProfile line{"opus/48000/1", "Mine", 12, false, 24000, 2, 8000, false};
	const CodecProfile global{"opus/48000/1", "Global", 240, true, 48000, 1, 32000, true};
	const auto result = applyGlobalOpusSettings({line}, {global});
	ASSERT_EQ(result.codecs.size(), 1u);
	const CodecProfile expected{"opus/48000/1", "Mine", 12, false, 24000, 2, 32000, true};
	EXPECT_EQ(result.codecs[0], expected);
	EXPECT_TRUE(result.setAside);
}

} // namespace
} // namespace rovuzo
