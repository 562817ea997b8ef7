// STUN codec: the RFC 5769 sample messages (decode, integrity, fingerprint,
// byte-for-byte re-encoding), every attribute through encode and decode,
// the decoder's length rules and the header checks.
#include <base/errnum.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/stun.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace {

// Drops everything that is not a hex digit before pairing, so the samples may be spaced freely and
// joined from several literals: "00 0a" and "000a" give the same two bytes. An odd last digit is
// ignored.
std::vector<uint8_t> hex(const char *s)
{
	std::vector<uint8_t> v;
	std::string clean;
	for (; *s; s++)
		if (std::isxdigit(static_cast<unsigned char>(*s)))
			clean += *s;
	for (size_t i = 0; i + 1 < clean.size(); i += 2)
		v.push_back(static_cast<uint8_t>(std::stoul(clean.substr(i, 2), nullptr, 16)));
	return v;
}

template <typename T>
struct Ref {
	T *p = nullptr;
	Ref() = default;
	// Takes over the reference the caller holds and adds none, which suits a pointer fresh from
	// mbuf_alloc or stun_msg_decode.
	explicit Ref(T *t) : p(t) {}
	// A copy would make two destructors release one reference. Declaring this also leaves the type
	// without a move constructor, which shapes how buffer_of returns.
	Ref(const Ref &) = delete;
	Ref &operator=(const Ref &) = delete;
	// Also runs with a null pointer, as when DecoderLengthRules wraps the result of a refused
	// decode.
	~Ref() { mem_deref(p); }
	// Lets a Ref be passed where a function declares a plain pointer. Variadic arguments get no
	// such conversion, so there `.p` has to be written out.
	operator T *() const { return p; }
	T *operator->() const { return p; }
};

// Returns a buffer holding `bytes`, positioned at its start for the decoder.
Ref<struct mbuf> buffer_of(const std::vector<uint8_t> &bytes)
{
	Ref<struct mbuf> mb(mbuf_alloc(bytes.size() + 1));
	EXPECT_EQ(0, mbuf_write_mem(mb, bytes.data(), bytes.size()));
	mb->pos = 0;
	// A named Ref can be neither copied nor moved out, so a new one is built in the return
	// statement. mem_ref raises the count to 2, the local Ref's destructor brings it back to 1,
	// and the caller holds that last reference.
	return Ref<struct mbuf>(static_cast<struct mbuf *>(mem_ref(mb.p)));
}

// Takes the bytes from `from` to the buffer's end whatever its position is, so it can be used
// right after encoding or decoding.
std::vector<uint8_t> written(const struct mbuf *mb, size_t from = 0)
{
	return std::vector<uint8_t>(mb->buf + from, mb->buf + mb->end);
}

const uint8_t *ukey(const char *s)
{
	return reinterpret_cast<const uint8_t *>(s);
}

// RFC 5769 section 2.1.
const char *const kSampleRequest = "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
				   "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
				   "00 24 00 04 6e 00 01 ff"
				   "80 29 00 08 93 2f f9 b1 51 26 3b 36"
				   "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
				   "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
				   "80 28 00 04 e5 7a 3b cf";

// Section 2.2.
const char *const kSampleV4Response = "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
				      "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
				      "00 20 00 08 00 01 a1 47 e1 12 a6 43"
				      "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
				      "80 28 00 04 c0 7d 4c 96";

// Section 2.3.
const char *const kSampleV6Response = "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
				      "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
				      "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
				      "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
				      "80 28 00 04 c8 fb 0b 4c";

// Section 2.4 (long-term credentials).
const char *const kSampleLongTerm = "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
				    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
				    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46"
				    "53 54 76 79 36 34 73 41"
				    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
				    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66";

const char *const kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Six three-byte UTF-8 characters, 18 bytes, which is the 0x12 in the USERNAME length of the
// long-term sample; two padding bytes follow there.
const char *const kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// User and realm must be the ones inside kSampleLongTerm, since that sample's MESSAGE-INTEGRITY is
// keyed with this digest.
std::vector<uint8_t> long_term_key()
{
	// MD5(username ":" realm ":" password), the password after SASLprep.
	const std::string text = std::string(kLongTermUser) + ":example.org:TheMatrIX";
	std::vector<uint8_t> key(MD5_SIZE);
	EXPECT_EQ(0, md5(ukey(text.c_str()), text.size(), key.data()));
	return key;
}

struct Sample {
	const char *name;
	const char *bytes;
	// Chooses the MD5 key over the short-term password. It also marks the sample without a
	// FINGERPRINT attribute.
	bool long_term;
	uint16_t cls;
};

const Sample kSamples[] = {
	{"2.1 request", kSampleRequest, false, STUN_CLASS_REQUEST},
	{"2.2 IPv4 response", kSampleV4Response, false, STUN_CLASS_SUCCESS_RESP},
	{"2.3 IPv6 response", kSampleV6Response, false, STUN_CLASS_SUCCESS_RESP},
	{"2.4 long-term request", kSampleLongTerm, true, STUN_CLASS_REQUEST},
};

