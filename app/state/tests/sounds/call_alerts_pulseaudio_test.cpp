// The call alerts heard on a private PulseAudio server: the state, driven by
// engine events, decides through the real sound manager, whose outputs play
// on null sinks; each sink's monitor is recorded and searched with a Goertzel
// filter. Call waiting on its own output every 3 s, ringback a quarter
// second after ringing until the answer, the ringing ended by the caller's
// CANCEL, and the generated busy and congestion cadences. Runs as ctest
// appstate_call_alerts_pulseaudio.
#include "alert_sound_rig.h"
#include "monitor_recorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MonitorRecorder;
using testing_support::AlertSoundRig;

constexpr double kRingtone = 1000, kCallWaiting = 1500, kRingback = 700, kBusyLow = 480;
constexpr auto kHop = 10ms;
// Dropouts shorter than this do not split a tone (the shortest pause is
// 250 ms; a loaded server dropped 140 ms just after a tone began).
constexpr std::size_t kBridgeHops = 20;
using Clock = std::chrono::steady_clock;

class CallAlertsPulseAudio : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "runs elsewhere: under its private PulseAudio server as ctest "
					"appstate_call_alerts_pulseaudio";
		std::system("pactl set-default-sink rovuzo_test_out >/dev/null 2>&1");
		root = fs::temp_directory_path() / ("rovuzo-alerts-pa-" + std::to_string(::getpid()));
		fs::remove_all(root);
		fs::create_directories(root / "user");
		fs::create_directories(root / "bundle");
		// The user's own sounds, each at a frequency of its own; no theme
		// sounds, so the busy and congestion tones are the generated ones.
		test::writeToneFile(root / "user" / "incoming_ringtone.wav", 48000, 1, 1.0, kRingtone);
		test::writeToneFile(root / "user" / "call_waiting.wav", 48000, 1, 0.4, kCallWaiting);
		test::writeToneFile(root / "user" / "ringback.wav", 48000, 1, 1.0, kRingback);
		backend = platform::makePulseAudioStreamBackend("rovuzo-alerts-test");
		rig = std::make_unique<AlertSoundRig>(root / "user", root / "bundle", root / "generated");
	}
	void TearDown() override
	{
		rig.reset();
		fs::remove_all(root);
	}

	template <typename F>
	void onMain(F &&fn)
	{
		rig->onMain(std::forward<F>(fn));
	}
	void created(int callId) { rig->created(callId); }
	void incoming(int callId) { rig->incoming(callId); }
	void state(int callId, int engineState, int status = 200, std::string text = "")
	{
		rig->state(callId, engineState, status, std::move(text));
	}
	// A profile that plays the voice and ringtone on the default output and
	// call waiting on the second one.
	void callWaitingOnTheSecondOutput()
	{
		const auto out2 = platform::AudioHardware::outputDeviceID("rovuzo_test_out2");
		ASSERT_TRUE(out2);
		onMain([&] {
			rig->h.state->playbackDevices.set(platform::AudioHardware::allSoundDevices());
			AudioProfile p;
			p.id = "desk";
			p.name = "Desk";
			p.callWaitingPlaybackDevice = *out2;
			p.callWaitingPlaybackDeviceUID = "rovuzo_test_out2";
			rig->h.state->audioProfiles.set({p});
			rig->h.state->selectedProfileId.set("desk");
		});
	}
	// The first sample of the first hop from `from` on in which the
	// frequency was heard.
	static std::optional<std::size_t> onset(MonitorRecorder &out, double frequency, std::size_t from)
	{
		const auto heard = out.activity(frequency, from, kHop);
		for (std::size_t i = 0; i < heard.size(); ++i)
			if (heard[i])
				return from + i * kHop.count() * MonitorRecorder::kPerMs;
		return std::nullopt;
	}
	// How many 100 ms stretches from `from` on carried the frequency: a
	// sound that did not play has none (the click of another sound's start
	// is too short to count).
	static long stretches(MonitorRecorder &out, double frequency, std::size_t from)
	{
		const auto heard = out.activity(frequency, from, 100ms);
		return std::count(heard.begin(), heard.end(), true);
	}
	static std::chrono::milliseconds since(Clock::time_point start, std::optional<Clock::time_point> at)
	{
		return at ? std::chrono::duration_cast<std::chrono::milliseconds>(*at - start) : -1ms;
	}
	// How long after the call the frequency fell silent (50 ms windows).
	static std::optional<std::chrono::milliseconds> silentWithin(MonitorRecorder &out, double frequency)
	{
		const auto began = std::chrono::steady_clock::now();
		if (!out.waitFor(frequency, false, 2s, 50ms))
			return std::nullopt;
		return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
	}

	// The stretches of the frequency heard from `from` on, once `count` of
	// them have ended (followed by a silence longer than a dropout), or
	// those heard when `timeout` passes first.
	static std::vector<test::Run> tonesHeard(MonitorRecorder &out, double frequency, std::size_t from,
		std::size_t count, std::chrono::milliseconds timeout)
	{
		const auto deadline = Clock::now() + timeout;
		for (;;) {
			std::vector<test::Run> tones;
			bool ended = false;
			for (const auto &r : test::runsOf(out.activity(frequency, from, kHop), kBridgeHops)) {
				if (r.heard)
					tones.push_back(r);
				ended = !r.heard && r.length >= kBridgeHops;
			}
			if ((tones.size() >= count && ended) || Clock::now() >= deadline)
				return tones;
			std::this_thread::sleep_for(50ms);
		}
	}

	fs::path root;
	std::unique_ptr<platform::AudioStreamBackend> backend;
	std::unique_ptr<AlertSoundRig> rig;
};

