// Tone bus over the in-memory stream backend: argument checks, mixing with
// gain, started/completed/stopped/failed reports, replacement within a
// slot, tones waiting for a route, handles across registrations, and the
// repair of a miscounted active-tone count.
#include "audio_bridge_fixture.h"

#include "../src/audio/bridge_int.h"

#include <shim/audio_tone_bus.h>

#include <base/errnum.h>
#include <uacore/log.h>

#include <algorithm>
#include <cmath>

using namespace bridge_test;

namespace {

// One report as delivered. In these tests state 1 is started, 2 completed, 3 failed and 4 stopped.
// With a stop, reason 4 means replaced by another tone in the slot and 5 means stopped by a call.
struct ToneEvent {
	uint32_t slot;
	uint64_t handle;
	uint32_t state;
	uint32_t reason;
	bool operator==(const ToneEvent &) const = default;
};

// Lets a failed comparison print the reports readably instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const ToneEvent &e)
{
	return os << "{slot " << e.slot << " handle " << e.handle << " state " << e.state << " reason " << e.reason
		  << "}";
}

// Reports can arrive on the device thread while the test thread reads them, so the list is guarded
// by a mutex and handed out only as copies.
class ToneLog {
public:
	// Static because the bridge takes a plain function pointer; arg carries the object, which must
	// outlive the registration of the handler.
	static void handler(uint32_t slot, uint64_t handle, uint32_t state, uint32_t reason, void *arg)
	{
		auto *self = static_cast<ToneLog *>(arg);
		// What a failure's receiver sees of the count.
		if (state == ROVUZO_TONE_FAILED)
			self->failed_waiting_seen = stats().tones_failed_waiting;
		// Locked only now, so that the mutex is not held during the call to stats() above.
		std::lock_guard lock(self->m_);
		self->events_.push_back({slot, handle, state, reason});
	}
	// The count as it stood inside the failure report. Atomic because it is written outside the
	// mutex.
	std::atomic<uint64_t> failed_waiting_seen{0};
	std::vector<ToneEvent> events()
	{
		std::lock_guard lock(m_);
		return events_;
	}
	std::vector<ToneEvent> of(uint64_t handle)
	{
		std::vector<ToneEvent> v;
		for (auto &e : events())
			if (e.handle == handle)
				v.push_back(e);
		return v;
	}
	bool has(const ToneEvent &e)
	{
		auto v = events();
		return std::find(v.begin(), v.end(), e) != v.end();
	}

private:
	std::mutex m_;
	std::vector<ToneEvent> events_;
};

class ToneBus : public BridgeFixture {
public:
	void SetUp() override
	{
		// The bridge is registered by the base fixture, and the handler has to be set after that:
		// unregistering clears it.
		BridgeFixture::SetUp();
		rovuzo_audio_bridge_set_tone_delivery_handler(ToneLog::handler, &tones);
	}
	uint64_t play(uint32_t slot, const std::vector<int16_t> &s, bool loop = false, float gain = 1.0f)
	{
		uint64_t h = 0;
		// EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. A
		// refused tone therefore returns 0, and the test goes on. Callers often pass a temporary,
		// so the samples are gone once this returns, even while a looping tone still plays.
		EXPECT_EQ(rovuzo_audio_tone_bus_play_tracked(slot, s.data(), uint32_t(s.size()), loop, &h, gain), 0);
		return h;
	}
	// Drives the output only.
	bool drive_out_until(const std::function<bool()> &pred, std::chrono::milliseconds t = 3000ms)
	{
		// Each round drives 480 frames, 10 ms at 48 kHz, and collects them in played, so time on
		// the output passes only while a test waits here.
		return eventually(pred, t, [&] { fake->drive(StreamDirection::playback, 480, &played); });
	}
	ToneLog tones;
};

TEST_F(ToneBus, RefusesBadArguments)
{
	const std::vector<int16_t> s(10, 1);
	// One sample over the limit. 720000, which is 15 s at 48 kHz, is still accepted in the last
	// case.
	const std::vector<int16_t> big(720001, 1);
	struct Case {
		const char *what;
		uint32_t slot;
		const int16_t *samples;
		uint32_t count;
		bool out;
		float gain;
		int want;
	};
	const Case cases[] = {
		{"null handle", 0, s.data(), 10, false, 1.0f, RV_EINVAL},
		{"slot 5", 5, s.data(), 10, true, 1.0f, RV_EINVAL},
		{"null samples", 0, nullptr, 10, true, 1.0f, RV_EINVAL},
		{"no samples", 0, s.data(), 0, true, 1.0f, RV_EINVAL},
		{"negative gain", 0, s.data(), 10, true, -0.1f, RV_EINVAL},
		{"NaN gain", 0, s.data(), 10, true, std::nanf(""), RV_EINVAL},
		{"720001 samples", 0, big.data(), 720001, true, 1.0f, RV_EMSGSIZE},
		{"720000 samples", 1, big.data(), 720000, true, 1.0f, 0},
	};
	for (const Case &c : cases) {
		// Starts nonzero to show that a refused call overwrites the handle with 0 and doesn't
		// leave the caller's old value.
		uint64_t h = 99;
		EXPECT_EQ(
			rovuzo_audio_tone_bus_play_tracked(c.slot, c.samples, c.count, 0, c.out ? &h : nullptr, c.gain),
			c.want)
			<< c.what;
		if (c.out) {
			EXPECT_EQ(h != 0, c.want == 0) << c.what;
		}
	}
	// Handle 0 and slots outside 0 to 4 match no tone, so the stop returns 0 instead of an error.
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(0, 0), 0);
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(-1, 1), 0);
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(5, 1), 0);

	// Without a registered bridge the same valid arguments give RV_EAGAIN, and the handle is again
	// set to 0.
	rovuzo_audio_bridge_unregister();
	uint64_t h = 99;
	EXPECT_EQ(rovuzo_audio_tone_bus_play_tracked(0, s.data(), 10, 0, &h, 1.0f), RV_EAGAIN);
	EXPECT_EQ(h, 0u);
}

