/*
 * Checks how the audio buffer queues, drops and replays frames, and how the sample helpers convert
 * and measure. Nearly all frames hold one constant value, so the first sample of a read tells
 * which write it came from. A test allocates a buffer with a wish size and a maximum size in
 * bytes, writes frames, reads them back and compares samples and counters. Writes, reads and
 * flushes move the buffer between filling and playing, so the order of calls in a test matters.
 */
#include <base/aubuf.h>
#include <base/auframe.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// 1920 bytes: 20 ms of 48 kHz mono S16.
constexpr size_t FRAME_SAMPLES = 960;
constexpr size_t FRAME_BYTES = FRAME_SAMPLES * 2;

// af points into s, so the samples live as long as the Frame. Tests let a Frame go out of scope
// before its samples are read back, which relies on aubuf_write_auframe copying them.
struct Frame {
	std::vector<int16_t> s;
	struct auframe af;
	explicit Frame(int16_t value, size_t n = FRAME_SAMPLES, uint64_t ts = 0) : s(n, value)
	{
		auframe_init(&af, AUFMT_S16LE, s.data(), n, 48000, 1);
		af.timestamp = ts;
	}
};

std::vector<int16_t> read_frame(struct aubuf *ab, size_t n = FRAME_SAMPLES)
{
	// The pattern is neither silence nor a value a test writes, so samples that a read leaves
	// alone cannot pass for zeros.
	std::vector<int16_t> out(n, 0x5555);
	struct auframe af;
	auframe_init(&af, AUFMT_S16LE, out.data(), n, 48000, 1);
	aubuf_read_auframe(ab, &af);
	return out;
}

struct aubuf_stats stats(struct aubuf *ab)
{
	struct aubuf_stats st = {};
	EXPECT_EQ(0, aubuf_get_stats(ab, &st));
	return st;
}

TEST(Aubuf, FillsToWishSizeThenPlays)
{
	struct Case {
		size_t wish;
		int silent_reads; // reads answered with silence before the first frame plays
	};
	// One write adds 1920 bytes: 3840 needs two of them, 3200 is still 1280 short after the first,
	// and 0 has nothing to collect.
	for (const Case c : {Case{3840, 1}, Case{3200, 1}, Case{0, 0}}) {
		SCOPED_TRACE("wish=" + std::to_string(c.wish));
		Ref<struct aubuf> ab;
		ASSERT_EQ(0, aubuf_alloc(ab.out(), c.wish, 0));
		Frame f1(100);
		ASSERT_EQ(0, aubuf_write_auframe(ab, &f1.af));
		// With 3840 the second frame is needed; with 3200 the rest of the
		// fill is less than one write and the silent read clears it.
		for (int i = 0; i < c.silent_reads; ++i) {
			if (c.wish == 3840) {
				EXPECT_EQ(0, read_frame(ab)[0]);
				Frame f2(200);
				ASSERT_EQ(0, aubuf_write_auframe(ab, &f2.af));
			} else {
				EXPECT_EQ(0, read_frame(ab)[0]);
			}
		}
		// A silent read takes nothing out of the buffer, so playing starts with frame 1 even when
		// 200 is queued behind it.
		EXPECT_EQ(100, read_frame(ab)[0]);
		auto st = stats(ab);
		EXPECT_EQ((uint64_t)c.silent_reads, st.filling_reads);
		EXPECT_EQ(1, st.started);
	}
}

TEST(Aubuf, OverrunDropsOldestFrame)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), 0, 9600));
	// 8640 queued: four whole frames and a half frame.
	for (int i = 0; i < 4; ++i) {
		Frame f((int16_t)(i + 1));
		ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af));
	}
	Frame half(5, FRAME_SAMPLES / 2);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &half.af));
	ASSERT_EQ(8640u, aubuf_cur_size(ab));
	EXPECT_EQ(0u, stats(ab).overruns);

	// 8640 + 1920 = 10560 exceeds the limit of 9600, so the oldest 1920 bytes go and 8640 remain.
	// Removing just the 960 bytes of excess would leave the second half of frame 1 at the front.
	Frame f(6);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af));
	EXPECT_EQ(1u, stats(ab).overruns);
	EXPECT_EQ(8640u, aubuf_cur_size(ab));
	EXPECT_EQ(2, read_frame(ab)[0]) << "frame 1 was dropped";
}

