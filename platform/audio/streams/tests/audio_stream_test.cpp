#include "../../../../base/tests/scoped_env.h"

#include <rovuzo/platform/audio_stream.h>
#include <rovuzo/platform/fake_audio_stream.h>
#include <rovuzo/platform/pulse_server_silence.h>

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace rovuzo::platform;
using namespace std::chrono_literals;

namespace {

// Failure reports of a stream, waitable from the test thread.
struct FailureLog {
	std::mutex m;
	std::condition_variable cv;
	std::vector<int> errors;

	std::function<void(int)> fn()
	{
		return [this](int e) {
			std::lock_guard l(m);
			errors.push_back(e);
			cv.notify_all();
		};
	}
	bool wait(size_t n, std::chrono::milliseconds t)
	{
		std::unique_lock l(m);
		return cv.wait_for(l, t, [&] { return errors.size() >= n; });
	}
};

// The backend made on first use is made once, by whichever call comes
// first, and every call reaches it.
TEST(FirstUseBackend, IsMadeOnceAtTheFirstCallAndForwardsEveryCall)
{
	std::atomic<int> made{0};
	FakeAudioStreamBackend *fake = nullptr;
	auto backend = makeAudioStreamBackendOnFirstUse([&] {
		++made;
		auto f = std::make_unique<FakeAudioStreamBackend>();
		f->addDevice("", {48000, 1});
		f->addDevice("usb", {16000, 1}, 2);
		fake = f.get();
		return f;
	});
	EXPECT_EQ(made, 0) << "made before it was used";

	std::vector<std::thread> callers;
	std::atomic<int> listed{0};
	for (int i = 0; i < 4; ++i)
		callers.emplace_back([&] {
			std::vector<DeviceInfo> devices;
			if (backend->listDevices(StreamDirection::playback, &devices) == 0 && devices.size() == 2)
				++listed;
		});
	for (auto &t : callers)
		t.join();
	EXPECT_EQ(made, 1);
	EXPECT_EQ(listed, 4);

	std::unique_ptr<AudioStream> s;
	StreamCallbacks play{[](int16_t *out, uint32_t n) { std::fill(out, out + n, int16_t(1)); }, nullptr, nullptr};
	ASSERT_EQ(backend->open(StreamDirection::playback, "usb", {}, 160, play, &s), 0);
	EXPECT_EQ(fake->openCount(StreamDirection::playback), 1);
	std::vector<DeviceChange> changes;
	EXPECT_EQ(backend->watchDevices([&](DeviceChange c) { changes.push_back(c); }), 0);
	fake->notify(DeviceChange::default_output);
	EXPECT_EQ(changes, std::vector<DeviceChange>{DeviceChange::default_output});
	EXPECT_EQ(made, 1);
}

TEST(FakeAudioStreams, OpenFailuresAndDeviceLoss)
{
	FakeAudioStreamBackend fake;
	fake.addDevice("", {44100, 2});
	fake.addDevice("usb", {16000, 1});
	std::unique_ptr<AudioStream> s;
	// The default device is stereo: two samples per frame.
	StreamCallbacks play{
		[](int16_t *out, uint32_t n) { std::fill(out, out + 2 * n, int16_t(5)); }, nullptr, nullptr};

	EXPECT_EQ(fake.open(StreamDirection::playback, "", {}, 480, {}, &s), RV_EINVAL);
	EXPECT_EQ(fake.open(StreamDirection::playback, "gone", {}, 480, play, &s), RV_ENODEV);
	fake.failNextOpens(StreamDirection::playback, RV_EBUSY, 2);
	EXPECT_EQ(fake.open(StreamDirection::playback, "", {}, 480, play, &s), RV_EBUSY);
	EXPECT_EQ(fake.open(StreamDirection::playback, "", {}, 480, play, &s), RV_EBUSY);
	ASSERT_EQ(fake.open(StreamDirection::playback, "", {}, 480, play, &s), 0);
	EXPECT_EQ(s->format(), (StreamFormat{44100, 2}));

	FailureLog fails;
	std::unique_ptr<AudioStream> rec;
	std::vector<int16_t> got;
	StreamCallbacks capture{nullptr, [&](const int16_t *in, uint32_t n) { got.assign(in, in + n); }, fails.fn()};
	ASSERT_EQ(fake.open(StreamDirection::record, "usb", {48000, 1}, 480, capture, &rec), 0);
	EXPECT_EQ(rec->format(), (StreamFormat{48000, 1}));

	std::vector<int16_t> played;
	fake.drive(StreamDirection::playback, 4, &played);
	EXPECT_EQ(played, std::vector<int16_t>(8, 5));
	fake.drive(StreamDirection::record, 3, nullptr, {1, 2});
	EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 1}));

	fake.removeDevice("usb");
	fake.removeDevice("usb");
	ASSERT_EQ(fails.errors, std::vector<int>{RV_ENODEV}) << "reported once";
	got.clear();
	fake.drive(StreamDirection::record, 3, nullptr, {1});
	EXPECT_TRUE(got.empty()) << "a failed stream delivers nothing more";
	EXPECT_EQ(fake.openCount(StreamDirection::record), 0);
	rec.reset();
	s.reset();
	EXPECT_EQ(fake.openCount(StreamDirection::playback), 0);
}