// Each sample is decoded, checked with its right key and then with a key that differs in a single
// bit.
TEST(StunRfc5769, SamplesDecodeAndPassIntegrityAndFingerprint)
{
	for (const auto &s : kSamples) {
		SCOPED_TRACE(s.name);
		const auto bytes = hex(s.bytes);
		auto mb = buffer_of(bytes);
		struct stun_msg *raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		Ref<struct stun_msg> msg(raw);
		EXPECT_EQ(0u, mb->pos);
		EXPECT_EQ(STUN_METHOD_BINDING, stun_msg_method(msg));
		EXPECT_EQ(s.cls, stun_msg_class(msg));
		// The transaction id fills bytes 8 to 19, after type, length and cookie.
		EXPECT_EQ(0, std::memcmp(stun_msg_tid(msg), bytes.data() + 8, 12));

		std::vector<uint8_t> key =
			s.long_term ? long_term_key()
				    : std::vector<uint8_t>(ukey(kShortTermPassword), ukey(kShortTermPassword) + 22);
		EXPECT_EQ(0, stun_msg_chk_mi(msg, key.data(), key.size()));
		// RV_EPROTO means the attribute is absent, apart from RV_EBADMSG for one that does not
		// match. The long-term sample ends with MESSAGE-INTEGRITY.
		EXPECT_EQ(s.long_term ? RV_EPROTO : 0, stun_msg_chk_fingerprint(msg));
		// The check leaves the message bytes as they were.
		EXPECT_EQ(bytes, written(mb));

		key[0] ^= 1;
		EXPECT_EQ(RV_EBADMSG, stun_msg_chk_mi(msg, key.data(), key.size()));
	}
}

TEST(StunRfc5769, DecodedValues)
{
	auto req = buffer_of(hex(kSampleRequest));
	struct stun_msg *raw = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&raw, req, nullptr));
	Ref<struct stun_msg> msg(raw);
	EXPECT_STREQ("STUN test client", stun_msg_attr(msg, STUN_ATTR_SOFTWARE)->v.str);
	EXPECT_EQ(0x6e0001ffu, stun_msg_attr(msg, STUN_ATTR_PRIORITY)->v.priority);
	EXPECT_EQ(0x932ff9b151263b36u, stun_msg_attr(msg, STUN_ATTR_CONTROLLED)->v.tiebreaker);
	EXPECT_STREQ("evtj:h6vY", stun_msg_attr(msg, STUN_ATTR_USERNAME)->v.str);

	struct sa expect;
	for (const auto &[bytes, addr] : {std::pair{kSampleV4Response, "192.0.2.1"},
		     std::pair{kSampleV6Response, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
		SCOPED_TRACE(addr);
		auto mb = buffer_of(hex(bytes));
		raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		Ref<struct stun_msg> resp(raw);
		// Port 32853 is 0x8055. The samples carry it as 0xa147, which is 0x8055 xor 0x2112, the
		// upper half of the cookie.
		ASSERT_EQ(0, sa_set_str(&expect, addr, 32853));
		const struct stun_attr *xma = stun_msg_attr(resp, STUN_ATTR_XOR_MAPPED_ADDR);
		ASSERT_NE(nullptr, xma);
		EXPECT_TRUE(sa_cmp(&expect, &xma->v.sa, SA_ALL));
		EXPECT_STREQ("test vector", stun_msg_attr(resp, STUN_ATTR_SOFTWARE)->v.str);
	}

	auto lt = buffer_of(hex(kSampleLongTerm));
	raw = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&raw, lt, nullptr));
	Ref<struct stun_msg> ltmsg(raw);
	// This text and the realm are padded on the wire, so equality also shows that padding stays
	// out of the decoded strings.
	EXPECT_STREQ(kLongTermUser, stun_msg_attr(ltmsg, STUN_ATTR_USERNAME)->v.str);
	EXPECT_STREQ("f//499k954d6OL34oL9FSTvy64sA", stun_msg_attr(ltmsg, STUN_ATTR_NONCE)->v.str);
	EXPECT_STREQ("example.org", stun_msg_attr(ltmsg, STUN_ATTR_REALM)->v.str);
}