TEST_F(CallAlertsPulseAudio, ASecondCallDuringAConnectedCallGetsTheCallWaitingToneEveryThreeSecondsOnItsOutput)
{
	callWaitingOnTheSecondOutput();
	MonitorRecorder voice(*backend, "rovuzo_test_out");
	MonitorRecorder waiting(*backend, "rovuzo_test_out2");
	ASSERT_EQ(voice.rc, 0);
	ASSERT_EQ(waiting.rc, 0);
	created(1);
	state(1, 5, 200, "OK");
	std::this_thread::sleep_for(300ms);

	const std::size_t voiceFrom = voice.position(), waitingFrom = waiting.position();
	const auto rang = Clock::now();
	incoming(2);
	// Tones start at once, then 3 s and 6 s later, each 0.4 s long.
	const std::vector<test::Run> tones = tonesHeard(waiting, kCallWaiting, waitingFrom, 3, 15s);
	ASSERT_EQ(tones.size(), 3u) << "call-waiting tones heard on the second output";
	std::vector<std::chrono::milliseconds> at;
	for (const auto &t : tones) {
		at.push_back(
			since(rang, waiting.arrivalOf(waitingFrom + t.start * kHop.count() * MonitorRecorder::kPerMs)));
		EXPECT_NEAR(static_cast<double>(t.sound * kHop.count()), 400, 80) << "tone at " << at.back().count();
	}
	RecordProperty("call_waiting_tones_ms", std::to_string(at[0].count()) + " " + std::to_string(at[1].count()) +
							" " + std::to_string(at[2].count()));
	// The first comes at once (after the output opens, which takes a while
	// on a loaded machine), the others with the 3 s timer.
	EXPECT_GE(at[0], 0ms);
	EXPECT_LT(at[0], 2500ms) << "the first tone came late";
	EXPECT_GT(at[1], 2900ms);
	EXPECT_LT(at[1], 3600ms);
	EXPECT_GT(at[2] - at[1], 2700ms);
	EXPECT_LT(at[2] - at[1], 3300ms);
	// The ringtone never played, and nothing of it reached the voice output.
	for (double f : {kRingtone, kCallWaiting})
		EXPECT_EQ(stretches(voice, f, voiceFrom), 0) << f << " Hz on the voice output";
	EXPECT_EQ(stretches(waiting, kRingtone, waitingFrom), 0) << "ringtone on the call-waiting output";

	// The connected call ends while the second still rings: it rings now,
	// and the call-waiting tone stops.
	state(1, 6, 200, "Normal call clearing");
	ASSERT_TRUE(voice.waitFor(kRingtone, true, 3s, 100ms)) << "no ringtone once the other call ended";
	const std::size_t after = waiting.position();
	std::this_thread::sleep_for(3500ms);
	EXPECT_EQ(stretches(waiting, kCallWaiting, after), 0) << "call waiting went on";

	// The caller cancels: the ringing stops.
	state(2, 6, 487, "Request Terminated");
	const auto silent = silentWithin(voice, kRingtone);
	ASSERT_TRUE(silent) << "the ringtone went on after the CANCEL";
	RecordProperty("cancel_to_silence_ms", static_cast<int>(silent->count()));
}