// Tests against the private PulseAudio server of run_with_pulseaudio.sh.
class PulseStreams : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "peer missing: pulseaudio (run through run_with_pulseaudio.sh)";
		backend = makePulseAudioStreamBackend("rovuzo-test");
	}
	std::unique_ptr<AudioStreamBackend> backend;
};

int sh(const std::string &cmd)
{
	return std::system(cmd.c_str());
}

std::string sh_out(const std::string &cmd)
{
	std::string out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[256];
		while (fgets(buf, sizeof buf, p))
			out += buf;
		pclose(p);
	}
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

// What is played into a sink comes back from its monitor source.
TEST_F(PulseStreams, PlayedToneIsRecordedFromTheMonitor)
{
	constexpr double kFreq = 1000;
	std::mutex m;
	std::vector<int16_t> recorded;
	uint64_t phase = 0;
	StreamCallbacks play{[&](int16_t *out, uint32_t n) {
				     for (uint32_t i = 0; i < n; i++, phase++)
					     out[i] =
						     int16_t(8000 * std::sin(2 * M_PI * kFreq * double(phase) / 48000));
			     },
		nullptr, nullptr};
	StreamCallbacks rec{nullptr,
		[&](const int16_t *in, uint32_t n) {
			std::lock_guard l(m);
			recorded.insert(recorded.end(), in, in + n);
		},
		nullptr};
	std::unique_ptr<AudioStream> player, recorder;
	ASSERT_EQ(
		backend->open(StreamDirection::record, "rovuzo_test_out.monitor", {48000, 1}, 480, rec, &recorder), 0);
	ASSERT_EQ(backend->open(StreamDirection::playback, "rovuzo_test_out", {48000, 1}, 480, play, &player), 0);
	EXPECT_EQ(player->device(), "rovuzo_test_out");
	EXPECT_EQ(recorder->device(), "rovuzo_test_out.monitor");
	auto deadline = std::chrono::steady_clock::now() + 10s;
	for (;;) {
		{
			std::lock_guard l(m);
			if (recorded.size() >= 48000)
				break;
		}
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "recorded " << recorded.size();
		std::this_thread::sleep_for(20ms);
	}
	player.reset();
	recorder.reset();
	// Per 10 ms block (ten whole periods of the tone): a loaded machine may
	// leave gaps of silence, but every block with sound must be the tone at
	// the sent level.
	std::vector<double> amps;
	size_t silent = 0;
	for (size_t b = 0; b + 480 <= recorded.size(); b += 480) {
		double re = 0, im = 0, e = 0;
		for (size_t i = 0; i < 480; i++) {
			double w = 2 * M_PI * kFreq * double(i) / 48000;
			int16_t v = recorded[b + i];
			re += v * std::cos(w);
			im += v * std::sin(w);
			e += double(v) * v;
		}
		if (std::sqrt(e / 480) < 100) {
			silent++;
			continue;
		}
		amps.push_back(2 * std::hypot(re, im) / 480);
	}
	ASSERT_GE(amps.size(), 20u) << silent << " silent blocks";
	std::sort(amps.begin(), amps.end());
	EXPECT_NEAR(amps[amps.size() / 2], 8000, 400) << "median tone amplitude read back";
}

