// Transmit side of the audio stream: the pacer's states and deadlines,
// failed waits, and what the "Audio TX" thread sends through underruns,
// failed sends and clock steps (its sends are recorded, not put on the
// wire); hold and the debug text while it sends on the wire.
#include <uacore/audio.h>
#include <uacore/g711.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_loop.h"

using namespace audio_loop;

namespace {

TEST(TxPacer, StartStopAndJoinFollowTheTwoPhaseHandOver)
{
	struct audio_tx_pacer p;
	EXPECT_EQ(RV_EINVAL, audio_tx_pacer_init(nullptr));
	ASSERT_EQ(0, audio_tx_pacer_init(&p));
	EXPECT_EQ(0, audio_tx_pacer_stop_locked(&p)) << "not running";
	EXPECT_EQ(1, audio_tx_pacer_start_locked(&p));
	EXPECT_EQ(0, audio_tx_pacer_start_locked(&p)) << "already running";
	EXPECT_EQ(1, audio_tx_pacer_stop_locked(&p));
	EXPECT_TRUE(audio_tx_pacer_stopping_locked(&p));
	EXPECT_EQ(0, audio_tx_pacer_stop_locked(&p)) << "the first stopper joins";
	EXPECT_EQ(0, audio_tx_pacer_start_locked(&p)) << "no restart before the join";
	audio_tx_pacer_joined_locked(&p);
	EXPECT_FALSE(audio_tx_pacer_running_locked(&p));
	EXPECT_FALSE(audio_tx_pacer_stopping_locked(&p));
	EXPECT_EQ(1, audio_tx_pacer_start_locked(&p));
	audio_tx_pacer_close(&p);
	EXPECT_FALSE(audio_tx_pacer_running_locked(&p));
	EXPECT_EQ(0, audio_tx_pacer_start_locked(&p)) << "closed";

	EXPECT_STREQ("timespec", audio_tx_pacer_error_stage_name(1));
	EXPECT_STREQ("condition-wait", audio_tx_pacer_error_stage_name(2));
	EXPECT_STREQ("condition-timedwait", audio_tx_pacer_error_stage_name(3));
	EXPECT_STREQ("none", audio_tx_pacer_error_stage_name(7));
}

TEST(TxPacer, AdvanceNeverCatchesUpWithABurst)
{
	struct Case {
		uint64_t deadline, now;
		uint32_t ptime;
		uint64_t next;
	};
	const Case cases[] = {
		{1000, 1000, 20, 1020},                            // on time
		{1000, 1005, 20, 1020},                            // a little late: keeps the grid
		{1000, 1050, 20, 1070},                            // fell behind 50 ms: next one P later
		{0, 500, 20, 520},                                 // no deadline yet
		{UINT64_MAX - 5, UINT64_MAX - 10, 20, UINT64_MAX}, // overflow
	};
	for (const auto &c : cases) {
		struct audio_tx_pacer p;
		ASSERT_EQ(0, audio_tx_pacer_init(&p));
		ASSERT_EQ(1, audio_tx_pacer_start_locked(&p));
		audio_tx_pacer_source_frame_locked(&p, true);
		p.deadline = c.deadline;
		audio_tx_pacer_advance_locked(&p, c.ptime, c.now);
		EXPECT_EQ(c.next, p.deadline) << "deadline " << c.deadline << " now " << c.now;
		audio_tx_pacer_close(&p);
	}
}

uint64_t fixed_clock(void *arg)
{
	return *static_cast<uint64_t *>(arg);
}

TEST(TxPacer, FirstPacketAtOnceAndAFailedWaitSwitchesToPolling)
{
	struct audio_tx_pacer p;
	ASSERT_EQ(0, audio_tx_pacer_init(&p));
	uint64_t now = 5000;
	audio_tx_pacer_set_clock(&p, fixed_clock, &now);
	pthread_mutexattr_t ma;
	pthread_mutexattr_init(&ma);
	pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK);
	pthread_mutex_t mtx;
	pthread_mutex_init(&mtx, &ma);

	struct audio_tx_wait_failure f;
	EXPECT_EQ(AUDIO_TX_WAIT_FAILED, audio_tx_pacer_wait_locked(nullptr, &mtx, &f));
	EXPECT_EQ(RV_EINVAL, f.code);
	EXPECT_EQ(AUDIO_TX_WAIT_STOP, audio_tx_pacer_wait_locked(&p, &mtx, &f)) << "not running";
	ASSERT_EQ(1, audio_tx_pacer_start_locked(&p));
	audio_tx_pacer_source_frame_locked(&p, true);
	ASSERT_EQ(0, pthread_mutex_lock(&mtx));
	EXPECT_EQ(AUDIO_TX_WAIT_SEND, audio_tx_pacer_wait_locked(&p, &mtx, &f)) << "first packet at once";
	EXPECT_EQ(5000u, p.deadline);
	audio_tx_pacer_advance_locked(&p, 20, now);
	now = 5020;
	EXPECT_EQ(AUDIO_TX_WAIT_SEND, audio_tx_pacer_wait_locked(&p, &mtx, &f)) << "deadline reached";
	audio_tx_pacer_advance_locked(&p, 20, now);
	ASSERT_EQ(0, pthread_mutex_unlock(&mtx));

