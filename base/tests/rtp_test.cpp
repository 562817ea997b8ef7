// RTP and RTCP: header and packet coding, header extensions, sequence
// accounting, and two sessions on loopback exchanging RTP and reports.
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Copies up to the end of the written data whatever the read position is, so a check does not
// disturb the buffer. The offset must not lie past the end.
std::vector<uint8_t> bytes(struct mbuf *mb, size_t from = 0)
{
	return std::vector<uint8_t>(mb->buf + from, mb->buf + mb->end);
}

// The spare byte keeps the requested size above zero for an empty vector. Writing leaves the
// position at the end, so it is set back to 0 for the decoders. The caller owns the buffer; the
// tests put it in a Ref.
struct mbuf *mbuf_of(const std::vector<uint8_t> &v)
{
	struct mbuf *mb = mbuf_alloc(v.size() + 1);
	(void)mbuf_write_mem(mb, v.data(), v.size());
	mb->pos = 0;
	return mb;
}

// An even port base well away from other tests.
uint16_t port_base()
{
	// The generator is static, so it is seeded once and later calls go on with its sequence.
	// Results are even and run from 20000 to 39998, which leaves room in 16 bits for the 2000
	// ports callers add on top.
	static std::mt19937 rng{std::random_device{}()};
	return (uint16_t)(20000 + 2 * (rng() % 10000));
}

// For tests that look only at ports and never at packets.
void no_rtp(const struct sa *, const struct rtp_header *, struct mbuf *, void *) {}

TEST(RtpHeader, DecodeRefusesShortAndTruncatedPackets)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> pkt;
		int err;
	};
	// The fixed 12-byte header: version 2 with no padding, extension or CSRC, then sequence number
	// 1, timestamp 2 and SSRC 3. The rows below change the first byte to announce parts that are
	// cut short.
	const std::vector<uint8_t> base12 = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
	std::vector<uint8_t> csrc_short = base12;
	csrc_short[0] = 0x82; // two CSRCs, one present
	csrc_short.insert(csrc_short.end(), {0, 0, 0, 9});
	std::vector<uint8_t> ext_short = base12;
	ext_short[0] = 0x90;
	ext_short.insert(ext_short.end(), {0xbe, 0xde, 0, 2, 0x10, 0xaa, 0, 0}); // 2 words, 1 present
	std::vector<uint8_t> ext_ok = ext_short;
	// Four zero bytes supply the missing second extension word, and 0xff is one byte of payload
	// behind it.
	ext_ok.insert(ext_ok.end(), {0, 0, 0, 0, 0xff});
	const Case cases[] = {
		{"11 bytes", std::vector<uint8_t>(base12.begin(), base12.end() - 1), RV_EBADMSG},
		{"bare header", base12, 0},
		{"CSRC list cut", csrc_short, RV_EBADMSG},
		{"extension cut", ext_short, RV_EBADMSG},
		{"extension whole", ext_ok, 0},
	};
	for (const auto &c : cases) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_of(c.pkt);
		struct rtp_header hdr;
		EXPECT_EQ(c.err, rtp_hdr_decode(&hdr, mb)) << c.what;
		if (!c.err) {
			EXPECT_EQ(2, hdr.ver) << c.what;
			EXPECT_EQ(1, hdr.seq) << c.what;
			EXPECT_EQ(2u, hdr.ts) << c.what;
			EXPECT_EQ(3u, hdr.ssrc) << c.what;
		}
	}
}

TEST(RtpHeader, EncodeDecodeRoundTrip)
{
	struct rtp_header h = {};
	h.ver = 2;
	// Marker and payload type share one byte, here 0x80 | 111 = 0xef, so a decoder that failed to
	// split them would get the type wrong.
	h.m = true;
	h.pt = 111;
	h.seq = 0xfffe;
	h.ts = 0xdeadbeef;
	h.ssrc = 0x01020304;
	h.cc = 2;
	h.csrc[0] = 7;
	h.csrc[1] = 8;
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	ASSERT_EQ(0, rtp_hdr_encode(mb, &h));
	// 12 fixed bytes and two CSRCs of 4 bytes each.
	EXPECT_EQ(20u, mb.p->end);
	mb.p->pos = 0;
	struct rtp_header d;
	ASSERT_EQ(0, rtp_hdr_decode(&d, mb));
	EXPECT_TRUE(d.m);
	EXPECT_EQ(111, d.pt);
	EXPECT_EQ(0xfffe, d.seq);
	EXPECT_EQ(0xdeadbeefu, d.ts);
	EXPECT_EQ(8u, d.csrc[1]);
}

TEST(RtpExt, EncodeLimitsAndPerElementPadding)
{
	const uint8_t data[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
	// An element is one byte of id and length followed by its data, padded to a multiple of 4:
	// length 2 takes 3 bytes and is written as 4, length 16 takes 17 and is written as 20. Ids run
	// from 1 to 14 and lengths from 1 to 16, because the length is stored less one in four bits. A
	// refused element writes nothing.
	struct Case {
		uint8_t id;
		size_t len;
		int err;
		size_t written; // bytes including padding
	};
	for (const Case c : {Case{15, 1, RV_EINVAL, 0}, Case{0, 1, RV_EINVAL, 0}, Case{1, 17, RV_EINVAL, 0},
		     Case{1, 0, RV_EINVAL, 0}, Case{1, 2, 0, 4}, Case{14, 3, 0, 4}, Case{2, 16, 0, 20}}) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(64);
		EXPECT_EQ(c.err, rtpext_encode(mb, c.id, c.len, data)) << "id=" << (int)c.id << " len=" << c.len;
		EXPECT_EQ(c.written, mb.p->end) << "id=" << (int)c.id << " len=" << c.len;
	}
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	// The length goes on the wire in 32-bit words, so 6 bytes cannot be expressed, while 8 become
	// the 2 in the header.
	EXPECT_EQ(RV_EINVAL, rtpext_hdr_encode(mb, 6));
	ASSERT_EQ(0, rtpext_hdr_encode(mb, 8));
	ASSERT_EQ(0, rtpext_encode(mb, 1, 2, data));
	ASSERT_EQ(0, rtpext_encode(mb, 3, 3, data));
	// 0x11 is id 1 with length 2, stored as 1; 0x32 is id 3 with length 3, stored as 2. The zero
	// between the elements is padding.
	EXPECT_EQ((std::vector<uint8_t>{0xbe, 0xde, 0, 2, 0x11, 1, 2, 0, 0x32, 1, 2, 3}), bytes(mb));

	// Skips the profile and the word count, since rtpext_decode reads single elements. The pad
	// byte has to be skipped along the way, or the second decode would not start at id 3.
	mb.p->pos = 4;
	struct rtpext ext[2];
	ASSERT_EQ(0, rtpext_decode(&ext[0], mb));
	ASSERT_EQ(0, rtpext_decode(&ext[1], mb));
	EXPECT_EQ(0u, mbuf_get_left(mb));
	EXPECT_EQ(3, rtpext_find(ext, 2, 3)->len);
	EXPECT_EQ(nullptr, rtpext_find(ext, 2, 4));

	// Ids 15 and 0 are refused as malformed. 0x13 is a good id that announces 4 bytes with only 2
	// there, which gets a different error.
	for (const auto &c : {std::pair{std::vector<uint8_t>{0xf0, 1}, RV_EBADMSG},
		     std::pair{std::vector<uint8_t>{0x03, 1}, RV_EBADMSG},
		     std::pair{std::vector<uint8_t>{0x13, 1, 2}, RV_ENODATA}}) {
		Ref<struct mbuf> m;
		m.p = mbuf_of(c.first);
		struct rtpext e;
		EXPECT_EQ(c.second, rtpext_decode(&e, m)) << (int)c.first[0];
	}
}

