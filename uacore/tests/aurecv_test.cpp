// Audio receiver: payload-type checks, timestamp steps and wraps, the
// concealment of lost packets (codec, forward error correction, G.711
// repetition, silence), decode filters and the player.
#include <uacore/audio.h>
#include <uacore/aurecv.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>

#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the fake codec's handlers were asked to do.
struct Call {
	char what; // 'd' decode, 'p' concealment, 'f' recovery with the next payload, 'r' recovery without
	size_t sampc;
};
// Shared by the whole program run and filled in call order. The Rx constructor empties it, and a
// test clears it again after its first packet when it wants to see the calls of the second packet
// alone.
std::vector<Call> calls;
// Handed back through the kind argument when the next payload was offered; a recovery without one
// reports 1. With 2 here the receiver counts the packet under fec_restored.
int recover_kind = 2;
// Nonzero makes just the recoveries that get the next payload fail, so the plain concealment tried
// after them still works.
int fail_fec = 0;

int fake_decode(struct audec_state *, int, void *sampv, size_t *sampc, bool, const uint8_t *buf, size_t len)
{
	// On entry the count is the room offered to the decoder; for the concealment handlers below it
	// is the number of samples they must fill.
	calls.push_back({'d', *sampc});
	// A packet gives 160 samples whatever the codec's rate, which is the 320 bytes the tests
	// expect to find buffered. Every sample is the payload byte times 100, so byte 80 decodes to
	// 8000.
	const size_t n = 160;
	auto *s = static_cast<int16_t *>(sampv);
	for (size_t i = 0; i < n; ++i)
		s[i] = (int16_t)(buf[0] * 100);
	(void)len;
	*sampc = n;
	return 0;
}

int fake_plc(struct audec_state *, int, void *sampv, size_t *sampc, const uint8_t *, size_t)
{
	calls.push_back({'p', *sampc});
	std::fill_n(static_cast<int16_t *>(sampv), *sampc, (int16_t)1);
	return 0;
}

int fake_recover(struct audec_state *, int, void *sampv, size_t *sampc, const uint8_t *next, size_t next_len, int *kind)
{
	calls.push_back({next && next_len ? 'f' : 'r', *sampc});
	if (next && fail_fec)
		return RV_EPROTO;
	std::fill_n(static_cast<int16_t *>(sampv), *sampc, (int16_t)2);
	*kind = next ? recover_kind : 1;
	return 0;
}

// First sample of every frame a decode filter saw.
std::vector<int> seen;
int first_sample_filter(struct aufilt_dec_st *, struct auframe *af)
{
	seen.push_back(static_cast<const int16_t *>(af->sampv)[0]);
	return 0;
}

int failing_filter(struct aufilt_dec_st *, struct auframe *)
{
	return RV_EINVAL;
}

struct Rx {
	struct config_audio cfg = {};
	struct aurecv *ar = nullptr;
	struct audio_rx_trace trace;
	uint16_t seq = 100;

	explicit Rx(const struct aucodec *ac, int pt = 0)
	{
		cfg.buffer = {20, 500};
		cfg.silence = -35.0;
		EXPECT_EQ(0, aurecv_alloc(&ar, &cfg, 5760, 20));
		audio_rx_trace_init(&trace);
		aurecv_set_audio_trace(ar, &trace);
		EXPECT_EQ(0, aurecv_decoder_set(ar, ac, pt, nullptr));
		// Drops calls left by an earlier test, since the list is global.
		calls.clear();
	}
	~Rx() { mem_deref(ar); }