	// A timed wait on a mutex we do not hold fails: stage 3, fallback.
#if defined(__SANITIZE_THREAD__)
	audio_tx_pacer_close(&p);
	pthread_mutex_destroy(&mtx);
	pthread_mutexattr_destroy(&ma);
	GTEST_SKIP() << "the failed wait is made by waiting on a mutex not held, which ThreadSanitizer reports";
#endif
	EXPECT_EQ(AUDIO_TX_WAIT_FAILED, audio_tx_pacer_wait_locked(&p, &mtx, &f));
	EXPECT_EQ((uint32_t)AUDIO_TX_STAGE_TIMEDWAIT, f.stage);
	EXPECT_NE(0, f.code);
	EXPECT_EQ(1u, p.wait_failures);
	EXPECT_TRUE(p.fallback);
	// Fallback: the same deadlines, by polling.
	EXPECT_EQ(AUDIO_TX_WAIT_NOT_YET, audio_tx_pacer_wait_locked(&p, &mtx, &f));
	now = 5040;
	EXPECT_EQ(AUDIO_TX_WAIT_SEND_FALLBACK, audio_tx_pacer_wait_locked(&p, &mtx, &f));
	// Only the next start leaves fallback.
	ASSERT_EQ(1, audio_tx_pacer_stop_locked(&p));
	EXPECT_EQ(AUDIO_TX_WAIT_STOP, audio_tx_pacer_wait_locked(&p, &mtx, &f));
	audio_tx_pacer_joined_locked(&p);
	ASSERT_EQ(1, audio_tx_pacer_start_locked(&p));
	EXPECT_FALSE(p.fallback);
	EXPECT_EQ(0u, p.wait_failures);

	audio_tx_pacer_close(&p);
	pthread_mutex_destroy(&mtx);
	pthread_mutexattr_destroy(&ma);
}

struct CountingClock {
	std::atomic<uint64_t> now{0};
	std::atomic<int> reads{0};
};

uint64_t counting_clock(void *arg)
{
	auto *c = static_cast<CountingClock *>(arg);
	++c->reads;
	return c->now;
}

// Waits up to limit_ms for reads to move past seen; true when they did.
bool clock_read_again(const CountingClock &c, int seen, int limit_ms)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	while (std::chrono::steady_clock::now() < end) {
		if (c.reads != seen)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return c.reads != seen;
}

// The waiting thread reads the pacer's clock once each time it wakes, so
// the reads count its wake-ups: source frames wake it only until the first
// ready one; after that only its deadline (or a wake call) does.
TEST(TxPacer, SourceFramesWakeTheThreadOnlyUntilTheSourceIsReady)
{
	struct audio_tx_pacer p;
	ASSERT_EQ(0, audio_tx_pacer_init(&p));
	CountingClock clk;
	clk.now = 1000;
	audio_tx_pacer_set_clock(&p, counting_clock, &clk);
	pthread_mutex_t mtx;
	pthread_mutex_init(&mtx, nullptr);
	ASSERT_EQ(1, audio_tx_pacer_start_locked(&p));

	std::atomic<int> result{-1};
	auto wait_once = [&] {
		return std::thread([&] {
			pthread_mutex_lock(&mtx);
			struct audio_tx_wait_failure f;
			result = audio_tx_pacer_wait_locked(&p, &mtx, &f);
			pthread_mutex_unlock(&mtx);
		});
	};
	// Locking after the waiter's first read means it is inside the wait.
	auto frame = [&](bool ready) {
		pthread_mutex_lock(&mtx);
		audio_tx_pacer_source_frame_locked(&p, ready);
		pthread_mutex_unlock(&mtx);
	};

	// Not ready yet: a frame that leaves less than a packet changes nothing.
	std::thread w = wait_once();
	ASSERT_TRUE(clock_read_again(clk, 0, 10000));
	int seen = clk.reads;
	frame(false);
	EXPECT_FALSE(clock_read_again(clk, seen, 100)) << "a frame short of a packet woke the thread";
	EXPECT_EQ(-1, result);
	frame(true);
	w.join();
	EXPECT_EQ(AUDIO_TX_WAIT_SEND, result) << "the first ready frame sends at once";

	// Ready: the thread waits for a deadline a minute away; frames leave it.
	pthread_mutex_lock(&mtx);
	audio_tx_pacer_advance_locked(&p, 60000, clk.now);
	pthread_mutex_unlock(&mtx);
	result = -1;
	seen = clk.reads;
	w = wait_once();
	ASSERT_TRUE(clock_read_again(clk, seen, 10000));
	seen = clk.reads;
	for (int i = 0; i < 3; ++i) {
		frame(true);
		EXPECT_FALSE(clock_read_again(clk, seen, 50)) << "frame " << i << " woke the thread early";
		seen = clk.reads;
	}
	clk.now = 61000;
	pthread_mutex_lock(&mtx);
	audio_tx_pacer_wake_locked(&p);
	pthread_mutex_unlock(&mtx);
	w.join();
	EXPECT_EQ(AUDIO_TX_WAIT_SEND, result);
	EXPECT_EQ(seen + 1, clk.reads) << "one wake-up, for the deadline";

	audio_tx_pacer_close(&p);
	pthread_mutex_destroy(&mtx);
}