TEST(RtpSource, SequenceAccountingAndLoss)
{
	struct rtp_source s = {};
	rtp_source_init_seq(&s, 65530);
	// In order across the wrap, one gap, one duplicate, one far jump.
	for (uint16_t seq : {65530, 65531, 65533, 65534, 65535, 0, 1, 1})
		EXPECT_EQ(1, rtp_source_update_seq(&s, seq)) << seq;
	// Wraps are counted in steps of 65536, so they can be added straight to the 16-bit sequence
	// number.
	EXPECT_EQ(65536u, s.cycles);
	EXPECT_EQ(8u, s.received);
	// The highest number is 65536 + 1 = 65537, so 65537 - 65530 + 1 = 8 packets were expected.
	// Eight were counted, because the repeated 1 makes up for the missing 65532.
	EXPECT_EQ(0, rtp_source_calc_lost(&s)) << "the duplicate hides the gap, as counted by received";
	EXPECT_EQ(0, rtp_source_update_seq(&s, 30000)) << "a jump is not counted at first";
	EXPECT_EQ(1, rtp_source_update_seq(&s, 30001)) << "the second sequential packet restarts the source";
	// The base is the packet that confirmed the jump, not 30000, so the one refused before it does
	// not count towards the new run.
	EXPECT_EQ(30001, s.base_seq);

	struct rtp_source f = {};
	rtp_source_init_seq(&f, 100);
	for (uint16_t seq = 100; seq < 200; seq += 2)
		(void)rtp_source_update_seq(&f, seq);
	// Even numbers from 100 to 198 are 50 packets out of 99 expected.
	EXPECT_EQ(49, rtp_source_calc_lost(&f));
	// The fraction is in 256ths: 49 * 256 / 99 is 126 after rounding down. The call also remembers
	// the totals it reported, which is why the same call right after it gives 0.
	EXPECT_EQ(126, rtp_source_calc_fraction_lost(&f)); // 49 of 99
	EXPECT_EQ(0, rtp_source_calc_fraction_lost(&f)) << "nothing new since the last report";
}

TEST(RtpSource, JitterTakesTransitDifferencesModuloTheClock)
{
	// Transit times are 32-bit clock differences: two on either side of
	// the signed boundary are close, not 2^32 apart.
	struct Case {
		// The first packet only sets the reference transit time. In the first row the transit goes
		// from 100 to 420 - 160 = 260, a difference of 160, which is stored whole because the
		// field holds 16 times the jitter.
		uint32_t ts1, arrival1, ts2, arrival2;
		uint32_t jitter; // x16 after the second packet
	} cases[] = {
		{0, 100, 160, 420, 160}, {0, 0x7ffffffb, 0, 0x80000005, 10}, {0, 0x80000005, 0, 0x7ffffffb, 10},
		{0x80000000, 0x7ffffffb, 0x80000000, 0x80000005, 10},
		{0, 16003176, 0, 0x8073b300, 2139062936}, // found by fuzzing
	};
	for (const auto &c : cases) {
		struct rtp_source s = {};
		rtp_source_calc_jitter(&s, c.ts1, c.arrival1);
		rtp_source_calc_jitter(&s, c.ts2, c.arrival2);
		EXPECT_EQ(c.jitter, s.jitter)
			<< std::hex << c.ts1 << "@" << c.arrival1 << " then " << c.ts2 << "@" << c.arrival2;
	}
}

TEST(Ntp, CompactFormAndMicroseconds)
{
	struct ntp_time t;
	ntp_time_from_unix_us(&t, 1000000ull * 1700000000 + 500000);
	// NTP counts seconds from 1900 and Unix from 1970, and 2208988800 seconds lie between them.
	// Half a second is half of 2^32 in the low word.
	EXPECT_EQ(1700000000u + 2208988800u, t.hi);
	EXPECT_EQ(0x80000000u, t.lo);
	const uint32_t c = ntp_compact(&t);
	// The compact form keeps the low 16 bits of the seconds and the high 16 bits of the fraction.
	// Converting back therefore loses the upper seconds, and the expected microseconds need 64
	// bits.
	EXPECT_EQ(((t.hi & 0xffff) << 16) | 0x8000, c);
	EXPECT_EQ((uint64_t)(t.hi & 0xffff) * 1000000 + 500000, ntp_compact2us(c));
}

TEST(Rtcp, CompoundEncodeDecodeWithPadding)
{
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(256);
	// A negative loss count is legal, as duplicates can outnumber losses. On the wire the field
	// has 24 bits, so -3 also checks the sign extension on decoding.
	struct rtcp_rr rr = {0xaabbccdd, 12, -3, 70000, 55, 0x11112222, 0x3333};
	auto enc_rr = [](struct mbuf *m, void *arg) { return rtcp_rr_encode(m, static_cast<struct rtcp_rr *>(arg)); };
	auto enc_sdes = [](struct mbuf *m, void *) {
		return rtcp_sdes_encode(m, 0x1234, 1, (int)RTCP_SDES_CNAME, "ab@c");
	};
	// The values after the count travel through a variable argument list, where nothing converts
	// them to the type the encoder reads. Hence the u suffixes and the casts; the lambda in
	// particular has to become a plain function pointer first.
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_SR, 1, 0x1234u, 1u, 2u, 3u, 4u, 5u, (rtcp_encode_h *)enc_rr, (void *)&rr));
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_SDES, 1, (rtcp_encode_h *)enc_sdes, (void *)nullptr));
	const uint32_t srcv[1] = {0x1234};
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_BYE, 1, srcv, "gone"));
	const size_t padded_at = mb.p->pos;
	// An APP packet with 4 bytes of padding (P bit and count byte).
	const uint8_t app[] = {0xa0 | 0, RTCP_APP, 0, 3, 0, 0, 0x12, 0x34, 'T', 'E', 'S', 'T', 0, 0, 0, 4};
	// Length 3 means four words, 16 bytes in all. Header, source and name take 12 of them and the
	// padding takes the last 4, so no application data is left.
	ASSERT_EQ(0, mbuf_write_mem(mb, app, sizeof(app)));
	mb.p->pos = 0;

	std::vector<int> types;
	// Each decode has to consume exactly one packet of the compound. The fatal assertion ends the
	// test on an error, where the loop would otherwise try the same bytes again.
	while (mbuf_get_left(mb)) {
		struct rtcp_msg *msg = nullptr;
		ASSERT_EQ(0, rtcp_decode(&msg, mb)) << "at " << mb.p->pos;
		types.push_back(msg->hdr.pt);
		switch (msg->hdr.pt) {
		case RTCP_SR:
			EXPECT_EQ(0x1234u, msg->r.sr.ssrc);
			EXPECT_EQ(5u, msg->r.sr.osent);
			// Fatal on purpose, as the next checks index the first report block.
			ASSERT_EQ(1, msg->hdr.count);
			EXPECT_EQ(-3, msg->r.sr.rrv[0].lost);
			EXPECT_EQ(12u, msg->r.sr.rrv[0].fraction);
			EXPECT_EQ(0x11112222u, msg->r.sr.rrv[0].lsr);
			break;
		case RTCP_SDES:
			ASSERT_EQ(1u, msg->r.sdesv.sdesv[0].n);
			EXPECT_STREQ("ab@c", msg->r.sdesv.sdesv[0].itemv[0].data);
			break;
		case RTCP_BYE:
			EXPECT_STREQ("gone", msg->r.bye.reason);
			break;
		case RTCP_APP:
			EXPECT_EQ(0, std::memcmp("TEST", msg->r.app.name, 4));
			EXPECT_EQ(0u, msg->r.app.data_len) << "padding is not data";
			break;
		}
		mem_deref(msg);
	}
	EXPECT_EQ((std::vector<int>{RTCP_SR, RTCP_SDES, RTCP_BYE, RTCP_APP}), types);
	(void)padded_at;
}

