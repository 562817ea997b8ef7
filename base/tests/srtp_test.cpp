// SRTP and SRTCP: the RFC 3711 key-derivation values, byte-for-byte
// agreement with libsrtp2 for every suite (both directions, RTP and RTCP,
// across a sequence wrap), replay windows, stream limits, and forged
// packets that must change nothing.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/srtp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

#ifdef ROVUZO_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time up to the terminator, so an odd last digit is dropped. It skips no
// spaces, so the input must be packed digits: "E1F9" gives 0xE1, 0xF9.
Bytes hex(const char *s)
{
	Bytes b;
	for (; s[0] && s[1]; s += 2)
		b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
	return b;
}

TEST(SrtpKdf, Rfc3711KnownAnswers)
{
	const Bytes mkey = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
	const Bytes msalt = hex("0EC675AD498AFEEBB6960B3AABE6");
	// The length of `want` also sets how many bytes are asked of srtp_derive.
	struct Case {
		uint8_t label;
		const char *want;
	};
	// Labels 0, 2 and 1 are the cipher key (16 bytes), the salt (14) and the authentication key
	// (20). The last is longer than one 16-byte AES block, so it also covers output that runs into
	// a second block.
	const Case cases[] = {
		{0, "C61E7A93744F39EE10734AFE3FF7A087"},
		{2, "30CBBC08863D8C85D49DB34A9AE1"},
		{1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
	};
	for (const auto &c : cases) {
		const Bytes want = hex(c.want);
		Bytes out(want.size());
		ASSERT_EQ(0, srtp_derive(out.data(), out.size(), mkey.data(), mkey.size(), msalt.data(), msalt.size(),
				     c.label))
			<< "label " << int(c.label);
		EXPECT_EQ(want, out) << "label " << int(c.label);
	}
}

TEST(SrtpSuites, NamesLengthsAndArguments)
{
	struct Case {
		int suite;
		const char *name;
		// Master key and master salt together: 16 + 14 = 30 and 32 + 14 = 46 for the counter-mode
		// suites, 16 + 12 = 28 and 32 + 12 = 44 for GCM. The rows 6 and -1 sit just outside the
		// range on either side and give "?" and 0.
		size_t keylen;
	};
	const Case cases[] = {
		{0, "AES_CM_128_HMAC_SHA1_32", 30},
		{1, "AES_CM_128_HMAC_SHA1_80", 30},
		{2, "AES_256_CM_HMAC_SHA1_32", 46},
		{3, "AES_256_CM_HMAC_SHA1_80", 46},
		{4, "AEAD_AES_128_GCM", 28},
		{5, "AEAD_AES_256_GCM", 44},
		{6, "?", 0},
		{-1, "?", 0},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(c.name, srtp_suite_name(c.suite));
		EXPECT_EQ(c.keylen, srtp_suite_keylen(c.suite)) << c.suite;
	}
	uint8_t key[46] = {};
	struct srtp *s = nullptr;
	EXPECT_EQ(RV_EINVAL, srtp_alloc(nullptr, 1, key, 30, 0));
	EXPECT_EQ(RV_EINVAL, srtp_alloc(&s, 1, nullptr, 30, 0));
	EXPECT_EQ(RV_EINVAL, srtp_alloc(&s, 1, key, 29, 0));
	// An unknown suite has its own error, apart from the RV_EINVAL of a wrong key length or a null
	// argument. After all these failures `s` must still be null.
	EXPECT_EQ(RV_ENOTSUP, srtp_alloc(&s, 9, key, 30, 0));
	EXPECT_EQ(nullptr, s);
}

// Builds a 12-byte RTP header with `seq` in bytes 2-3 and `ssrc` in bytes 8-11, then the optional
// extension and the payload. The timestamp is the same in each packet.
Bytes rtp_packet(uint16_t seq, uint32_t ssrc, size_t payload = 40, bool ext = false)
{
	Bytes p = {0x80, 0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x12, 0x34, 0x56, 0x78,
		static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
		static_cast<uint8_t>(ssrc)};
	p[1] = 0x60; // payload type 96
	if (ext) {
		// The X bit announces the extension: a 4-byte header (0xBEDE, length of one 32-bit word)
		// and that one word, 8 bytes in all. It lengthens the part of the packet that is
		// authenticated but not encrypted.
		p[0] |= 0x10;
		const uint8_t x[] = {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00};
		p.insert(p.end(), x, x + sizeof(x));
	}
	// The content depends on `seq`, so packets differ from one another: seq 100 gives 100, 107,
	// 114 and so on, modulo 256.
	for (size_t i = 0; i < payload; i++)
		p.push_back(static_cast<uint8_t>(i * 7 + seq));
	return p;
}

// The result is 20 bytes, two RTCP packets in one compound. The length fields count 32-bit words
// minus one: 1 for the 8-byte report, 2 for the 12-byte SDES.
Bytes rtcp_packet(uint32_t ssrc)
{
	// Receiver report without blocks plus some bytes of an SDES chunk.
	Bytes p = {0x80, 201, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
		static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
	const uint8_t sdes[] = {0x81, 202, 0x00, 0x02, 0, 0, 0, 1, 1, 2, 'a', 'b'};
	p.insert(p.end(), sdes, sdes + sizeof(sdes));
	return p;
}

// Runs one of our transforms on a copy of the packet.
int ours(int (*fn)(struct srtp *, struct mbuf *), struct srtp *s, Bytes &pkt)
{
	// The 64 spare bytes leave room for what protection appends, the tag and for SRTCP the index
	// word.
	struct mbuf *mb = mbuf_alloc(pkt.size() + 64);
	EXPECT_EQ(0, mbuf_write_mem(mb, pkt.data(), pkt.size()));
	mb->pos = 0;
	const int err = fn(s, mb);
	// The packet is written back only on success, so after a refusal `pkt` still holds what the
	// caller passed. The position must be back at the packet's start in both cases.
	if (!err)
		pkt.assign(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb));
	EXPECT_EQ(0u, mb->pos);
	mem_deref(mb);
	return err;
}

// Gives each suite its own reproducible key and salt. For suite 0 the bytes run 0x11, 0x22 up to
// 0xff, and the sixteenth wraps to 0x10.
Bytes key_material(int suite)
{
	Bytes k(srtp_suite_keylen(suite));
	for (size_t i = 0; i < k.size(); i++)
		k[i] = static_cast<uint8_t>(0x11 * (i + 1) + suite);
	return k;
}

// Sender and receiver are separate contexts with one key, so the receiver has to follow sequence
// wraps and replays from the packets alone, without help from the sender's state.
class SrtpPair : public ::testing::Test {
protected:
	// Drops the previous pair first, so a test can call it once per suite in a loop. `key_` is
	// kept for tests that hand the same key to another implementation.
	void make(int suite, int flags = 0)
	{
		reset();
		key_ = key_material(suite);
		ASSERT_EQ(0, srtp_alloc(&tx_, suite, key_.data(), key_.size(), flags));
		ASSERT_EQ(0, srtp_alloc(&rx_, suite, key_.data(), key_.size(), flags));
	}
	void reset()
	{
		tx_ = static_cast<struct srtp *>(mem_deref(tx_));
		rx_ = static_cast<struct srtp *>(mem_deref(rx_));
	}
	void TearDown() override { reset(); }

	Bytes key_;
	struct srtp *tx_ = nullptr;
	struct srtp *rx_ = nullptr;
};

// The twelve sequence numbers run from 65530 to 65535 and on from 0 to 5. The roll-over counter is
// not in the packet, so each side has to advance it by itself at the wrap; otherwise the packets
// after 65535 fail to authenticate.
TEST_F(SrtpPair, RoundTripForEverySuiteAcrossASequenceWrap)
{
	for (int suite = 0; suite <= 5; suite++) {
		SCOPED_TRACE(srtp_suite_name(suite));
		make(suite);
		for (uint32_t i = 0; i < 12; i++) {
			const uint16_t seq = static_cast<uint16_t>(65530 + i);
			const Bytes clear = rtp_packet(seq, 0xcafe, 40, i % 3 == 0);
			Bytes pkt = clear;
			ASSERT_EQ(0, ours(srtp_encrypt, tx_, pkt)) << seq;
			EXPECT_NE(clear, pkt);
			ASSERT_EQ(0, ours(srtp_decrypt, rx_, pkt)) << seq;
			EXPECT_EQ(clear, pkt) << seq;
		}
		const Bytes rclear = rtcp_packet(0xcafe);
		Bytes r = rclear;
		ASSERT_EQ(0, ours(srtcp_encrypt, tx_, r));
		ASSERT_EQ(0, ours(srtcp_decrypt, rx_, r));
		EXPECT_EQ(rclear, r);
	}
}

TEST_F(SrtpPair, ReplaysAndStaleIndicesAreRefused)
{
	make(SRTP_AES_CM_128_HMAC_SHA1_80);
	std::vector<Bytes> sent;
	// All 70 packets are protected before one is opened, so the receiver can be given the newest
	// first. `sent[n]` holds sequence number n + 1.
	for (uint16_t seq = 1; seq <= 70; seq++) {
		Bytes p = rtp_packet(seq, 7);
		ASSERT_EQ(0, ours(srtp_encrypt, tx_, p));
		sent.push_back(p);
	}
	Bytes p = sent[69];
	ASSERT_EQ(0, ours(srtp_decrypt, rx_, p));
	p = sent[69];
	EXPECT_EQ(RV_EALREADY, ours(srtp_decrypt, rx_, p)) << "replayed";
	// `sent[5]` is sequence 6, which is 70 - 64 and so the first one outside a 64-packet window.
	// `sent[10]` is sequence 11, 59 behind, and was not seen before.
	p = sent[5];
	EXPECT_EQ(RV_EALREADY, ours(srtp_decrypt, rx_, p)) << "64 or more behind the newest";
	p = sent[10];
	EXPECT_EQ(0, ours(srtp_decrypt, rx_, p)) << "late but inside the window";

	Bytes r = rtcp_packet(7);
	ASSERT_EQ(0, ours(srtcp_encrypt, tx_, r));
	Bytes again = r;
	ASSERT_EQ(0, ours(srtcp_decrypt, rx_, r));
	EXPECT_EQ(RV_EALREADY, ours(srtcp_decrypt, rx_, again)) << "replayed SRTCP";
}

TEST_F(SrtpPair, ForgedPacketsChangeNothing)
{
	make(SRTP_AES_CM_128_HMAC_SHA1_80);
	Bytes first = rtp_packet(100, 1);
	ASSERT_EQ(0, ours(srtp_encrypt, tx_, first));
	ASSERT_EQ(0, ours(srtp_decrypt, rx_, first));

	// A forged packet far ahead in sequence (it would move the roll-over
	// counter) and forged packets of eight new SSRCs (they would fill the
	// stream table).
	Bytes forged = rtp_packet(100 + 40000, 1);
	// Ten bytes are the length of this suite's 80-bit tag, so the packet is well formed and is
	// refused by authentication, not by a length check.
	forged.resize(forged.size() + 10, 0xee);
	EXPECT_EQ(RV_EAUTH, ours(srtp_decrypt, rx_, forged));
	for (uint32_t ssrc = 50; ssrc < 58; ssrc++) {
		Bytes f = rtp_packet(1, ssrc);
		f.resize(f.size() + 10, 0xee);
		EXPECT_EQ(RV_EAUTH, ours(srtp_decrypt, rx_, f));
	}
	Bytes next = rtp_packet(101, 1);
	const Bytes clear = next;
	ASSERT_EQ(0, ours(srtp_encrypt, tx_, next));
	ASSERT_EQ(0, ours(srtp_decrypt, rx_, next)) << "the call goes on";
	EXPECT_EQ(clear, next);
	// With SSRC 1 these seven make eight streams, which is the limit. They are accepted only if
	// none of the forged SSRCs 50 to 57 took a place in the receiver's table.
	for (uint32_t ssrc = 2; ssrc <= 8; ssrc++) {
		Bytes p = rtp_packet(1, ssrc);
		ASSERT_EQ(0, ours(srtp_encrypt, tx_, p));
		EXPECT_EQ(0, ours(srtp_decrypt, rx_, p)) << "stream " << ssrc;
	}
	Bytes ninth = rtp_packet(1, 9);
	EXPECT_EQ(RV_ENOSR, ours(srtp_encrypt, tx_, ninth)) << "a ninth stream";

	// Truncated and malformed packets.
	Bytes tiny = {0x80, 0x60, 0x00};
	EXPECT_EQ(RV_EBADMSG, ours(srtp_decrypt, rx_, tiny));
	// A bare 12-byte header plus 2 bytes, too short to hold a 10-byte tag.
	Bytes notag = rtp_packet(5, 1, 0);
	notag.resize(14);
	EXPECT_EQ(RV_EBADMSG, ours(srtp_decrypt, rx_, notag));
	// Seven bytes, one short of the fixed RTCP header with its SSRC.
	Bytes shortrtcp = {0x80, 201, 0, 1, 0, 0, 0};
	EXPECT_EQ(RV_EBADMSG, ours(srtcp_encrypt, tx_, shortrtcp));
	EXPECT_EQ(RV_EBADMSG, ours(srtcp_decrypt, rx_, shortrtcp));
}

TEST_F(SrtpPair, UnencryptedSrtcpKeepsThePayloadClear)
{
	make(SRTP_AES_CM_128_HMAC_SHA1_80, SRTP_UNENCRYPTED_SRTCP);
	const Bytes clear = rtcp_packet(3);
	Bytes r = clear;
	ASSERT_EQ(0, ours(srtcp_encrypt, tx_, r));
	// Even unencrypted SRTCP carries the 4-byte word with E flag and index and the 10-byte tag: 20
	// + 4 + 10 = 34 bytes.
	ASSERT_EQ(clear.size() + 4 + 10, r.size());
	EXPECT_TRUE(std::equal(clear.begin(), clear.end(), r.begin())) << "payload in clear";
	EXPECT_EQ(0, r[clear.size()] & 0x80) << "E flag clear";
	ASSERT_EQ(0, ours(srtcp_decrypt, rx_, r));
	EXPECT_EQ(clear, r);
}

#ifdef ROVUZO_HAVE_LIBSRTP2

// libsrtp2 with the same key material, for one direction.
struct Lib {
	Lib(int suite, const Bytes &key, bool outbound, bool rtcp_encrypt = true)
	{
		srtp_policy_t pol;
		// Zeroing also leaves the policy's `next` pointer null, which ends the list srtp_create
		// walks.
		std::memset(&pol, 0, sizeof(pol));
		switch (suite) {
		case 0:
			srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&pol.rtp);
			srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&pol.rtcp);
			break;
		case 1:
			srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
			srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
			break;
		case 2:
			srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&pol.rtp);
			srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&pol.rtcp);
			break;
		case 3:
			srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&pol.rtp);
			srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&pol.rtcp);
			break;
		case 4:
			srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
			srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
			break;
		case 5:
			srtp_crypto_policy_set_aes_gcm_256_16_auth(&pol.rtp);
			srtp_crypto_policy_set_aes_gcm_256_16_auth(&pol.rtcp);
			break;
		}
		// This has to come after the switch, because the policy setters write `sec_serv` too.
		if (!rtcp_encrypt)
			pol.rtcp.sec_serv = sec_serv_auth;
		// A wildcard policy holds for one direction only, so a test that both protects and
		// unprotects needs two of these objects.
		pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
		key_ = key;
		pol.key = key_.data();
		pol.window_size = 128;
		ok = srtp_create(&ctx, &pol) == srtp_err_status_ok;
	}
	~Lib()
	{
		if (ok)
			srtp_dealloc(ctx);
	}
	bool protect(Bytes &p, bool rtcp)
	{
		const size_t n = p.size();
		// libsrtp2 appends in place and reports the new size through `len`, so the vector is grown
		// first and cut to the real size afterwards.
		p.resize(n + 64);
		int len = static_cast<int>(n);
		const auto st = rtcp ? srtp_protect_rtcp(ctx, p.data(), &len) : srtp_protect(ctx, p.data(), &len);
		p.resize(static_cast<size_t>(len));
		return st == srtp_err_status_ok;
	}
	bool unprotect(Bytes &p, bool rtcp)
	{
		int len = static_cast<int>(p.size());
		const auto st = rtcp ? srtp_unprotect_rtcp(ctx, p.data(), &len) : srtp_unprotect(ctx, p.data(), &len);
		p.resize(static_cast<size_t>(len));
		return st == srtp_err_status_ok;
	}
	Bytes key_;
	srtp_t ctx = nullptr;
	bool ok = false;
};