// ---- the transmit thread, with its sends recorded

struct Sent {
	bool marker;
	uint32_t ts;
	size_t len;
	bool failed;
};
std::mutex sent_lock;
std::vector<Sent> sent;
std::atomic<int> fail_every{0};

int record_send(struct stream *, bool, bool marker, int, uint32_t ts, struct mbuf *mb)
{
	std::lock_guard g(sent_lock);
	const bool fail = fail_every && (sent.size() + 1) % (size_t)fail_every == 0;
	sent.push_back({marker, ts, mbuf_get_left(mb), fail});
	return fail ? RV_ENOBUFS : 0;
}

std::vector<Sent> sent_copy()
{
	std::lock_guard g(sent_lock);
	return sent;
}

class AudioTx : public AudioLoop {
protected:
	void SetUp() override
	{
		AudioLoop::SetUp();
		ASSERT_EQ(0, g711_module_init(&codecs_));
		std::lock_guard g(sent_lock);
		sent.clear();
		fail_every = 0;
	}
	void TearDown() override
	{
		(void)g711_module_close();
		AudioLoop::TearDown();
	}

	// a sends (recorded), b only answers.
	void start(Side &a, Side &b)
	{
		ASSERT_EQ(0, a.open(true, &codecs_));
		ASSERT_EQ(0, b.open(false, &codecs_));
		audio_set_send_handler(a.au, record_send);
		negotiate(a, b);
	}

	size_t count() { return sent_copy().size(); }

	struct list codecs_ = LIST_INIT;
};

TEST_F(AudioTx, UnderrunsSendNothingForFivePacketTimesThenSilenceOnTheTimeGrid)
{
	Side a, b;
	start(a, b);
	ASSERT_TRUE(run_until([&] { return count() >= 10; }));
	const size_t paused_at = count();
	a.feed.paused = true;
	ASSERT_TRUE(run_until([&] { return audio_tx_silence_packets(a.au) >= 5; }));
	a.feed.paused = false;
	const size_t before = count();
	ASSERT_TRUE(run_until([&] { return count() >= before + 10; }));

	const auto s = sent_copy();
	size_t pause_jumps = 0;
	for (size_t i = 1; i < s.size(); ++i) {
		const uint32_t d = s[i].ts - s[i - 1].ts;
		ASSERT_EQ(0u, d % 160) << "packet " << i;
		ASSERT_GE(d, 160u) << "packet " << i;
		if (d > 160) {
			EXPECT_TRUE(s[i].marker) << "a jump carries the marker, packet " << i;
			// The pause: five packet times unsent, then silence. (A loaded
			// machine may add gaps of its own; one that stalls the source
			// for 100 ms before the pause looks the same.)
			pause_jumps += i >= paused_at && d == 6u * 160;
		} else {
			EXPECT_FALSE(s[i].marker) << "packet " << i;
		}
	}
	EXPECT_EQ(1u, pause_jumps);
	struct audio_aubuf_stats st;
	ASSERT_EQ(0, audio_get_aubuf_stats(a.au, &st));
	EXPECT_GE(st.tx_underruns, 10u);
}

TEST_F(AudioTx, FailedSendsStillUseTheirSamplingTime)
{
	Side a, b;
	start(a, b);
	fail_every = 3;
	ASSERT_TRUE(run_until([&] { return count() >= 20; }));
	const auto s = sent_copy();
	// A failed send still takes its frame's time. A loaded machine may make
	// the thread drop standing backlog, a step of whole frames; a repeated
	// or torn timestamp is never right.
	size_t failed = 0, exact_after_failed = 0;
	for (size_t i = 1; i < s.size(); ++i) {
		const uint32_t step = s[i].ts - s[i - 1].ts;
		failed += s[i - 1].failed;
		exact_after_failed += s[i - 1].failed && step == 160;
		EXPECT_TRUE(step >= 160 && step % 160 == 0 && step <= 160 * 50)
			<< "packet " << i << " step " << step << (s[i - 1].failed ? " after a failed send" : "");
	}
	EXPECT_GE(failed, 5u);
	EXPECT_GE(exact_after_failed, 4u);
}