TEST_F(PulseStreams, OpenErrors)
{
	std::unique_ptr<AudioStream> s;
	StreamCallbacks play{[](int16_t *out, uint32_t n) { std::fill(out, out + n, int16_t(0)); }, nullptr, nullptr};
	StreamCallbacks rec{nullptr, [](const int16_t *, uint32_t) {}, nullptr};
	struct Case {
		StreamDirection dir;
		const char *device;
		StreamFormat fmt;
		bool with_callback;
		int want;
	} cases[] = {
		{StreamDirection::playback, "no_such_sink", {48000, 1}, true, RV_ENODEV},
		{StreamDirection::record, "no_such_source", {48000, 1}, true, RV_ENODEV},
		{StreamDirection::playback, "", {48000, 3}, true, RV_EINVAL},
		{StreamDirection::playback, "", {48000, 1}, false, RV_EINVAL},
		{StreamDirection::record, "", {48000, 1}, false, RV_EINVAL},
	};
	for (const auto &c : cases) {
		StreamCallbacks cb =
			c.with_callback ? (c.dir == StreamDirection::playback ? play : rec) : StreamCallbacks{};
		EXPECT_EQ(backend->open(c.dir, c.device, c.fmt, 480, cb, &s), c.want)
			<< "device '" << c.device << "' channels " << c.fmt.channels;
		EXPECT_EQ(s, nullptr);
	}
	// Rate and channels 0: the device's own format.
	ASSERT_EQ(backend->open(StreamDirection::record, "", {}, 480, rec, &s), 0);
	EXPECT_GT(s->format().rate, 0u);
	EXPECT_GE(s->format().channels, 1u);
	EXPECT_LE(s->format().channels, 2u);
	EXPECT_EQ(s->device(), "rovuzo_test_in");
}

// A record stream asks the server for a latency of the buffer size asked
// for: no callback waits for more than that, so capture adds at most one
// buffer of delay. A delivery the server hands over in pieces in one pass
// of the loop (a null source at its own rate gives 441 frames and then a
// piece of a few) reaches the callback whole: each callback wakes the capture side,
// which dates a buffer by its length. The median of
// the second half is judged: the server may hold a few buffers when the
// stream begins, and a busy machine may merge a few.
TEST_F(PulseStreams, RecordCallbacksCarryAtMostTheAskedBufferSize)
{
	struct Case {
		const char *source;
		uint32_t frames;
		StreamFormat format; // zero: the device's own
	};
	// Capture opens a source at its own rate: the null source runs at the
	// server's default 44100 Hz stereo.
	for (const Case &c :
		{Case{"rovuzo_test_out.monitor", 480, {48000, 1}}, Case{"rovuzo_test_out.monitor", 960, {48000, 1}},
			Case{"rovuzo_test_in", 480, {48000, 1}}, Case{"rovuzo_test_in", 441, {}}}) {
		std::mutex m;
		std::vector<uint32_t> sizes;
		uint64_t got = 0;
		StreamCallbacks rec{nullptr,
			[&](const int16_t *, uint32_t n) {
				std::lock_guard lock(m);
				sizes.push_back(n);
				got += n;
			},
			nullptr};
		std::unique_ptr<AudioStream> s;
		ASSERT_EQ(backend->open(StreamDirection::record, c.source, c.format, c.frames, rec, &s), 0) << c.source;
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		for (;;) {
			{
				std::lock_guard lock(m);
				if (got >= 44100)
					break;
			}
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.source << ": recorded " << got;
			std::this_thread::sleep_for(10ms);
		}
		s.reset();
		std::lock_guard lock(m);
		// The second half: past what the server held when the stream began.
		sizes.erase(sizes.begin(), sizes.begin() + sizes.size() / 2);
		// A piece handed over in the same loop pass joins its delivery (half
		// the callbacks were such pieces); one coming a pass later stays apart,
		// which on a busy machine was up to 19 of 69.
		const auto pieces =
			std::count_if(sizes.begin(), sizes.end(), [&](uint32_t n) { return n < c.frames / 10; });
		EXPECT_LE(pieces * 3, std::ptrdiff_t(sizes.size()))
			<< c.source << ", " << c.frames << " frames asked: " << pieces << " of " << sizes.size()
			<< " callbacks carry less than a tenth of that";
		std::sort(sizes.begin(), sizes.end());
		const uint32_t median = sizes[sizes.size() / 2];
		EXPECT_LE(median, c.frames * 1.1) << c.source << ", " << c.frames << " frames asked: median callback "
						  << median << " of " << sizes.size();
		EXPECT_GE(median, c.frames * 0.9) << c.source << ", " << c.frames << " frames asked: median callback "
						  << median << " of " << sizes.size();
	}
}

