// Known-answer tests for the digests, HMAC and CRC-32; random numbers with a
// failing generator; byte order and file helpers.
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_METHOD lets a test make the generator fail

#include "scoped_env.h"

#include <base/crc32.h>
#include <base/errnum.h>
#include <base/hmac.h>

#include <base/md5.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/sha.h>
#include <base/sys.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Compares digests, HMACs, CRC-32, random draws and system helpers with known answers or with
// properties that must hold. The small helpers here build input bytes and turn output into
// lowercase hex, so results can be compared with string literals. Where a length limit matters, a
// marker byte placed after the requested output must survive the call. Two kinds of process-wide
// state are changed for a while: FailingRand swaps OpenSSL's generator and puts it back in
// TearDown(), and the user name test overrides environment variables inside nested scopes.
std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}
	return out;
}

std::vector<uint8_t> bytes(const std::string &s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> repeat(uint8_t b, size_t n)
{
	return std::vector<uint8_t>(n, b);
}

// Both ends are included, so 0x01 to 0x19 gives 25 bytes. The int counter can pass 255; a uint8_t
// one would wrap and loop forever when to is 0xff.
std::vector<uint8_t> counting(uint8_t from, uint8_t to)
{
	std::vector<uint8_t> v;
	for (int b = from; b <= to; b++)
		v.push_back(static_cast<uint8_t>(b));
	return v;
}

TEST(Digest, KnownAnswers)
{
	struct Case {
		std::string input;
		const char *md5;
		const char *sha1;
		const char *sha256;
	};
	// The third input is 56 bytes long. With the padding byte and the 8-byte length it no longer
	// fits one 64-byte block, so the digests must process a second one.
	const Case cases[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
			"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
			"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
			"84983e441c3bd26ebaae4aa1f95129e5e54670f1",
			"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	};
	for (const auto &c : cases) {
		auto in = bytes(c.input);
		uint8_t md[32];
		ASSERT_EQ(md5(in.data(), in.size(), md), 0);
		EXPECT_EQ(hex(md, MD5_SIZE), c.md5) << c.input;
		ASSERT_EQ(sha1(in.data(), in.size(), md), 0);
		EXPECT_EQ(hex(md, SHA1_SIZE), c.sha1) << c.input;
		ASSERT_EQ(sha256(in.data(), in.size(), md), 0);
		EXPECT_EQ(hex(md, SHA256_SIZE), c.sha256) << c.input;
	}

	uint8_t md[16];
	// A null pointer is valid input when the length is zero and gives the digest of the empty
	// message; with a non-zero length it is an error.
	EXPECT_EQ(md5(nullptr, 0, md), 0);
	EXPECT_EQ(hex(md, 16), "d41d8cd98f00b204e9800998ecf8427e");
	EXPECT_EQ(md5(nullptr, 3, md), RV_EINVAL);
}

// One key and message shared by both hash kinds; a null digest makes the test skip that kind.
struct HmacCase {
	std::vector<uint8_t> key;
	std::vector<uint8_t> data;
	const char *sha1;   // RFC 2202, null when not listed there
	const char *sha256; // RFC 4231, null when not listed there
};

// The keys run from 4 to 131 bytes. Those of 80 and 131 bytes exceed the 64-byte block, so HMAC
// must hash them before use.
std::vector<HmacCase> hmac_cases()
{
	return {
		{repeat(0x0b, 20), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
			"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
		{bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
			"5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
		{repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
			"773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
		{counting(0x01, 0x19), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
			"82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
		{repeat(0x0c, 20), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", nullptr},
		{repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
			"aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
		{repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
			"e8e99d0f45237d786d6bbaa7965c7808bbff1a91", nullptr},
		{repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"), nullptr,
			"60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
		{repeat(0xaa, 131),
			bytes("This is a test using a larger than block-size key and a larger than "
			      "block-size data. The key needs to be hashed before being used by the "
			      "HMAC algorithm."),
			nullptr, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
	};
}

TEST(Hmac, Rfc2202AndRfc4231Vectors)
{
	for (const auto &c : hmac_cases()) {
		for (int kind : {HMAC_HASH_SHA1, HMAC_HASH_SHA256}) {
			const char *want = kind == HMAC_HASH_SHA1 ? c.sha1 : c.sha256;
			if (!want)
				continue;
			size_t len = kind == HMAC_HASH_SHA1 ? 20 : 32;

			struct hmac *h = nullptr;
			ASSERT_EQ(hmac_create(&h, kind, c.key.data(), c.key.size()), 0);
			// Larger than either digest, so md[len] is a valid marker byte: index 20 for SHA-1, 32
			// for SHA-256.
			uint8_t md[40];
			std::memset(md, 0x5a, sizeof(md));
			ASSERT_EQ(hmac_digest(h, md, len, c.data.data(), c.data.size()), 0);
			EXPECT_EQ(hex(md, len), want) << "kind " << kind;
			EXPECT_EQ(md[len], 0x5a); // nothing written beyond the digest
			mem_deref(h);

			if (kind == HMAC_HASH_SHA1) {
				ASSERT_EQ(
					hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), md, 20), 0);
				EXPECT_EQ(hex(md, 20), want);
			}
		}
	}
}

// Keyed states are kept per key for a few keys at a time: many keys used in
// turn, of every length around the block size, never borrow another key's
// states.
TEST(Hmac, KeyedStatesAgreeWithOneShotAcrossKeys)
{
	std::vector<std::vector<uint8_t>> keys;
	// Each key has kl bytes starting at the value kl: 64 gives 64 to 127. Length 16 occurs twice,
	// and the flipped bit below turns the last key's first byte from 16 into 17, so length alone
	// cannot identify a key.
	for (size_t kl : {1, 16, 20, 63, 64, 65, 7, 16})
		keys.push_back(counting(static_cast<uint8_t>(kl), static_cast<uint8_t>(kl + kl - 1)));
	keys.back()[0] ^= 1; // same length as another, one bit apart

	for (int round = 0; round < 3; ++round) {
		for (size_t i = 0; i < keys.size(); ++i) {
			// The stride changes with the round to vary which key follows which. Over eight keys,
			// round 0 goes 0, 1, 2 and so on, round 1 visits 0, 2, 4, 6 twice, and round 2 goes 0,
			// 3, 6, 1, 4, 7, 2, 5.
			const auto &k = keys[(i * (round + 1)) % keys.size()];
			const std::vector<uint8_t> d = repeat(static_cast<uint8_t>(i + round), 7 + 37 * i);
			uint8_t want[20], got[20];
			unsigned int wl = 0;
			// OpenSSL's one-shot HMAC is the reference, computed afresh from the key.
			ASSERT_NE(nullptr,
				HMAC(EVP_sha1(), k.data(), static_cast<int>(k.size()), d.data(), d.size(), want, &wl));
			ASSERT_EQ(0, hmac_sha1(k.data(), k.size(), d.data(), d.size(), got, sizeof(got)));
			EXPECT_EQ(hex(want, 20), hex(got, 20)) << "key length " << k.size();
		}
	}
}

TEST(Hmac, ShortOutputTakesTheLeadingBytes)
{
	// RFC 4231 case 5: HMAC-SHA-256 truncated to 128 bits.
	auto key = repeat(0x0c, 20);
	auto data = bytes("Test With Truncation");
	struct hmac *h = nullptr;
	ASSERT_EQ(hmac_create(&h, HMAC_HASH_SHA256, key.data(), key.size()), 0);
	uint8_t md[17];
	md[16] = 0x5a;
	ASSERT_EQ(hmac_digest(h, md, 16, data.data(), data.size()), 0);
	EXPECT_EQ(hex(md, 16), "a3b6167473100ee06e0c796c2955552b");
	EXPECT_EQ(md[16], 0x5a);
	mem_deref(h);

	// An SRTP-style 80-bit tag from HMAC-SHA1.
	uint8_t tag[11];
	tag[10] = 0x5a;
	// Same key and message as the truncation row in hmac_cases(), so the tag must be the first ten
	// bytes of that SHA-1 result.
	ASSERT_EQ(hmac_sha1(key.data(), key.size(), data.data(), data.size(), tag, 10), 0);
	EXPECT_EQ(hex(tag, 10), "4c1a03424b55e07fe7f2");
	EXPECT_EQ(tag[10], 0x5a);
}

TEST(Hmac, ArgumentErrors)
{
	const uint8_t key[] = {1, 2, 3};
	struct hmac *h = nullptr;
	// An unknown hash kind has its own error code, distinct from the one for a bad key or handle.
	EXPECT_EQ(hmac_create(&h, 2, key, sizeof(key)), RV_ENOTSUP);
	EXPECT_EQ(hmac_create(&h, -1, key, sizeof(key)), RV_ENOTSUP);
	EXPECT_EQ(hmac_create(&h, HMAC_HASH_SHA1, key, 0), RV_EINVAL);
	EXPECT_EQ(hmac_create(&h, HMAC_HASH_SHA1, nullptr, 3), RV_EINVAL);
	EXPECT_EQ(hmac_create(nullptr, HMAC_HASH_SHA1, key, 3), RV_EINVAL);
	EXPECT_EQ(h, nullptr);

	ASSERT_EQ(hmac_create(&h, HMAC_HASH_SHA1, key, sizeof(key)), 0);
	uint8_t md[20];
	EXPECT_EQ(hmac_digest(nullptr, md, 20, key, 3), RV_EINVAL);
	EXPECT_EQ(hmac_digest(h, nullptr, 20, key, 3), RV_EINVAL);
	EXPECT_EQ(hmac_digest(h, md, 0, key, 3), RV_EINVAL);
	EXPECT_EQ(hmac_digest(h, md, 20, nullptr, 3), RV_EINVAL);
	// Empty data is refused here, whereas md5() accepts a zero length.
	EXPECT_EQ(hmac_digest(h, md, 20, key, 0), RV_EINVAL);
	mem_deref(h);
}

TEST(Crc32, CheckValueAndContinuation)
{
	EXPECT_EQ(base_crc32(0, "123456789", 9), 0xCBF43926u);
	// The result of one call is the starting value of the next, so two pieces must give the same
	// CRC as the whole string.
	uint32_t crc = base_crc32(0, "1234", 4);
	EXPECT_EQ(base_crc32(crc, "56789", 5), 0xCBF43926u);
	EXPECT_EQ(base_crc32(0, "", 0), 0u);
	// Null data returns the running value unchanged, even with a non-zero length.
	EXPECT_EQ(base_crc32(0x1234, nullptr, 5), 0x1234u);
	// STUN's FINGERPRINT input of one zero byte
	const uint8_t zero = 0;
	EXPECT_EQ(base_crc32(0, &zero, 1), 0xD202EF8Du);
}

// Random numbers

TEST(Rand, StringsUseTheAlphabet)
{
	const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	char s[9];
	std::memset(s, 'x', sizeof(s));
	// The size includes the terminator: 1 leaves room for '\0' alone and must not touch s[1],
	// while 9 gives eight characters.
	ASSERT_EQ(rand_str(s, 1), 0);
	EXPECT_EQ(s[0], '\0');
	EXPECT_EQ(s[1], 'x');

	ASSERT_EQ(rand_str(s, 9), 0);
	EXPECT_EQ(std::strlen(s), 8u);
	for (int i = 0; i < 8; i++)
		EXPECT_NE(alphabet.find(s[i]), std::string::npos) << s;

	EXPECT_EQ(rand_str(s, 0), 0);
	EXPECT_EQ(rand_str(nullptr, 9), RV_EINVAL);
}

TEST(Rand, DrawsVary)
{
	std::set<uint64_t> seen;
	for (int i = 0; i < 16; i++) {
		uint64_t v = 0;
		ASSERT_EQ(rand_u64(&v), 0);
		seen.insert(v);
	}
	// Sixteen draws must give at least 15 distinct values, which tolerates a single repeat.
	EXPECT_GT(seen.size(), 14u);

	uint16_t v16;
	uint32_t v32;
	EXPECT_EQ(rand_u16(&v16), 0);
	EXPECT_EQ(rand_u32(&v32), 0);
	EXPECT_EQ(rand_u16(nullptr), RV_EINVAL);
	EXPECT_EQ(rand_u32(nullptr), RV_EINVAL);
	EXPECT_EQ(rand_u64(nullptr), RV_EINVAL);
	EXPECT_EQ(rand_bytes(nullptr, 4), RV_EINVAL);

	// Zeroed first, so a call that wrote nothing would leave 64 zero bytes. Random data has a zero
	// in about one byte of 256, far below the limit of 16.
	uint8_t buf[64] = {};
	ASSERT_EQ(rand_bytes(buf, sizeof(buf)), 0);
	int zeros = 0;
	for (uint8_t b : buf)
		zeros += b == 0;
	EXPECT_LT(zeros, 16);
}

// Installs a generator that always fails, for the lifetime of the fixture.
class FailingRand : public ::testing::Test {
protected:
	// Returning 0 is how a RAND_METHOD signals failure. The error is raised as well, so the queue
	// holds a reason to print and the test can check that it is cleared afterwards.
	static int fail_bytes(unsigned char *, int)
	{
		ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
		return 0;
	}
	static int fail_status() { return 0; }

	void SetUp() override
	{
		// Start the library's own generator first so its clean-up at exit
		// finds it in its usual state.
		uint8_t b;
		ASSERT_EQ(rand_bytes(&b, 1), 0);

		// Copies the default method and replaces three entries. OpenSSL keeps the pointer it is
		// given, not a copy, so method_ is a member and has to live until TearDown() uninstalls
		// it.
		method_ = *RAND_OpenSSL();
		method_.bytes = fail_bytes;
		method_.pseudorand = fail_bytes;
		method_.status = fail_status;
		ASSERT_EQ(RAND_set_rand_method(&method_), 1);
	}
	void TearDown() override
	{
		// Null makes OpenSSL return to its default method, so later tests draw normally.
		RAND_set_rand_method(nullptr);
		ERR_clear_error();
	}

	RAND_METHOD method_;
};

TEST_F(FailingRand, EveryDrawFailsWithoutHandingOutAValue)
{
	testing::internal::CaptureStderr();

	// Recognisable values, so that a draw which fails after writing to its output shows up below.
	uint16_t v16 = 0x1111;
	uint32_t v32 = 0x22222222;
	uint64_t v64 = 0x3333333333333333;
	uint8_t buf[8];
	std::memset(buf, 0x44, sizeof(buf));
	char str[9] = "previous";

	EXPECT_EQ(rand_u16(&v16), RV_EIO);
	EXPECT_EQ(rand_u32(&v32), RV_EIO);
	EXPECT_EQ(rand_u64(&v64), RV_EIO);
	EXPECT_EQ(rand_bytes(buf, sizeof(buf)), RV_EIO);
	EXPECT_EQ(rand_str(str, sizeof(str)), RV_EIO);

	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_THAT(err, testing::HasSubstr("rand: RAND_bytes() error: "));

	EXPECT_EQ(v16, 0x1111);
	EXPECT_EQ(v32, 0x22222222u);
	EXPECT_EQ(v64, 0x3333333333333333u);
	// Unlike the integers, the string is not left as it was: a failed draw empties it.
	EXPECT_STREQ(str, "");
	EXPECT_EQ(ERR_peek_error(), 0u); // the library's error queue is cleared

	// Nothing to draw: no failure.
	EXPECT_EQ(rand_str(str, 1), 0);
	EXPECT_EQ(rand_bytes(buf, 0), 0);
}

// Byte order and files

TEST(Sys, ByteOrder)
{
	const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	uint64_t v;
	std::memcpy(&v, in, 8);
	uint64_t n = sys_htonll(v);
	uint8_t out[8];
	std::memcpy(out, &n, 8);
	// Reversed bytes are the right answer on a little-endian host, where network order means
	// swapping all eight. A big-endian host would keep 01 to 08.
	EXPECT_EQ(hex(out, 8), "0807060504030201");
	EXPECT_EQ(sys_ntohll(n), v);

	// Converting to or from little-endian changes nothing on such a host either.
	EXPECT_EQ(sys_htols(0x1234), 0x1234);
	EXPECT_EQ(sys_ltohs(0x1234), 0x1234);
	EXPECT_EQ(sys_ltohl(0x12345678u), 0x12345678u);
	EXPECT_EQ(sys_htoll(0x0102030405060708ull), 0x0102030405060708ull);
}

TEST(Sys, FileTests)
{
	// The process ID keeps test runs at the same time out of each other's directory.
	auto dir = std::filesystem::temp_directory_path() / ("sys_test_" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	auto file = dir / "f.txt";
	std::ofstream(file) << "x";

	EXPECT_TRUE(fs_isdir(dir.c_str()));
	EXPECT_FALSE(fs_isfile(dir.c_str()));
	EXPECT_TRUE(fs_isfile(file.c_str()));
	EXPECT_FALSE(fs_isdir(file.c_str()));
	EXPECT_FALSE(fs_isdir((dir / "missing").c_str()));
	EXPECT_FALSE(fs_isfile((dir / "missing").c_str()));
	EXPECT_FALSE(fs_isdir(nullptr));
	EXPECT_FALSE(fs_isfile(nullptr));

	std::filesystem::remove_all(dir);
}

TEST(Sys, UserNameAndHome)
{
	struct passwd *pw = getpwuid(getuid());
	ASSERT_NE(pw, nullptr);
	// Copied at once, because a later passwd lookup in this process may overwrite the record
	// getpwuid() returned.
	const std::string me = pw->pw_name;
	const std::string home = pw->pw_dir;

	{
		ScopedEnv logname("LOGNAME", me.c_str());
		ScopedEnv user("USER", "someone-else");
		EXPECT_STREQ(sys_username(), me.c_str());

		char buf[256];
		ASSERT_EQ(fs_gethome(buf, sizeof(buf)), 0);
		EXPECT_EQ(buf, home);

		char small[4];
		// A short buffer is not an error: the path is cut to three characters plus the terminator,
		// so "/home/x" would become "/ho".
		ASSERT_EQ(fs_gethome(small, sizeof(small)), 0);
		EXPECT_EQ(std::string(small), home.substr(0, 3));

		EXPECT_EQ(fs_gethome(nullptr, 10), RV_EINVAL);
		EXPECT_EQ(fs_gethome(buf, 0), RV_EINVAL);
	}
	{
		ScopedEnv logname("LOGNAME", nullptr);
		ScopedEnv user("USER", me.c_str());
		EXPECT_STREQ(sys_username(), me.c_str());
	}
	{
		ScopedEnv logname("LOGNAME", "no-such-user-rovuzo");
		char buf[64];
		// The home directory is looked up by the name from the environment, so a name without a
		// passwd entry fails instead of falling back to the current user.
		EXPECT_EQ(fs_gethome(buf, sizeof(buf)), RV_ENOENT);
	}
}

TEST(Sys, SleepZeroReturnsAtOnce)
{
	EXPECT_EQ(sys_usleep(0), 0);
	EXPECT_EQ(sys_usleep(1000), 0);
}

} // namespace

namespace {

TEST(Digest, Md5OfPrintedText)
{
	// HTTP digest style: MD5 of "user:realm:password"
	uint8_t md[16];
	ASSERT_EQ(md5_printf(md, "%s:%s:%s", "Mufasa", "testrealm@host.com", "Circle Of Life"), 0);
	EXPECT_EQ(hex(md, 16), "939e7578ed9e3c518a452acee763bce9");

	// The format yields the three characters "123". Equality with md5() over 3 bytes shows that
	// the terminator is not hashed.
	ASSERT_EQ(md5_printf(md, "%u%s", 123u, ""), 0);
	uint8_t want[16];
	EXPECT_EQ(0, md5(reinterpret_cast<const uint8_t *>("123"), 3, want));
	EXPECT_EQ(hex(md, 16), hex(want, 16));

	EXPECT_EQ(md5_printf(nullptr, "x"), RV_EINVAL);
}

} // namespace
