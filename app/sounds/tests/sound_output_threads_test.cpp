// Where a stream-backed output and its backend are let go when the stream
// fails on the sound server's thread while the owner drops the output, and
// what a stream that does not start logs.
#include <rovuzo/platform/fake_audio_stream.h>
#include <rovuzo/sounds/sound_output.h>

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo {
namespace {

using namespace std::chrono_literals;

// Forwards to the fake and remembers the thread it was destroyed on: a sound
// server's backend cannot be destroyed on its own main-loop thread.
class WatchedBackend final : public platform::AudioStreamBackend {
public:
	// Both references are only borrowed, so the fake and the atomic must outlive the last shared
	// pointer to this object. That pointer may be dropped on another thread, after the owner's
	// reset has returned.
	WatchedBackend(platform::FakeAudioStreamBackend &fake, std::atomic<std::thread::id> &destroyedOn)
	    : fake_(fake), destroyedOn_(destroyedOn)
	{
	}
	// Until this runs the atomic holds a default thread id, which no running thread has, so a
	// reader can poll it to learn both that the backend is gone and where it went.
	~WatchedBackend() override { destroyedOn_.store(std::this_thread::get_id()); }
	int open(platform::StreamDirection dir, const std::string &device, platform::StreamFormat format,
		uint32_t bufferFrames, platform::StreamCallbacks callbacks,
		std::unique_ptr<platform::AudioStream> *out) override
	{
		return fake_.open(dir, device, format, bufferFrames, std::move(callbacks), out);
	}
	int listDevices(platform::StreamDirection dir, std::vector<platform::DeviceInfo> *out) override
	{
		return fake_.listDevices(dir, out);
	}
	int watchDevices(std::function<void(platform::DeviceChange)> handler) override
	{
		return fake_.watchDevices(std::move(handler));
	}

private:
	platform::FakeAudioStreamBackend &fake_;
	std::atomic<std::thread::id> &destroyedOn_;
};

// Checks about once a millisecond for at least two seconds, then once more after the last sleep so
// that a late change still counts. The condition runs on the calling thread, many times, and has
// to do its own locking.
bool waitFor(const std::function<bool()> &done)
{
	for (int i = 0; i < 2000; ++i) {
		if (done())
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return done();
}

TEST(StreamSoundOutputThreads, AFailureOnTheServersThreadNeverLetsGoOfTheOutputThere)
{
	platform::FakeAudioStreamBackend fake;
	fake.addDevice("", {48000, 1});
	auto samples = std::make_shared<const std::vector<std::int16_t>>(480, 1000);
	// The output dropped by its owner while its stream fails on another
	// thread: tried many times, since the window is short.
	for (int round = 0; round < 1000; ++round) {
		// Declared ahead of the environment and the output so that it is destroyed after them. A
		// new one each round starts at the default id, so a thread recorded in an earlier round
		// cannot satisfy the wait below.
		std::atomic<std::thread::id> destroyedOn{};
		SoundOutputEnvironment env;
		env.backend = std::make_shared<WatchedBackend>(fake, destroyedOn);
		// The path is ignored and the same samples are handed out each time, so no ring.wav has to
		// exist on disk.
		env.load = [samples](const std::filesystem::path &, std::string *) { return samples; };
		auto output = makeStreamSoundOutput(OutputKey::systemDefault(), std::move(env));
		output->startLoop("ring.wav", "ring", 1.0f);
		// The stream must be open before the race begins, or failAll would have nothing to fail.
		// One fake serves all the rounds and still has to show 1 each time, so an earlier round's
		// stream may not linger in the count.
		ASSERT_TRUE(waitFor([&] { return fake.openCount(platform::StreamDirection::playback) == 1; }))
			<< "round " << round;

		// A starting gate: each side adds one and spins until it reads 2. Spinning instead of
		// sleeping lets both threads leave within moments of each other, which puts the failure
		// and the reset close enough to overlap.
		std::atomic<int> ready{0};
		std::thread::id serverThread;
		std::thread server([&] {
			// Written before the thread joins the gate and read by the test only after the join,
			// so a plain variable is enough.
			serverThread = std::this_thread::get_id();
			ready.fetch_add(1);
			while (ready.load() < 2) {
			}
			fake.failAll(RV_EPIPE);
		});
		ready.fetch_add(1);
		while (ready.load() < 2) {
		}
		output.reset();
		server.join();
		// The last reference may be released on a thread other than this one, after the reset has
		// returned. Waiting here also keeps destroyedOn alive until the backend's destructor has
		// written to it.
		ASSERT_TRUE(waitFor([&] { return destroyedOn.load() != std::thread::id{}; })) << "round " << round;
		ASSERT_NE(destroyedOn.load(), serverThread)
			<< "round " << round << ": the backend went on the thread that reported the failure";
	}
}

// A stream the server does not start is logged with the error's words.
TEST(StreamSoundOutputThreads, AStreamThatDoesNotStartLogsWhy)
{
	// The whole line is compared. Linux's own strerror says "No such device" for ENODEV and
	// "Connection timed out" for ETIMEDOUT, so a line built from the host's words would not match
	// these there.
	const struct {
		int error;
		std::string line;
	} cases[] = {
		{RV_ENODEV, "SoundOutput engine start failed: Operation not supported by device"},
		{RV_EPIPE, "SoundOutput engine start failed: Broken pipe"},
		{RV_ETIMEDOUT, "SoundOutput engine start failed: Operation timed out"},
		{RV_EIO, "SoundOutput engine start failed: Input/output error"},
	};
	for (const auto &c : cases) {
		auto fake = std::make_shared<platform::FakeAudioStreamBackend>();
		fake->addDevice("", {48000, 1});
		// Armed before startLoop, so that the output's first attempt to open meets the error. The
		// fake is new for each case and carries no error over from the one before.
		fake->failNextOpens(platform::StreamDirection::playback, c.error);
		// The log callback captures the mutex and the lines by reference and may run on another
		// thread. They are declared before the output so that they are destroyed after it.
		std::mutex mutex;
		std::vector<std::string> lines;
		SoundOutputEnvironment env;
		env.backend = fake;
		env.load = [](const std::filesystem::path &, std::string *) {
			return std::make_shared<const std::vector<std::int16_t>>(480, 1000);
		};
		env.log = [&](std::string_view line) {
			std::lock_guard lock(mutex);
			lines.emplace_back(line);
		};
		auto output = makeStreamSoundOutput(OutputKey::systemDefault(), std::move(env));
		output->startLoop("ring.wav", "ring", 1.0f);
		// Other lines may be logged too, so this looks for the expected one anywhere. It takes the
		// mutex itself and must not be called with it held.
		const auto logged = [&] {
			std::lock_guard lock(mutex);
			return std::find(lines.begin(), lines.end(), c.line) != lines.end();
		};
		const auto deadline = std::chrono::steady_clock::now() + 10s;
		while (!logged() && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(1ms);
		EXPECT_TRUE(logged()) << c.error;
		output->shutDown();
	}
}

// A stream that cannot open is told once however often a loop asks for it,
// and again after a start that worked.
TEST(StreamSoundOutputThreads, AStartThatKeepsFailingIsLoggedOnce)
{
	platform::FakeAudioStreamBackend fake;
	fake.addDevice("", {48000, 1});
	// Three errors for the three attempts in the loop below: starts 1, 2 and 3 fail, and the
	// fourth finds none left and opens.
	fake.failNextOpens(platform::StreamDirection::playback, RV_ECONNREFUSED, 3);
	auto samples = std::make_shared<const std::vector<std::int16_t>>(480, 1000);
	std::mutex mutex;
	std::vector<std::string> logs;
	std::atomic<int> failures{0};
	SoundOutputEnvironment env;
	// The fake lives on the stack, so the shared pointer gets a deleter that does nothing. The
	// output can let go of it without destroying it, and the test goes on steering it directly.
	env.backend = std::shared_ptr<platform::AudioStreamBackend>(&fake, [](auto *) {});
	env.load = [samples](const std::filesystem::path &, std::string *) { return samples; };
	env.log = [&](std::string_view line) {
		std::lock_guard lock(mutex);
		logs.emplace_back(line);
	};
	// Counts every failed loop, including those that log nothing new. This count, not the log,
	// tells the test that an attempt is over.
	env.loopFailed = [&](const OutputKey &, const std::string &) { failures.fetch_add(1); };
	const auto failedStarts = [&] {
		std::lock_guard lock(mutex);
		return std::count_if(logs.begin(), logs.end(),
			[](const std::string &l) { return l.starts_with("SoundOutput engine start failed: "); });
	};
	auto output = makeStreamSoundOutput(OutputKey::systemDefault(), std::move(env));
	for (int i = 1; i <= 3; ++i) {
		output->startLoop("ring.wav", "ring", 1.0f);
		// Each attempt has to be reported before the next begins, so that three separate starts
		// fail rather than one start being asked for three times.
		ASSERT_TRUE(waitFor([&] { return failures.load() == i; })) << "attempt " << i;
	}
	EXPECT_EQ(failedStarts(), 1);

	output->startLoop("ring.wav", "ring", 1.0f);
	ASSERT_TRUE(waitFor([&] { return fake.openCount(platform::StreamDirection::playback) == 1; }));
	// Fails a stream that is already running. The loop ends and the count goes to 4, but this is
	// no failed start and must not add a line of that kind.
	fake.failAll(RV_EPIPE);
	ASSERT_TRUE(waitFor([&] { return failures.load() == 4; }));
	fake.failNextOpens(platform::StreamDirection::playback, RV_ECONNREFUSED, 1);
	output->startLoop("ring.wav", "ring", 1.0f);
	ASSERT_TRUE(waitFor([&] { return failures.load() == 5; }));
	// Five failures give two lines: one for attempts 1 to 3, and one for the fifth, which comes
	// after the start that worked. The fourth was a running stream.
	EXPECT_EQ(failedStarts(), 2) << "a start that worked in between";
	output.reset();
}

// The DTMF tone player's outputs say so in their own words.
TEST(StreamSoundOutputThreads, TheTonePlayersOutputsLogTheirOwnLines)
{
	platform::FakeAudioStreamBackend fake;
	fake.addDevice("", {48000, 1});
	fake.failNextOpens(platform::StreamDirection::playback, RV_ECONNREFUSED, 1);
	std::mutex mutex;
	std::vector<std::string> logs;
	SoundOutputEnvironment env;
	env.owner = SoundOutputOwner::dtmfTonePlayer;
	env.backend = std::shared_ptr<platform::AudioStreamBackend>(&fake, [](auto *) {});
	env.log = [&](std::string_view line) {
		std::lock_guard lock(mutex);
		logs.emplace_back(line);
	};
	auto output = makeStreamSoundOutput(OutputKey::systemDefault(), std::move(env));
	// The samples are passed in directly, so this environment needs no loader.
	output->playSamples(std::make_shared<const std::vector<std::int16_t>>(480, 1000), 1.0f);
	ASSERT_TRUE(waitFor([&] {
		std::lock_guard lock(mutex);
		return logs.size() >= 2;
	}));
	// Taken only after the wait, whose condition locks the same non-recursive mutex. Being
	// declared after the output, the lock is released before the output is destroyed, so a late
	// log line cannot block on it.
	std::lock_guard lock(mutex);
	// The order matters: the engine's error comes first, then the line naming the destination that
	// stayed silent.
	EXPECT_EQ(logs[0], "DTMF tone engine start failed: Connection refused");
	EXPECT_EQ(logs[1], "DTMF tone engine did not start (dest=system)");
}

} // namespace
} // namespace rovuzo