// The configured latency, in microseconds, of the named sink ("Latency: N
// usec, configured M usec" in pactl's listing); 0 when not found.
long sink_configured_usec(const std::string &sink)
{
	const std::string list = sh_out("LC_ALL=C pactl list sinks 2>/dev/null");
	size_t at = list.find("Name: " + sink + "\n");
	if (at == std::string::npos)
		return 0;
	at = list.find("configured ", list.find("\tLatency: ", at));
	return at == std::string::npos ? 0 : std::atol(list.c_str() + at + 11);
}

// A playback stream is asked for one buffer at a time, and the sink under it
// keeps a latency of its own: asked for a total of twice the buffer, the
// server gave the sink none (its floor of 0.5 ms, where a null sink wakes
// 2000 times a second and a hardware sink runs at its smallest period).
TEST_F(PulseStreams, PlaybackTakesWholeBuffersAndLeavesTheSinkALatency)
{
	for (uint32_t frames : {480u, 960u}) {
		std::mutex m;
		std::vector<uint32_t> sizes;
		uint64_t got = 0;
		StreamCallbacks play{[&](int16_t *out, uint32_t n) {
					     std::fill(out, out + n, int16_t(0));
					     std::lock_guard lock(m);
					     sizes.push_back(n);
					     got += n;
				     },
			nullptr, nullptr};
		std::unique_ptr<AudioStream> s;
		ASSERT_EQ(backend->open(StreamDirection::playback, "rovuzo_test_out", {48000, 1}, frames, play, &s), 0);
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		for (;;) {
			{
				std::lock_guard lock(m);
				if (got >= 48000)
					break;
			}
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << frames << " frames: played " << got;
			std::this_thread::sleep_for(10ms);
		}
		const long buffer_usec = long(frames) * 1000000 / 48000;
		const long configured = sink_configured_usec("rovuzo_test_out");
		s.reset();
		EXPECT_GE(configured, buffer_usec / 4) << frames << " frames a buffer";
		EXPECT_LE(configured, buffer_usec) << frames << " frames a buffer";
		std::lock_guard lock(m);
		// The second half: past the first fill of the stream's buffer.
		sizes.erase(sizes.begin(), sizes.begin() + sizes.size() / 2);
		std::sort(sizes.begin(), sizes.end());
		const uint32_t median = sizes[sizes.size() / 2];
		EXPECT_GE(median, frames * 0.9) << frames << " frames a buffer: median callback " << median;
		EXPECT_LE(median, frames * 1.1) << frames << " frames a buffer: median callback " << median;
	}
}

// Removing the device a stream runs on reports RV_ENODEV once.
TEST_F(PulseStreams, UnpluggedDeviceFailsItsStream)
{
	std::string sink = "rovuzo_unplug_" + std::to_string(getpid());
	std::string module = sh_out("pactl load-module module-null-sink sink_name=" + sink + " 2>/dev/null");
	ASSERT_FALSE(module.empty()) << "could not add a null sink";
	FailureLog fails;
	StreamCallbacks play{
		[](int16_t *out, uint32_t n) { std::fill(out, out + n, int16_t(0)); }, nullptr, fails.fn()};
	std::unique_ptr<AudioStream> s;
	int rc = backend->open(StreamDirection::playback, sink, {48000, 1}, 480, play, &s);
	sh("pactl unload-module " + module);
	ASSERT_EQ(rc, 0);
	ASSERT_TRUE(fails.wait(1, 5s)) << "no failure after the sink was removed";
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(fails.errors, std::vector<int>{RV_ENODEV});
	s.reset();
	// The backend still opens streams on other devices.
	ASSERT_EQ(backend->open(StreamDirection::playback, "rovuzo_test_out", {48000, 1}, 480, play, &s), 0);
}

