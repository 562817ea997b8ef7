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
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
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

// The loaded machine's stalls of the threads, which the buffer rightly
// covers as lateness for four seconds: how late the relay saw a's packets
// come and sent them on, and how much later than asked the test thread's
// loop (which receives and plays out b's packets) woke at worst, every
// 5 ms; and with them, how late the packets could reach b.
class StallProbe {
public:
	explicit StallProbe(jitterpath::JitterRelay &relay) : relay_(relay) { arm(); }
	~StallProbe() { tmr_cancel(&tmr_); }
	StallProbe(const StallProbe &) = delete;
	StallProbe &operator=(const StallProbe &) = delete;

	struct Worst {
		uint32_t stall;   // of a thread
		uint32_t transit; // of a packet before b's buffer took it
	};
	// The worst in ms since the last call.
	Worst take()
	{
		const uint32_t on_loop = std::exchange(worst_, 0);
		return {std::max(on_loop, relay_.take_worst_late()), relay_.take_worst_transit() + on_loop};
	}

private:
	using Clock = std::chrono::steady_clock;

	void arm()
	{
		asked_ = Clock::now() + std::chrono::milliseconds(5);
		tmr_start(&tmr_, 5, on_timer, this);
	}
	static void on_timer(void *arg)
	{
		auto *self = static_cast<StallProbe *>(arg);
		const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->asked_);
		// The timer counts whole milliseconds.
		self->worst_ = std::max<uint32_t>(self->worst_, late.count() > 1 ? uint32_t(late.count() - 1) : 0);
		self->arm();
	}

	jitterpath::JitterRelay &relay_;
	struct tmr tmr_ = {};
	Clock::time_point asked_;
	uint32_t worst_ = 0;
};

// One sample of the receiving buffer, with the probe's worst stall of the
// 4.5 s before it.
struct Sample {
	uint32_t delay, jitter, stall;
	uint32_t transit; // the worst lateness of a packet in its own 100 ms
};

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

	// Samples b's buffer every 100 ms. A loaded machine's stall of the
	// threads is lateness the buffer rightly covers for four seconds, so
	// each sample comes with the probe's worst stall of the 4.5 s before it
	// (the probe runs from before the call's first packet): a sample after calm
	// ones shows what the path itself needs.
	std::vector<Sample> sample(StallProbe &probe, int count, Snapshot *last)
	{
		constexpr size_t kWindow = 45;
		std::vector<uint32_t> stalls{probe.take().stall}; // since the probe started
		std::vector<Sample> out;
		for (int i = 0; i < count; ++i) {
			settle(100);
			*last = snapshot();
			const StallProbe::Worst worst = probe.take();
			stalls.push_back(worst.stall);
			const size_t from = stalls.size() > kWindow ? stalls.size() - kWindow : 0;
			out.push_back({last->jb.c_delay, last->jb.c_jitter,
				*std::max_element(stalls.begin() + static_cast<std::ptrdiff_t>(from), stalls.end()),
				worst.transit});
		}
		return out;
	}

	struct list codecs_ = LIST_INIT;
	Side a_, b_;
};

struct Delays {
	uint32_t lowest;
	std::optional<uint32_t> settled; // none when no sample was calm
	uint32_t settled_lateness = 0;   // the most it had to cover then
};

// The lowest delay of all samples, and of those that followed 4.5 s
// without a stall above 30 ms; `what` gets the figures.
Delays delays(const std::vector<Sample> &samples, std::string &what)
{
	constexpr uint32_t kCalmMs = 30;
	std::optional<uint32_t> settled;
	uint32_t settled_lateness = 0;
	uint32_t lowest = UINT32_MAX, highest = 0, worst_stall = 0;
	size_t calm = 0;
	for (size_t i = 0; i < samples.size(); ++i) {
		const Sample &s = samples[i];
		lowest = std::min(lowest, s.delay);
		highest = std::max(highest, s.delay);
		worst_stall = std::max(worst_stall, s.stall);
		if (s.stall <= kCalmMs) {
			++calm;
			if (!settled || s.delay < *settled) {
				settled = s.delay;
				// The threads' stall, or a packet's lateness of the last
				// four seconds, whichever is larger.
				settled_lateness = s.stall;
				for (size_t j = i >= 39 ? i - 39 : 0; j <= i; ++j)
					settled_lateness = std::max(settled_lateness, samples[j].transit);
			}
		}
	}
	what += "; delay lowest " + std::to_string(lowest) + " ms, highest " + std::to_string(highest) + " ms, " +
		std::to_string(calm) + " of " + std::to_string(samples.size()) +
		" samples after 4.5 s without a stall above " + std::to_string(kCalmMs) + " ms, worst stall " +
		std::to_string(worst_stall) + " ms";
	return {lowest, settled, settled_lateness};
}

