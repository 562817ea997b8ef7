/*
 * Checks how the audio-quality enumerations and the small structs built on them turn into JSON and
 * back. One template runs the same checks over several enumeration tables; the struct tests encode
 * a value, decode it and compare, then feed malformed input that must raise JsonDecodeError.
 * Decoding is strict about spelling, type and range, and the expected strings pin the text itself,
 * so a renamed key or raw value fails here. The tests share no state.
 */
#include <rovuzo/core/quality/audio_quality_vocabulary.h>

#include <gtest/gtest.h>

#include <cctype>
#include <limits>

namespace rovuzo {
namespace {

// Compares the table's whole list in order, so adding, dropping or moving a case fails until the
// expected list is changed too.
template <typename E>
void expectExactRawValues(const EnumTable<E> &table, std::vector<std::string_view> raws)
{
	std::vector<std::string_view> actual;
	for (E e : table.cases())
		actual.push_back(table.raw(e));
	EXPECT_EQ(actual, raws);
	for (std::string_view raw : raws) {
		SCOPED_TRACE(raw);
		// Guards the dereferences below. A failed ASSERT leaves only this helper, so the caller
		// goes on to its next table.
		ASSERT_TRUE(table.fromRaw(raw));
		EXPECT_EQ(table.raw(*table.fromRaw(raw)), raw);
		// Decoding: exact text only.
		Json j = {{"k", std::string(raw)}};
		EXPECT_EQ(json::requireEnum(j, "k", table), *table.fromRaw(raw));
		std::string upper(raw);
		// Turns "usb" into "Usb". This needs each raw value to start with a lower-case letter, or
		// the text would stay valid and nothing would throw.
		upper[0] = static_cast<char>(std::toupper(upper[0]));
		EXPECT_THROW(json::requireEnum(Json{{"k", upper}}, "k", table), JsonDecodeError);
	}
	// Unrecognised text gives no value; it does not fall back to the unknown case.
	EXPECT_EQ(table.fromRaw("Unknown"), std::nullopt);
	EXPECT_EQ(table.fromRaw(""), std::nullopt);
	// The unknown case must stay last in its table.
	EXPECT_EQ(table.raw(table.cases().back()), "unknown");
}

TEST(AudioQualityVocabulary, EnumerationsUseExactRawValues)
{
	expectExactRawValues(kAudioDeviceClasses, {"builtIn", "usb", "bluetooth", "virtual", "aggregate", "unknown"});
	expectExactRawValues(kAudioBackends, {"rovuzoBridge", "legacyAudioUnit", "legacyCoreAudio", "unknown"});
	expectExactRawValues(kAudioRouteLifecycles,
		{"idle", "opening", "ready", "retrying", "switching", "failed", "idleClosing", "unknown"});
	expectExactRawValues(kAudioRouteFailures, {"none", "open", "captureRemoved", "renderRemoved", "callback",
							  "retryExhausted", "exclusiveHandoff", "unknown"});
	expectExactRawValues(kAudioSampleTypes, {"signedInteger16", "float32", "unknown"});
	expectExactRawValues(kAudioEncodedFormats, {"opus", "g711ALaw", "g711MuLaw", "g722", "other", "unknown"});
	// A number where text is expected must surface as JsonDecodeError too, not as some other
	// exception.
	EXPECT_THROW(json::requireEnum(Json{{"k", 1}}, "k", kAudioBackends), JsonDecodeError);
}

TEST(AudioQualityVocabulary, RouteIdentity)
{
	const auto id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
	AudioRouteIdentity identity{id, AudioDeviceClass::usb, AudioDeviceClass::virtual_};
	// Keys come out in alphabetical order whatever the member order, and the UUID in upper case.
	EXPECT_EQ(json::dump(identity.toJson()),
		R"({"captureDeviceClass":"usb","renderDeviceClass":"virtual","routeInstanceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
	EXPECT_EQ(AudioRouteIdentity::fromJson(identity.toJson()), identity);
	// A lower-case UUID decodes to the same identity, and the extra key "x" is ignored.
	EXPECT_EQ(
		AudioRouteIdentity::fromJson(json::parse(
			R"({"routeInstanceId":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","captureDeviceClass":"usb","renderDeviceClass":"virtual","x":1})")),
		identity);

	// Each row breaks one thing: a UUID without hyphens, text that is no UUID, null, a missing
	// UUID, a device class in the wrong case, a missing device class.
	const char *bad[] = {
		R"({"routeInstanceId":"E621E1F8C36C495A93FC0C247A3E6E5F","captureDeviceClass":"usb","renderDeviceClass":"usb"})",
		R"({"routeInstanceId":"not-a-uuid","captureDeviceClass":"usb","renderDeviceClass":"usb"})",
		R"({"routeInstanceId":null,"captureDeviceClass":"usb","renderDeviceClass":"usb"})",
		R"({"captureDeviceClass":"usb","renderDeviceClass":"usb"})",
		R"({"routeInstanceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","captureDeviceClass":"USB","renderDeviceClass":"usb"})",
		R"({"routeInstanceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","captureDeviceClass":"usb"})",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		EXPECT_THROW(AudioRouteIdentity::fromJson(json::parse(text)), JsonDecodeError);
	}
}

TEST(AudioQualityVocabulary, StreamFormatRanges)
{
	struct Case {
		const char *text;
		// Empty means that decoding must throw.
		std::optional<AudioStreamFormat> expected;
	};
	// Both sides of each upper limit are tried: 4294967295 and 255 pass, 4294967296 and 256 throw.
	// Out-of-range numbers must not wrap (256 would become 0 in eight bits), and 48000.5 must not
	// be cut to 48000.
	const Case cases[] = {
		{R"({"sampleRateHz":48000,"channels":2,"sampleType":"float32"})",
			AudioStreamFormat{48000, 2, AudioSampleType::float32}},
		{R"({"sampleRateHz":4294967295,"channels":255,"sampleType":"unknown"})",
			AudioStreamFormat{4294967295u, 255, AudioSampleType::unknown}},
		{R"({"sampleRateHz":-1,"channels":1,"sampleType":"float32"})", std::nullopt},
		{R"({"sampleRateHz":4294967296,"channels":1,"sampleType":"float32"})", std::nullopt},
		{R"({"sampleRateHz":48000,"channels":256,"sampleType":"float32"})", std::nullopt},
		{R"({"sampleRateHz":48000.5,"channels":1,"sampleType":"float32"})", std::nullopt},
		{R"({"sampleRateHz":"48000","channels":1,"sampleType":"float32"})", std::nullopt},
		{R"({"sampleRateHz":48000,"channels":1})", std::nullopt},
		{R"({"sampleRateHz":48000,"channels":1,"sampleType":"Float32"})", std::nullopt},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		if (c.expected) {
			AudioStreamFormat f = AudioStreamFormat::fromJson(json::parse(c.text));
			EXPECT_EQ(f, *c.expected);
			// Compares parsed values, not text, because the rows list their keys in another order
			// than the encoder writes.
			EXPECT_EQ(f.toJson(), json::parse(c.text));
		} else {
			EXPECT_THROW(AudioStreamFormat::fromJson(json::parse(c.text)), JsonDecodeError);
		}
	}
}

TEST(AudioQualityVocabulary, FormatConfigurationOptionals)
{
	AudioFormatConfiguration only{AudioEncodedFormat::g722};
	// Unset optionals are left out, not written as null.
	EXPECT_EQ(json::dump(only.toJson()), R"({"encodedFormat":"g722"})");
	EXPECT_EQ(AudioFormatConfiguration::fromJson(only.toJson()), only);

	AudioFormatConfiguration zero = only;
	// Zero is a real value: it is written, read back and differs from an unset field.
	zero.captureHardwareSampleRateHz = 0;
	EXPECT_EQ(json::dump(zero.toJson()), R"({"captureHardwareSampleRateHz":0,"encodedFormat":"g722"})");
	EXPECT_NE(zero, only);
	EXPECT_EQ(AudioFormatConfiguration::fromJson(zero.toJson()), zero);

	AudioFormatConfiguration full{AudioEncodedFormat::opus, 48000, 2, 20,
		AudioStreamFormat{48000, 1, AudioSampleType::float32},
		AudioStreamFormat{44100, 2, AudioSampleType::signedInteger16}, 48000, 44100};
	// With every optional set, each of the eight members has its own key.
	EXPECT_EQ(full.toJson().size(), 8u);
	EXPECT_EQ(AudioFormatConfiguration::fromJson(full.toJson()), full);

	// Null optional keys read as absent.
	Json nulls = full.toJson();
	// The loop writes through to the document. It spares encodedFormat, which is required and may
	// not be null.
	for (auto &[key, value] : nulls.items())
		if (key != "encodedFormat")
			value = nullptr;
	EXPECT_EQ(AudioFormatConfiguration::fromJson(nulls), AudioFormatConfiguration{AudioEncodedFormat::opus});

	// An optional key that is present must still be valid: a bad value, even inside the nested
	// captureFormat, fails the whole decode.
	const char *bad[] = {
		R"({})",
		R"({"encodedFormat":null})",
		R"({"encodedFormat":"Opus"})",
		R"({"encodedFormat":"opus","encodedChannels":256})",
		R"({"encodedFormat":"opus","packetTimeMilliseconds":-20})",
		R"({"encodedFormat":"opus","captureFormat":{"sampleRateHz":48000,"channels":1}})",
		R"({"encodedFormat":"opus","renderFormat":"48000"})",
		R"({"encodedFormat":"opus","renderHardwareSampleRateHz":true})",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		EXPECT_THROW(AudioFormatConfiguration::fromJson(json::parse(text)), JsonDecodeError);
	}
}

TEST(AudioQualityVocabulary, IntegerAggregateKeepsFullRange)
{
	// These are the extremes of the 64-bit types. A detour through double would lose digits, since
	// it holds whole numbers exactly only up to 2^53.
	const char *text = R"({"sampleCount":18446744073709551615,"minimum":-9223372036854775808,)"
			   R"("maximum":9223372036854775807,"sum":-7,"arithmeticMean":-3,"last":0,"isExact":false})";
	AudioIntegerAggregate a = AudioIntegerAggregate::fromJson(json::parse(text));
	// The extra parentheses keep the commas in the braces from splitting the macro's arguments.
	EXPECT_EQ(a, (AudioIntegerAggregate{18446744073709551615ull, std::numeric_limits<std::int64_t>::min(),
			     std::numeric_limits<std::int64_t>::max(), -7, -3, 0, false}));
	EXPECT_EQ(json::dump(a.toJson()), json::dump(json::parse(text)));

	// 9223372036854775808 is one above the signed maximum, so it must throw and not wrap to the
	// minimum.
	const std::pair<const char *, Json> bad[] = {
		{"sampleCount", -1},
		{"minimum", 9223372036854775808ull},
		{"sum", 1.5},
		{"isExact", 0},
		{"last", nullptr},
		{"arithmeticMean", "0"},
	};
	for (const auto &[key, value] : bad) {
		SCOPED_TRACE(key);
		Json j = json::parse(text);
		j[key] = value;
		EXPECT_THROW(AudioIntegerAggregate::fromJson(j), JsonDecodeError);
		// The same key is then removed, which shows that it is required as well as checked.
		j.erase(key);
		EXPECT_THROW(AudioIntegerAggregate::fromJson(j), JsonDecodeError);
	}
}

} // namespace
} // namespace rovuzo