	// One packet with one payload byte; returns the drop flag's out-value.
	bool put(uint32_t ts, unsigned lost, uint8_t pt = 0, uint8_t byte = 1)
	{
		// Moves past the lost packets so that the header agrees with the lost count passed along.
		// From 100, a packet with no loss gets 101, and one after three losses then gets 105,
		// leaving out 102 to 104.
		seq = (uint16_t)(seq + lost + 1);
		struct rtp_header h = {};
		h.pt = pt;
		h.seq = seq;
		h.ts = ts;
		struct mbuf *mb = mbuf_alloc(4);
		(void)mbuf_write_u8(mb, byte);
		// Writing moved the position past the payload byte; the receiver reads from the position
		// on, so it has to go back to the start.
		mb->pos = 0;
		bool drop = false;
		aurecv_receive(ar, &h, nullptr, 0, mb, lost, &drop);
		mem_deref(mb);
		return drop;
	}

	struct aurecv_stats stats()
	{
		struct aurecv_stats s;
		EXPECT_EQ(0, aurecv_stats(ar, &s));
		return s;
	}

	// Takes the entries out of the trace, so a second call returns just what was recorded since
	// the first.
	std::vector<audio_rx_trace_entry> drain()
	{
		struct audio_rx_trace_header h;
		std::vector<audio_rx_trace_entry> e(64);
		EXPECT_EQ(0, audio_rx_trace_drain(&trace, &h, e.data(), e.size()));
		e.resize(h.count);
		return e;
	}
};

struct aucodec make_codec(const char *name)
{
	// Only the decode handler is set. A test picks the concealment path by adding plch or recovh,
	// or by a name such as PCMU with neither of them.
	struct aucodec ac = {};
	ac.name = name;
	ac.srate = 8000;
	ac.crate = 8000;
	ac.ch = 1;
	ac.pch = 1;
	ac.dech = fake_decode;
	return ac;
}

TEST(AudioReceiver, ForeignPayloadTypeIsIgnoredAndChangesNothing)
{
	struct aucodec ac = make_codec("X");
	Rx rx(&ac, 0);
	EXPECT_TRUE(rx.put(1000, 0, 8));
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(0u, aurecv_buffered(rx.ar));
	// The same timestamp is accepted after the foreign packet, which shows that the dropped one
	// did not become the reference for later timestamps.
	EXPECT_FALSE(rx.put(1000, 0, 0));
	EXPECT_EQ(1u, calls.size());
	EXPECT_EQ(320u, aurecv_buffered(rx.ar));
	EXPECT_EQ(-1, aurecv_payload_type(nullptr));
	EXPECT_EQ(nullptr, aurecv_codec(nullptr));
}

TEST(AudioReceiver, ThreeLostOpusPacketsGiveTwoConcealmentsThenForwardErrorCorrection)
{
	struct aucodec ac = make_codec("opus");
	ac.srate = 48000;
	ac.crate = 48000;
	ac.recovh = fake_recover;
	Rx rx(&ac);
	rx.put(960, 0);
	calls.clear();
	(void)rx.drain();
	// The timestamp moves by 3840 over three lost packets and this one, and 3840 / 4 gives the 960
	// samples asked for each loss. Only the last loss can use this packet's payload for recovery.
	rx.put(960 * 5, 3);
	ASSERT_EQ(4u, calls.size());
	EXPECT_EQ('r', calls[0].what);
	EXPECT_EQ('r', calls[1].what);
	EXPECT_EQ('f', calls[2].what);
	EXPECT_EQ('d', calls[3].what);
	EXPECT_EQ(960u, calls[0].sampc) << "one step of samples";
	const auto s = rx.stats();
	// Each lost packet is one request, however it ends: here one restored by error correction and
	// two concealed by the codec.
	EXPECT_EQ(3u, s.conceal_requests);
	EXPECT_EQ(1u, s.fec_attempts);
	EXPECT_EQ(1u, s.fec_restored);
	EXPECT_EQ(2u, s.codec_conceals);

	const auto e = rx.drain();
	ASSERT_EQ(3u, e.size()) << "decoded packets are only sampled";
	// The sequence number of the packet that ended the gap, 105; the three entries must carry 102,
	// 103 and 104 in that order.
	const uint16_t seq = rx.seq;
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ((uint32_t)AUDIO_RX_STAGE_DECODER, e[i].stage);
		EXPECT_EQ((uint16_t)(seq - 3 + i), e[i].rtp_seq2);
		EXPECT_EQ(1u, e[i].lost);
		EXPECT_EQ(960u, e[i].ts_diff);
	}
	EXPECT_EQ((uint32_t)AUDIO_RX_CODE_CONCEALED, e[0].code);
	EXPECT_EQ((uint32_t)AUDIO_RX_CODE_FEC, e[2].code);
}