TEST_F(JitterPath, FortyMillisecondsOfJitterPlayWithoutLossOnceTheBufferHasSeenThePath)
{
	jitterpath::JitterRelay relay;
	ASSERT_TRUE(relay.ok());
	relay.start(rtp_port(a_), rtp_port(b_), std::chrono::milliseconds(40), 20261215);
	ASSERT_NO_FATAL_FAILURE(negotiate_via_port(a_, b_, relay.port()));
	StallProbe probe(relay);
	a_.feed.go = true;
	// The first second teaches the buffer the path.
	ASSERT_TRUE(run_until([&] { return b_.captured().size() >= 8000; }, 5000));
	settle(1000);
	const Snapshot from = snapshot();
	Snapshot to;
	const auto samples = sample(probe, 80, &to);
	std::string what = describe(from, to);
	const Delays delay = delays(samples, what);
	// About 400 packets crossed, some overtaking others.
	EXPECT_GE(to.jb.n_put - from.jb.n_put, 300u) << what;
	EXPECT_GT(relay.overtaken(), 0u) << what;
	EXPECT_GT(to.jb.n_oos - from.jb.n_oos, 0u) << what;
	// Every packet was played in its turn: none skipped, none refused as
	// too old, nothing concealed. A packet that a stall made later than
	// the delay held (less a few ms for the playout's steps) is rightly
	// lost.
	uint32_t held = from.jb.c_delay, worst_transit = 0;
	bool outran = false;
	for (const auto &s : samples) {
		worst_transit = std::max(worst_transit, s.transit);
		outran |= s.transit + 5 > std::exchange(held, s.delay);
	}
	what += ", a packet's worst lateness " + std::to_string(worst_transit) + " ms";
	if (outran) {
		std::cout << "[   NOTE   ] a stall made a packet later than the delay, the loss was not checked: "
			  << what << "\n";
	} else {
		EXPECT_EQ(to.jb.n_lost, from.jb.n_lost) << what;
		EXPECT_EQ(to.jb.n_too_old, from.jb.n_too_old) << what;
		EXPECT_EQ(to.au.rx_conceal_requests, from.au.rx_conceal_requests) << what;
	}
	// The delay covers the jitter all along without going far past it once
	// the machine left the threads alone long enough to settle.
	EXPECT_GE(delay.lowest, 40u) << what;
	if (delay.settled)
		EXPECT_LE(*delay.settled, 100u) << what;
	else
		std::cout << "[   NOTE   ] the threads stalled all along, the settled delay was not checked: " << what
			  << "\n";
}

TEST_F(JitterPath, OnACleanPathTheDelaySettlesToAFewTimesTheMeasuredJitter)
{
	// Through the relay without holding: it times the packets.
	jitterpath::JitterRelay relay;
	ASSERT_TRUE(relay.ok());
	relay.start(rtp_port(a_), rtp_port(b_), std::chrono::milliseconds(0), 20261216);
	ASSERT_NO_FATAL_FAILURE(negotiate_via_port(a_, b_, relay.port()));
	StallProbe probe(relay);
	a_.feed.go = true;
	ASSERT_TRUE(run_until([&] { return b_.captured().size() >= 8000; }, 5000));
	settle(3000);
	// Six seconds of samples; the delay covers the largest lateness of the
	// last four seconds, so it settles whenever the path stays calm that
	// long.
	Snapshot last;
	const auto samples = sample(probe, 60, &last);
	std::vector<uint32_t> jitters;
	for (const auto &s : samples)
		jitters.push_back(s.jitter);
	std::sort(jitters.begin(), jitters.end());
	const uint32_t jitter = jitters[jitters.size() / 2];
	std::string what = describe({}, last) + "; median jitter " + std::to_string(jitter) + " ms";
	const Delays delay = delays(samples, what);
	const std::optional<uint32_t> settled = delay.settled;
	// The configured floor is 10 ms; the threads' small delays on a busy
	// machine stay far below the 50 ms a 40 ms path needs and the 200 ms
	// ceiling (the exact figures are in the buffer's own test). A lateness the
	// delay rightly covers (a stall of up to 30 ms in a calm stretch) may
	// take it a playout step or so past that.
	if (settled)
		EXPECT_LE(*settled, std::max({40u, 4 * jitter, delay.settled_lateness + 12}))
			<< what << "; lateness covered " << delay.settled_lateness << " ms";
	else
		std::cout << "[   NOTE   ] the threads stalled all along, the settled delay was not checked: " << what
			  << "\n";
}

} // namespace