TEST(Rtcp, DecodeRefusesMalformedPackets)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> pkt;
	};
	// The length field counts 32-bit words less one: 5 in the first row announces 24 bytes where 8
	// exist. In the SDES row an item claims 9 bytes with 2 left in the packet.
	const Case cases[] = {
		{"length past the end", {0x80, RTCP_RR, 0, 5, 0, 0, 0, 1}},
		{"version 1", {0x40, RTCP_RR, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
		{"report block missing", {0x81, RTCP_RR, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
		{"padding larger than the packet", {0xa0, RTCP_RR, 0, 1, 0, 0, 0, 1, 0, 0, 0, 40}},
		{"padding count zero", {0xa0, RTCP_RR, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
		{"SDES item past the end", {0x81, RTCP_SDES, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b', 0, 0, 0, 0}},
		{"TWCC status count 0", {0x8f, RTCP_RTPFB, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0}},
		{"short SR", {0x80, RTCP_SR, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_of(c.pkt);
		struct rtcp_msg *msg = nullptr;
		EXPECT_EQ(RV_EBADMSG, rtcp_decode(&msg, mb)) << c.what;
		// After a failure the caller has nothing to release and the position is back at the start
		// of the packet.
		EXPECT_EQ(nullptr, msg) << c.what;
		EXPECT_EQ(0u, mb.p->pos) << c.what;
	}
}

TEST(Rtcp, FeedbackDecode)
{
	// The mask stands for the packets after 100: bits 0 and 2 report 101 and 103 as missing too.
	auto gnack = [](struct mbuf *m, void *) { return rtcp_rtpfb_gnack_encode(m, 100, 0x0005); };
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(128);
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_RTPFB, RTCP_RTPFB_GNACK, 1u, 2u, (rtcp_encode_h *)gnack, (void *)nullptr));
	// SLI: first 5, number 7, picture 9; FIR entry; TWCC with one run chunk.
	const uint8_t rest[] = {0x82, RTCP_PSFB, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x28, 0x01, 0xc9, 0x84, RTCP_PSFB, 0,
		4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 6, 0, 0, 0, 0x8f, RTCP_RTPFB, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0,
		10, 0, 3, 0, 0, 1, 4, 0x20, 3, 1, 2};
	ASSERT_EQ(0, mbuf_write_mem(mb, rest, sizeof(rest)));
	mb.p->pos = 0;
	struct rtcp_msg *m = nullptr;
	ASSERT_EQ(0, rtcp_decode(&m, mb));
	ASSERT_EQ(1u, m->r.fb.n);
	EXPECT_EQ(100, m->r.fb.fci.gnackv[0].pid);
	EXPECT_EQ(5, m->r.fb.fci.gnackv[0].blp);
	// Released before the next decode, which stores a new message in the same pointer.
	m = static_cast<struct rtcp_msg *>(mem_deref(m));
	ASSERT_EQ(0, rtcp_decode(&m, mb));
	// The entry packs 13, 13 and 6 bits into one word: 5 << 19 | 7 << 6 | 9 is 0x002801c9.
	EXPECT_EQ(5, m->r.fb.fci.sliv[0].first);
	EXPECT_EQ(7, m->r.fb.fci.sliv[0].number);
	EXPECT_EQ(9, m->r.fb.fci.sliv[0].picid);
	m = static_cast<struct rtcp_msg *>(mem_deref(m));
	ASSERT_EQ(0, rtcp_decode(&m, mb));
	EXPECT_EQ(3u, m->r.fb.fci.firv[0].ssrc);
	EXPECT_EQ(6, m->r.fb.fci.firv[0].seq_n);
	m = static_cast<struct rtcp_msg *>(mem_deref(m));
	ASSERT_EQ(0, rtcp_decode(&m, mb));
	EXPECT_EQ(10, m->r.fb.fci.twccv->seq);
	EXPECT_EQ(3, m->r.fb.fci.twccv->count);
	EXPECT_EQ(4, m->r.fb.fci.twccv->fbcount);
	// The chunk 0x2003 is a run of 3 equal symbols and so covers the announced count by itself.
	// The chunk list ends there, and the 2 bytes behind it are the deltas.
	EXPECT_EQ(2u, mbuf_get_left(m->r.fb.fci.twccv->chunks));
	EXPECT_EQ(2u, mbuf_get_left(m->r.fb.fci.twccv->deltas));
	mem_deref(m);
}

// Sessions on loopback whose handlers do nothing but record. A test sends, waits with run_until
// for a condition on the recorded vectors, and only then checks their contents.
class RtpSession : public PollLoop {
protected:
	// Its address is the handlers' argument from open onwards, so a Peer must stay where it is
	// while its socket is open.
	struct Peer {
		Ref<struct rtp_sock> rs;
		std::vector<struct rtp_header> rtp;
		std::vector<int> rtcp_types;
		std::vector<uint32_t> rr_ssrcs; // report-block SSRCs of received reports
	};

	static void on_rtp(const struct sa *, const struct rtp_header *hdr, struct mbuf *, void *arg)
	{
		// Stored as a copy, since the test reads the header long after the handler has returned.
		static_cast<Peer *>(arg)->rtp.push_back(*hdr);
	}
	static void on_rtcp(const struct sa *, struct rtcp_msg *msg, void *arg)
	{
		auto *p = static_cast<Peer *>(arg);
		p->rtcp_types.push_back(msg->hdr.pt);
		if (msg->hdr.pt == RTCP_SR || msg->hdr.pt == RTCP_RR) {
			// The two report kinds keep their blocks in different members of the message, so the
			// type has to be checked before either pointer is used.
			const struct rtcp_rr *rrv = msg->hdr.pt == RTCP_SR ? msg->r.sr.rrv : msg->r.rr.rrv;
			for (unsigned i = 0; i < msg->hdr.count; ++i)
				p->rr_ssrcs.push_back(rrv[i].ssrc);
		}
	}

	// The range of 2000 ports lets rtp_listen look further when a pair is in use. The function
	// returns void because ASSERT needs that; a failure here ends only this function, not the test
	// that called it.
	void open(Peer &p, bool mux = false)
	{
		struct sa ip = loopback();
		const uint16_t base = port_base();
		ASSERT_EQ(0, rtp_listen(p.rs.out(), IPPROTO_UDP, &ip, base, (uint16_t)(base + 2000), true, on_rtp,
				     on_rtcp, &p));
		rtcp_enable_mux(p.rs, mux);
	}

	struct sa rtcp_addr(Peer &p, bool mux = false)
	{
		// Works on a copy, so the session's own address is not changed. With a separate RTCP port
		// the result is the RTP port plus one, so 20000 gives 20001; with mux it is the RTP port
		// itself.
		struct sa a = *rtp_local(p.rs);
		if (!mux)
			sa_set_port(&a, (uint16_t)(sa_port(&a) + 1));
		return a;
	}

	int send(Peer &from, Peer &to, uint32_t ts, size_t payload = 160)
	{
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(RTP_HEADER_SIZE + payload);
		// The payload starts behind an empty header's worth of space, because rtp_send puts the
		// header in front of the current position. The position is moved back to the payload after
		// filling for the same reason.
		mb.p->pos = mb.p->end = RTP_HEADER_SIZE;
		(void)mbuf_fill(mb, 0xd5, payload);
		mb.p->pos = RTP_HEADER_SIZE;
		return rtp_send(from.rs, rtp_local(to.rs), false, false, 0, ts, tmr_jiffies_rt_usec(), mb);
	}
};

// Padding at the end of a packet never reaches the handler; a count of 0
// or one larger than the payload (extension included) drops the packet.
TEST_F(RtpSession, PaddingIsRemovedBeforeThePayloadIsUsed)
{
	struct Case {
		const char *what;
		bool ext;       // a one-word header extension in front of the payload
		size_t payload; // bytes of payload before the padding
		size_t pad;     // padding bytes on the wire (0: no P bit)
		uint8_t count;  // the last byte's value when padded
		long delivered; // payload bytes the handler gets, -1 when dropped
	};
	// The handler's buffer still holds the 4 data bytes of the extension, hence 4 + 160 = 164. In
	// the last row the count 6 exceeds the 4 bytes behind the extension, so taking it at its word
	// would cut into the extension. A packet of padding alone is delivered with 0 bytes, which is
	// not the same as being dropped.
	const Case cases[] = {
		{"no padding", false, 160, 0, 0, 160},
		{"4 bytes of padding", false, 160, 4, 4, 160},
		{"1 byte of padding", false, 160, 1, 1, 160},
		{"padding after an extension", true, 160, 4, 4, 164},
		{"nothing but padding", false, 0, 8, 8, 0},
		{"count 0", false, 160, 4, 0, -1},
		{"count past the payload", false, 4, 4, 9, -1},
		{"count into the extension", true, 0, 4, 6, -1},
	};
	for (const auto &c : cases) {
		std::vector<long> got;
		// The handler is a plain function pointer, so the lambda captures nothing and gets the
		// result vector through its argument.
		auto on = [](const struct sa *, const struct rtp_header *, struct mbuf *mb, void *arg) {
			static_cast<std::vector<long> *>(arg)->push_back((long)mbuf_get_left(mb));
		};
		Ref<struct rtp_sock> rs;
		struct sa ip = loopback();
		const uint16_t base = port_base();
		ASSERT_EQ(0,
			rtp_listen(rs.out(), IPPROTO_UDP, &ip, base, (uint16_t)(base + 2000), false, on, nullptr, &got))
			<< c.what;
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(256);
		struct rtp_header h = {};
		h.ver = 2;
		h.pad = c.pad > 0;
		h.ext = c.ext;
		h.ssrc = 0x1234;
		h.seq = 7;
		ASSERT_EQ(0, rtp_hdr_encode(mb, &h)) << c.what;
		const uint8_t ext_word[] = {0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0}; // profile, 1 word, data
		if (c.ext) {
			ASSERT_EQ(0, mbuf_write_mem(mb, ext_word, sizeof(ext_word))) << c.what;
		}
		(void)mbuf_fill(mb, 0xd5, c.payload);
		// The last byte holds the count and the bytes before it are zero, so a padding of 1 is the
		// count byte alone.
		if (c.pad) {
			(void)mbuf_fill(mb, 0, c.pad - 1);
			(void)mbuf_write_u8(mb, c.count);
		}
		mb.p->pos = 0;
		struct sa src = loopback(4000);
		// The packet is passed in directly and not through a socket. The outcome is known when the
		// call returns, so an empty vector really means dropped.
		rtp_recv_packet(rs, &src, mb);
		if (c.delivered < 0) {
			EXPECT_TRUE(got.empty()) << c.what;
		} else {
			ASSERT_EQ(1u, got.size()) << c.what;
			EXPECT_EQ(c.delivered, got[0]) << c.what;
		}
	}
}

TEST_F(RtpSession, PortsAreAnEvenOddPairInsideTheRange)
{
	struct sa ip = loopback();
	// A new random base on each pass checks the parity and range rules at several places, each
	// within a window of only ten ports.
	for (int i = 0; i < 10; ++i) {
		const uint16_t base = port_base();
		Ref<struct rtp_sock> rs;
		ASSERT_EQ(0, rtp_listen(rs.out(), IPPROTO_UDP, &ip, base, (uint16_t)(base + 10), true, no_rtp, nullptr,
				     nullptr));
		const uint16_t port = sa_port(rtp_local(rs));
		EXPECT_EQ(0, port % 2);
		EXPECT_GE(port, base);
		EXPECT_LT(port, base + 10);
		struct sa rtcp;
		ASSERT_EQ(0, udp_local_get(rtcp_sock(rs), &rtcp));
		EXPECT_EQ(port + 1, sa_port(&rtcp));
	}
	// A range has to start on an even port and hold a full pair: 10000-10001 is too narrow, while
	// 10000-10002, checked at the end, is the narrowest tested that passes.
	struct Bad {
		uint16_t min, max;
		int proto;
		int err;
	};
	for (const Bad b : {Bad{10000, 10000, IPPROTO_UDP, RV_EINVAL}, Bad{10000, 10001, IPPROTO_UDP, RV_EINVAL},
		     Bad{10001, 10011, IPPROTO_UDP, RV_EINVAL}, Bad{10010, 10000, IPPROTO_UDP, RV_EINVAL},
		     Bad{10000, 10010, IPPROTO_TCP, RV_EPROTONOSUPPORT}}) {
		Ref<struct rtp_sock> rs;
		EXPECT_EQ(b.err, rtp_listen(rs.out(), b.proto, &ip, b.min, b.max, true, no_rtp, nullptr, nullptr))
			<< b.min << "-" << b.max;
		// The TCP row has a good range and fails only on its protocol, so here its error is
		// compared with itself.
		EXPECT_EQ(b.err, b.proto == IPPROTO_UDP ? rtp_port_range_check(b.min, b.max) : b.err);
	}
	EXPECT_EQ(0, rtp_port_range_check(10000, 10002));
}

// A session moved to another address keeps its ports when they are free
// there and takes another pair of the range when not; its SSRC and
// sequence stay, and packets reach it at the new address.
TEST_F(RtpSession, RebindKeepsThePortsWhenFreeAndTheSessionState)
{
	Peer a, b;
	open(a);
	open(b);
	const uint32_t ssrc = rtp_sess_ssrc(b.rs);
	const uint16_t port = sa_port(rtp_local(b.rs));

	struct sa second;
	ASSERT_EQ(0, sa_set_str(&second, "127.0.0.2", 0));
	// The range is only for the case that the old ports are taken; the checks below expect the
	// same pair at the new address.
	ASSERT_EQ(0, rtp_rebind(b.rs, &second, 20000, 40000));
	struct sa want = second;
	sa_set_port(&want, port);
	EXPECT_TRUE(sa_cmp(rtp_local(b.rs), &want, SA_ALL));
	struct sa rtcp;
	ASSERT_EQ(0, udp_local_get(rtcp_sock(b.rs), &rtcp));
	sa_set_port(&want, (uint16_t)(port + 1));
	EXPECT_TRUE(sa_cmp(&rtcp, &want, SA_ALL));
	EXPECT_EQ(ssrc, rtp_sess_ssrc(b.rs));
	ASSERT_EQ(0, send(a, b, 160));
	EXPECT_TRUE(run_until([&] { return b.rtp.size() == 1; }));

	// The RTCP port is taken at the third address: another pair.
	struct sa third;
	ASSERT_EQ(0, sa_set_str(&third, "127.0.0.3", (uint16_t)(port + 1)));
	Ref<struct udp_sock> blocker;
	// Only the odd port is occupied. The RTP port alone could still be bound, but a pair must move
	// as a whole, so the session has to leave both.
	ASSERT_EQ(0, udp_listen(blocker.out(), &third, nullptr, nullptr));
	const uint16_t base = port_base();
	ASSERT_EQ(0, rtp_rebind(b.rs, &third, base, (uint16_t)(base + 100)));
	const uint16_t moved = sa_port(rtp_local(b.rs));
	EXPECT_EQ(0, moved % 2);
	EXPECT_GE(moved, base);
	EXPECT_LT(moved, base + 100);
	ASSERT_EQ(0, udp_local_get(rtcp_sock(b.rs), &rtcp));
	EXPECT_EQ(moved + 1, sa_port(&rtcp));
	ASSERT_EQ(0, send(a, b, 320));
	// The second arrival shows that the handler and its argument survived two moves.
	EXPECT_TRUE(run_until([&] { return b.rtp.size() == 2; }));

	EXPECT_EQ(RV_EINVAL, rtp_rebind(b.rs, &third, 10001, 10011));
	EXPECT_EQ(RV_EINVAL, rtp_rebind(nullptr, &third, base, (uint16_t)(base + 100)));
}

TEST_F(RtpSession, SendChecksHeadroomAndPayloadType)
{
	Peer a, b;
	open(a);
	open(b);
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	(void)mbuf_fill(mb, 0, 20);
	// Only 4 bytes lie in front of the payload and the fixed header needs 12. Position 12 below is
	// just enough.
	mb.p->pos = 4;
	EXPECT_EQ(RV_EBADMSG, rtp_send(a.rs, rtp_local(b.rs), false, false, 0, 0, 0, mb));
	mb.p->pos = 12;
	// The payload type has 7 bits, so 127 is the largest that fits.
	EXPECT_EQ(RV_EINVAL, rtp_send(a.rs, rtp_local(b.rs), false, false, 128, 0, 0, mb));
	const uint16_t seq = rtp_sess_seq(a.rs);
	ASSERT_EQ(0, rtp_send(a.rs, rtp_local(b.rs), false, true, 8, 1234, 0, mb));
	EXPECT_EQ(12u, mb.p->pos) << "the caller's position is kept";
	ASSERT_TRUE(run_until([&] { return b.rtp.size() == 1; }));
	// The number is advanced before it is used. The cast matters when seq is 65535: the sum is
	// computed as int and would be 65536, while the packet carries 0.
	EXPECT_EQ((uint16_t)(seq + 1), b.rtp[0].seq);
	EXPECT_EQ(8, b.rtp[0].pt);
	EXPECT_TRUE(b.rtp[0].m);
	EXPECT_EQ(rtp_sess_ssrc(a.rs), b.rtp[0].ssrc);
}

TEST_F(RtpSession, OnlyPacketsActuallySentAreCounted)
{
	Peer a, b;
	open(a);
	open(b);
	ASSERT_EQ(0, send(a, b, 0));
	// An IPv6 destination from an IPv4 socket cannot be sent to.
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	(void)mbuf_fill(mb, 0, 20);
	mb.p->pos = 12;
	struct sa v6;
	ASSERT_EQ(0, sa_set_str(&v6, "::1", 5004));
	EXPECT_NE(0, rtp_send(a.rs, &v6, false, false, 0, 160, 0, mb));
	ASSERT_TRUE(run_until([&] { return b.rtp.size() == 1; }));

	struct rtcp_stats st;
	ASSERT_EQ(0, rtcp_stats(b.rs, rtp_sess_ssrc(a.rs), &st));
	EXPECT_EQ(1u, st.rx.sent);
	// a's own counter: known only through a member, so make b one of a's.
	ASSERT_EQ(0, send(b, a, 0));
	ASSERT_TRUE(run_until([&] { return a.rtp.size() == 1; }));
	ASSERT_EQ(0, rtcp_stats(a.rs, rtp_sess_ssrc(b.rs), &st));
	// The refused IPv6 send must not show here; counting it would make this 2.
	EXPECT_EQ(1u, st.tx.sent);
}

TEST_F(RtpSession, ReceiverReportsUntilRtpIsSentThenSenderReports)
{
	for (bool mux : {false, true}) {
		SCOPED_TRACE(mux ? "rtcp-mux" : "separate RTCP port");
		Peer a, b;
		open(a, mux);
		open(b, mux);
		struct sa to_b = rtcp_addr(b, mux), to_a = rtcp_addr(a, mux);
		ASSERT_EQ(0, rtcp_start(a.rs, "a@host", &to_b));
		ASSERT_EQ(0, rtcp_start(b.rs, "b@host", &to_a));
		rtcp_set_srate(a.rs, 8000, 8000);
		rtcp_set_srate(b.rs, 8000, 8000);

		ASSERT_EQ(0, rtcp_send_report(a.rs));
		// One report is a compound of two packets, and the handler is called for each of them.
		ASSERT_TRUE(run_until([&] { return b.rtcp_types.size() >= 2; }));
		EXPECT_EQ((std::vector<int>{RTCP_RR, RTCP_SDES}), b.rtcp_types);

		for (uint32_t i = 0; i < 5; ++i)
			ASSERT_EQ(0, send(a, b, i * 160));
		ASSERT_TRUE(run_until([&] { return b.rtp.size() == 5; }));
		EXPECT_NE(0u, b.rtp[0].ts_arrive) << "arrival time set with a known receive rate";

		// b reports about a's stream; a learns b's view of it.
		ASSERT_EQ(0, rtcp_send_report(b.rs));
		ASSERT_TRUE(run_until([&] { return a.rtcp_types.size() >= 2; }));
		EXPECT_EQ(RTCP_RR, a.rtcp_types[0]);
		EXPECT_EQ((std::vector<uint32_t>{rtp_sess_ssrc(a.rs)}), a.rr_ssrcs);

		// Cleared so that the first entry checked below belongs to the next report, which turns
		// into a sender report now that a has sent RTP.
		b.rtcp_types.clear();
		ASSERT_EQ(0, rtcp_send_report(a.rs));
		ASSERT_TRUE(run_until([&] { return b.rtcp_types.size() >= 2; }));
		EXPECT_EQ(RTCP_SR, b.rtcp_types[0]);
		EXPECT_TRUE(b.rtp.size() == 5) << "RTCP on the RTP port is not taken for RTP";

		struct rtcp_stats st;
		ASSERT_EQ(0, rtcp_stats(b.rs, rtp_sess_ssrc(a.rs), &st));
		EXPECT_EQ(5u, st.rx.sent);
		EXPECT_EQ(0, st.rx.lost);
		EXPECT_EQ(RV_ENOENT, rtcp_stats(b.rs, 0x12345678, &st));
		EXPECT_EQ(RV_EINVAL, rtcp_stats(b.rs, rtp_sess_ssrc(a.rs), nullptr));
	}
}

TEST_F(RtpSession, ReportBlocksAboutOtherSourcesAreIgnored)
{
	Peer a, b;
	open(a);
	open(b);
	rtcp_set_srate(a.rs, 8000, 8000);
	ASSERT_EQ(0, send(b, a, 0)); // b becomes a member of a's session
	ASSERT_TRUE(run_until([&] { return a.rtp.size() == 1; }));

	// An RR from b whose blocks speak of a third party, then one about a.
	auto send_rr = [&](uint32_t about, int32_t lost) {
		// Both reports carry a jitter of 80. About a third party it must leave a's figures at 0;
		// about a it becomes 80 * 1000000 / 8000 = 10000 microseconds.
		struct rtcp_rr rr = {about, 0, lost, 0, 80, 0, 0};
		auto h = [](struct mbuf *m, void *arg) {
			return rtcp_rr_encode(m, static_cast<struct rtcp_rr *>(arg));
		};
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(64);
		ASSERT_EQ(0, rtcp_encode(mb, RTCP_RR, 1, rtp_sess_ssrc(b.rs), (rtcp_encode_h *)h, (void *)&rr));
		mb.p->pos = 0;
		struct sa to = rtcp_addr(a);
		ASSERT_EQ(0, udp_send(rtcp_sock(b.rs), &to, mb));
	};
	send_rr(0x0bad0bad, 77);
	ASSERT_TRUE(run_until([&] { return a.rtcp_types.size() == 1; }));
	struct rtcp_stats st;
	ASSERT_EQ(0, rtcp_stats(a.rs, rtp_sess_ssrc(b.rs), &st));
	EXPECT_EQ(0, st.tx.lost);
	EXPECT_EQ(0u, st.tx.jit);

	send_rr(rtp_sess_ssrc(a.rs), 3);
	ASSERT_TRUE(run_until([&] { return a.rtcp_types.size() == 2; }));
	ASSERT_EQ(0, rtcp_stats(a.rs, rtp_sess_ssrc(b.rs), &st));
	EXPECT_EQ(3, st.tx.lost);
	EXPECT_EQ(10000u, st.tx.jit) << "80 units at 8 kHz";
}

TEST_F(RtpSession, NinthSenderIsNotTrackedAndByeRemovesMembers)
{
	Peer b;
	open(b);
	// Nine senders: the same socket with nine SSRCs, written by hand.
	Ref<struct udp_sock> us;
	struct sa ip = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &ip, nullptr, nullptr));
	for (uint32_t ssrc = 1; ssrc <= 9; ++ssrc) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(64);
		struct rtp_header h = {};
		h.ver = 2;
		h.ssrc = ssrc;
		h.seq = 1;
		ASSERT_EQ(0, rtp_hdr_encode(mb, &h));
		mb.p->pos = 0;
		ASSERT_EQ(0, udp_send(us, rtp_local(b.rs), mb));
	}
	ASSERT_TRUE(run_until([&] { return b.rtp.size() == 9; }));
	// All nine packets reached the handler but only eight sources have a place in the table, so
	// delivery does not depend on being tracked. SSRC 9 came last and has no statistics.
	EXPECT_EQ(8u, rtcp_members(b.rs));
	EXPECT_EQ(8u, rtcp_senders(b.rs));
	struct rtcp_stats st;
	EXPECT_EQ(RV_ENOENT, rtcp_stats(b.rs, 9, &st));

	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	// Both sources leaving are members and senders, so each count must drop from 8 to 6.
	const uint32_t gone[2] = {1, 2};
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_BYE, 2, gone, (const char *)nullptr));
	mb.p->pos = 0;
	struct sa to = rtcp_addr(b);
	ASSERT_EQ(0, udp_send(us, &to, mb));
	ASSERT_TRUE(run_until([&] { return rtcp_members(b.rs) == 6; }));
	EXPECT_EQ(6u, rtcp_senders(b.rs));
}

TEST_F(RtpSession, VersionOneAndShortPacketsAreIgnored)
{
	Peer b;
	open(b);
	Ref<struct udp_sock> us;
	struct sa ip = loopback();
	ASSERT_EQ(0, udp_listen(us.out(), &ip, nullptr, nullptr));
	// A version 1 header, a header of 11 bytes and a valid one. The valid packet goes last, and
	// its SSRC 6 tells it apart from the others.
	for (const auto &pkt : {std::vector<uint8_t>{0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5},
		     std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
		     std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6}}) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_of(pkt);
		ASSERT_EQ(0, udp_send(us, rtp_local(b.rs), mb));
	}
	ASSERT_TRUE(run_until([&] { return b.rtp.size() == 1; }));
	// Waits a little longer, so that a packet wrongly accepted would still turn up in the count.
	settle(50);
	ASSERT_EQ(1u, b.rtp.size());
	EXPECT_EQ(6u, b.rtp[0].ssrc);
}