std::atomic<int64_t> clock_offset{0};
uint64_t stepped_clock(void *)
{
	return (uint64_t)((int64_t)tmr_jiffies() + clock_offset.load());
}

TEST_F(AudioTx, ASteppedClockNeitherStallsNorBursts)
{
	Side a, b;
	ASSERT_EQ(0, a.open(true, &codecs_));
	ASSERT_EQ(0, b.open(false, &codecs_));
	clock_offset = 3600000;
	audio_set_tx_clock(a.au, stepped_clock, nullptr);
	audio_set_send_handler(a.au, record_send);
	negotiate(a, b);
	ASSERT_TRUE(run_until([&] { return count() >= 5; }));

	// Backwards by an hour: sending goes on.
	clock_offset = 0;
	size_t n = count();
	ASSERT_TRUE(run_until([&] { return count() >= n + 10; }, 3000)) << "stalled after a backward step";

	// Forwards by an hour: no burst to catch up.
	clock_offset = 7200000;
	n = count();
	ASSERT_TRUE(run_until([&] { return count() >= n + 10; }, 3000));
	settle(100);
	EXPECT_LT(count(), n + 100) << "burst after a forward step";
	// Timestamps follow the frames, whatever the clock did. A loaded
	// machine may stall the source, which the next packet jumps over with
	// the marker; a repeated or torn timestamp is never right.
	const auto s = sent_copy();
	for (size_t i = 1; i < s.size(); ++i) {
		const uint32_t step = s[i].ts - s[i - 1].ts;
		EXPECT_TRUE(step == 160 || (step > 160 && step % 160 == 0 && s[i].marker))
			<< "packet " << i << " step " << step;
	}
}

TEST_F(AudioTx, StopWhileRunningJoinsOnceAndRestartSendsAgain)
{
	Side a, b;
	start(a, b);
	ASSERT_TRUE(run_until([&] { return count() >= 3; }));
	EXPECT_EQ(0, audio_restart_tx(a.au)) << "running: only woken";
	audio_stop(a.au);
	audio_stop(a.au);
	const size_t n = count();
	settle(60);
	EXPECT_EQ(n, count()) << "nothing after stop";
	EXPECT_EQ(RV_ENOENT, audio_restart_tx(a.au));
}

// ---- set and read from the main thread while the thread sends

class AudioTxWire : public AudioTx {
protected:
	// a sends through its stream to b.
	void start_wire(Side &a, Side &b)
	{
		ASSERT_EQ(0, a.open(true, &codecs_));
		ASSERT_EQ(0, b.open(false, &codecs_));
		negotiate(a, b);
		s_ = audio_strm(a.au);
		ASSERT_TRUE(run_until([&] { return sent() >= 5; }));
	}
	uint32_t sent() const { return stream_metric_get_tx_n_packets(s_); }

	struct stream *s_ = nullptr;
};

TEST_F(AudioTxWire, HoldStopsTheRunningThreadsSendsAndReleaseResumesThem)
{
	Side a, b;
	start_wire(a, b);
	for (int round = 0; round < 3; ++round) {
		stream_hold(s_, true);
		settle(40); // a send already past the hold check may still go out
		const uint32_t held = sent();
		settle(100);
		EXPECT_LE(sent(), held + 1) << "round " << round << ": sent while on hold";
		stream_hold(s_, false);
		EXPECT_TRUE(run_until([&] { return sent() >= held + 5; }))
			<< "round " << round << ": no sends after release";
	}
}

TEST_F(AudioTxWire, DebugTextShowsTheSequenceTheThreadAdvances)
{
	Side a, b;
	start_wire(a, b);
	std::vector<unsigned> seqs;
	for (int i = 0; i < 20; ++i) {
		char *text = nullptr;
		ASSERT_EQ(0, base_sdprintf(&text, "%H", audio_debug, (const void *)a.au));
		const std::string t = text;
		mem_deref(text);
		EXPECT_NE(std::string::npos, t.find("source: testsrc," + a.dev + " S16LE")) << t;
		const size_t at = t.find("Encode: seq=");
		ASSERT_NE(std::string::npos, at) << t;
		seqs.push_back((unsigned)std::stoul(t.substr(at + 12)));
		settle(10);
	}
	const auto step = (uint16_t)(seqs.back() - seqs.front());
	EXPECT_GE(step, 3u) << "the sequence did not advance while sending";
	EXPECT_LT(step, 1000u);
}

} // namespace
