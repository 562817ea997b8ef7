// AES: NIST SP 800-38A counter-mode vectors, GCM test cases (encrypt, then
// decrypt and authenticate), IV reuse, direction switches and the error rows.
#include <base/aes.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the AES interface against known answers in counter mode and GCM, then its error codes.
// The vectors are hex text that hex() turns into bytes, two characters each; an odd last character
// is dropped. Each test allocates a context with key and IV, feeds it data and compares the
// output, with aes_set_iv between passes that reuse a context. For GCM the order matters:
// additional data first, then the text, then the tag.
std::vector<uint8_t> hex(const std::string &s)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
	return v;
}

// Releases the context when the scope ends, also when a failed ASSERT returns early from the test.
struct AesRef {
	struct aes *p = nullptr;
	~AesRef() { mem_deref(p); }
};

struct CtrVector {
	const char *name;
	const char *key;
	const char *iv;
	const char *pt;
	const char *ct;
};

// Four blocks of 16 bytes, 64 in all, shared by both counter-mode vectors.
const char *const kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172a"
				   "ae2d8a571e03ac9c9eb76fac45af8e51"
				   "30c81c46a35ce411e5fbc1191a0a52ef"
				   "f69f2445df4f9b17ad2b417be66c3710";

const CtrVector kCtr[] = {
	{"F.5.1 CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kSp80038aPlain,
		"874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
		"5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
	{"F.5.5 CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
		"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kSp80038aPlain,
		"601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
		"2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(AesCtr, KnownAnswerVectorsBothDirections)
{
	for (const auto &v : kCtr) {
		SCOPED_TRACE(v.name);
		auto key = hex(v.key), iv = hex(v.iv), pt = hex(v.pt), ct = hex(v.ct);
		AesRef a;
		// The key length is given in bits: 32 hex characters are 16 bytes, so 128.
		ASSERT_EQ(0, aes_alloc(&a.p, AES_MODE_CTR, key.data(), key.size() * 8, iv.data()));
		std::vector<uint8_t> out(pt.size());
		ASSERT_EQ(0, aes_encr(a.p, out.data(), pt.data(), pt.size()));
		EXPECT_EQ(ct, out);

		// Same IV again: decryption gives the plaintext back.
		aes_set_iv(a.p, iv.data());
		ASSERT_EQ(0, aes_decr(a.p, out.data(), ct.data(), ct.size()));
		EXPECT_EQ(pt, out);
	}
}

// The key stream continues across calls that split blocks, also when the
// direction changes between them.
TEST(AesCtr, KeyStreamContinuesAcrossOddChunks)
{
	const auto &v = kCtr[0];
	auto key = hex(v.key), iv = hex(v.iv), pt = hex(v.pt), ct = hex(v.ct);
	AesRef a;
	ASSERT_EQ(0, aes_alloc(&a.p, AES_MODE_CTR, key.data(), 128, iv.data()));
	std::vector<uint8_t> out(pt.size());
	size_t off = 0;
	bool enc = true;
	// The sizes add up to the 64 bytes of plaintext. The cuts fall at 7, 20, 21 and 41, none on a
	// block boundary, so each call has to resume inside a block.
	for (size_t chunk : {7u, 13u, 1u, 20u, 23u}) {
		// Decryption is fed plaintext too and still yields ciphertext, because in counter mode
		// both directions XOR the input with the same key stream.
		int err = enc ? aes_encr(a.p, out.data() + off, pt.data() + off, chunk)
			      : aes_decr(a.p, out.data() + off, pt.data() + off, chunk);
		ASSERT_EQ(0, err);
		off += chunk;
		enc = !enc;
	}
	ASSERT_EQ(pt.size(), off);
	EXPECT_EQ(ct, out);
}

struct GcmVector {
	const char *name;
	const char *key;
	const char *iv;
	const char *aad;
	const char *pt;
	const char *ct;
	const char *tag;
};

const char *const kGcmKey128 = "feffe9928665731c6d6a8f9467308308";
// 60 bytes: three full blocks and a last one of 12, so the vectors using it also cover a partial
// block.
const char *const kGcmPlain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
			      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";

const GcmVector kGcm[] = {
	{"test case 2", "00000000000000000000000000000000", "000000000000000000000000", "",
		"00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
		"ab6e47d42cec13bdf53a67b21257bddf"},
	{"test case 4", kGcmKey128, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
		"42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
		"21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
		"5bc94fbc3221a5db94fae95ae7121a47"},
	{"test case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
		"", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
		"d0d1c8a799996bf0265b98b5d48ab919"},
	{"test case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
		"feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
		"522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
		"8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
		"76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswerEncryptThenDecryptAndAuthenticate)
{
	for (const auto &v : kGcm) {
		SCOPED_TRACE(v.name);
		auto key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), pt = hex(v.pt), ct = hex(v.ct),
		     tag = hex(v.tag);

		AesRef enc;
		ASSERT_EQ(0, aes_alloc(&enc.p, AES_MODE_GCM, key.data(), key.size() * 8, iv.data()));
		if (!aad.empty()) {
			// A null output marks the input as additional data: it enters the tag but produces no
			// text. It has to come before the first plaintext.
			ASSERT_EQ(0, aes_encr(enc.p, nullptr, aad.data(), aad.size()));
		}
		std::vector<uint8_t> out(pt.size());
		ASSERT_EQ(0, aes_encr(enc.p, out.data(), pt.data(), pt.size()));
		EXPECT_EQ(ct, out);
		std::vector<uint8_t> got(16);
		// The tag covers the whole packet, so it is fetched only after the last aes_encr call.
		ASSERT_EQ(0, aes_get_authtag(enc.p, got.data(), got.size()));
		EXPECT_EQ(tag, got);

		// A second context decrypts and checks the tag; a flipped bit fails.
		for (int flip = 0; flip < 2; flip++) {
			AesRef dec;
			ASSERT_EQ(0, aes_alloc(&dec.p, AES_MODE_GCM, key.data(), key.size() * 8, iv.data()));
			if (!aad.empty()) {
				ASSERT_EQ(0, aes_decr(dec.p, nullptr, aad.data(), aad.size()));
			}
			ASSERT_EQ(0, aes_decr(dec.p, out.data(), ct.data(), ct.size()));
			// The plaintext comes out right even in the round with the bad tag, since decryption
			// runs before the check. Callers must not rely on it until aes_authenticate has
			// returned 0.
			EXPECT_EQ(pt, out);
			auto check = tag;
			if (flip)
				check[5] ^= 0x10;
			EXPECT_EQ(flip ? RV_EAUTH : 0, aes_authenticate(dec.p, check.data(), check.size()));
		}
	}
}

// One context per direction switch: encrypt a packet, set the IV again and
// decrypt it on the same context; the next packet with a new IV encrypts
// correctly again.
TEST(AesGcm, SameContextSwitchesDirectionPerPacket)
{
	// This vector has both additional data and a partial last block.
	const auto &v = kGcm[1];
	auto key = hex(v.key), iv = hex(v.iv), aad = hex(v.aad), pt = hex(v.pt), ct = hex(v.ct), tag = hex(v.tag);
	AesRef a;
	ASSERT_EQ(0, aes_alloc(&a.p, AES_MODE_GCM, key.data(), 128, iv.data()));
	// Both rounds use the same packet and IV, so anything left over from the first round's
	// decryption would show as a wrong ciphertext or tag in the second.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		std::vector<uint8_t> out(pt.size()), got(16);
		aes_set_iv(a.p, iv.data());
		ASSERT_EQ(0, aes_encr(a.p, nullptr, aad.data(), aad.size()));
		ASSERT_EQ(0, aes_encr(a.p, out.data(), pt.data(), pt.size()));
		ASSERT_EQ(0, aes_get_authtag(a.p, got.data(), got.size()));
		EXPECT_EQ(ct, out);
		EXPECT_EQ(tag, got);

		// Starts the packet over for the other direction; the additional data must be fed again as
		// well, because the tag computation restarts.
		aes_set_iv(a.p, iv.data());
		ASSERT_EQ(0, aes_decr(a.p, nullptr, aad.data(), aad.size()));
		ASSERT_EQ(0, aes_decr(a.p, out.data(), ct.data(), ct.size()));
		EXPECT_EQ(pt, out);
		EXPECT_EQ(0, aes_authenticate(a.p, tag.data(), tag.size()));
	}
}

TEST(Aes, ErrorRows)
{
	const uint8_t key[32] = {1, 2, 3};
	const uint8_t iv[16] = {};
	uint8_t buf[16] = {};
	AesRef a;
	// A key size or mode that is not offered gives RV_ENOTSUP, while a missing pointer gives
	// RV_EINVAL.
	EXPECT_EQ(RV_ENOTSUP, aes_alloc(&a.p, AES_MODE_CTR, key, 192, iv));
	EXPECT_EQ(RV_ENOTSUP, aes_alloc(&a.p, static_cast<enum aes_mode>(2), key, 128, iv));
	EXPECT_EQ(RV_EINVAL, aes_alloc(nullptr, AES_MODE_CTR, key, 128, iv));
	EXPECT_EQ(RV_EINVAL, aes_alloc(&a.p, AES_MODE_CTR, nullptr, 128, iv));
	// None of the refused calls may have stored a context.
	EXPECT_EQ(nullptr, a.p);

	ASSERT_EQ(0, aes_alloc(&a.p, AES_MODE_CTR, key, 256, iv));
	// Tags belong to GCM; on a counter-mode context both tag calls are refused before the buffer
	// matters.
	EXPECT_EQ(RV_ENOTSUP, aes_get_authtag(a.p, buf, 16));
	EXPECT_EQ(RV_ENOTSUP, aes_authenticate(a.p, buf, 16));
	EXPECT_EQ(RV_EINVAL, aes_encr(nullptr, buf, buf, 16));
	EXPECT_EQ(RV_EINVAL, aes_encr(a.p, buf, nullptr, 16));
	EXPECT_EQ(RV_EINVAL, aes_decr(a.p, buf, nullptr, 16));
	// Counter mode has no additional data: a missing output is refused.
	EXPECT_EQ(RV_EINVAL, aes_encr(a.p, nullptr, buf, 16));
	// There is no result to compare: these calls pass by returning without a crash.
	aes_set_iv(nullptr, iv);
	aes_set_iv(a.p, nullptr);

	AesRef g;
	ASSERT_EQ(0, aes_alloc(&g.p, AES_MODE_GCM, key, 128, iv));
	EXPECT_EQ(RV_EINVAL, aes_get_authtag(g.p, nullptr, 16));
	EXPECT_EQ(RV_EINVAL, aes_authenticate(g.p, nullptr, 16));
	// A tag longer than the cipher's cannot be set.
	uint8_t longtag[17] = {};
	// 17 bytes against GCM's limit of 16. The code differs from the RV_EAUTH of a tag that has a
	// valid length but does not match.
	EXPECT_EQ(RV_EPROTO, aes_authenticate(g.p, longtag, sizeof(longtag)));
}

} // namespace