TEST_F(ToneBus, MixesWithGainAndReportsStartAndCompletion)
{
	const uint64_t opener = play(0, {1}); // opens the route
	ASSERT_NE(opener, 0u);
	ASSERT_TRUE(drive_out_until([] { return rovuzo_audio_tone_bus_is_ready() == 1; })) << log.text();
	// The opening sample is played and reported first: mixed into the first
	// case's output it would change one of its samples.
	ASSERT_TRUE(drive_out_until([&] { return tones.of(opener).size() == 2; })) << log.text();
	EXPECT_EQ(tones.of(opener), (std::vector<ToneEvent>{{0, opener, 1, 0}, {0, opener, 2, 0}}));

	// Gain above 4 plays at 4; the result is clipped, then truncated.
	struct Case {
		int16_t in;
		float gain;
		int16_t out;
	};
	// 5.0 is cut to 4, so 1000 gives 4000. 3 at 0.5 is 1.5 and gives 1, and -1.5 gives -1:
	// truncation goes towards zero, not down. 80000 and -80000 are clipped to the 16-bit limits.
	const Case cases[] = {{1000, 5.0f, 4000}, {3, 0.5f, 1}, {-3, 0.5f, -1}, {20000, 4.0f, 32767},
		{-20000, 4.0f, -32768}, {7, 0.0f, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.in << " at gain " << c.gain);
		// Drops the earlier output, so the counts below belong to this case alone.
		played.clear();
		const uint64_t h = play(2, std::vector<int16_t>(4800, c.in), false, c.gain);
		// The completion is reported from the device thread; the output may
		// still be playing the tone's last frame then.
		ASSERT_TRUE(drive_out_until([&] {
			// Silence can't be told from an idle output, so the case with gain 0 waits for the two
			// reports only.
			return tones.of(h).size() == 2 &&
			       (!c.out || std::count(played.begin(), played.end(), c.out) >= 4800);
		})) << log.text()
		    << "; " << tones.of(h).size() << " reports, " << c.out << " played "
		    << std::count(played.begin(), played.end(), c.out) << " times";
		EXPECT_EQ(tones.of(h), (std::vector<ToneEvent>{{2, h, 1, 0}, {2, h, 2, 0}}));
		EXPECT_EQ(std::count(played.begin(), played.end(), c.out),
			c.out ? 4800 : std::count(played.begin(), played.end(), 0));
	}

	// Mixed with call audio.
	player(nullptr, [](uint64_t) { return int16_t(100); });
	played.clear();
	// Each mixed sample is 1000 + 100 = 1100. The tone lasts a second and the wait needs only 480
	// such samples, so it is still active when it is stopped below.
	const uint64_t h = play(2, std::vector<int16_t>(48000, 1000));
	ASSERT_TRUE(drive_out_until([&] { return std::count(played.begin(), played.end(), int16_t(1100)) >= 480; }))
		<< log.text();
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(2, h), 1);
	EXPECT_EQ(rovuzo::bridge::bridge().active_tones.load(), 0u);
}