TEST(Aubuf, UnderrunPlaysWhatIsThereAndRefills)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), FRAME_BYTES, 0));
	Frame f1(7);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &f1.af));
	EXPECT_EQ(7, read_frame(ab)[0]);

	Frame half(9, FRAME_SAMPLES / 2);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &half.af));
	// 960 samples are asked for and 480 are queued: indexes 0 to 479 carry the frame and 480 to
	// 959 must be zeroed.
	auto out = read_frame(ab);
	EXPECT_EQ(9, out[0]);
	EXPECT_EQ(9, out[FRAME_SAMPLES / 2 - 1]);
	EXPECT_EQ(0, out[FRAME_SAMPLES / 2]);
	EXPECT_EQ(0, out[FRAME_SAMPLES - 1]);
	auto st = stats(ab);
	EXPECT_EQ(1u, st.underruns);
	EXPECT_EQ(1u, st.short_reads);

	// Filling again: one whole frame is collected before playing.
	Frame f2(11);
	EXPECT_EQ(0, read_frame(ab)[0]);
	EXPECT_EQ(1u, stats(ab).filling_reads);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &f2.af));
	EXPECT_EQ(11, read_frame(ab)[0]);
}

TEST(Aubuf, ReadsInTimestampOrderAndSplitsFrames)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), 0, 0));
	Frame late(3, FRAME_SAMPLES, 40000);
	Frame early(1, FRAME_SAMPLES, 0 + 1);
	Frame mid(2, FRAME_SAMPLES, 20000);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &late.af));
	ASSERT_EQ(0, aubuf_write_auframe(ab, &early.af));
	ASSERT_EQ(0, aubuf_write_auframe(ab, &mid.af));

	// Half frames: the timestamp of a partly read frame advances.
	std::vector<int16_t> out(FRAME_SAMPLES / 2);
	struct auframe af;
	std::vector<std::pair<int16_t, uint64_t>> seen;
	for (int i = 0; i < 6; ++i) {
		// af works both ways: it describes the room for 480 samples and receives the timestamp of
		// those returned.
		auframe_init(&af, AUFMT_S16LE, out.data(), out.size(), 48000, 1);
		aubuf_read_auframe(ab, &af);
		seen.emplace_back(out[0], af.timestamp);
	}
	// Timestamps count microseconds. A read of 480 samples at 48 kHz covers 10 ms, so the second
	// half of the frame at 20000 reports 30000.
	const std::vector<std::pair<int16_t, uint64_t>> want = {
		{1, 1}, {1, 10001}, {2, 20000}, {2, 30000}, {3, 40000}, {3, 50000}};
	EXPECT_EQ(want, seen);
}

// Written frames reuse the buffers of frames already read: frames of
// changing sizes, interleaved with a caller's own buffer (which is never
// reused, as the caller may still hold it), read back as written.
TEST(Aubuf, ReusedBuffersHoldOnlyTheirOwnFrame)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), 0, 0));
	const size_t sizes[] = {160, 960, 80, 960, 1920, 320, 160, 960};
	std::vector<std::pair<size_t, int16_t>> written;
	// Three rounds of nine frames use the values 1 to 27 once each, so a sample left over from
	// another frame cannot match.
	int16_t value = 1;
	for (int round = 0; round < 3; ++round) {
		for (size_t n : sizes) {
			Frame f(value, n);
			ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af)) << n;
			written.emplace_back(n, value++);
		}
		// A caller's buffer: the aubuf keeps a reference, the caller keeps
		// writing into its own after the frame was read.
		Ref<struct mbuf> mine;
		mine.p = mbuf_alloc(2 * 240);
		const std::vector<int16_t> theirs(240, value);
		ASSERT_EQ(0, mbuf_write_mem(mine, reinterpret_cast<const uint8_t *>(theirs.data()), 2 * 240));
		mine.p->pos = 0;
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, nullptr, 240, 48000, 1);
		ASSERT_EQ(0, aubuf_append_auframe(ab, mine, &af));
		written.emplace_back(240, value++);
		for (auto [n, v] : written) {
			const std::vector<int16_t> got = read_frame(ab, n);
			EXPECT_EQ(std::vector<int16_t>(n, v), got) << "round " << round << ", frame of " << n;
		}
		written.clear();
		EXPECT_EQ(0u, aubuf_cur_size(ab));
		// With pos back at 0 the new bytes land on the samples that were just read. The buffer is
		// empty by now, so no queued frame still needs them.
		mine.p->pos = 0;
		const std::vector<int16_t> scribble(240, 0x7777);
		ASSERT_EQ(0, mbuf_write_mem(mine, reinterpret_cast<const uint8_t *>(scribble.data()), 2 * 240));
	}
}