TEST(StunRfc5769, EncoderReproducesSamples)
{
	const auto tid1 = hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");
	const uint32_t prio = 0x6e0001ff;
	const uint64_t tiebreak = 0x932ff9b151263b36;
	const uint8_t *pw = ukey(kShortTermPassword);

	{
		SCOPED_TRACE("2.1");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		// The count 4 covers the listed type and value pairs only; MESSAGE-INTEGRITY comes from
		// the key and FINGERPRINT from the `true`. Padding is 0x20 because this sample pads with
		// spaces: the 9-byte user name is followed by three of them. Numbers are passed by
		// address.
		ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid1.data(), nullptr, pw, 22,
				     true, 0x20, 4, STUN_ATTR_SOFTWARE, "STUN test client", STUN_ATTR_PRIORITY, &prio,
				     STUN_ATTR_CONTROLLED, &tiebreak, STUN_ATTR_USERNAME, "evtj:h6vY"));
		EXPECT_EQ(hex(kSampleRequest), written(mb));
	}

	struct sa v4, v6;
	ASSERT_EQ(0, sa_set_str(&v4, "192.0.2.1", 32853));
	ASSERT_EQ(0, sa_set_str(&v6, "2001:db8:1234:5678:11:2233:4455:6677", 32853));
	for (const auto &[addr, bytes] : {std::pair{&v4, kSampleV4Response}, std::pair{&v6, kSampleV6Response}}) {
		SCOPED_TRACE(bytes);
		Ref<struct mbuf> mb(mbuf_alloc(0));
		ASSERT_EQ(0,
			stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, tid1.data(), nullptr, pw, 22,
				true, 0x20, 2, STUN_ATTR_SOFTWARE, "test vector", STUN_ATTR_XOR_MAPPED_ADDR, addr));
		EXPECT_EQ(hex(bytes), written(mb));
	}

	{
		SCOPED_TRACE("2.4");
		const auto tid4 = hex("78 ad 34 33 c6 ad 72 c0 29 da 41 2e");
		const auto key = long_term_key();
		Ref<struct mbuf> mb(mbuf_alloc(0));
		// Here the padding byte is 0 and no fingerprint is asked for, as in the sample. The pairs
		// follow the sample's order, since the bytes are compared whole.
		ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid4.data(), nullptr,
				     key.data(), key.size(), false, 0, 3, STUN_ATTR_USERNAME, kLongTermUser,
				     STUN_ATTR_NONCE, "f//499k954d6OL34oL9FSTvy64sA", STUN_ATTR_REALM, "example.org"));
		EXPECT_EQ(hex(kSampleLongTerm), written(mb));
	}
}

// A message built here with integrity and fingerprint: both checks pass, any
// changed byte before FINGERPRINT fails both, and the encoder starts at the
// buffer's position (space left in front).
TEST(StunCodec, IntegrityAndFingerprintCatchEveryChangedByte)
{
	uint8_t tid[STUN_TID_SIZE];
	ASSERT_EQ(0, stun_generate_tid(tid));
	// The array has 7 bytes with its terminator; the calls pass 6 so that the terminator is not
	// part of the key.
	const uint8_t key[] = "secret";
	struct sa mapped;
	ASSERT_EQ(0, sa_set_str(&mapped, "198.51.100.7", 40000));

	Ref<struct mbuf> mb(mbuf_alloc(0));
	// Moves both position and end to 36, leaving that much space in front. All offsets into the
	// buffer below are therefore 36 + i.
	mb->pos = mb->end = 36;
	ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, tid, nullptr, key, 6, true, 0, 2,
			     STUN_ATTR_XOR_MAPPED_ADDR, &mapped, STUN_ATTR_SOFTWARE, stun_software));
	const size_t total = mb->end - 36;
	mb->pos = 36;

	struct stun_msg *raw = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
	Ref<struct stun_msg> msg(raw);
	// The header's length counts attributes only, without the 20 bytes of the header itself.
	EXPECT_EQ(total - STUN_HEADER_SIZE, stun_msg_hdr(msg)->len);
	EXPECT_EQ(0, stun_msg_chk_mi(msg, key, 6));
	EXPECT_EQ(0, stun_msg_chk_fingerprint(msg));

	// Header length field excluded: changing it breaks decoding, not the checks.
	for (size_t i = 0; i < total - 8; i++) {
		// Bytes 2 and 3 are the length field. The loop stops 8 bytes early because the FINGERPRINT
		// attribute itself takes 4 + 4 bytes.
		if (i == 2 || i == 3)
			continue;
		SCOPED_TRACE(i);
		// The change goes into the buffer after decoding and is still noticed, so the checks read
		// the message bytes and not the decoded values.
		mb->buf[36 + i] ^= 0x01;
		EXPECT_EQ(RV_EBADMSG, stun_msg_chk_fingerprint(msg));
		// MESSAGE-INTEGRITY covers what precedes it.
		if (i < total - 8 - 24) {
			// MESSAGE-INTEGRITY takes 4 + 20 = 24 bytes and FINGERPRINT 8, so this holds for
			// offsets below total - 32.
			EXPECT_EQ(RV_EBADMSG, stun_msg_chk_mi(msg, key, 6));
		}
		// Flipping the same bit again restores the message, so each round tests one changed byte
		// alone.
		mb->buf[36 + i] ^= 0x01;
	}

	// Without FINGERPRINT the integrity check passes too.
	Ref<struct mbuf> nofp(mbuf_alloc(0));
	ASSERT_EQ(0, stun_msg_encode(nofp, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr, key, 6, false, 0, 1,
			     STUN_ATTR_SOFTWARE, stun_software));
	nofp->pos = 0;
	raw = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&raw, nofp, nullptr));
	Ref<struct stun_msg> msg2(raw);
	EXPECT_EQ(0, stun_msg_chk_mi(msg2, key, 6));
	EXPECT_EQ(RV_EPROTO, stun_msg_chk_fingerprint(msg2));
	// Differs from the right key in the last letter's case only, a single bit.
	const uint8_t other[] = "secreT";
	EXPECT_EQ(RV_EBADMSG, stun_msg_chk_mi(msg2, other, 6));
}