TEST(AudioReceiver, FailedForwardErrorCorrectionFallsBackToConcealment)
{
	struct aucodec ac = make_codec("opus");
	ac.srate = 48000;
	ac.crate = 48000;
	ac.recovh = fake_recover;
	Rx rx(&ac);
	fail_fec = 1;
	rx.put(960, 0);
	calls.clear();
	rx.put(960 * 3, 1);
	// Put back before the first ASSERT, because a failing ASSERT leaves the test at once and the
	// global would stay set for the tests after it.
	fail_fec = 0;
	ASSERT_EQ(3u, calls.size());
	EXPECT_EQ('f', calls[0].what);
	EXPECT_EQ('r', calls[1].what);
	const auto s = rx.stats();
	// The failed attempt is counted as an error, but the codec's own concealment then fills the
	// gap, so no silence is needed.
	EXPECT_EQ(1u, s.conceal_errors);
	EXPECT_EQ(0u, s.silence_fills);
	EXPECT_EQ(0u, s.fec_restored);
}

TEST(AudioReceiver, G711RepetitionFadesOverSevenLossesThenSilence)
{
	struct aucodec ac = make_codec("PCMU");
	Rx rx(&ac);
	struct aufilt f = {};
	f.dech = first_sample_filter;
	auto *st = static_cast<struct aufilt_dec_st *>(mem_zalloc(sizeof(struct aufilt_dec_st), nullptr));
	st->af = &f;
	aurecv_filt_append(rx.ar, st);
	seen.clear();
	rx.put(160, 0, 0, 80); // decodes to 8000
	// Eight losses and a timestamp jump of 1440 give 1440 / 9 = 160 samples per step, one more
	// loss than the repetition covers.
	rx.put(160 * 10, 8, 0, 80);
	const auto s = rx.stats();
	EXPECT_EQ(7u, s.g711_repeats);
	EXPECT_EQ(1u, s.silence_fills);
	const auto e = rx.drain();
	std::vector<uint32_t> produced;
	for (const auto &x : e)
		if (x.stage == AUDIO_RX_STAGE_DECODER && x.lost == 1)
			produced.push_back(x.code);
	ASSERT_EQ(8u, produced.size());
	for (int i = 0; i < 7; ++i)
		EXPECT_EQ((uint32_t)AUDIO_RX_CODE_CONCEALED, produced[i]) << i;
	EXPECT_EQ((uint32_t)AUDIO_RX_CODE_SILENCE, produced[7]);

	// What reached the decode filters, in order: 8000, then 7/8 .. 1/8 of
	// it, then silence, then the new packet.
	ASSERT_EQ(10u, seen.size());
	EXPECT_EQ(8000, seen[0]);
	// The fade is linear in eighths of the last decoded frame: 7000 for the first loss, 6000 for
	// the second, down to 1000 for the seventh.
	for (int c = 1; c <= 7; ++c)
		EXPECT_EQ(8000 * (8 - c) / 8, seen[c]) << "loss " << c;
	EXPECT_EQ(0, seen[8]);
	EXPECT_EQ(8000, seen[9]);
}

