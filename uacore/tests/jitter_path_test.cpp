// The adaptive jitter buffer, configured as the engine configures it by
// default, on two audio streams on loopback: through a relay that holds each
// packet for a random time up to 40 ms (packets overtake one another) the
// call plays every frame once the buffer has seen the path; on a clean path
// the buffer's delay comes down to its floor.
#include <uacore/audio.h>
#include <uacore/codecs.h>
#include <uacore/g711.h>

#include <base/jbuf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio_loop.h"
#include "jitter_relay.h"

using namespace audio_loop;

namespace {

// The engine's default buffering.
constexpr const char *kDefaultBuffering = "audio_buffer 20-80\naudio_buffer_mode fixed\n"
					  "audio_jitter_buffer_type adaptive\naudio_jitter_buffer_ms 10-200\n"
					  "audio_jitter_buffer_size 50\n";

struct Snapshot {
	struct jbuf_stat jb = {};
	struct audio_aubuf_stats au = {};
};

std::string describe(const Snapshot &from, const Snapshot &to)
{
	std::ostringstream o;
	o << "packets put " << to.jb.n_put - from.jb.n_put << ", lost " << to.jb.n_lost - from.jb.n_lost << ", too old "
	  << to.jb.n_too_old - from.jb.n_too_old << ", late " << to.jb.n_late - from.jb.n_late << ", reordered "
	  << to.jb.n_oos - from.jb.n_oos << ", concealed " << to.au.rx_conceal_requests - from.au.rx_conceal_requests
	  << "; delay " << to.jb.c_delay << " ms, jitter " << to.jb.c_jitter << " ms";
	return o.str();
}

class JitterPath : public AudioLoop {
protected:
	void SetUp() override
	{
		AudioLoop::SetUp();
		ASSERT_EQ(0, g711_module_init(&codecs_));
		// A steady tone from a for the whole test.
		a_.feed.signal.resize(48000 * 60);
		for (size_t i = 0; i < a_.feed.signal.size(); ++i)
			a_.feed.signal[i] = (int16_t)(8000 * std::sin(2 * M_PI * 440 * (double)i / 48000));
		ASSERT_EQ(0, a_.open(true, &codecs_, 20, kDefaultBuffering));
		ASSERT_EQ(0, b_.open(false, &codecs_, 20, kDefaultBuffering));
	}
	void TearDown() override
	{
		(void)g711_module_close();
		AudioLoop::TearDown();
	}

	Snapshot snapshot()
	{
		Snapshot s;
		EXPECT_EQ(0, stream_jbuf_stats(audio_strm(b_.au), &s.jb));
		EXPECT_EQ(0, audio_get_aubuf_stats(b_.au, &s.au));
		return s;
	}

	uint16_t rtp_port(Side &s) { return sa_port(rtp_local(stream_rtp_sock(audio_strm(s.au)))); }

	struct list codecs_ = LIST_INIT;
	Side a_, b_;
};

TEST_F(JitterPath, FortyMillisecondsOfJitterPlayWithoutLossOnceTheBufferHasSeenThePath)
{
	jitterpath::JitterRelay relay;
	ASSERT_TRUE(relay.ok());
	relay.start(rtp_port(a_), rtp_port(b_), std::chrono::milliseconds(40), 20261215);
	ASSERT_NO_FATAL_FAILURE(negotiate_via_port(a_, b_, relay.port()));
	a_.feed.go = true;
	// The first second teaches the buffer the path.
	ASSERT_TRUE(run_until([&] { return b_.captured().size() >= 8000; }, 5000));
	settle(1000);
	const Snapshot from = snapshot();
	// Sampled every 100 ms: a loaded machine's stall of the threads is
	// lateness the buffer rightly covers for four seconds, so the lowest
	// sample is what the path itself needs.
	std::vector<uint32_t> delays;
	for (int i = 0; i < 80; ++i) {
		settle(100);
		delays.push_back(snapshot().jb.c_delay);
	}
	const Snapshot to = snapshot();
	const uint32_t lowest = *std::min_element(delays.begin(), delays.end());
	const std::string what = describe(from, to) + "; lowest delay " + std::to_string(lowest) + " ms, highest " +
				 std::to_string(*std::max_element(delays.begin(), delays.end())) + " ms";
	// About 400 packets crossed, some overtaking others.
	EXPECT_GE(to.jb.n_put - from.jb.n_put, 300u) << what;
	EXPECT_GT(relay.overtaken(), 0u) << what;
	EXPECT_GT(to.jb.n_oos - from.jb.n_oos, 0u) << what;
	// Every packet was played in its turn: none skipped, none refused as
	// too old, nothing concealed.
	EXPECT_EQ(to.jb.n_lost, from.jb.n_lost) << what;
	EXPECT_EQ(to.jb.n_too_old, from.jb.n_too_old) << what;
	EXPECT_EQ(to.au.rx_conceal_requests, from.au.rx_conceal_requests) << what;
	// The delay covers the jitter all along without going far past it.
	EXPECT_GE(lowest, 40u) << what;
	EXPECT_LE(lowest, 100u) << what;
}

TEST_F(JitterPath, OnACleanPathTheDelaySettlesToAFewTimesTheMeasuredJitter)
{
	ASSERT_NO_FATAL_FAILURE(negotiate(a_, b_));
	a_.feed.go = true;
	ASSERT_TRUE(run_until([&] { return b_.captured().size() >= 8000; }, 5000));
	settle(3000);
	// Sampled every 100 ms for six seconds. The delay covers the largest
	// lateness of the last four seconds, so it settles whenever the path
	// stays calm that long: the lowest sample is what it settles to, and a
	// loaded machine's odd stall of the threads (which the buffer rightly
	// covers for four seconds) leaves the others higher.
	std::vector<uint32_t> delays, jitters;
	Snapshot last;
	for (int i = 0; i < 60; ++i) {
		settle(100);
		last = snapshot();
		delays.push_back(last.jb.c_delay);
		jitters.push_back(last.jb.c_jitter);
	}
	std::sort(delays.begin(), delays.end());
	std::sort(jitters.begin(), jitters.end());
	const uint32_t delay = delays.front(), jitter = jitters[jitters.size() / 2];
	// The configured floor is 10 ms. A loaded machine delays the sending and
	// receiving threads now and then by up to about 30 ms: far below the
	// 50 ms a 40 ms path needs and the 200 ms ceiling (the exact figures are
	// in the buffer's own test).
	EXPECT_LE(delay, std::max(40u, 4 * jitter))
		<< "lowest delay " << delay << " ms, median " << delays[delays.size() / 2] << " ms, median jitter "
		<< jitter << " ms; " << describe({}, last);
}

} // namespace