// Every attribute type through the encoder and back.
TEST(StunCodec, EveryAttributeRoundTrips)
{
	uint8_t tid[STUN_TID_SIZE];
	ASSERT_EQ(0, stun_generate_tid(tid));
	struct sa a4, a6;
	ASSERT_EQ(0, sa_set_str(&a4, "203.0.113.9", 3478));
	ASSERT_EQ(0, sa_set_str(&a6, "2001:db8::42", 65535));
	const struct stun_change_req cr = {true, false};
	const uint8_t mi[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
	const struct stun_errcode ec = {438, const_cast<char *>("Stale Nonce")};
	struct stun_unknown_attr ua = {};
	ua.typec = 3;
	ua.typev[0] = 0x0002;
	ua.typev[1] = 0x7fff;
	ua.typev[2] = 0x0031;
	const uint16_t chan = 0x4001, rport = 5000;
	const uint32_t life = 600, prio = 0x7e7f00ff;
	Ref<struct mbuf> data(mbuf_alloc(0));
	EXPECT_EQ(0, mbuf_write_str(data, "payload!x"));
	// Back to the start, so the nine bytes from position to end are what gets encoded. Nine is not
	// a multiple of 4, so the value needs three bytes of padding.
	data->pos = 0;
	const uint8_t fam = 2, proto = 17;
	const struct stun_even_port ep = {true};
	const uint64_t token = 0x0102030405060708, tb1 = 0xfedcba9876543210, tb2 = 1;
	// For attributes without a value the pointer only has to be non-null; a null one leaves the
	// attribute out, as the last pair below shows.
	const int present = 1;

	Ref<struct mbuf> mb(mbuf_alloc(0));
	// 28 counts the pairs, including the last one with a null value, which writes nothing.
	// ERROR-CODE is not among them: it comes from `&ec`. So 27 written pairs and the error code
	// again make 28 attributes. No key is given, and MESSAGE-INTEGRITY is passed as plain bytes to
	// test its coding alone.
	ASSERT_EQ(0, stun_msg_encode(mb, STUN_METHOD_ALLOCATE, STUN_CLASS_ERROR_RESP, tid, &ec, nullptr, 0, false, 0,
			     28, STUN_ATTR_MAPPED_ADDR, &a4, STUN_ATTR_CHANGE_REQ, &cr, STUN_ATTR_USERNAME, "user",
			     STUN_ATTR_MSG_INTEGRITY, mi, STUN_ATTR_UNKNOWN_ATTR, &ua, STUN_ATTR_CHANNEL_NUMBER, &chan,
			     STUN_ATTR_LIFETIME, &life, STUN_ATTR_XOR_PEER_ADDR, &a6, STUN_ATTR_DATA, data.p,
			     STUN_ATTR_REALM, "realm", STUN_ATTR_NONCE, "n0nce", STUN_ATTR_XOR_RELAY_ADDR, &a4,
			     STUN_ATTR_REQ_ADDR_FAMILY, &fam, STUN_ATTR_EVEN_PORT, &ep, STUN_ATTR_REQ_TRANSPORT, &proto,
			     STUN_ATTR_DONT_FRAGMENT, &present, STUN_ATTR_XOR_MAPPED_ADDR, &a6, STUN_ATTR_RSV_TOKEN,
			     &token, STUN_ATTR_PRIORITY, &prio, STUN_ATTR_USE_CAND, &present, STUN_ATTR_RESP_PORT,
			     &rport, STUN_ATTR_SOFTWARE, "sw", STUN_ATTR_ALT_SERVER, &a6, STUN_ATTR_CONTROLLED, &tb1,
			     STUN_ATTR_CONTROLLING, &tb2, STUN_ATTR_RESP_ORIGIN, &a4, STUN_ATTR_OTHER_ADDR, &a6,
			     STUN_ATTR_LIFETIME, nullptr));
	mb->pos = 0;
	struct stun_msg *raw = nullptr;
	ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
	Ref<struct stun_msg> msg(raw);
	EXPECT_EQ(STUN_METHOD_ALLOCATE, stun_msg_method(msg));
	EXPECT_EQ(STUN_CLASS_ERROR_RESP, stun_msg_class(msg));

	// Reports a missing type by its hex number. Calls whose result is dropped, for the flag
	// attributes, test presence only.
	auto attr = [&](uint16_t t) {
		const struct stun_attr *a = stun_msg_attr(msg, t);
		EXPECT_NE(nullptr, a) << std::hex << t;
		return a;
	};
	EXPECT_EQ(438, attr(STUN_ATTR_ERR_CODE)->v.err_code.code);
	EXPECT_STREQ("Stale Nonce", attr(STUN_ATTR_ERR_CODE)->v.err_code.reason);
	EXPECT_TRUE(sa_cmp(&a4, &attr(STUN_ATTR_MAPPED_ADDR)->v.sa, SA_ALL));
	EXPECT_TRUE(attr(STUN_ATTR_CHANGE_REQ)->v.change_req.ip);
	EXPECT_FALSE(attr(STUN_ATTR_CHANGE_REQ)->v.change_req.port);
	EXPECT_STREQ("user", attr(STUN_ATTR_USERNAME)->v.str);
	EXPECT_EQ(0, std::memcmp(mi, attr(STUN_ATTR_MSG_INTEGRITY)->v.msg_integrity, 20));
	EXPECT_EQ(3u, attr(STUN_ATTR_UNKNOWN_ATTR)->v.unknown_attr.typec);
	EXPECT_EQ(0x7fff, attr(STUN_ATTR_UNKNOWN_ATTR)->v.unknown_attr.typev[1]);
	EXPECT_EQ(chan, attr(STUN_ATTR_CHANNEL_NUMBER)->v.channel_number);
	EXPECT_EQ(life, attr(STUN_ATTR_LIFETIME)->v.lifetime);
	EXPECT_TRUE(sa_cmp(&a6, &attr(STUN_ATTR_XOR_PEER_ADDR)->v.sa, SA_ALL));
	const struct mbuf &d = attr(STUN_ATTR_DATA)->v.data;
	// Since the data is not copied, `mb` has to stay alive as long as this value is used.
	EXPECT_EQ(mb->buf, d.buf); // a view of the message buffer
	EXPECT_EQ("payload!x", std::string(reinterpret_cast<const char *>(d.buf + d.pos), d.end - d.pos));
	EXPECT_STREQ("realm", attr(STUN_ATTR_REALM)->v.str);
	EXPECT_STREQ("n0nce", attr(STUN_ATTR_NONCE)->v.str);
	EXPECT_TRUE(sa_cmp(&a4, &attr(STUN_ATTR_XOR_RELAY_ADDR)->v.sa, SA_ALL));
	EXPECT_EQ(fam, attr(STUN_ATTR_REQ_ADDR_FAMILY)->v.req_addr_family);
	EXPECT_TRUE(attr(STUN_ATTR_EVEN_PORT)->v.even_port.r);
	EXPECT_EQ(proto, attr(STUN_ATTR_REQ_TRANSPORT)->v.req_transport);
	attr(STUN_ATTR_DONT_FRAGMENT);
	EXPECT_TRUE(sa_cmp(&a6, &attr(STUN_ATTR_XOR_MAPPED_ADDR)->v.sa, SA_ALL));
	EXPECT_EQ(token, attr(STUN_ATTR_RSV_TOKEN)->v.rsv_token);
	EXPECT_EQ(prio, attr(STUN_ATTR_PRIORITY)->v.priority);
	attr(STUN_ATTR_USE_CAND);
	EXPECT_EQ(rport, attr(STUN_ATTR_RESP_PORT)->v.resp_port);
	EXPECT_STREQ("sw", attr(STUN_ATTR_SOFTWARE)->v.str);
	EXPECT_TRUE(sa_cmp(&a6, &attr(STUN_ATTR_ALT_SERVER)->v.sa, SA_ALL));
	EXPECT_EQ(tb1, attr(STUN_ATTR_CONTROLLED)->v.tiebreaker);
	EXPECT_EQ(tb2, attr(STUN_ATTR_CONTROLLING)->v.tiebreaker);
	EXPECT_TRUE(sa_cmp(&a4, &attr(STUN_ATTR_RESP_ORIGIN)->v.sa, SA_ALL));
	EXPECT_TRUE(sa_cmp(&a6, &attr(STUN_ATTR_OTHER_ADDR)->v.sa, SA_ALL));

	// Wire order kept, the skipped null pair absent, ERROR-CODE first.
	std::vector<uint16_t> order;
	stun_msg_attr_apply(
		msg,
		[](const struct stun_attr *a, void *arg) {
			static_cast<std::vector<uint16_t> *>(arg)->push_back(a->type);
			// Returning false lets the walk go on to the next attribute, so all of them are
			// collected.
			return false;
		},
		&order);
	ASSERT_EQ(28u, order.size());
	EXPECT_EQ(STUN_ATTR_ERR_CODE, order.front());
	EXPECT_EQ(STUN_ATTR_OTHER_ADDR, order.back());
}

// Wire details of single attributes.
TEST(StunCodec, AttributeWireForms)
{
	uint8_t tid[STUN_TID_SIZE] = {};
	{
		SCOPED_TRACE("software text with padding");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		// The odd padding byte 0xAB makes padding stand out from the text and from zeroed memory.
		ASSERT_EQ(0, stun_attr_encode(mb, STUN_ATTR_SOFTWARE, stun_software, tid, 0xAB));
		const size_t n = std::strlen(stun_software);
		EXPECT_EQ(n, static_cast<size_t>(mb->buf[2] << 8 | mb->buf[3]));
		EXPECT_EQ(0u, mb->end % 4);
		// The outer modulo keeps a text that already fits from getting four more bytes: n = 5 adds
		// 3, n = 8 adds 0. The length field holds n without the padding.
		EXPECT_EQ(4 + n + (4 - n % 4) % 4, mb->end);
		for (size_t i = 4 + n; i < mb->end; i++)
			EXPECT_EQ(0xAB, mb->buf[i]);
	}
	{
		SCOPED_TRACE("error code 487");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		const struct stun_errcode ec = {487, const_cast<char *>("Request Terminated")};
		ASSERT_EQ(0, stun_attr_encode(mb, STUN_ATTR_ERR_CODE, &ec, tid, 0));
		EXPECT_EQ(0, mb->buf[4]);
		EXPECT_EQ(0, mb->buf[5]);
		// The code is split into hundreds and remainder: 487 gives class 4 and number 87.
		EXPECT_EQ(4, mb->buf[6]);
		EXPECT_EQ(87, mb->buf[7]);
	}
	{
		SCOPED_TRACE("unknown type");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		const uint32_t v = 1;
		EXPECT_EQ(RV_EINVAL, stun_attr_encode(mb, 0x0002, &v, tid, 0));
		// The 4-byte attribute header is already written when the type is refused, so it stays in
		// the buffer with length 0. A caller that goes on after this error has to rewind.
		EXPECT_EQ(hex("00 02 00 00"), written(mb));
	}
	{
		SCOPED_TRACE("unsupported family");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		struct sa local;
		sa_init(&local, AF_UNIX);
		EXPECT_EQ(RV_EAFNOSUPPORT, stun_attr_encode(mb, STUN_ATTR_MAPPED_ADDR, &local, tid, 0));
		// Unlike the unknown type above, this failure puts position and end back to where they
		// were.
		EXPECT_EQ(0u, mb->pos);
		EXPECT_EQ(0u, mb->end);
	}
	{
		SCOPED_TRACE("text longer than the length field");
		Ref<struct mbuf> mb(mbuf_alloc(0));
		// The attribute length has 16 bits, so 65535 is the most it can say. The overflow is
		// refused and nothing is left in the buffer.
		const std::string big(70000, 'x');
		EXPECT_EQ(RV_EOVERFLOW, stun_attr_encode(mb, STUN_ATTR_SOFTWARE, big.c_str(), tid, 0));
		EXPECT_EQ(0u, mb->end);
	}
	{
		SCOPED_TRACE("data in place");
		// TURN-style: the payload sits behind a reserved attribute header.
		Ref<struct mbuf> mb(mbuf_alloc(0));
		// Reserves the four header bytes. With the position set back to 0, the encoder gets one
		// buffer as both source and target, fills in the header in front of the payload (length 9
		// - 4 = 5) and adds three padding bytes.
		EXPECT_EQ(0, mbuf_fill(mb, 0, 4));
		EXPECT_EQ(0, mbuf_write_str(mb, "abcde"));
		mb->pos = 0;
		ASSERT_EQ(0, stun_attr_encode(mb, STUN_ATTR_DATA, mb.p, tid, 0));
		EXPECT_EQ(hex("00 13 00 05 61 62 63 64 65 00 00 00"), written(mb));
	}
}

struct DecodeCase {
	const char *name;
	const char *attrs; // attribute bytes after the header
	// Expected result of the decoder; 0 for the rows that must decode.
	int err;
};

// Most rows give a fixed-size attribute a wrong length. The family row has a length that would
// suit IPv4 and gets its own error. The last two rows must pass: unknown types are skipped,
// whether from the required range (0x0002) or the optional one (0x8099).
const DecodeCase kDecodeCases[] = {
	{"use-candidate with a value", "00 25 00 04 00 00 00 00", RV_EBADMSG},
	{"priority of 8 bytes", "00 24 00 08 00 00 00 01 00 00 00 02", RV_EBADMSG},
	{"lifetime of 2 bytes", "00 0d 00 02 00 01 00 00", RV_EBADMSG},
	{"integrity of 16 bytes", "00 08 00 10 00000000 00000000 00000000 00000000", RV_EBADMSG},
	{"error code of 3 bytes", "00 09 00 03 00 04 57 00", RV_EBADMSG},
	{"change request of 8 bytes", "00 03 00 08 00 00 00 04 00 00 00 00", RV_EBADMSG},
	{"empty even-port", "00 18 00 00", RV_EBADMSG},
	{"channel number of 1 byte", "00 0c 00 01 40 00 00 00", RV_EBADMSG},
	{"value longer than the buffer", "80 22 00 09 61 62 63 64", RV_EBADMSG},
	{"address family 3", "00 01 00 08 00 03 0d 96 c0 00 02 01", RV_EAFNOSUPPORT},
	{"IPv4 address short", "00 01 00 04 00 01 0d 96", RV_EBADMSG},
	{"IPv6 address short", "00 01 00 08 00 02 0d 96 c0 00 02 01", RV_EBADMSG},
	{"address without family", "00 20 00 00", RV_EBADMSG},
	{"tie-breaker of 4 bytes", "80 29 00 04 00 00 00 01", RV_EBADMSG},
	{"skipped unknown types", "00 02 00 04 01 02 03 04 80 99 00 01 ff 00 00 00", 0},
	{"dont-fragment", "00 1a 00 00", 0},
};

// Puts a 20-byte header in front of the given attribute bytes, with the cookie in bytes 4 to 7 and
// a fixed filler as transaction id.
std::vector<uint8_t> message_with(const char *attrs, uint16_t type = 0x0001)
{
	auto a = hex(attrs);
	std::vector<uint8_t> m = {
		static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
	m.resize(20, 0x5a);
	// Only the announced length is rounded up to a multiple of 4, 5 to 8 for instance; no padding
	// is added to the body. The table therefore writes out the padding it wants.
	const size_t len = (a.size() + 3) & ~size_t(3);
	m[2] = static_cast<uint8_t>(len >> 8);
	m[3] = static_cast<uint8_t>(len);
	m.insert(m.end(), a.begin(), a.end());
	return m;
}

TEST(StunCodec, DecoderLengthRules)
{
	for (const auto &c : kDecodeCases) {
		SCOPED_TRACE(c.name);
		const auto bytes = message_with(c.attrs);
		auto mb = buffer_of(bytes);
		struct stun_msg *raw = nullptr;
		EXPECT_EQ(c.err, stun_msg_decode(&raw, mb, nullptr));
		// The position is back at the start after a refusal too, so the caller can still hand the
		// same bytes to something else.
		EXPECT_EQ(0u, mb->pos);
		Ref<struct stun_msg> msg(raw);
		// A message comes back exactly when the result is 0, so nothing has to be released after
		// an error.
		EXPECT_EQ(c.err == 0, raw != nullptr);
	}
}

TEST(StunCodec, HeaderChecks)
{
	const auto good = message_with("80 22 00 04 61 62 63 64");
	struct stun_msg *raw = nullptr;
	{
		auto mb = buffer_of(good);
		// The unchanged message has to decode first, so that a refusal below can only come from
		// the one thing each case changes.
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		raw = static_cast<struct stun_msg *>(mem_deref(raw));
	}
	struct Case {
		const char *name;
		size_t idx;
		uint8_t value;
		// Bytes taken off the end after the change.
		size_t cut;
	};
	// The good message is 28 bytes with an announced length of 8. Length 6 is no multiple of 4,
	// and 12 is more than the 8 bytes present. Cutting 13 leaves 15 bytes, less than a header; its
	// byte 0 is overwritten with the 0 it already has.
	const Case cases[] = {
		{"top bits of the type", 0, 0x40, 0},
		{"length not a multiple of 4", 3, 0x06, 0},
		{"length past the buffer", 3, 0x0c, 0},
		{"fewer than 20 bytes", 0, 0x00, 13},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto bytes = good;
		bytes[c.idx] = c.value;
		if (c.cut)
			bytes.resize(bytes.size() - c.cut);
		auto mb = buffer_of(bytes);
		EXPECT_EQ(RV_EBADMSG, stun_msg_decode(&raw, mb, nullptr));
		EXPECT_EQ(nullptr, raw);
		EXPECT_EQ(0u, mb->pos);
	}

	// Another cookie decodes all the same.
	auto other = good;
	other[4] = 0;
	auto mb = buffer_of(other);
	ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
	mem_deref(raw);
}

TEST(StunCodec, UnknownAttributesAndPadding)
{
	// Ten types in UNKNOWN-ATTRIBUTES: eight are kept.
	{
		// The attribute length 0x14 is 20 bytes, two for each of the ten types. The surplus is
		// dropped without an error.
		auto mb = buffer_of(message_with("00 0a 00 14 0001 0002 0003 0004 0005 0006 0007 0008 0009 000a"));
		struct stun_msg *raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		Ref<struct stun_msg> msg(raw);
		const struct stun_unknown_attr &ua = stun_msg_attr(msg, STUN_ATTR_UNKNOWN_ATTR)->v.unknown_attr;
		EXPECT_EQ(8u, ua.typec);
		EXPECT_EQ(8, ua.typev[7]);
	}
	// Unknown comprehension-required types go to the collector (at most
	// eight); optional ones do not.
	{
		std::string attrs;
		// Ten types, 0x0040 to 0x0049, each with an empty value. The first eight, up to 0x0047,
		// are recorded.
		for (int t = 0x0040; t < 0x004a; t++) {
			char b[32];
			std::snprintf(b, sizeof(b), "%04x 0000 ", t);
			attrs += b;
		}
		// Types from 0x8000 up are optional for the receiver, so this one must not be reported.
		attrs += "c001 0000";
		auto mb = buffer_of(message_with(attrs.c_str()));
		struct stun_unknown_attr ua = {};
		ua.typec = 5; // reset by the decoder
		struct stun_msg *raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, &ua));
		Ref<struct stun_msg> msg(raw);
		EXPECT_EQ(8u, ua.typec);
		EXPECT_EQ(0x0040, ua.typev[0]);
		EXPECT_EQ(0x0047, ua.typev[7]);
		// A collected type is only reported, not kept in the message's attributes.
		EXPECT_EQ(nullptr, stun_msg_attr(msg, 0x0040));
	}
	// A last attribute whose padding is missing at the end of the buffer
	// (the announced length stops short of it).
	{
		auto bytes = message_with("80 22 00 05 61 62 63 64 65 00 00 00");
		// Leaves 20 + 4 + 5 = 29 bytes, while the header is set to announce 8, one less than the
		// nine bytes of the attribute. The decoder must still return the whole text.
		bytes.resize(bytes.size() - 3);
		bytes[3] = 8;
		auto mb = buffer_of(bytes);
		struct stun_msg *raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		Ref<struct stun_msg> msg(raw);
		EXPECT_STREQ("abcde", stun_msg_attr(msg, STUN_ATTR_SOFTWARE)->v.str);
	}
	// Class byte 0x0C is class 4.
	{
		// Only the low three bits of the class byte count: 0x0c & 7 is 4, and with number 1 that
		// gives 401. The value ends there, so the reason must be an empty string and not null.
		auto mb = buffer_of(message_with("00 09 00 04 00 00 0c 01", 0x0111));
		struct stun_msg *raw = nullptr;
		ASSERT_EQ(0, stun_msg_decode(&raw, mb, nullptr));
		Ref<struct stun_msg> msg(raw);
		EXPECT_EQ(STUN_CLASS_ERROR_RESP, stun_msg_class(msg));
		EXPECT_EQ(401, stun_msg_attr(msg, STUN_ATTR_ERR_CODE)->v.err_code.code);
		EXPECT_STREQ("", stun_msg_attr(msg, STUN_ATTR_ERR_CODE)->v.err_code.reason);
	}
}