class SrtpLibsrtp : public SrtpPair {
protected:
	// libsrtp2 has to be initialised before the first srtp_create.
	static void SetUpTestSuite() { srtp_init(); }
};

TEST_F(SrtpLibsrtp, MatchesByteForByteInBothDirections)
{
	for (int suite = 0; suite <= 5; suite++) {
		SCOPED_TRACE(srtp_suite_name(suite));
		make(suite);
		// Built after make(), which fills `key_`. The constructor cannot return an error, so `ok`
		// is looked at next; a libsrtp2 built without GCM, for one, refuses suites 4 and 5.
		Lib lib_tx(suite, key_, true), lib_rx(suite, key_, false);
		if (!lib_tx.ok || !lib_rx.ok) {
			ADD_FAILURE() << "libsrtp2 refused the suite";
			continue;
		}
		for (uint32_t i = 0; i < 12; i++) {
			const uint16_t seq = static_cast<uint16_t>(65530 + i);
			// Payloads of 20 to 31 bytes take the cipher across lengths that are not whole blocks.
			// Equal output also needs equal packet indices, so both senders must protect the same
			// packets in the same order.
			const Bytes clear = rtp_packet(seq, 0xbeef, 20 + i, i == 4);
			Bytes a = clear, b = clear;
			ASSERT_EQ(0, ours(srtp_encrypt, tx_, a)) << seq;
			ASSERT_TRUE(lib_tx.protect(b, false)) << seq;
			EXPECT_EQ(b, a) << "protected bytes differ at seq " << seq;
			// Each side opens the other's packet.
			Bytes from_lib = b;
			ASSERT_EQ(0, ours(srtp_decrypt, rx_, from_lib)) << seq;
			EXPECT_EQ(clear, from_lib);
			ASSERT_TRUE(lib_rx.unprotect(a, false)) << seq;
			EXPECT_EQ(clear, a);
		}
		// The SRTCP index is sent in the packet and grows with each one, so three packets compare
		// its progress as well as its first value.
		for (int i = 0; i < 3; i++) {
			const Bytes clear = rtcp_packet(0xbeef);
			Bytes a = clear, b = clear;
			ASSERT_EQ(0, ours(srtcp_encrypt, tx_, a));
			ASSERT_TRUE(lib_tx.protect(b, true));
			EXPECT_EQ(b, a) << "protected SRTCP differs, packet " << i;
			Bytes from_lib = b;
			ASSERT_EQ(0, ours(srtcp_decrypt, rx_, from_lib));
			EXPECT_EQ(clear, from_lib);
			ASSERT_TRUE(lib_rx.unprotect(a, true));
			EXPECT_EQ(clear, a);
		}
	}
}

TEST_F(SrtpLibsrtp, UnencryptedSrtcpMatches)
{
	make(SRTP_AES_CM_128_HMAC_SHA1_80, SRTP_UNENCRYPTED_SRTCP);
	Lib lib(SRTP_AES_CM_128_HMAC_SHA1_80, key_, true, false);
	ASSERT_TRUE(lib.ok);
	Bytes a = rtcp_packet(9), b = a;
	ASSERT_EQ(0, ours(srtcp_encrypt, tx_, a));
	ASSERT_TRUE(lib.protect(b, true));
	EXPECT_EQ(b, a);
}

#endif

} // namespace