TEST(AudioReceiver, TimestampStepsFollowTheGapWhenItDividesEvenly)
{
	struct Case {
		uint32_t jump;
		unsigned lost;
		size_t step_samples;
	};
	const Case cases[] = {
		{480, 2, 160}, // 480 / 3
		{500, 2, 160}, // keeps the packet-time step
		{960, 2, 320},
	};
	for (const auto &c : cases) {
		struct aucodec ac = make_codec("Y");
		ac.plch = fake_plc;
		Rx rx(&ac);
		rx.put(1000, 0);
		calls.clear();
		// The jump is shared out over the lost packets and this one. 960 / 3 gives 320, while 500
		// / 3 leaves a remainder, so the step stays at 160 samples, 20 ms at 8000 Hz.
		rx.put(1000 + c.jump, c.lost);
		ASSERT_EQ(c.lost + 1, calls.size()) << c.jump;
		EXPECT_EQ(c.step_samples, calls[0].sampc) << "jump " << c.jump;
	}
}

TEST(AudioReceiver, BackwardTimestampWrapIsDiscardedAndTheNextPacketDecodes)
{
	struct aucodec ac = make_codec("Z");
	Rx rx(&ac);
	rx.put(0x10, 0);
	// As a signed 32-bit difference this is 4112 below 0x10, so the packet counts as a step back
	// and is not decoded.
	rx.put(0xfffff000u, 0);
	EXPECT_EQ(1u, rx.stats().ts_backwards);
	EXPECT_EQ(1u, rx.stats().decoded);
	// This is 160 after the discarded packet but still far behind 0x10. It decodes only because
	// the discarded packet's timestamp became the new reference.
	rx.put(0xfffff0a0u, 0);
	EXPECT_EQ(2u, rx.stats().decoded);
}

TEST(AudioReceiver, DecodeFilterErrorStillPushesTheFrame)
{
	struct aucodec ac = make_codec("W");
	Rx rx(&ac);
	struct aufilt f = {};
	f.name = "broken";
	f.dech = failing_filter;
	auto *st = static_cast<struct aufilt_dec_st *>(mem_zalloc(sizeof(struct aufilt_dec_st), nullptr));
	st->af = &f;
	aurecv_filt_append(rx.ar, st);
	EXPECT_FALSE(aurecv_filt_empty(rx.ar));
	rx.put(160, 0);
	// The filter's error does not cost the frame: all 160 samples are buffered.
	EXPECT_EQ(320u, aurecv_buffered(rx.ar));
	aurecv_flush(rx.ar);
	EXPECT_TRUE(aurecv_filt_empty(rx.ar));
}

int refuse_player(
	struct auplay_st **, const struct auplay *, struct auplay_prm *, const char *, auplay_write_h *, void *)
{
	return RV_ENODEV;
}

TEST(AudioReceiver, PlayerThatCannotOpenLeavesItStopped)
{
	struct aucodec ac = make_codec("V");
	Rx rx(&ac);
	struct list players = LIST_INIT;
	EXPECT_EQ(0, aurecv_start_player(rx.ar, &players)) << "no player module";
	struct auplay *ap = nullptr;
	ASSERT_EQ(0, auplay_register(&ap, &players, "nope", refuse_player));
	// A refusing player is not reported as an error, so the return value alone does not tell
	// whether audio is playing; aurecv_player_started does.
	EXPECT_EQ(0, aurecv_start_player(rx.ar, &players));
	EXPECT_FALSE(aurecv_player_started(rx.ar));
	mem_deref(ap);
}

TEST(AudioReceiver, ReadsBeforeTheBufferExistsAreCountedAsSilence)
{
	struct aucodec ac = make_codec("U");
	Rx rx(&ac);
	// Filled with 7 so that a zero afterwards proves the read wrote silence. No packet has been
	// received, so the receiver has no buffer to read from yet.
	std::vector<int16_t> frame(160, 7);
	struct auframe af;
	auframe_init(&af, AUFMT_S16LE, frame.data(), frame.size(), 8000, 1);
	aurecv_read_frame(rx.ar, &af);
	EXPECT_EQ(0, frame[0]);
	EXPECT_EQ(1u, rx.stats().reads_without_buffer);
}

} // namespace
