// Telephone events: the packet pattern of the sender and the receiver's
// start and end reports, including lost end packets and retransmissions.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/telev.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Pkt {
	int event;
	bool end;
	uint16_t duration;
	bool marker;
};

std::vector<Pkt> drain(struct telev *t, size_t max = 100)
{
	std::vector<Pkt> out;
	for (size_t i = 0; i < max; ++i) {
		Ref<struct mbuf> mb;
		mb.p = mbuf_alloc(8);
		bool marker = false;
		const int err = telev_poll(t, &marker, mb);
		if (err == RV_ENOENT)
			break;
		EXPECT_EQ(0, err);
		EXPECT_EQ(4u, mb.p->end);
		const uint8_t *b = mb.p->buf;
		EXPECT_EQ(TELEV_VOLUME, b[1] & 0x3f);
		out.push_back({b[0], (b[1] & 0x80) != 0, (uint16_t)(b[2] << 8 | b[3]), marker});
	}
	return out;
}

TEST(Telev, KeyPressLastsNinePacketsThenThreeEnds)
{
	Ref<struct telev> t;
	ASSERT_EQ(0, telev_alloc(t.out(), 20));
	ASSERT_EQ(0, telev_send(t, 5, false));
	ASSERT_EQ(0, telev_send(t, 0, true));
	auto p = drain(t);
	ASSERT_EQ(12u, p.size());
	for (size_t i = 0; i < 12; ++i) {
		EXPECT_EQ(5, p[i].event);
		EXPECT_EQ(i >= 9, p[i].end) << i;
		EXPECT_EQ(i == 0, p[i].marker) << i;
		EXPECT_EQ(160u * (i < 9 ? i + 1 : 9), p[i].duration) << i;
	}
	EXPECT_TRUE(drain(t).empty());

	// At 16 kHz the packets carry 320 samples each.
	ASSERT_EQ(0, telev_set_srate(t, 16000));
	ASSERT_EQ(0, telev_send(t, 1, false));
	ASSERT_EQ(0, telev_send(t, 0, true));
	EXPECT_EQ(320u, drain(t)[0].duration);
	EXPECT_EQ(RV_EINVAL, telev_set_srate(t, 0));
}

TEST(Telev, BackToBackKeysAndHeldKeys)
{
	Ref<struct telev> t;
	ASSERT_EQ(0, telev_alloc(t.out(), 20));
	ASSERT_EQ(0, telev_send(t, 1, false));
	ASSERT_EQ(0, telev_send(t, 2, false));
	auto p = drain(t);
	// 9 + 3 for the first key; the second key is not released: it keeps
	// sending (here until the drain limit).
	ASSERT_GE(p.size(), 13u);
	EXPECT_EQ(1, p[11].event);
	EXPECT_TRUE(p[11].end);
	EXPECT_EQ(2, p[12].event);
	EXPECT_TRUE(p[12].marker);
	EXPECT_FALSE(p[30].end) << "held";
	ASSERT_EQ(0, telev_send(t, 0, true));
	auto rest = drain(t);
	ASSERT_EQ(4u, rest.size()) << "one more packet, then three ends";
	EXPECT_TRUE(rest[1].end && rest[3].end);
}

TEST(Telev, QueueLimitAndDigits)
{
	Ref<struct telev> t;
	EXPECT_EQ(RV_EINVAL, telev_alloc(t.out(), 0));
	ASSERT_EQ(0, telev_alloc(t.out(), 20));
	for (int i = 0; i < 8192; ++i)
		ASSERT_EQ(0, telev_send(t, 1, false)) << i;
	EXPECT_EQ(RV_EOVERFLOW, telev_send(t, 1, false));

	const std::string digits = "0123456789*#ABCD";
	for (int c = 0; c < 16; ++c) {
		EXPECT_EQ(c, telev_digit2code(digits[(size_t)c]));
		EXPECT_EQ(digits[(size_t)c], telev_code2digit(c));
	}
	EXPECT_EQ(12, telev_digit2code('a'));
	EXPECT_EQ(-1, telev_digit2code('E'));
	EXPECT_EQ(-1, telev_code2digit(16));
}

struct Rx {
	int event;
	bool end;
	int err;
};

Rx recv(struct telev *t, int code, bool end, const uint32_t *ts)
{
	Ref<struct mbuf> mb;
	mb.p = mbuf_alloc(8);
	(void)mbuf_write_u8(mb, (uint8_t)code);
	(void)mbuf_write_u8(mb, (uint8_t)((end ? 0x80 : 0) | 10));
	(void)mbuf_write_u16(mb, htons(160));
	mb.p->pos = 0;
	Rx r{-1, false, 0};
	r.err = ts ? telev_recv_ts(t, mb, *ts, &r.event, &r.end) : telev_recv(t, mb, &r.event, &r.end);
	return r;
}

TEST(Telev, ReceiverReportsStartsAndEndsOnce)
{
	Ref<struct telev> t;
	ASSERT_EQ(0, telev_alloc(t.out(), 20));
	const uint32_t ts1 = 1000, ts2 = 5000, ts3 = 9000;
	// Start, repeats, end and its retransmissions: one start, one end.
	EXPECT_EQ(0, recv(t, 5, false, &ts1).err);
	EXPECT_EQ(RV_EALREADY, recv(t, 5, false, &ts1).err);
	Rx e = recv(t, 5, true, &ts1);
	EXPECT_EQ(0, e.err);
	EXPECT_TRUE(e.end);
	EXPECT_EQ(RV_EALREADY, recv(t, 5, true, &ts1).err);
	EXPECT_EQ(RV_EALREADY, recv(t, 5, true, &ts1).err);
	// The same key again is a new event.
	EXPECT_EQ(0, recv(t, 5, false, &ts2).err);
	// Every end packet of it is lost; the key is pressed once more: the new
	// timestamp makes it a new event, reported.
	Rx again = recv(t, 5, false, &ts3);
	EXPECT_EQ(0, again.err);
	EXPECT_EQ(5, again.event);
	EXPECT_FALSE(again.end);

	Ref<struct mbuf> shortmb;
	shortmb.p = mbuf_alloc(4);
	(void)mbuf_write_u8(shortmb, 1);
	shortmb.p->pos = 0;
	int ev;
	bool end;
	EXPECT_EQ(RV_ENOENT, telev_recv_ts(t, shortmb, ts1, &ev, &end));
}

TEST(Telev, ReceiverWithoutTimestampsGoesByCode)
{
	Ref<struct telev> t;
	ASSERT_EQ(0, telev_alloc(t.out(), 20));
	EXPECT_EQ(0, recv(t, 7, false, nullptr).err);
	EXPECT_EQ(RV_EALREADY, recv(t, 7, false, nullptr).err);
	EXPECT_EQ(0, recv(t, 7, true, nullptr).err);
	EXPECT_EQ(RV_EALREADY, recv(t, 7, true, nullptr).err);
	EXPECT_EQ(0, recv(t, 7, false, nullptr).err) << "the end reset the remembered event";
}

} // namespace
