// Receive trace: sampling windows, source epochs and fingerprints, ring
// limits for samples and events, and drains.
#include <uacore/rxtrace.h>

#include <base/errnum.h>
#include <base/sa.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Time in microseconds, which moves only when a test adds to it. It is not reset between tests, so
// only differences may be relied on.
uint64_t fake_us = 1000000;
uint64_t fake_clock()
{
	return fake_us;
}

std::unique_ptr<struct audio_rx_trace> make_trace()
{
	auto t = std::make_unique<struct audio_rx_trace>();
	audio_rx_trace_init(t.get());
	// The fake clock goes in before any window is opened, so the start and the end of a window are
	// both measured with it.
	t->clock = fake_clock;
	return t;
}

struct audio_rx_trace_entry entry(uint32_t kind, uint32_t stage = 2, uint32_t code = 5)
{
	struct audio_rx_trace_entry e = {};
	e.kind = kind;
	e.stage = stage;
	e.code = code;
	// The flag goes with rtp_seq. The fingerprint flag is left out on purpose: the trace adds it
	// when recording, and the ring test checks for both.
	e.flags = AUDIO_RX_F_SEQ;
	e.rtp_seq = 7;
	return e;
}

struct sa addr(const char *a, uint16_t port, uint32_t scope = 0)
{
	struct sa s;
	EXPECT_EQ(0, sa_set_str(&s, a, port));
	if (scope)
		sa_set_scopeid(&s, scope);
	return s;
}

TEST(RxTrace, SamplesOneInSixtyFourInsideTheWindow)
{
	auto t = make_trace();
	EXPECT_EQ(0, audio_rx_trace_should_sample(t.get())) << "no window";
	audio_rx_trace_set_detailed(t.get(), true);
	std::vector<int> yes;
	for (int i = 0; i < 200; ++i) {
		if (audio_rx_trace_should_sample(t.get()))
			yes.push_back(i);
	}
	// The first call in a window is sampled and then each 64th, so 200 calls give four samples.
	EXPECT_EQ((std::vector<int>{0, 64, 128, 192}), yes);
	// A source change restarts the count.
	struct sa s = addr("192.0.2.1", 4000);
	EXPECT_EQ(2, audio_rx_trace_observe_source(t.get(), &s, 1));
	// Without the restart the next sample would be due only at call 256.
	EXPECT_EQ(1, audio_rx_trace_should_sample(t.get()));

	// The budget of 128 runs out: the window closes, counted once.
	int total = 5;
	// Five samples are already spent: four in the loop and one after the source change. The other
	// 123 need at most 123 * 64 = 7872 calls, so these 12800 are sure to run into the limit.
	for (int i = 0; i < 64 * 200; ++i)
		total += audio_rx_trace_should_sample(t.get());
	EXPECT_EQ(128, total);
	EXPECT_EQ(1u, t->windows_ended.load());
	EXPECT_EQ(0, t->detailed.load());

	// Time ends a window with budget left, also counted once.
	audio_rx_trace_set_detailed(t.get(), true);
	// Thirty seconds pass at once. The first call after that closes the window and counts it; the
	// second finds it closed and must not count it again.
	fake_us += 30ull * 1000 * 1000;
	EXPECT_EQ(0, audio_rx_trace_should_sample(t.get()));
	EXPECT_EQ(0, audio_rx_trace_should_sample(t.get()));
	EXPECT_EQ(2u, t->windows_ended.load());
	// Switching off by hand is not counted.
	audio_rx_trace_set_detailed(t.get(), true);
	audio_rx_trace_set_detailed(t.get(), false);
	EXPECT_EQ(2u, t->windows_ended.load());
}

TEST(RxTrace, SourceEpochsAndFingerprints)
{
	auto t = make_trace();
	struct sa none;
	sa_init(&none, AF_INET);
	// An address family without an address is no source: the result is 0, and a still starts the
	// first epoch below.
	EXPECT_EQ(0, audio_rx_trace_observe_source(t.get(), &none, 1));
	struct sa a = addr("192.0.2.1", 4000);
	EXPECT_EQ(2, audio_rx_trace_observe_source(t.get(), &a, 1));
	const uint64_t fp1 = t->fingerprint;
	// 2 reports a new source and 1 the one already known, so only a 2 raises the epoch.
	EXPECT_EQ(1, audio_rx_trace_observe_source(t.get(), &a, 1));
	EXPECT_EQ(2, audio_rx_trace_observe_source(t.get(), &a, 2)) << "new SSRC";
	EXPECT_NE(fp1, t->fingerprint);
	EXPECT_EQ(2u, t->epoch);

	// The IPv4 fingerprint is SipHash-2-4 of tag, address, port and SSRC.
	const uint8_t bytes[11] = {4, 192, 0, 2, 1, 0x0f, 0xa0, 0, 0, 0, 2};
	// The input is in network byte order: port 4000 is 0x0fa0, and the SSRC of 2 takes four bytes.
	// The test reads the keys from the trace, since they differ between traces.
	EXPECT_EQ(siphash24(t->k0, t->k1, bytes, sizeof(bytes)), t->fingerprint);

	struct sa v6a = addr("fe80::1", 4000, 2), v6b = addr("fe80::1", 4000, 3);
	EXPECT_EQ(2, audio_rx_trace_observe_source(t.get(), &v6a, 9));
	// Address, port and SSRC are the same as before, so the scope id alone makes this a new
	// source.
	EXPECT_EQ(2, audio_rx_trace_observe_source(t.get(), &v6b, 9)) << "new scope id";

	// Another trace has another key.
	auto u = make_trace();
	EXPECT_EQ(2, audio_rx_trace_observe_source(u.get(), &a, 1));
	EXPECT_NE(fp1, u->fingerprint);

	// A saturated epoch counter stops fingerprinting for good.
	t->epoch = ~0ull;
	struct sa c = addr("192.0.2.9", 5000);
	// One more epoch would wrap to 0 and repeat old numbers. Instead the result is 3, the key is
	// wiped and the fingerprint is marked invalid. A further new source below gets 3 again and the
	// counter stays at its maximum.
	EXPECT_EQ(3, audio_rx_trace_observe_source(t.get(), &c, 1));
	EXPECT_EQ(0u, t->k0);
	EXPECT_EQ(0, t->fingerprint_valid);
	struct sa d = addr("192.0.2.10", 5000);
	EXPECT_EQ(3, audio_rx_trace_observe_source(t.get(), &d, 1));
	EXPECT_EQ(~0ull, t->epoch);
}