TEST_F(ToneBus, ReplacingAToneStopsItAndOldHandlesNoLongerMatch)
{
	ASSERT_NE(play(0, {1}), 0u); // opens the route
	ASSERT_TRUE(drive_out_until([] { return rovuzo_audio_tone_bus_is_ready() == 1; })) << log.text();

	// A looping tone never completes by itself, so the end reported for it can only come from the
	// replacement.
	const uint64_t first = play(3, std::vector<int16_t>(48000, 500), true);
	ASSERT_TRUE(drive_out_until([&] { return tones.has({3, first, 1, 0}); }));
	const uint64_t second = play(3, std::vector<int16_t>(960, 600));
	EXPECT_GT(second, first);
	// Checked without waiting: the old tone's stop has been reported by the time play returns.
	EXPECT_EQ(tones.of(first), (std::vector<ToneEvent>{{3, first, 1, 0}, {3, first, 4, 4}}));
	ASSERT_TRUE(drive_out_until([&] { return tones.of(second).size() == 2; }));
	EXPECT_EQ(tones.of(second), (std::vector<ToneEvent>{{3, second, 1, 0}, {3, second, 2, 0}}));
	// Never a mix of the two tones of one slot.
	EXPECT_EQ(std::find(played.begin(), played.end(), int16_t(1100)), played.end());

	// Stopping with the old handle must return 0 and also add no report, or the tone's end would
	// be reported twice.
	const size_t n = tones.events().size();
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(3, first), 0);
	EXPECT_EQ(tones.events().size(), n);

	// A replaced tone that never started is only reported stopped.
	const uint64_t a = play(4, {1, 2, 3}, true);
	// The output is not driven between the two calls, so the first tone never gets to play and has
	// no started report.
	const uint64_t b = play(4, {1, 2, 3}, true);
	EXPECT_EQ(tones.of(a), (std::vector<ToneEvent>{{4, a, 4, 4}}));
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(4, a), 0);
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(3, b), 0); // wrong slot
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(4, b), 1);
	EXPECT_EQ(tones.of(b), (std::vector<ToneEvent>{{4, b, 4, 5}}));

	// Two tones in different slots, both looping, so that both are active when everything is
	// stopped at once.
	const uint64_t c = play(0, {5}, true);
	const uint64_t d = play(1, {5}, true);
	ASSERT_TRUE(drive_out_until([&] { return tones.of(c).size() == 1 && tones.of(d).size() == 1; }));
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_all(), 0);
	EXPECT_EQ(tones.of(c).back(), (ToneEvent{0, c, 4, 5}));
	EXPECT_EQ(tones.of(d).back(), (ToneEvent{1, d, 4, 5}));
	EXPECT_EQ(rovuzo::bridge::bridge().active_tones.load(), 0u);
}