// A variadic front end of our own over the va_list encoder.
int vencode_via(struct mbuf *mb, enum rtcp_type type, uint32_t count, ...)
{
	va_list ap;
	va_start(ap, count);
	const int err = rtcp_vencode(mb, type, count, ap);
	// After the list has been passed on, its state here is no longer defined, so ending it is all
	// that may be done with it.
	va_end(ap);
	return err;
}

TEST(Rtcp, VencodeMatchesEncodeAndRollsBackOnError)
{
	Ref<struct mbuf> a, b;
	a.p = mbuf_alloc(64);
	b.p = mbuf_alloc(64);
	const uint8_t data[4] = {'P', 'O', 'N', 'G'};
	ASSERT_EQ(0, rtcp_encode(a, RTCP_APP, 0, 0x42u, "PING", data, sizeof(data)));
	ASSERT_EQ(0, vencode_via(b, RTCP_APP, 0, 0x42u, "PING", data, sizeof(data)));
	EXPECT_EQ(bytes(a), bytes(b));

	// Application data not a multiple of 4 bytes, then more than 31 items:
	// the buffer is left as it was after the first packet.
	const std::vector<uint8_t> before = bytes(b);
	// The cast gives the length the size_t type that sizeof supplies in the calls above; a plain 3
	// would be an int in the variable list.
	EXPECT_EQ(RV_EINVAL, vencode_via(b, RTCP_APP, 0, 0x42u, "PING", data, (size_t)3));
	EXPECT_EQ(before, bytes(b));
	EXPECT_EQ(before.size(), b.p->pos);
	const uint32_t srcv[32] = {};
	// The count field of an RTCP header has 5 bits, so 31 is the most it can hold.
	EXPECT_EQ(RV_EINVAL, vencode_via(b, RTCP_BYE, 32, srcv, (const char *)nullptr));
	EXPECT_EQ(before, bytes(b));
}