TEST(RxTrace, SiphashReferenceVector)
{
	// The reference vector of the SipHash paper: key 00..0f, input 00..0e.
	uint8_t in[15];
	for (int i = 0; i < 15; ++i)
		in[i] = (uint8_t)i;
	// The two key words are the key bytes read in little-endian order, so bytes 00 to 07 become
	// 0x0706050403020100.
	EXPECT_EQ(0xa129ca6149be45e5ull, siphash24(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, in, 15));
}

TEST(RxTrace, RingKeepsRoomForEventsAndDrainsInOrder)
{
	auto t = make_trace();
	struct sa a = addr("192.0.2.1", 4000);
	ASSERT_EQ(2, audio_rx_trace_observe_source(t.get(), &a, 1));
	const struct audio_rx_trace_entry sample = entry(AUDIO_RX_TRACE_SAMPLE), event = entry(AUDIO_RX_TRACE_EVENT);
	// Samples may fill 480 places. The 32 events below still fit after that, which makes 512 in
	// all, so a flood of samples cannot push events out.
	for (int i = 0; i < 480; ++i)
		ASSERT_EQ(1, audio_rx_trace_record(t.get(), &sample));
	EXPECT_EQ(0, audio_rx_trace_record(t.get(), &sample));
	// A refused entry is only counted; what is already in the ring is not overwritten.
	EXPECT_EQ(1u, t->dropped.load());
	for (int i = 0; i < 32; ++i)
		ASSERT_EQ(1, audio_rx_trace_record(t.get(), &event));
	EXPECT_EQ(0, audio_rx_trace_record(t.get(), &event));
	EXPECT_EQ(2u, t->dropped.load());

	struct audio_rx_trace_header h;
	// A null buffer with room for 0 entries asks for the header alone. It takes nothing out, as
	// the drain below still starts at sequence number 0.
	ASSERT_EQ(0, audio_rx_trace_drain(t.get(), &h, nullptr, 0));
	EXPECT_EQ(0u, h.count);
	EXPECT_EQ(48u, h.size);
	EXPECT_EQ(2u, h.version);
	EXPECT_EQ(2u, h.dropped);
	// A null buffer that claims room for entries is refused, and so is a missing header.
	EXPECT_EQ(RV_EINVAL, audio_rx_trace_drain(t.get(), &h, nullptr, 5));
	EXPECT_EQ(RV_EINVAL, audio_rx_trace_drain(t.get(), nullptr, nullptr, 0));

	std::vector<struct audio_rx_trace_entry> out(1000);
	ASSERT_EQ(0, audio_rx_trace_drain(t.get(), &h, out.data(), out.size()));
	// One drain hands out at most 256 entries, although the buffer has room for 1000.
	EXPECT_EQ(256u, h.count);
	EXPECT_EQ(1u, h.batch_seq);
	for (uint32_t i = 0; i < h.count; ++i) {
		// The numbers have no gaps, and a reader can use them to notice lost batches.
		EXPECT_EQ(i, out[i].seq_no);
		EXPECT_EQ(88u, out[i].size);
		EXPECT_EQ(1u, out[i].epoch);
		EXPECT_EQ(AUDIO_RX_F_SEQ | AUDIO_RX_F_FINGERPRINT, out[i].flags);
		EXPECT_EQ(t->fingerprint, out[i].fingerprint);
	}
	ASSERT_EQ(0, audio_rx_trace_drain(t.get(), &h, out.data(), out.size()));
	EXPECT_EQ(256u, h.count);
	EXPECT_EQ(256u, out[0].seq_no);
	// The second batch holds numbers 256 to 511. Its last entry is number 511, one of the events,
	// which were recorded after the 480 samples.
	EXPECT_EQ((uint32_t)AUDIO_RX_TRACE_EVENT, out[255].kind);
}

} // namespace