TEST(Aubuf, AdaptiveHighDiscardsFramesUntilInsideBounds)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), FRAME_BYTES, 0));
	aubuf_set_mode(ab, AUBUF_ADAPTIVE);
	// A first read creates the controller, a second one starts playing (the
	// first playing read of a live buffer trims it to the wish size).
	(void)read_frame(ab);
	Frame first(1000, FRAME_SAMPLES, 1);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &first.af));
	EXPECT_EQ(1000, read_frame(ab)[0]);

	// Frames arriving exactly on time (no jitter) while the buffer grows
	// far past the wish size: the averaged buffered time rises above the
	// upper bound.
	for (int i = 0; i < 40; ++i) {
		Frame f(1000, FRAME_SAMPLES, 1);
		ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af));
	}
	// Each turn below writes one frame and reads one, which alone keeps the size level. It ends
	// lower than this only if reads remove more than they return.
	const size_t before = aubuf_cur_size(ab);
	int extra = 0;
	for (int i = 0; i < 10; ++i) {
		Frame f(1000, FRAME_SAMPLES, 1);
		ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af));
		const size_t sz = aubuf_cur_size(ab);
		(void)read_frame(ab);
		// 3840 bytes gone in one read means one frame returned and one discarded. The size is
		// taken after the write, so the write cannot hide the loss.
		if (sz - aubuf_cur_size(ab) == 2 * FRAME_BYTES)
			++extra;
	}
	EXPECT_GT(extra, 0) << "high reads drop one extra frame";
	EXPECT_LT(aubuf_cur_size(ab), before);
}

TEST(Aubuf, FlushResetsSizesButKeepsCounters)
{
	Ref<struct aubuf> ab;
	ASSERT_EQ(0, aubuf_alloc(ab.out(), FRAME_BYTES, 0));
	Frame f(1);
	ASSERT_EQ(0, aubuf_write_auframe(ab, &f.af));
	(void)read_frame(ab);
	(void)read_frame(ab); // underrun
	aubuf_flush(ab);
	auto st = stats(ab);
	EXPECT_EQ(0u, st.cur_sz);
	EXPECT_EQ(0, st.started);
	EXPECT_EQ(1u, st.underruns);
	// The flush put the buffer back into filling, hence silence. The count of 1 below also shows
	// that the empty read before the flush was counted as an underrun, not as a filling read.
	EXPECT_EQ(0, read_frame(ab)[0]);
	EXPECT_EQ(1u, stats(ab).filling_reads);

	EXPECT_EQ(RV_EINVAL, aubuf_resize(nullptr, 0, 0));
	EXPECT_EQ(RV_EINVAL, aubuf_alloc(nullptr, 0, 0));
	EXPECT_EQ(RV_EINVAL, aubuf_get_stats(ab, nullptr));

	char text[128];
	ASSERT_GT(base_snprintf(text, sizeof(text), "%H", aubuf_debug, (const void *)ab.p), 0);
	EXPECT_STREQ("wish_sz=1920 cur_sz=0 fill_sz=1920 [overrun=0 underrun=1]", text);
}

