/*
 * Exercises the relay message helpers (field rules, two Base64 forms, signing layout, P-256
 * signatures, time conversion and strict JSON reading) and the pilot constants. Most input tests
 * walk a table and print the failing row. Generated keys differ from run to run, so the signature
 * tests assert properties, with one fixed public key as the exception. The tests share two small
 * helpers but no state, so their order does not matter.
 */
#include <rovuzo/common/pilot_identity.h>
#include <rovuzo/common/relay_message.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace rovuzo;

namespace {

// Takes ints so that literals such as 0xfb need no cast. Each value keeps its low 8 bits, so 256
// would become 0.
RelayBytes bytesOf(std::initializer_list<int> values)
{
	RelayBytes out;
	for (int v : values)
		out.push_back(std::uint8_t(v));
	return out;
}

// An empty tag that stands in for a message type, giving these tests an error type of their own.
struct Probe {};
using ProbeError = RelayInvalidFields<Probe>;

} // namespace

TEST(RelayFieldRules, identifiersAndDigests)
{
	struct Case {
		const char *name;
		std::string text;
		bool relay;
		bool attempt;
	};
	// Relay identifiers take 8 to 128 bytes, attempt identifiers 1 to 128 and also full stop and
	// colon. The punctuation rows are 9 bytes long, so the character alone decides. Length counts
	// bytes: the accented row is 6 + 2 = 8 and fails only for its non-ASCII bytes.
	const std::vector<Case> cases = {
		{"7 bytes", std::string(7, 'a'), false, true},
		{"8 bytes", std::string(8, 'a'), true, true},
		{"128 bytes", std::string(128, 'Z'), true, true},
		{"129 bytes", std::string(129, 'Z'), false, false},
		{"empty", "", false, false},
		{"one byte", "x", false, true},
		{"full stop", "abcd.efgh", false, true},
		{"colon", "abcd:efgh", false, true},
		{"space", "abcd efgh", false, false},
		{"slash", "abcd/efgh", false, false},
		{"e acute, 8 bytes", "abcdef\xC3\xA9", false, false},
		{"all allowed", "Az09-_xy", true, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(relay::isRelayIdentifier(c.text), c.relay) << c.name;
		EXPECT_EQ(relay::isCallAttemptIdentifier(c.text), c.attempt) << c.name;
	}

	const std::string digest(64, 'a');
	EXPECT_TRUE(relay::isLowerHexDigest(digest));
	EXPECT_TRUE(relay::isLowerHexDigest(relay::sha256Hex({})));
	EXPECT_FALSE(relay::isLowerHexDigest(std::string(63, 'a')));
	EXPECT_FALSE(relay::isLowerHexDigest(std::string(65, 'a')));
	// The length stays 64, so only the first character can cause the refusal: an upper-case digit,
	// then the first letter past f.
	EXPECT_FALSE(relay::isLowerHexDigest("A" + std::string(63, 'a')));
	EXPECT_FALSE(relay::isLowerHexDigest("g" + std::string(63, 'a')));

	EXPECT_FALSE(relay::isPositiveGeneration(0));
	EXPECT_TRUE(relay::isPositiveGeneration(UINT64_MAX));
	EXPECT_FALSE(relay::isPositiveUnixTime(0));
	EXPECT_FALSE(relay::isPositiveUnixTime(-5));
	EXPECT_TRUE(relay::isPositiveUnixTime(1));
}

TEST(RelayFieldRules, publicKeyForms)
{
	// X9.63 uncompressed form: the prefix 0x04, then 32 bytes of x and 32 of y.
	const auto key = P256SigningPrivateKey::generate().publicKeyX963();
	ASSERT_EQ(key.size(), 65u);
	EXPECT_TRUE(relay::hasUncompressedP256Form(key));
	EXPECT_TRUE(relay::isP256PublicKey(key));

	// 0x02 marks a compressed point. The length is still 65, so the prefix alone must be refused;
	// the next check keeps the prefix and shortens the key to 64.
	RelayBytes compressedPrefix = key;
	compressedPrefix[0] = 0x02;
	EXPECT_FALSE(relay::hasUncompressedP256Form(compressedPrefix));
	EXPECT_FALSE(relay::hasUncompressedP256Form(RelayBytes(key.begin(), key.end() - 1)));

	// Right form, but not a point of the curve.
	RelayBytes offCurve(65, 0x01);
	offCurve[0] = 0x04;
	EXPECT_TRUE(relay::hasUncompressedP256Form(offCurve));
	EXPECT_FALSE(relay::isP256PublicKey(offCurve));

	RelayBytes moved = key;
	// Flips the lowest bit of y. An x has at most two valid y values, y and p - y, so the changed
	// point is off the curve except with negligible chance.
	moved[64] ^= 0x01;
	EXPECT_FALSE(relay::isP256PublicKey(moved));
}

TEST(RelayBase64, standardPaddedOnly)
{
	struct Case {
		const char *text;
		std::optional<RelayBytes> bytes;
	};
	// Empty text decodes to empty bytes, which is not the same as failure (nullopt). The bytes fb
	// ff need both characters in which the two alphabets differ: "+/8=" here, "-_8" in the URL
	// form.
	const std::vector<Case> cases = {
		{"", RelayBytes{}},
		{"AQ==", bytesOf({1})},
		{"AQI=", bytesOf({1, 2})},
		{"AQID", bytesOf({1, 2, 3})},
		{"+/8=", bytesOf({0xfb, 0xff})},
		{"AQ", std::nullopt},   // unpadded
		{"AQ=", std::nullopt},  // short padding
		{"-_8=", std::nullopt}, // URL-safe alphabet
		{"A===", std::nullopt},
		{"AQ==AQ==", std::nullopt}, // padding inside
		{"AQ=I", std::nullopt},
		{"AQ I", std::nullopt},
		{"AQI=\n", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(relay::decodeBase64(c.text), c.bytes) << c.text;

	// Lengths 0 to 39 cover each remainder modulo 3, hence no, two and one padding characters. The
	// byte pattern wraps: i = 7 gives 270, stored as 14.
	for (std::size_t n = 0; n < 40; ++n) {
		RelayBytes b(n);
		for (std::size_t i = 0; i < n; ++i)
			b[i] = std::uint8_t(i * 37 + 11);
		const auto text = relay::encodeBase64(b);
		EXPECT_EQ(text.size() % 4, 0u);
		EXPECT_EQ(relay::decodeBase64(text), b) << n;
	}
}

TEST(RelayBase64, canonicalUnpaddedUrl)
{
	struct Case {
		const char *text;
		std::optional<RelayBytes> bytes;
	};
	// "AQ" and "AR" both carry the byte 1, but R leaves the bits 0001 over. Refusing it keeps one
	// text per value. Unlike the standard decoder, this one refuses empty text; a lone "A" has
	// only 6 bits.
	const std::vector<Case> cases = {
		{"AQ", bytesOf({1})},
		{"AR", std::nullopt}, // leftover bits not zero
		{"AQ==", std::nullopt},
		{"", std::nullopt},
		{"-_8", bytesOf({0xfb, 0xff})},
		{"+/8", std::nullopt},
		{"A", std::nullopt},
		{"AQID", bytesOf({1, 2, 3})},
		{"AQ.D", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(relay::decodeCanonicalBase64URL(c.text), c.bytes) << c.text;
	EXPECT_EQ(relay::encodeBase64URL(bytesOf({0xfb, 0xff})), "-_8");
}

TEST(RelaySigningInput, fieldEncodings)
{
	auto input = relay::SigningInput("lbl-v1")
			     .text("ab")
			     .text("")
			     .signedInteger(-1)
			     .unsignedInteger(0x0102030405060708ull)
			     .boolean(true)
			     .boolean(false)
			     .bytes(bytesOf({0xaa}))
			     .data();
	// Lengths are four big-endian bytes, integers eight. The prefixes keep field borders distinct:
	// "ab" then "" gives other bytes than "a" then "b". The unsigned value has eight different
	// bytes, so a wrong byte order would show.
	const RelayBytes expected = {
		'l', 'b', 'l', '-', 'v', '1',                   // label, no length
		0, 0, 0, 2, 'a', 'b',                           // text
		0, 0, 0, 0,                                     // empty text
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // -1
		1, 2, 3, 4, 5, 6, 7, 8,                         // unsigned
		1, 0,                                           // booleans
		0, 0, 0, 1, 0xaa,                               // bytes
	};
	EXPECT_EQ(input, expected);

	const std::vector<std::string> list = {"x", "yz"};
	// The empty label adds nothing, and no element count is written: the list yields the same
	// bytes as two text calls.
	EXPECT_EQ(relay::SigningInput("").texts(list).data(), (RelayBytes{0, 0, 0, 1, 'x', 0, 0, 0, 2, 'y', 'z'}));
}

TEST(RelaySignature, signAndVerify)
{
	const auto key = P256SigningPrivateKey::generate();
	const auto pub = key.publicKeyX963();
	const RelayBytes message = {'h', 'e', 'l', 'l', 'o'};
	const auto sig = key.signDER(message);
	ASSERT_FALSE(sig.empty());
	EXPECT_EQ(sig[0], 0x30); // DER SEQUENCE
	EXPECT_TRUE(relay::verifyP256Signature(pub, sig, message));

	RelayBytes otherMessage = message;
	otherMessage[0] = 'j';
	EXPECT_FALSE(relay::verifyP256Signature(pub, sig, otherMessage));

	const auto otherPub = P256SigningPrivateKey::generate().publicKeyX963();
	EXPECT_FALSE(relay::verifyP256Signature(otherPub, sig, message));

	RelayBytes tampered = sig;
	// The last byte is the low end of s, so the DER structure stays valid and the signature check
	// itself has to refuse it.
	tampered[tampered.size() - 1] ^= 0x01;
	EXPECT_FALSE(relay::verifyP256Signature(pub, tampered, message));

	RelayBytes trailing = sig;
	// The signature is complete before the extra byte; a parser that stopped at the end of the
	// SEQUENCE would accept it.
	trailing.push_back(0);
	EXPECT_FALSE(relay::verifyP256Signature(pub, trailing, message));
	EXPECT_FALSE(relay::verifyP256Signature(pub, {}, message));

	RelayBytes badKey = pub;
	badKey[0] = 0x02;
	EXPECT_FALSE(relay::verifyP256Signature(badKey, sig, message));
	RelayBytes offCurve(65, 0x01);
	offCurve[0] = 0x04;
	EXPECT_FALSE(relay::verifyP256Signature(offCurve, sig, message));
}

TEST(RelaySignature, rawRAndSFormIsRefused)
{
	const auto key = P256SigningPrivateKey::generate();
	const RelayBytes message = {1, 2, 3};
	const auto der = key.signDER(message);
	// Unwrap the DER SEQUENCE of two INTEGERs into 32-byte r and s.
	ASSERT_GE(der.size(), 8u);
	// Skips the SEQUENCE tag and a single length byte. Two P-256 integers take at most 2 * (2 +
	// 33) = 70 bytes, so the length fits in one byte.
	std::size_t pos = 2;
	RelayBytes raw;
	for (int i = 0; i < 2; ++i) {
		ASSERT_EQ(der[pos], 0x02);
		std::size_t len = der[pos + 1];
		RelayBytes v(der.begin() + pos + 2, der.begin() + pos + 2 + len);
		// DER integers are signed, so a 32-byte value with its top bit set gains a leading zero
		// and takes 33 bytes.
		while (v.size() > 32 && v.front() == 0)
			v.erase(v.begin());
		// DER also drops needless leading zeros, so a short value is padded on the left. The loop
		// above must come first, or 33 bytes would make this size wrap around.
		RelayBytes padded(32 - v.size(), 0);
		padded.insert(padded.end(), v.begin(), v.end());
		raw.insert(raw.end(), padded.begin(), padded.end());
		pos += 2 + len;
	}
	ASSERT_EQ(raw.size(), 64u);
	// Holds the same r and s as the DER signature, so only the encoding can be the reason for
	// refusal.
	EXPECT_FALSE(relay::verifyP256Signature(key.publicKeyX963(), raw, message));
}

TEST(RelaySignature, rawPrivateKeyRoundTrip)
{
	RelayBytes scalar(32, 0);
	scalar[31] = 1; // the scalar 1: its public key is the generator
	const auto one = P256SigningPrivateKey::fromRawRepresentation(scalar);
	ASSERT_TRUE(one.has_value());
	EXPECT_EQ(relay::lowerHex(one->publicKeyX963()),
		"046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
		"4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
	const RelayBytes message = {9};
	EXPECT_TRUE(relay::verifyP256Signature(one->publicKeyX963(), one->signDER(message), message));

	// A valid scalar is exactly 32 bytes and lies from 1 to the curve order minus 1. Zero, a value
	// too large and a short input each give no key.
	EXPECT_FALSE(P256SigningPrivateKey::fromRawRepresentation(RelayBytes(32, 0)).has_value());
	EXPECT_FALSE(P256SigningPrivateKey::fromRawRepresentation(RelayBytes(32, 0xff)).has_value()); // above the order
	EXPECT_FALSE(P256SigningPrivateKey::fromRawRepresentation(RelayBytes(31, 1)).has_value());
}

TEST(RelayUnixTime, truncatesTowardZero)
{
	using namespace std::chrono;
	auto at = [](double seconds) { return WallTime(duration_cast<WallTime::duration>(duration<double>(seconds))); };
	EXPECT_EQ(relay::unixSeconds(at(0.5)), 0);
	EXPECT_EQ(relay::unixSeconds(at(1.9)), 1);
	// Rounding down would give -1 here and -2 for -1.5.
	EXPECT_EQ(relay::unixSeconds(at(-0.5)), 0);
	EXPECT_EQ(relay::unixSeconds(at(-1.5)), -1);
	// The second argument is an offset in seconds, and the sum is cut: 1000.7 + 3600 = 4600.7
	// gives 4600, and 10 - 20.5 = -10.5 gives -10.
	EXPECT_EQ(relay::unixSeconds(at(1000.7), 3600), 4600);
	EXPECT_EQ(relay::unixSeconds(at(10), -20.5), -10);
	// Infinity, NaN and sums beyond the signed 64-bit range (about 9.22e18) give nullopt instead
	// of a meaningless integer.
	EXPECT_EQ(relay::unixSeconds(at(0), std::numeric_limits<double>::infinity()), std::nullopt);
	EXPECT_EQ(relay::unixSeconds(at(0), std::numeric_limits<double>::quiet_NaN()), std::nullopt);
	EXPECT_EQ(relay::unixSeconds(at(0), 1e19), std::nullopt);
	EXPECT_EQ(relay::unixSeconds(at(0), -1e19), std::nullopt);
}

TEST(RelayStrictDecoding, readerAndStructuralFailures)
{
	static constexpr std::string_view keys[] = {"a", "b"};
	struct Case {
		const char *json;
		enum { ok, syntax, invalid } outcome;
	};
	// A well-formed array or a wrong key set is invalid, while a bare scalar counts as a syntax
	// error. Duplicates are refused at any depth, though sibling objects may share a key. The row
	// with "a" twice also lacks "b" yet expects syntax, so duplicates take precedence over the key
	// check.
	const std::vector<Case> cases = {
		{R"({"a":1,"b":2})", Case::ok},
		{R"({"b":2,"a":1})", Case::ok},
		{R"({"a":null,"b":2})", Case::ok}, // null counts as present
		{R"({"a":1})", Case::invalid},
		{R"({"a":1,"b":2,"c":3})", Case::invalid},
		{R"({"a":1,"B":2})", Case::invalid},
		{R"([1,2])", Case::invalid},
		{R"(1)", Case::syntax},
		{R"("a")", Case::syntax},
		{R"(null)", Case::syntax},
		{R"(true)", Case::syntax},
		{R"({"a":1,)", Case::syntax},
		{"", Case::syntax},
		{"{\"a\":\"\xff\",\"b\":1}", Case::syntax},
		// A duplicated key never lets the last value win.
		{R"({"a":1,"b":2,"a":3})", Case::syntax},
		{R"({"a":1,"a":1})", Case::syntax},
		{R"({"a":{"x":1,"x":2},"b":2})", Case::syntax},
		{R"({"a":[{"x":1,"x":2}],"b":2})", Case::syntax},
		{R"({"a":[{"x":1},{"x":2}],"b":{"x":3}})", Case::ok},
	};
	for (const auto &c : cases) {
		// EXPECT_THROW needs its type at compile time, so each outcome has its own branch.
		switch (c.outcome) {
		case Case::ok:
			EXPECT_NO_THROW(relay::parseObjectWithKeys<ProbeError>(c.json, keys)) << c.json;
			break;
		case Case::syntax:
			EXPECT_THROW(relay::parseObjectWithKeys<ProbeError>(c.json, keys), RelayJsonSyntaxError)
				<< c.json;
			break;
		case Case::invalid:
			EXPECT_THROW(relay::parseObjectWithKeys<ProbeError>(c.json, keys), ProbeError) << c.json;
			break;
		}
	}
}

TEST(RelayStrictDecoding, typedReaders)
{
	// "u" is the largest unsigned 64-bit value and "big" is one more. "whole" is read as the
	// integer 2 despite its fraction part, whereas "frac" must fail.
	const Json doc = Json::parse(R"({
		"i": -3, "u": 18446744073709551615, "neg": -1, "big": 18446744073709551616,
		"frac": 1.5, "whole": 2.0, "s": "x", "n": null, "b": true,
		"bytes": "AQI=", "url": "AQI", "list": ["a", "b"], "badlist": ["a", 1]
	})");
	EXPECT_EQ(relay::readSigned(doc, "i"), -3);
	EXPECT_EQ(relay::readUnsigned(doc, "u"), UINT64_MAX);
	EXPECT_EQ(relay::readUnsigned(doc, "whole"), 2u);
	EXPECT_TRUE(relay::readBoolean(doc, "b"));
	EXPECT_EQ(relay::readText(doc, "s"), "x");
	// Null reads as absent here, but a value of another type is still an error, as the last
	// failure row shows.
	EXPECT_EQ(relay::readOptionalText(doc, "n"), std::nullopt);
	EXPECT_EQ(relay::readBytes(doc, "bytes"), bytesOf({1, 2}));
	EXPECT_EQ(relay::readTexts(doc, "list"), (std::vector<std::string>{"a", "b"}));

	struct Fail {
		const char *what;
		std::function<void()> read;
	};
	// "u" fits unsigned but not signed. "url" lacks the padding that readBytes requires. A missing
	// key raises the same error type as a wrong type.
	const std::vector<Fail> failures = {
		{"negative unsigned", [&] { relay::readUnsigned(doc, "neg"); }},
		{"beyond 64 bits", [&] { relay::readUnsigned(doc, "big"); }},
		{"signed beyond range", [&] { relay::readSigned(doc, "u"); }},
		{"fraction", [&] { relay::readSigned(doc, "frac"); }},
		{"string as number", [&] { relay::readSigned(doc, "s"); }},
		{"number as string", [&] { relay::readText(doc, "i"); }},
		{"number as boolean", [&] { relay::readBoolean(doc, "i"); }},
		{"null text", [&] { relay::readText(doc, "n"); }},
		{"missing", [&] { relay::readText(doc, "zzz"); }},
		{"unpadded bytes", [&] { relay::readBytes(doc, "url"); }},
		{"list element", [&] { relay::readTexts(doc, "badlist"); }},
		{"optional of wrong type", [&] { relay::readOptionalText(doc, "i"); }},
	};
	for (const auto &f : failures)
		EXPECT_THROW(f.read(), RelayJsonTypeError) << f.what;
}

TEST(RelayValidationErrors, oneDetailFreeCasePerType)
{
	struct Other {};
	ProbeError a, b;
	EXPECT_EQ(a, b);
	EXPECT_EQ(a.value(), ProbeError::Case::invalidFields);
	static_assert(!std::is_same_v<ProbeError, RelayInvalidFields<Other>>);
	// The ProbeError handler must stand first: the RelayValidationError handler takes errors of
	// either message type and would hide a mix-up.
	try {
		throw RelayInvalidFields<Other>();
	} catch (const ProbeError &) {
		FAIL() << "errors of different message types must not mix";
	} catch (const RelayValidationError &) {
	}
}

TEST(PilotIdentity, constantsKeepTheirFormsAndRelations)
{
	using P = Stage2PilotIdentity;
	EXPECT_EQ(P::identityID.size(), 15u);
	EXPECT_EQ(P::teamID.size(), 10u);
	for (char c : P::teamID)
		EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
	EXPECT_EQ(P::bundleID.size(), 21u);
	EXPECT_EQ(P::voIPTopic, std::string(P::bundleID) + ".voip");
	EXPECT_EQ(P::keychainAccessGroup, std::string(P::teamID) + "." + std::string(P::bundleID));
	EXPECT_EQ(P::developmentAPNSEndpoint.size(), 26u);
	EXPECT_EQ(P::testFlightAPNSEndpoint.size(), 18u);
	EXPECT_NE(P::developmentAPNSEndpoint, P::testFlightAPNSEndpoint);
	EXPECT_TRUE(relay::isLowerHexDigest(P::manifestSHA256));
	EXPECT_EQ(P::displayName, "Rovuzo Pilot");
	EXPECT_EQ(P::urlScheme, "rovuzo-pilot");

	namespace pilot = relay::pilot;
	EXPECT_EQ(pilot::accountProfileID.size(), 6u);
	EXPECT_EQ(pilot::accountProfileRevision, 1u);
	EXPECT_EQ(pilot::deploymentID.size(), 17u);
	EXPECT_EQ(pilot::edgeTLSIdentity.size(), 15u);
	// The parts add up to the length checked next: 5 + 15 + 14 = 34.
	EXPECT_EQ(pilot::edgeSIPRoute, "sips:" + std::string(pilot::edgeTLSIdentity) + ";transport=tls");
	EXPECT_EQ(pilot::edgeSIPRoute.size(), 34u);
	EXPECT_EQ(pilot::normalizedAoR.size(), 28u);
	// Compares the first 4 + 6 + 1 = 11 characters: scheme, profile id and the at sign.
	EXPECT_EQ(pilot::normalizedAoR.substr(0, 4 + pilot::accountProfileID.size() + 1),
		"sip:" + std::string(pilot::accountProfileID) + "@");
	EXPECT_EQ(pilot::relayBaseURL.size(), 24u);
	EXPECT_EQ(pilot::relayBaseURL.substr(0, 8), "https://");
	// Without a final slash, a path that begins with one can be appended without doubling it.
	EXPECT_NE(pilot::relayBaseURL.back(), '/');
}