TEST_F(CallAlertsPulseAudio, RingbackStartsAQuarterSecondAfterRingingAndStopsAtTheAnswer)
{
	MonitorRecorder out(*backend, "rovuzo_test_out");
	ASSERT_EQ(out.rc, 0);
	created(3);
	std::this_thread::sleep_for(200ms);
	const std::size_t from = out.position();
	const auto rang = Clock::now();
	state(3, 3, 180, "Ringing");
	ASSERT_TRUE(out.waitFor(kRingback, true, 3s, 100ms)) << "no ringback";
	onMain([&] {
		const auto local = rig->h.engine->lastCommand("setLocalRingbackEnabled");
		ASSERT_TRUE(local);
		EXPECT_EQ(local->args["enabled"], false) << "the engine's own ringback was left on";
	});
	const auto start = onset(out, kRingback, from);
	ASSERT_TRUE(start);
	// Heard no sooner than it was played: a quarter second after ringing.
	const auto delay = since(rang, out.arrivalOf(*start));
	RecordProperty("ringing_to_ringback_ms", static_cast<int>(delay.count()));
	EXPECT_GE(delay, 250ms) << "ringback began before the quarter second";
	EXPECT_LT(delay, 3000ms);
	// It keeps playing while the call rings.
	std::this_thread::sleep_for(1200ms);
	EXPECT_GT(out.recent(kRingback, 100ms), MonitorRecorder::kHeard) << "the ringback loop ended";

	state(3, 5, 200, "OK");
	const auto silent = silentWithin(out, kRingback);
	ASSERT_TRUE(silent) << "the ringback went on after the answer";
	RecordProperty("answer_to_silence_ms", static_cast<int>(silent->count()));
}

TEST_F(CallAlertsPulseAudio, RingingEndsAtTheCallersCancelOnTheRingtoneOutput)
{
	MonitorRecorder out(*backend, "rovuzo_test_out");
	ASSERT_EQ(out.rc, 0);
	incoming(4);
	ASSERT_TRUE(out.waitFor(kRingtone, true, 3s, 100ms)) << "the call did not ring";
	std::this_thread::sleep_for(1500ms);
	EXPECT_GT(out.recent(kRingtone, 100ms), MonitorRecorder::kHeard) << "the ringtone loop ended";
	state(4, 6, 487, "Request Terminated");
	const auto silent = silentWithin(out, kRingtone);
	ASSERT_TRUE(silent) << "the ringtone went on after the CANCEL";
	RecordProperty("cancel_to_silence_ms", static_cast<int>(silent->count()));
	// No busy or congestion tone for a cancelled call.
	const std::size_t after = out.position();
	std::this_thread::sleep_for(1000ms);
	EXPECT_EQ(stretches(out, kBusyLow, after), 0);
}

// An outgoing call refused before it connected: 486 gives the busy cadence
// (0.5 s on, 0.5 s off), 503 congestion (0.25 s on, 0.25 s off), both
// 480 + 620 Hz.
TEST_F(CallAlertsPulseAudio, RefusedCallsGiveTheBusyOrCongestionCadence)
{
	MonitorRecorder out(*backend, "rovuzo_test_out");
	ASSERT_EQ(out.rc, 0);
	const struct {
		int status;
		const char *text;
		int onMs;
	} cases[] = {{486, "Busy Here", 500}, {503, "Service Unavailable", 250}};
	int callId = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		created(++callId);
		std::this_thread::sleep_for(200ms);
		const std::size_t from = out.position();
		state(callId, 6, c.status, c.text);
		// Heard (the output may take a while to open), then silence before
		// the tone and two periods: on, off, on, off, on.
		ASSERT_TRUE(out.waitFor(kBusyLow, true, 5s, 20ms)) << "no tone";
		std::vector<test::Run> runs;
		for (const auto until = Clock::now() + 10s; runs.size() < 6 && Clock::now() < until;) {
			std::this_thread::sleep_for(100ms);
			runs = test::runsOf(out.activity(kBusyLow, from, kHop), kBridgeHops);
		}
		ASSERT_GE(runs.size(), 6u) << "too few bursts";
		ASSERT_FALSE(runs[0].heard);
		EXPECT_LT(runs[0].length * kHop, 5000ms) << "the tone came late";
		// A burst is its heard hops: a dropout inside it delays its end. A
		// late server lengthens a pause, so pauses are held to the cadence
		// from below and under a whole period, and the shorter one to the
		// cadence.
		std::vector<long> pauses;
		for (std::size_t i = 1; i < 5; ++i) {
			const long ms =
				static_cast<long>((runs[i].heard ? runs[i].sound : runs[i].length) * kHop.count());
			if (runs[i].heard) {
				EXPECT_NEAR(static_cast<double>(ms), c.onMs, 40) << "burst " << i;
			} else {
				EXPECT_GE(ms, c.onMs - 40) << "pause " << i;
				EXPECT_LT(ms, 2 * c.onMs) << "pause " << i;
				pauses.push_back(ms);
			}
		}
		EXPECT_NEAR(static_cast<double>(*std::min_element(pauses.begin(), pauses.end())), c.onMs, 40)
			<< "shorter pause";
		const auto other = out.activity(620, from, kHop);
		EXPECT_GT(std::count(other.begin(), other.end(), true), 0) << "no 620 Hz";
		onMain([&] { rig->manager->stopOneShotTones(); });
		ASSERT_TRUE(out.waitFor(kBusyLow, false, 2s, 100ms));
	}
}

} // namespace
} // namespace rovuzo
