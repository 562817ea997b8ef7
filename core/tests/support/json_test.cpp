/*
 * Checks the JSON helpers: stable output, typed field readers, array and enum readers, and the
 * writers for optional values. Readers either return a value of the requested type or throw
 * JsonDecodeError, whose text names the field. Many tests therefore pass a failing read through
 * errorOf and compare the whole message, so a change of wording breaks them. The enum tests share
 * one small table that maps enumerators to their JSON texts.
 */
#include <rovuzo/core/support/json.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace rovuzo;

namespace {

// The last enumerator has a text of its own and also serves as the fallback for unrecognised texts
// in the tests below.
enum class Mode { off, automatic, custom, unknown };

// The text "auto" differs from its enumerator's name on purpose of lookup: code must go through
// the table to get it. Row order matters too, since cases() is expected to return it.
inline constexpr EnumCase<Mode> kModeCases[] = {
	{Mode::off, "off"},
	{Mode::automatic, "auto"},
	{Mode::custom, "custom"},
	{Mode::unknown, "unknown"},
};
inline constexpr EnumTable<Mode> kModes{kModeCases};

// Runs `fn` and returns the JsonDecodeError text, or "" when nothing was thrown.
template <typename F>
std::string errorOf(F &&fn)
{
	// Only JsonDecodeError is caught, so an exception of another type escapes and fails the test
	// instead of passing as a message.
	try {
		fn();
	} catch (const JsonDecodeError &e) {
		return e.what();
	}
	return "";
}

} // namespace