TEST(Rtcp, SdesChunkDecode)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> chunk;
		int err;
		std::vector<std::pair<int, std::string>> items;
		size_t pos; // position after a successful decode
	};
	// A chunk is a 4-byte source, then items of type, length and text, ended by a zero type and
	// padded to 4 bytes. In the first row source and items fill 12 bytes exactly, so the
	// terminator takes a whole word more and the position ends at 16.
	const Case cases[] = {
		{"CNAME and NAME, padded", {0, 0, 0x12, 0x34, 1, 3, 'a', '@', 'b', 2, 1, 'N', 0, 0, 0, 0}, 0,
			{{RTCP_SDES_CNAME, "a@b"}, {RTCP_SDES_NAME, "N"}}, 16},
		{"no items", {0, 0, 0x12, 0x34, 0, 0, 0, 0}, 0, {}, 8},
		{"empty item", {0, 0, 0x12, 0x34, 6, 0, 0, 0}, 0, {{RTCP_SDES_TOOL, ""}}, 8},
		{"item longer than the data", {0, 0, 0x12, 0x34, 1, 9, 'a', 'b'}, RV_EBADMSG, {}, 0},
		{"length byte missing", {0, 0, 0x12, 0x34, 1}, RV_EBADMSG, {}, 0},
		{"source cut short", {0, 0, 0x12}, RV_EBADMSG, {}, 0},
	};
	for (const auto &c : cases) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_of(c.chunk);
		struct rtcp_sdes sdes;
		// Filled with non-zero bytes, so the empty result checked after an error must have been
		// set by the decoder and cannot be left over from initialisation.
		std::memset(&sdes, 0xa5, sizeof(sdes));
		ASSERT_EQ(c.err, rtcp_sdes_decode(mb, &sdes)) << c.what;
		if (c.err) {
			EXPECT_EQ(0u, sdes.n) << c.what;
			EXPECT_EQ(nullptr, sdes.itemv) << c.what;
			EXPECT_EQ(0u, mb.p->pos) << c.what;
			continue;
		}
		EXPECT_EQ(0x1234u, sdes.src) << c.what;
		EXPECT_EQ(c.pos, mb.p->pos) << c.what;
		ASSERT_EQ(c.items.size(), sdes.n) << c.what;
		for (size_t i = 0; i < c.items.size(); ++i) {
			EXPECT_EQ(c.items[i].first, (int)sdes.itemv[i].type) << c.what;
			// An empty item may have no text pointer, and std::string must not be built from null.
			EXPECT_EQ(c.items[i].second, std::string(sdes.itemv[i].data ? sdes.itemv[i].data : ""))
				<< c.what;
		}
		rtcp_sdes_free(&sdes);
		EXPECT_EQ(0u, sdes.n) << c.what;
	}
	EXPECT_EQ(RV_EINVAL, rtcp_sdes_decode(nullptr, nullptr));
}