TEST(StunCodec, XorAddressNeedsTheSameTransactionId)
{
	uint8_t tid[STUN_TID_SIZE], other[STUN_TID_SIZE];
	ASSERT_EQ(0, stun_generate_tid(tid));
	std::memcpy(other, tid, sizeof(tid));
	// An IPv6 address is coded with the cookie and the whole transaction id, so changing the id's
	// last byte changes the last byte of the address.
	other[11] ^= 0xff;
	struct sa a6, back;
	ASSERT_EQ(0, sa_set_str(&a6, "2001:db8::1:2:3", 1234));

	Ref<struct mbuf> mb(mbuf_alloc(0));
	ASSERT_EQ(0, stun_addr_encode(mb, &a6, tid));
	mb->pos = 0;
	ASSERT_EQ(0, stun_addr_decode(mb, &back, tid));
	EXPECT_TRUE(sa_cmp(&a6, &back, SA_ALL));
	mb->pos = 0;
	// Decoding with the wrong id still returns 0: the coding has no check of its own, and only the
	// address comes out different.
	ASSERT_EQ(0, stun_addr_decode(mb, &back, other));
	EXPECT_FALSE(sa_cmp(&a6, &back, SA_ADDR));
	EXPECT_EQ(1234, sa_port(&back)); // the port uses the cookie only

	// Plain coding carries the address as it is.
	Ref<struct mbuf> plain(mbuf_alloc(0));
	ASSERT_EQ(0, stun_addr_encode(plain, &a6, nullptr));
	// A null id selects the plain form: family 2, port 1234 as 0x04d2, then the address bytes
	// unchanged.
	EXPECT_EQ(hex("00 02 04 d2 20 01 0d b8 00 00 00 00 00 00 00 01 00 02 00 03"), written(plain));
}