// An owner may let its stream go from the failure function itself (the last
// reference to the owner dropped on the backend's thread): nothing of the
// stream may be touched after that call. A sanitizer build catches a slip.
TEST_F(PulseStreams, AStreamLetGoFromItsFailureFunctionIsNotTouchedAfter)
{
	std::string sink = "rovuzo_letgo_" + std::to_string(getpid());
	std::string module = sh_out("pactl load-module module-null-sink sink_name=" + sink + " 2>/dev/null");
	ASSERT_FALSE(module.empty()) << "could not add a null sink";
	struct Gone {
		std::mutex m;
		std::condition_variable cv;
		std::unique_ptr<AudioStream> stream;
		bool opened = false;
		int error = 0;
	} gone;
	StreamCallbacks play{[](int16_t *out, uint32_t n) { std::fill(out, out + n, int16_t(0)); }, nullptr,
		[&gone](int e) {
			// Only locals after the reset: the function itself goes with the stream.
			Gone *g = &gone;
			std::unique_lock l(g->m);
			g->cv.wait(l, [g] { return g->opened; });
			auto stream = std::move(g->stream);
			stream.reset();
			g->error = e;
			g->cv.notify_all();
		}};
	std::unique_ptr<AudioStream> s;
	const int rc = backend->open(StreamDirection::playback, sink, {48000, 1}, 480, play, &s);
	{
		std::lock_guard l(gone.m);
		gone.stream = std::move(s);
		gone.opened = true;
		gone.cv.notify_all();
	}
	sh("pactl unload-module " + module);
	ASSERT_EQ(rc, 0);
	std::unique_lock l(gone.m);
	ASSERT_TRUE(gone.cv.wait_for(l, 5s, [&] { return gone.error != 0; }))
		<< "no failure after the sink was removed";
	EXPECT_EQ(gone.error, RV_ENODEV);
	EXPECT_FALSE(gone.stream);
	l.unlock();
	// The backend goes on serving streams.
	ASSERT_EQ(backend->open(StreamDirection::playback, "rovuzo_test_out", {48000, 1}, 480, play, &s), 0);
}

TEST_F(PulseStreams, NoServerIsReportedAtOpen)
{
	int rc;
	std::unique_ptr<AudioStream> s;
	{
		ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/rovuzo-no-pulse");
		auto lonely = makePulseAudioStreamBackend("rovuzo-test");
		StreamCallbacks rec{nullptr, [](const int16_t *, uint32_t) {}, nullptr};
		rc = lonely->open(StreamDirection::record, "", {48000, 1}, 480, rec, &s);
	}
	EXPECT_EQ(rc, RV_EPIPE);
	EXPECT_EQ(s, nullptr);
}

// A PulseAudio server of the test's own in a private folder, which the test
// can stop (SIGSTOP) so that it takes connections but answers nothing.
class OwnServer {
public:
	OwnServer()
	{
		char tmpl[] = "/tmp/rovuzo-pa-stop.XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		dir_ = tmpl;
		const std::string env = "env -u PULSE_SERVER HOME=" + dir_ + " XDG_RUNTIME_DIR=" + dir_ + " ";
		if (sh(env +
			    "pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load='module-native-protocol-unix "
			    "socket=" +
			    dir_ + "/native' --load='module-null-sink sink_name=stop_out' >" + dir_ + "/log 2>&1") != 0)
			return;
		for (int i = 0; i < 100 && pid_ <= 0; ++i) {
			if (sh("PULSE_SERVER=" + address() + " pactl info >/dev/null 2>&1") == 0)
				pid_ = std::atoi(sh_out("cat " + dir_ + "/pulse/pid 2>/dev/null").c_str());
			else
				std::this_thread::sleep_for(100ms);
		}
	}
	~OwnServer()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGCONT);
			::kill(pid_, SIGTERM);
			for (int i = 0; i < 50 && ::kill(pid_, 0) == 0; ++i)
				std::this_thread::sleep_for(100ms);
		}
		if (!dir_.empty())
			sh("rm -rf " + dir_);
	}
	OwnServer(const OwnServer &) = delete;
	OwnServer &operator=(const OwnServer &) = delete;

	bool running() const { return pid_ > 0; }
	std::string address() const { return "unix:" + dir_ + "/native"; }
	void stop() { ::kill(pid_, SIGSTOP); }
	void resume() { ::kill(pid_, SIGCONT); }
	std::string log() const { return sh_out("cat " + dir_ + "/log"); }

private:
	std::string dir_;
	int pid_ = 0;
};