// Hands the session a receiver report from `from` carrying `rr`.
void receive_rr(struct rtp_sock *rs, uint32_t from, struct rtcp_rr rr)
{
	auto h = [](struct mbuf *m, void *arg) { return rtcp_rr_encode(m, static_cast<struct rtcp_rr *>(arg)); };
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(64);
	ASSERT_EQ(0, rtcp_encode(mb, RTCP_RR, 1, from, (rtcp_encode_h *)h, (void *)&rr));
	mb.p->pos = 0;
	// Handled within the call, with no socket or source address involved. Callers wrap this
	// function in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT in here would not stop them.
	rtcp_recv_packet(rs, nullptr, mb);
}

// The round trip from a report block's LSR and DLSR: a peer's figures that
// make it longer than the 32-bit microseconds hold are clamped, not wrapped.
TEST(RtpMembers, RoundTripFromReportBlocksIsClamped)
{
	struct Case {
		// 0x8000 is half a second, 500000 microseconds. 0x10c7 is 4295 seconds, or 4295000000
		// microseconds, just above the 4294967295 that 32 bits hold, so this row and the next must
		// give the maximum.
		uint32_t rtt_c;        // compact NTP (16.16 s) the block leaves
		uint64_t lo_us, hi_us; // expected (the test itself takes a little)
	} cases[] = {
		{0x00008000, 500000, 600000},
		{0x00010000, 1000000, 1100000},
		{0x10c70000, UINT32_MAX, UINT32_MAX}, // 4295 s
		{0x7fff0000, UINT32_MAX, UINT32_MAX},
	};
	for (const auto &c : cases) {
		Ref<struct rtp_sock> rs;
		ASSERT_EQ(0, rtp_open(rs.out(), AF_INET));
		struct ntp_time now;
		ASSERT_EQ(0, ntp_time_get(&now, nullptr));
		struct rtcp_rr rr = {};
		rr.ssrc = rtp_sess_ssrc(rs);
		rr.dlsr = 1;
		// The receiver computes now - LSR - DLSR; solving that for LSR makes it find the wanted
		// round trip. Unsigned wrap-around is harmless, as the receiver's subtraction undoes it.
		rr.lsr = ntp_compact(&now) - c.rtt_c - rr.dlsr;
		ASSERT_NO_FATAL_FAILURE(receive_rr(rs, 0x5eed, rr));
		struct rtp_member_info info;
		ASSERT_EQ(0, rtp_member_find(rs, 0x5eed, &info)) << std::hex << c.rtt_c;
		EXPECT_GE(info.rtt, c.lo_us) << std::hex << c.rtt_c;
		EXPECT_LE(info.rtt, c.hi_us) << std::hex << c.rtt_c;
	}
}