TEST(Json, KeysAreSortedAndCompact)
{
	// Keys go in as zeta, alpha, mid and must come out sorted, at the nested level as well, so
	// equal content gives equal text whatever the insertion order.
	Json j;
	j["zeta"] = 1;
	j["alpha"] = "a";
	// A braced list of pairs that each start with a string becomes an object, not an array of
	// arrays.
	j["mid"] = Json{{"b", true}, {"a", nullptr}};
	EXPECT_EQ(json::dump(j), R"({"alpha":"a","mid":{"a":null,"b":true},"zeta":1})");
	EXPECT_EQ(json::dumpPretty(Json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(Json, DumpReplacesInvalidUtf8)
{
	// The literal is split because "b" is a hex digit: written together, "\xffb" would be read as
	// one oversized escape.
	Json j = std::string("a\xff"
			     "b");
	// EF BF BD is U+FFFD, the Unicode replacement character; dumping must substitute it for the
	// bad byte instead of throwing.
	EXPECT_EQ(json::dump(j), "\"a\xEF\xBF\xBD"
				 "b\"");
}

TEST(Json, IntegerRanges)
{
	// The 64-bit limits need exact integer storage. Passing through a double would turn
	// 18446744073709551615 into 18446744073709551616.
	const Json j = json::parse(R"({
		"u8max": 255, "u8over": 256, "i8min": -128, "i8under": -129,
		"u64max": 18446744073709551615, "i64min": -9223372036854775808,
		"i64max": 9223372036854775807, "neg": -1, "whole": 3.0, "frac": 1.5,
		"big": 1e300, "str": "7", "flag": true
	})");

	EXPECT_EQ(json::require<std::uint8_t>(j, "u8max"), 255);
	EXPECT_EQ(json::require<std::int8_t>(j, "i8min"), -128);
	EXPECT_EQ(json::require<std::uint64_t>(j, "u64max"), UINT64_MAX);
	EXPECT_EQ(json::require<std::int64_t>(j, "i64min"), INT64_MIN);
	EXPECT_EQ(json::require<std::int64_t>(j, "i64max"), INT64_MAX);
	// A number written as 3.0 counts as an integer because it has no fractional part; 1.5 is
	// refused below.
	EXPECT_EQ(json::require<int>(j, "whole"), 3);

	// Each row needs its own template argument, so the read is stored as a plain function pointer.
	// Lambdas without captures convert to one, which is why they take the object as a parameter
	// and repeat the key. The value 1e300 is whole, so it must be reported as out of range and not
	// as a non-integer.
	struct Bad {
		const char *key;
		std::string (*read)(const Json &);
		const char *expect;
	} bad[] = {
		{"u8over", [](const Json &j) { return errorOf([&] { json::require<std::uint8_t>(j, "u8over"); }); },
			"\"u8over\": 256 is out of range (unsigned, 8 bits)"},
		{"i8under", [](const Json &j) { return errorOf([&] { json::require<std::int8_t>(j, "i8under"); }); },
			"\"i8under\": -129 is out of range (signed, 8 bits)"},
		{"u64max", [](const Json &j) { return errorOf([&] { json::require<std::int64_t>(j, "u64max"); }); },
			"\"u64max\": 18446744073709551615 is out of range (signed, 64 bits)"},
		{"neg", [](const Json &j) { return errorOf([&] { json::require<std::uint32_t>(j, "neg"); }); },
			"\"neg\": -1 is out of range (unsigned, 32 bits)"},
		{"neg", [](const Json &j) { return errorOf([&] { json::require<std::uint64_t>(j, "neg"); }); },
			"\"neg\": -1 is out of range (unsigned, 64 bits)"},
		{"frac", [](const Json &j) { return errorOf([&] { json::require<int>(j, "frac"); }); },
			"\"frac\": expected an integer, found 1.5"},
		{"big", [](const Json &j) { return errorOf([&] { json::require<std::uint64_t>(j, "big"); }); },
			"\"big\": 1e+300 is out of range (unsigned, 64 bits)"},
		{"str", [](const Json &j) { return errorOf([&] { json::require<int>(j, "str"); }); },
			"\"str\": expected an integer, found a string"},
		{"flag", [](const Json &j) { return errorOf([&] { json::require<int>(j, "flag"); }); },
			"\"flag\": expected an integer, found a boolean"},
		{"missing", [](const Json &j) { return errorOf([&] { json::require<int>(j, "missing"); }); },
			"\"missing\": missing"},
	};
	for (const auto &b : bad)
		EXPECT_EQ(b.read(j), b.expect) << b.key;
}

TEST(Json, OtherTypes)
{
	const Json j = json::parse(R"({"b": false, "d": 2, "s": "x", "n": null, "o": {"k": 1}})");
	EXPECT_FALSE(json::require<bool>(j, "b"));
	// The JSON text holds the integer 2; a read as double accepts it.
	EXPECT_DOUBLE_EQ(json::require<double>(j, "d"), 2.0);
	EXPECT_EQ(json::require<std::string>(j, "s"), "x");
	EXPECT_EQ(json::require<Json>(j, "o"), Json({{"k", 1}}));

	// In these messages a number is quoted by value ("found 2"), while a string or null is
	// described by its type.
	EXPECT_EQ(errorOf([&] { json::require<bool>(j, "d"); }), "\"d\": expected a boolean, found 2");
	EXPECT_EQ(errorOf([&] { json::require<double>(j, "s"); }), "\"s\": expected a number, found a string");
	EXPECT_EQ(errorOf([&] { json::require<std::string>(j, "n"); }), "\"n\": expected a string, found null");
	// Even a read as raw Json refuses null, so a required field can't be satisfied by it.
	EXPECT_EQ(errorOf([&] { json::require<Json>(j, "n"); }), "\"n\": expected a value, found null");
	// When the container itself isn't an object, the message still names the key that was wanted.
	EXPECT_EQ(errorOf([&] { json::require<int>(Json::array(), "k"); }),
		"expected an object holding \"k\", found an array");
}

TEST(Json, OptionalFields)
{
	const Json j = json::parse(R"({"n": null, "v": 5, "bad": "x"})");
	EXPECT_EQ(json::optional<int>(j, "absent"), std::nullopt);
	// Null is treated like an absent key, but a present value of the wrong type or range still
	// throws: 300 doesn't fit the 8-bit read below.
	EXPECT_EQ(json::optional<int>(j, "n"), std::nullopt);
	EXPECT_EQ(json::optional<int>(j, "v"), 5);
	EXPECT_THROW(json::optional<int>(j, "bad"), JsonDecodeError);
	EXPECT_THROW(json::optional<std::uint8_t>(Json{{"v", 300}}, "v"), JsonDecodeError);

	Json out = Json::object();
	json::putOptional(out, "a", std::optional<int>{});
	json::putOptional(out, "b", std::optional<std::string>{"x"});
	EXPECT_EQ(json::dump(out), R"({"b":"x"})");
}

TEST(Json, Arrays)
{
	const Json j = json::parse(R"({"xs": [1, 2, 3], "bad": [1, "two"], "notArray": 1})");
	// The reader receives each element along with a context text for its errors. With key "bad"
	// and zero-based index 1, that context appears as "bad[1]" in the message below.
	auto readInt = [](const Json &v, std::string_view ctx) { return json::value<int>(v, ctx); };
	EXPECT_EQ(json::requireArray(j, "xs", readInt), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(errorOf([&] { json::requireArray(j, "bad", readInt); }),
		"\"bad[1]\": expected an integer, found a string");
	EXPECT_EQ(errorOf([&] { json::requireArray(j, "notArray", readInt); }),
		"\"notArray\": expected an array, found 1");
}

TEST(Json, ParseErrorsAreDecodeErrors)
{
	// Syntax errors arrive as the same exception type as wrong fields, so a caller needs just one
	// handler for bad input.
	EXPECT_THROW(json::parse("{\"a\": }"), JsonDecodeError);
	EXPECT_THROW(json::parse(""), JsonDecodeError);
	EXPECT_EQ(json::parse("[1]"), Json::array({1}));
}

TEST(EnumTable, RawTextsAndDecoding)
{
	// Both lookup directions must work at compile time.
	static_assert(kModes.raw(Mode::automatic) == "auto");
	static_assert(kModes.fromRaw("custom") == Mode::custom);
	EXPECT_EQ(kModes.fromRaw("Auto"), std::nullopt); // case-sensitive
	EXPECT_EQ(kModes.fromRaw(""), std::nullopt);
	EXPECT_EQ(kModes.fromRawOr("other", Mode::unknown), Mode::unknown);
	EXPECT_EQ(kModes.cases(), (std::vector<Mode>{Mode::off, Mode::automatic, Mode::custom, Mode::unknown}));
	// A value without a row throws std::logic_error, not JsonDecodeError, since it comes from the
	// program and not from the input.
	EXPECT_THROW((void)kModes.raw(static_cast<Mode>(42)), std::logic_error);
}

TEST(EnumTable, JsonReaders)
{
	const Json j = json::parse(R"({"m": "auto", "x": "AUTO", "i": 1, "n": null})");
	EXPECT_EQ(json::requireEnum(j, "m", kModes), Mode::automatic);
	EXPECT_EQ(errorOf([&] { json::requireEnum(j, "x", kModes); }), "\"x\": unknown value \"AUTO\"");
	EXPECT_EQ(errorOf([&] { json::requireEnum(j, "i", kModes); }), "\"i\": expected a string, found 1");
	EXPECT_EQ(errorOf([&] { json::requireEnum(j, "none", kModes); }), "\"none\": missing");
	EXPECT_EQ(json::optionalEnum(j, "n", kModes), std::nullopt);
	EXPECT_EQ(json::optionalEnum(j, "none", kModes), std::nullopt);
	EXPECT_THROW(json::optionalEnum(j, "x", kModes), JsonDecodeError);

	// The fallback replaces only a string that matches no row. Null still reads as empty in the
	// optional form, and a number still throws.
	EXPECT_EQ(json::requireEnumOr(j, "x", kModes, Mode::unknown), Mode::unknown);
	EXPECT_EQ(json::optionalEnumOr(j, "x", kModes, Mode::unknown), Mode::unknown);
	EXPECT_EQ(json::optionalEnumOr(j, "n", kModes, Mode::unknown), std::nullopt);
	EXPECT_THROW(json::requireEnumOr(j, "i", kModes, Mode::unknown), JsonDecodeError);

	Json out = Json::object();
	json::putEnum(out, "m", Mode::custom, kModes);
	json::putOptionalEnum(out, "o", std::optional<Mode>{}, kModes);
	EXPECT_EQ(json::dump(out), R"({"m":"custom"})");
}