// A server that stopped answering costs each call its deadline and an
// error, whether the connection is new or was made before it stopped; the
// backends then go without waiting on it.
TEST_F(PulseStreams, AServerThatStopsAnsweringTimesOut)
{
	OwnServer server;
	ASSERT_TRUE(server.running()) << server.log();
	ScopedEnv at("PULSE_SERVER", server.address().c_str());
	auto before = makePulseAudioStreamBackend("rovuzo-test");
	std::vector<DeviceInfo> list;
	ASSERT_EQ(before->listDevices(StreamDirection::playback, &list), 0);
	ASSERT_FALSE(list.empty());
	server.stop();

	auto fresh = makePulseAudioStreamBackend("rovuzo-test");
	std::unique_ptr<AudioStream> s;
	StreamCallbacks play{
		[](int16_t *out, uint32_t frames) { std::fill(out, out + frames, int16_t(0)); }, nullptr, nullptr};
	StreamCallbacks rec{nullptr, [](const int16_t *, uint32_t) {}, nullptr};
	struct Call {
		const char *what;
		std::function<int()> run;
	};
	const Call calls[] = {
		{"list on a new connection", [&] { return fresh->listDevices(StreamDirection::record, &list); }},
		{"open on a new connection",
			[&] {
				return fresh->open(StreamDirection::record, "", {48000, 1}, 480, rec, &s);
			}},
		{"list on a connection made before",
			[&] { return before->listDevices(StreamDirection::playback, &list); }},
		{"open with the device's format on a connection made before",
			[&] { return before->open(StreamDirection::playback, "stop_out", {}, 480, play, &s); }},
		{"open on a connection made before",
			[&] {
				return before->open(StreamDirection::playback, "", {48000, 1}, 480, play, &s);
			}},
		{"watch on a new connection", [&] { return fresh->watchDevices([](DeviceChange) {}); }},
	};
	for (const auto &c : calls) {
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(c.run(), RV_ETIMEDOUT) << c.what;
		EXPECT_EQ(s, nullptr) << c.what;
		EXPECT_TRUE(list.empty()) << c.what;
		std::printf("%s: %lld ms\n", c.what,
			(long long)std::chrono::duration_cast<std::chrono::milliseconds>(
				std::chrono::steady_clock::now() - start)
				.count());
	}
	fresh.reset();
	before.reset();
}

// A server that stalls during a call and comes back: the call's streams run
// again, and so do the streams the next call opens, one after the other.
TEST_F(PulseStreams, StreamsOpenAgainOnceAStalledServerAnswers)
{
	OwnServer server;
	ASSERT_TRUE(server.running()) << server.log();
	ScopedEnv at("PULSE_SERVER", server.address().c_str());
	auto pulse = makePulseAudioStreamBackend("rovuzo-test");
	std::atomic<std::uint64_t> during{0}, next{0};
	StreamCallbacks play{
		[](int16_t *out, uint32_t frames) { std::fill(out, out + frames, int16_t(0)); }, nullptr, nullptr};
	const auto counting = [](std::atomic<std::uint64_t> &n) {
		return StreamCallbacks{nullptr, [&n](const int16_t *, uint32_t frames) { n += frames; }, nullptr};
	};
	const auto waitFor = [](const std::function<bool()> &done) {
		for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
			if (done())
				return true;
			std::this_thread::sleep_for(10ms);
		}
		return done();
	};
	std::unique_ptr<AudioStream> call, spare;
	ASSERT_EQ(
		pulse->open(StreamDirection::record, "stop_out.monitor", {48000, 1}, 480, counting(during), &call), 0);
	ASSERT_TRUE(waitFor([&] { return during > 0; }));

	server.stop();
	EXPECT_EQ(pulse->open(StreamDirection::playback, "", {48000, 1}, 480, play, &spare), RV_ETIMEDOUT)
		<< "an open while the server is stopped waits out its deadline";
	EXPECT_EQ(pulse->open(StreamDirection::playback, "", {48000, 1}, 480, play, &spare), RV_ETIMEDOUT)
		<< "the next one only probes";
	server.resume();
	const std::uint64_t before = during;
	ASSERT_TRUE(waitFor([&] { return during > before; })) << "the call's stream runs again";

	std::unique_ptr<AudioStream> out, in;
	EXPECT_EQ(pulse->open(StreamDirection::playback, "", {48000, 1}, 480, play, &out), 0);
	EXPECT_EQ(pulse->open(StreamDirection::record, "stop_out.monitor", {48000, 1}, 480, counting(next), &in), 0);
	EXPECT_TRUE(in && waitFor([&] { return next > 0; })) << "the next call's capture delivers";
	in.reset();
	out.reset();
	call.reset();
	markPulseServerSilent(false);
}

} // namespace