TEST(Auframe, ConversionsSaturateAndRound)
{
	// Full scale is 32768: 0.5 gives 16384 and -1.0 gives -32768, while 1.0 is held at 32767. The
	// inputs 2.0 and -3.0 must stop at the limits instead of wrapping.
	const float in[] = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f};
	int16_t out[5] = {};
	auconv_to_s16(out, AUFMT_FLOAT, in, 5);
	EXPECT_EQ(32767, out[0]);
	EXPECT_EQ(-32768, out[1]);
	EXPECT_EQ(16384, out[2]);
	EXPECT_EQ(32767, out[3]);
	EXPECT_EQ(-32768, out[4]);

	const int16_t s[] = {-32768, 16384, 1, -2};
	float f[4];
	auconv_from_s16(AUFMT_FLOAT, f, s, 4);
	EXPECT_FLOAT_EQ(-1.0f, f[0]);
	EXPECT_FLOAT_EQ(0.5f, f[1]);

	uint8_t b[12];
	auconv_from_s16(AUFMT_S24_3LE, b, s, 4);
	// -32768 becomes 0x800000 in 24 bits, stored low byte first as 00 00 80. The 16 bits sit at
	// the top, which is why the way back is exact.
	EXPECT_EQ(0, b[0]);
	EXPECT_EQ(0x00, b[1]);
	EXPECT_EQ(0x80, b[2]);
	int16_t back[4];
	auconv_to_s16(back, AUFMT_S24_3LE, b, 4);
	EXPECT_EQ(0, std::memcmp(s, back, sizeof(s)));

	int16_t untouched[2] = {5, 5};
	auconv_to_s16(untouched, AUFMT_PCMU, b, 2);
	EXPECT_EQ(5, untouched[0]);
}

TEST(Auframe, LevelsAndSizes)
{
	std::vector<int16_t> square(480);
	// The RMS of a square wave equals its peak, so a peak of 32767 has to read as 0 dBov. Measured
	// against 32768 it would be about -0.00027 and miss the tolerance.
	for (size_t i = 0; i < square.size(); ++i)
		square[i] = (i / 24) % 2 ? 32767 : -32767;
	EXPECT_NEAR(0.0, aulevel_calc_dbov(AUFMT_S16LE, square.data(), square.size()), 1e-9);
	std::vector<int16_t> silence(480, 0);
	EXPECT_EQ(-96.0, aulevel_calc_dbov(AUFMT_S16LE, silence.data(), silence.size()));
	EXPECT_EQ(AULEVEL_UNDEF, aulevel_calc_dbov(AUFMT_PCMA, silence.data(), silence.size()));
	EXPECT_EQ(AULEVEL_UNDEF, aulevel_calc_dbov(AUFMT_S16LE, silence.data(), 0));

	struct Case {
		enum aufmt fmt;
		const char *name;
		size_t bytes;
	};
	for (const Case c : {Case{AUFMT_S16LE, "S16LE", 2}, Case{AUFMT_S32LE, "S32LE", 4}, Case{AUFMT_PCMA, "PCMA", 1},
		     Case{AUFMT_PCMU, "PCMU", 1}, Case{AUFMT_FLOAT, "FLOAT", 4}, Case{AUFMT_S24_3LE, "S24_3LE", 3},
		     Case{AUFMT_RAW, "RAW", 1}, Case{(enum aufmt)9, "???", 0}}) {
		EXPECT_STREQ(c.name, aufmt_name(c.fmt));
		EXPECT_EQ(c.bytes, aufmt_sample_size(c.fmt)) << c.name;
	}
	struct auframe af;
	auframe_init(&af, AUFMT_S16LE, square.data(), 960, 48000, 2);
	// 1920 bytes are 960 samples, or 480 per channel: 10 ms, which is 10000 microseconds.
	// au_calc_nsamp counts both channels, so 10 ms gives 2 * 480 = 960.
	EXPECT_EQ(10000u, auframe_bytes_to_timestamp(&af, 1920));
	EXPECT_EQ(960u, au_calc_nsamp(48000, 2, 10));
}

} // namespace