// Jitter in microseconds, ours of the sender and the peer's of us, from
// clock units: beyond 32 bits it is clamped, not wrapped.
TEST(RtpMembers, JitterInMicrosecondsIsClamped)
{
	struct Case {
		// Two packets handled at nearly the same time with timestamps 800 apart give 800 / 16 = 50
		// units, or 6250 microseconds at 8 kHz, hence the window from 6000 to 6500. The third row
		// gives 0x40000000 / 16 units, more than 8000 seconds, which no longer fits in 32 bits of
		// microseconds.
		uint32_t ts_jump;     // between our two packets from the sender
		uint32_t peer_jitter; // the peer's report block about us, clock units
		uint32_t rx_lo, rx_hi, tx;
	} cases[] = {
		{800, 80, 6000, 6500, 10000}, // 800 / 16 units (a tick may pass), 80 units, at 8 kHz
		{0x80000000, 0xffffffff, UINT32_MAX, UINT32_MAX, UINT32_MAX},
		{0x40000000, 0x10000000, UINT32_MAX, UINT32_MAX, UINT32_MAX},
	};
	for (const auto &c : cases) {
		Ref<struct rtp_sock> rs;
		ASSERT_EQ(0, rtp_open(rs.out(), AF_INET));
		rtcp_set_srate(rs, 8000, 8000);
		// Two packets are needed, because the first only sets the transit time that the second is
		// measured against.
		for (uint32_t i = 0; i < 2; ++i) {
			struct rtp_header h = {};
			h.ver = 2;
			h.seq = (uint16_t)(1 + i);
			h.ts = i * c.ts_jump;
			h.ssrc = 0x5eed;
			Ref<struct mbuf> mb;
			mb.p = mbuf_alloc(32);
			ASSERT_EQ(0, rtp_hdr_encode(mb, &h));
			ASSERT_EQ(0, mbuf_write_u8(mb, 0));
			mb.p->pos = 0;
			rtp_recv_packet(rs, nullptr, mb);
		}
		struct rtcp_rr rr = {};
		rr.ssrc = rtp_sess_ssrc(rs);
		rr.jitter = c.peer_jitter;
		ASSERT_NO_FATAL_FAILURE(receive_rr(rs, 0x5eed, rr));
		struct rtcp_stats st;
		ASSERT_EQ(0, rtcp_stats(rs, 0x5eed, &st)) << std::hex << c.ts_jump;
		EXPECT_GE(st.rx.jit, c.rx_lo) << std::hex << c.ts_jump;
		EXPECT_LE(st.rx.jit, c.rx_hi) << std::hex << c.ts_jump;
		EXPECT_EQ(c.tx, st.tx.jit) << std::hex << c.peer_jitter;
	}
}