TEST_F(ToneBus, TonesFailWithoutARoute)
{
	struct Case {
		const char *what;
		std::function<void(FakeAudioStreamBackend &)> setup;
		uint32_t reason;
		// Says whether the failure counts as a tone that gave up waiting. The missing device fails
		// at once and doesn't count; the output that keeps failing does.
		uint64_t failed_waiting;
	};
	const Case cases[] = {
		{"output device missing",
			[](FakeAudioStreamBackend &) {
				EXPECT_EQ(rovuzo_audio_bridge_set_devices(nullptr, "uid:gone"), 0);
			},
			2, 0},
		// A Bluetooth output keeps being retried past the 2 s watch.
		{"output keeps failing",
			[](FakeAudioStreamBackend &f) {
				f.addDevice("bt", {48000, 1}, 3);
				f.failNextOpens(StreamDirection::playback, RV_EIO, 100);
				EXPECT_EQ(rovuzo_audio_bridge_set_devices(nullptr, "uid:bt"), 0);
			},
			1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case needs a bridge and backend of its own. The log is not emptied, but handles
		// keep growing across registrations, so filtering by handle still finds only this case's
		// reports.
		TearDown();
		BridgeFixture::SetUp();
		rovuzo_audio_bridge_set_tone_delivery_handler(ToneLog::handler, &tones);
		c.setup(*fake);
		const uint64_t h = play(0, {1, 2, 3}, true);
		// 5 s leaves room for the 2 s watch to run out.
		ASSERT_TRUE(eventually([&] { return !tones.of(h).empty(); }, 5000ms)) << log.text();
		EXPECT_EQ(tones.of(h), (std::vector<ToneEvent>{{0, h, 3, c.reason}}));
		// The value seen inside the report already equals the final one, so the count must be
		// raised before the failure is delivered.
		EXPECT_EQ(tones.failed_waiting_seen.load(), c.failed_waiting);
		EXPECT_EQ(stats().tones_failed_waiting, c.failed_waiting);
		EXPECT_EQ(rovuzo::bridge::bridge().active_tones.load(), 0u);
	}
}

TEST_F(ToneBus, HandlesGrowAcrossRegistrationsAndUnregisterEndsTones)
{
	const uint64_t a = play(0, {1}, true);
	rovuzo_audio_bridge_unregister();
	// The handler was cleared first: nothing is delivered.
	EXPECT_TRUE(tones.of(a).empty());
	EXPECT_EQ(rovuzo::bridge::bridge().active_tones.load(), 0u);
	ASSERT_EQ(rovuzo_audio_bridge_register(&ausrcl, &auplayl), 0);
	// Set before the next tone is played; otherwise its started report could be lost and the wait
	// for two reports would run out.
	rovuzo_audio_bridge_set_tone_delivery_handler(ToneLog::handler, &tones);
	const uint64_t b = play(0, {1}, false);
	// Numbering goes on across registrations, so a handle kept from before can't match a new tone
	// by accident.
	EXPECT_GT(b, a);
	ASSERT_TRUE(drive_out_until([&] { return tones.of(b).size() == 2; })) << log.text();
}

// A tone ending while the active count already says 0 means the count is
// wrong: it is logged and recounted, the tone ends as asked and the bridge
// keeps working.
TEST_F(ToneBus, AnActiveCountBelowZeroIsRepairedNotLatched)
{
	// Static because the log handler is a plain function pointer, and a lambda can become one only
	// without captures.
	static std::mutex m;
	static std::vector<std::string> lines;
	struct log lg = {};
	lg.h = [](uint32_t, const char *line) {
		std::lock_guard lock(m);
		lines.emplace_back(line);
	};
	log_register_handler(&lg);

	using rovuzo::bridge::bridge;
	const uint64_t keep = play(1, {9}, true);
	const uint64_t h = play(0, {1}, true);
	// Two tones are active, so the true count is 2. With 0 stored, ending one would take the
	// unsigned count below zero and wrap it.
	bridge().active_tones.store(0);
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(0, h), 1);
	// lg lives on this stack frame, so it must be taken out of the log before the test returns. It
	// also keeps later messages out of the lines counted below.
	log_unregister_handler(&lg);

	EXPECT_EQ(tones.of(h), (std::vector<ToneEvent>{{0, h, 4, 5}}));
	EXPECT_EQ(bridge().failed.load(), 0);
	// The recount happens after the stopped tone has left its slot, so it gives 1 and not 2.
	EXPECT_EQ(bridge().active_tones.load(), 1u); // the tone still playing in slot 1
	EXPECT_EQ(rovuzo::bridge::tone_bus().repairs.load(), 1u);
	{
		std::lock_guard lock(m);
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_NE(lines[0].find("audio: tone bus active count"), std::string::npos) << lines[0];
	}
	// A full start and completion after the repair shows that the bus still plays and that the
	// count moves up and down again.
	const uint64_t next = play(0, {1}, false);
	ASSERT_TRUE(drive_out_until([&] { return tones.of(next).size() == 2; })) << log.text();
	// This is the last active tone, so the count goes from 1 to exactly 0. A wrong recount would
	// show here.
	EXPECT_EQ(rovuzo_audio_tone_bus_stop_tracked(1, keep), 1);
	EXPECT_EQ(bridge().active_tones.load(), 0u);
}

} // namespace