TEST(StunCodec, MethodsClassesAndNames)
{
	struct Name {
		uint16_t method;
		const char *name;
	};
	// Methods 2 and 5 are gaps between named ones, 0 and 10 lie just outside them, and 0x0fff is
	// the largest value 12 bits can hold.
	const Name names[] = {{1, "Binding"}, {2, "???"}, {3, "Allocate"}, {4, "Refresh"}, {5, "???"}, {6, "Send"},
		{7, "Data"}, {8, "CreatePermission"}, {9, "ChannelBind"}, {0, "???"}, {10, "???"}, {0x0fff, "???"}};
	for (const auto &n : names)
		EXPECT_STREQ(n.name, stun_method_name(n.method)) << n.method;

	EXPECT_EQ(0x0001, stun_type(1, STUN_CLASS_REQUEST));
	EXPECT_EQ(0x0011, stun_type(1, STUN_CLASS_INDICATION));
	EXPECT_EQ(0x0101, stun_type(1, STUN_CLASS_SUCCESS_RESP));
	// The two class bits sit at 0x010 and 0x100, in between the method bits: class 3 adds 0x110,
	// and with method 3 this makes 0x0113.
	EXPECT_EQ(0x0113, stun_type(3, STUN_CLASS_ERROR_RESP));
	// Steps of 0x0ab reach 24 methods from 0 to 3933 with varied bit patterns, each tried with all
	// four classes, to show that splitting a type undoes building it.
	for (uint16_t m = 0; m < 0x1000; m += 0x0ab)
		for (uint16_t c = 0; c < 4; c++) {
			const uint16_t t = stun_type(m, c);
			// The top two bits of a STUN type are zero; the decoder refuses a message that has
			// them set.
			EXPECT_EQ(0, t & 0xc000);
			EXPECT_EQ(m, stun_type_method(t));
			EXPECT_EQ(c, stun_type_class(t));
		}

	// Zero is also the class of a request, so a caller cannot tell a null message from a request
	// by this value.
	EXPECT_EQ(0, stun_msg_class(nullptr));
	EXPECT_EQ(0, stun_msg_method(nullptr));
	EXPECT_EQ(nullptr, stun_msg_tid(nullptr));
	EXPECT_EQ(nullptr, stun_msg_attr(nullptr, STUN_ATTR_SOFTWARE));
	EXPECT_EQ(RV_EINVAL, stun_msg_encode(nullptr, 1, 0, nullptr, nullptr, nullptr, 0, false, 0, 0));
	struct stun_msg *raw = nullptr;
	EXPECT_EQ(RV_EINVAL, stun_msg_decode(&raw, nullptr, nullptr));

	// Transaction ids differ from draw to draw.
	uint8_t a[STUN_TID_SIZE], b[STUN_TID_SIZE];
	ASSERT_EQ(0, stun_generate_tid(a));
	ASSERT_EQ(0, stun_generate_tid(b));
	// Two equal draws are possible in principle, but with 96 random bits far too unlikely to
	// disturb the test.
	EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
}

} // namespace
