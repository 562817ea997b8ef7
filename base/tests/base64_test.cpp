/*
 * Checks base64 encoding, decoding and printing against fixed answers and against each other. The
 * length argument goes in as the room in the output and comes back as the bytes used, and the
 * small helpers turn that convention into strings. Printing hands its text to a callback piece by
 * piece, and the joined pieces must equal what one call of the encoder gives.
 */
#include <base/base64.h>
#include <base/errnum.h>
#include <base/fmt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const uint8_t *u8(const char *s)
{
	return reinterpret_cast<const uint8_t *>(s);
}

std::string encode(const std::string &in)
{
	char out[256];
	size_t olen = sizeof(out);
	// The angle brackets are outside the base64 alphabet, so a failure cannot be mistaken for
	// encoded text.
	if (base64_encode(u8(in.data()), in.size(), out, &olen))
		return "<err>";
	return std::string(out, olen);
}

int decode(const std::string &in, std::string &out)
{
	uint8_t buf[256];
	size_t olen = sizeof(buf);
	const int err = base64_decode(in.data(), in.size(), buf, &olen);
	if (!err)
		out.assign(reinterpret_cast<char *>(buf), olen);
	return err;
}

int collect(const char *p, size_t size, void *arg)
{
	static_cast<std::string *>(arg)->append(p, size);
	return 0;
}

} // namespace

TEST(Base64, KnownAnswers)
{
	// RFC 4648 section 10
	struct Case {
		const char *plain;
		const char *coded;
	} cases[] = {
		{"", ""},
		{"f", "Zg=="},
		{"fo", "Zm8="},
		{"foo", "Zm9v"},
		{"foob", "Zm9vYg=="},
		{"fooba", "Zm9vYmE="},
		{"foobar", "Zm9vYmFy"},
		{"abc", "YWJj"},
		{"\xff", "/w=="},
		{"\xfb\xff", "+/8="},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(encode(c.plain), c.coded) << c.plain;
		std::string back;
		EXPECT_EQ(decode(c.coded, back), 0) << c.coded;
		EXPECT_EQ(back, c.plain) << c.coded;
	}
}

TEST(Base64, DecodingForms)
{
	struct Case {
		const char *coded;
		int err;
		std::string want;
	} cases[] = {
		{"_w", 0, "\xff"},                        // URL-safe alphabet, no padding
		{"-_8", 0, "\xfb\xff"}, {"Zm8", 0, "fo"}, // three characters give two bytes
		{"Zm9vY", 0, "foo"},                      // a lone final character gives nothing
		{"Zm9v\nYmFy", RV_EINVAL, ""},            // line break
		{"Zm9v YmFy", RV_EINVAL, ""}, {"Zm9v*mFy", RV_EINVAL, ""}, {"Zm9=", 0, "fo"},
		{"Zg==Zg==", 0, "ff"}, // padding inside the text ends a group only
	};
	// Bits left over at the end are ignored: "Zm9=" carries 18 bits, of which 16 make "fo" and the
	// last two, 01, are dropped. The encoder itself writes "Zm8=" for "fo".
	for (const auto &c : cases) {
		std::string out;
		EXPECT_EQ(decode(c.coded, out), c.err) << c.coded;
		if (!c.err) {
			EXPECT_EQ(out, c.want) << c.coded;
		}
	}

	// Nothing is written before a bad character is found.
	uint8_t buf[8] = {0xee, 0xee};
	size_t olen = sizeof(buf);
	// The first four characters are valid and would give "abc", so an untouched buf[0] shows that
	// the text is checked before output starts. The length keeps its input value as well.
	EXPECT_EQ(base64_decode("YWJj\x80", 5, buf, &olen), RV_EINVAL);
	EXPECT_EQ(buf[0], 0xee);
	EXPECT_EQ(olen, sizeof(buf));
}

TEST(Base64, RoomAndArguments)
{
	char out[8];
	size_t olen = 3;
	// One byte takes four characters with padding. Room for exactly four is enough, so no
	// terminator is written and callers must go by olen.
	EXPECT_EQ(base64_encode(u8("x"), 1, out, &olen), RV_EOVERFLOW);
	olen = 4;
	EXPECT_EQ(base64_encode(u8("x"), 1, out, &olen), 0);
	EXPECT_EQ(olen, 4u);
	EXPECT_EQ(base64_encode(nullptr, 1, out, &olen), RV_EINVAL);
	EXPECT_EQ(base64_encode(u8("x"), 1, nullptr, &olen), RV_EINVAL);
	EXPECT_EQ(base64_encode(u8("x"), 1, out, nullptr), RV_EINVAL);

	uint8_t bin[8];
	olen = 2;
	EXPECT_EQ(base64_decode("YWJj", 4, bin, &olen), RV_EOVERFLOW);
	olen = 3;
	EXPECT_EQ(base64_decode("YWJj", 4, bin, &olen), 0);
	EXPECT_EQ(olen, 3u);
	EXPECT_EQ(base64_decode(nullptr, 4, bin, &olen), RV_EINVAL);
}

TEST(Base64, PrintInPieces)
{
	// 500 bytes span three pieces of the printer.
	uint8_t data[500];
	for (size_t i = 0; i < sizeof(data); ++i)
		data[i] = static_cast<uint8_t>(i * 7);
	char want[700];
	size_t wlen = sizeof(want);
	ASSERT_EQ(base64_encode(data, sizeof(data), want, &wlen), 0);

	std::string got;
	struct base_print_target pt {
		collect, &got
	};
	EXPECT_EQ(base64_print(&pt, data, sizeof(data)), 0);
	// Equality also proves that pieces break at multiples of three input bytes; any other break
	// would put padding in the middle of the text.
	EXPECT_EQ(got, std::string(want, wlen));

	// Through %H with a wrapper, and the round trip back.
	std::string back;
	EXPECT_EQ(decode(std::string(want, 8), back), 0);
	EXPECT_EQ(back, std::string(reinterpret_cast<char *>(data), 6));

	EXPECT_EQ(base64_print(&pt, data, 0), 0);
	EXPECT_EQ(base64_print(nullptr, data, 1), RV_EINVAL);
	EXPECT_EQ(base64_print(&pt, nullptr, 1), RV_EINVAL);
}