TEST(RtpMembers, TableHoldsEightAndTracksSenders)
{
	Ref<struct rtp_sock> rs;
	ASSERT_EQ(0, rtp_open(rs.out(), AF_INET));
	struct rtp_member_info info;
	EXPECT_EQ(RV_ENOENT, rtp_member_find(rs, 7, &info));
	for (uint32_t ssrc = 1; ssrc <= RTCP_MAX_MEMBERS; ++ssrc)
		ASSERT_EQ(0, rtp_member_add(rs, ssrc)) << ssrc;
	EXPECT_EQ(0, rtp_member_add(rs, 3)) << "a known member is no new one";
	EXPECT_EQ(RV_ENOMEM, rtp_member_add(rs, 9));
	EXPECT_EQ((uint32_t)RTCP_MAX_MEMBERS, rtcp_members(rs));
	EXPECT_EQ(RV_ENOENT, rtp_member_find(rs, 9, nullptr));

	ASSERT_EQ(0, rtp_member_find(rs, 3, &info));
	EXPECT_EQ(3u, info.ssrc);
	// A member added by hand is known but has sent no RTP, so it does not count as a sender yet.
	EXPECT_FALSE(info.sender);
	EXPECT_EQ(0u, info.received);

	// RTP from member 3 makes it a sender; an unknown ninth source is not added.
	for (uint32_t ssrc : {3u, 3u, 9u}) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(32);
		struct rtp_header h = {};
		h.ver = 2;
		h.ssrc = ssrc;
		h.seq = 100;
		ASSERT_EQ(0, rtp_hdr_encode(mb, &h));
		mb.p->pos = 0;
		struct sa src = loopback(4000);
		rtp_recv_packet(rs, &src, mb);
	}
	ASSERT_EQ(0, rtp_member_find(rs, 3, &info));
	EXPECT_TRUE(info.sender);
	// Two packets came from SSRC 3, yet it is one sender.
	EXPECT_EQ(1u, rtcp_senders(rs));
	EXPECT_EQ(RV_ENOENT, rtp_member_find(rs, 9, nullptr));

	EXPECT_EQ(RV_EINVAL, rtp_member_add(nullptr, 1));
	EXPECT_EQ(RV_EINVAL, rtp_member_find(nullptr, 1, &info));
}

TEST(RtpDebug, PrintsSessionAndMembers)
{
	ASSERT_EQ(0, base_init());
	{
		// The inner block releases the session before base_close runs.
		Ref<struct rtp_sock> rs;
		ASSERT_EQ(0, rtp_open(rs.out(), AF_INET));
		// Without a peer address the name is set and can be printed, but a report has nowhere to
		// go, which the last check relies on.
		ASSERT_EQ(0, rtcp_start(rs, "me@x", nullptr));
		char *text = nullptr;
		// The raw pointer is passed because the variable argument list must carry a plain pointer
		// and not the Ref object.
		ASSERT_EQ(0, base_sdprintf(&text, "%H", rtp_debug, (const void *)rs.p));
		// Copied, so that the allocated text can be released before the checks.
		const std::string s(text);
		mem_deref(text);
		EXPECT_NE(std::string::npos, s.find("RTP debug:\n Encode: seq=")) << s;
		EXPECT_NE(std::string::npos, s.find("  cname=me@x SSRC=0x")) << s;
		EXPECT_NE(std::string::npos, s.find("  TX: packets=0, octets=0\n")) << s;
		EXPECT_EQ(RV_EINVAL, rtcp_send_report(rs)) << "no peer address";
	}
	base_close();
}

} // namespace
