/*
 * Tests AudioHardware, its monitors and the PulseAudio provider against a private live server, an
 * absent one and a socket that never answers. With a live server, shell() runs pactl to change the
 * server from outside, the classes are then read, and their writes are checked the other way round
 * through serverVolumes(). Monitor callbacks arrive on a dispatch queue and are counted by
 * CallCounter, while settle() drains late notices before an exact count is compared. Two things
 * outlive a single test: the server's volumes and defaults, largely reset in SetUp, and the
 * provider installed in AudioHardware, replaced in TearDown. The server-less tests check that
 * calls come back empty within a time limit.
 */
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_monitors.h>
#include <rovuzo/platform/pulse_audio_provider.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

namespace rovuzo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> shell(const std::string &command)
{
	FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
	if (!pipe)
		return std::nullopt;
	std::string output;
	char buf[512];
	// fread returns 0 at end of file as well as on an error, so either ends the loop; success is
	// decided by the exit status below.
	while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
		output.append(buf, n);
	// A command that succeeds without printing gives an engaged optional holding an empty string,
	// so ASSERT_TRUE(shell(...)) tests the exit status and not the output.
	return ::pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

// The raw channel volumes the server reports for a sink, read with pactl.
std::vector<unsigned> serverVolumes(const std::string &sink)
{
	std::vector<unsigned> values;
	auto text = shell("pactl get-sink-volume " + sink);
	if (!text)
		return values;
	// Group 2 is the raw number: "front-left: 19661 /  30%" yields 19661. The percentage is left
	// out because it is too coarse for the comparisons below. Static, so the pattern is compiled
	// once.
	static const std::regex channel(R"(([a-z-]+): (\d+) /)");
	for (std::sregex_iterator it(text->begin(), text->end(), channel), end; it != end; ++it)
		values.push_back(unsigned(std::stoul((*it)[2])));
	return values;
}

// The raw volume that stands for 100%; dividing by it turns serverVolumes() values into the 0 to 1
// scale of the scalar calls.
constexpr float kNorm = 65536.0f;

// Counts calls of a monitor's callback and waits for them.
class CallCounter {
public:
	std::function<void()> callback()
	{
		// Captures this, so the counter must outlive any call of the returned function. The lock
		// is needed because the calls come from a queue while the test reads the count from its
		// own thread.
		return [this] {
			std::lock_guard lock(mutex_);
			++count_;
			changed_.notify_all();
		};
	}
	int count() const
	{
		std::lock_guard lock(mutex_);
		return count_;
	}
	// Counts from construction, not from this call: it returns at once if the total is already
	// reached. To wait for something new, pass an earlier count() plus one, as the tests do with
	// seen + 1. False means the limit ran out.
	bool waitFor(int atLeast, std::chrono::milliseconds limit = 5s)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, limit, [&] { return count_ >= atLeast; });
	}

private:
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	int count_ = 0;
};

// Waits until every change made on the server so far has reached the
// monitors on `queue`: the server's events come before the answers to a
// device list, and the queries they start are answered before the list's
// second half (its sources); the callbacks they fire are then on the queue,
// and a volume monitor's coalesced notice is due before a timer set after
// them with the same delay.
bool settle(PulseAudioDeviceProvider &provider, DispatchQueue &queue)
{
	// This query is the round trip that brings the server's earlier events in. An empty list means
	// there was no answer, so nothing could be promised about the monitors.
	if (provider.deviceIDs().empty())
		return false;
	// The empty block returns only after the callbacks already on the queue have run, so the
	// volume monitor's own delay has begun before the marker's timer is set.
	queue.sync([] {});
	std::mutex mutex;
	std::condition_variable done;
	bool fired = false;
	auto marker = queue.after(AudioVolumeMonitor::coalescingDelay, [&] {
		std::lock_guard lock(mutex);
		fired = true;
		done.notify_all();
	});
	std::unique_lock lock(mutex);
	if (done.wait_for(lock, 5s, [&] { return fired; }))
		return true;
	// The marker's block takes this mutex, so it has to be released before sync() waits for the
	// queue; otherwise a block already running could never finish. Cancelling and then syncing
	// ensures that the block no longer touches the local variables it holds by reference once they
	// are gone.
	lock.unlock();
	marker.cancel();
	queue.sync([] {});
	return false;
}

class PulseServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A skip in SetUp keeps the test body from running, but TearDown still runs, so it must
		// not rely on the provider having been made.
		if (const char *reason = std::getenv("ROVUZO_AUDIO_TEST_SKIP"))
			GTEST_SKIP() << reason;
		if (!std::getenv("ROVUZO_AUDIO_TEST_SERVER"))
			GTEST_SKIP() << "runs elsewhere: needs a private server: run through "
					"platform/audio/tests/run_with_pulseaudio.sh";
		// The tests share one server and change its volumes, so the starting levels are set anew
		// for each test. The default source is not reset here; a test that changes it has to put
		// it back.
		for (const char *sink : {"rovuzo_test_out", "rovuzo_test_out2"})
			ASSERT_TRUE(shell(std::string("pactl set-sink-volume ") + sink + " 100%"));
		ASSERT_TRUE(shell("pactl set-source-volume rovuzo_test_in 100%"));
		ASSERT_TRUE(shell("pactl set-default-sink rovuzo_test_out"));
		provider = std::make_shared<PulseAudioDeviceProvider>(PulseAudioDeviceProvider::Options{.timeout = 2s});
		// The fixture keeps its own reference as well, because some tests call provider functions
		// for single channels directly.
		AudioHardware::setProvider(provider);
	}
	// Drops AudioHardware's reference to this test's provider, so that it does not live on into
	// the next test.
	void TearDown() override { AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>()); }

	// An unknown UID records a failure but lets the test go on with 0, which is no listed device's
	// id: those start at 2.
	std::uint32_t idOf(const std::string &uid)
	{
		auto id = AudioHardware::deviceID(uid);
		EXPECT_TRUE(id) << uid;
		return id.value_or(0);
	}

	std::shared_ptr<PulseAudioDeviceProvider> provider;
};

namespace {

// Whether a thread of this process has the given name.
bool threadNamed(const std::string &name)
{
	// Linux keeps one directory per thread here, with the thread's name in comm. A thread that
	// ends between the listing and the open simply fails the read and counts as no match. The
	// kernel cuts names to 15 characters, so a longer name would never be found.
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
		std::ifstream comm(task.path() / "comm");
		std::string line;
		if (std::getline(comm, line) && line == name)
			return true;
	}
	return false;
}

} // namespace

// The provider's main loop (and libpulse with it) starts on the first query,
// not when the provider is made; removing a listener from a provider never
// queried starts nothing either.
TEST_F(PulseServer, TheMainLoopStartsOnTheFirstQuery)
{
	// Both owners, AudioHardware and the fixture, must let go before the provider is destroyed;
	// otherwise it could account for a thread found below.
	AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>());
	provider.reset();
	ASSERT_FALSE(threadNamed("pulse audio")) << "another provider of this test is still running";
	PulseAudioDeviceProvider p({.timeout = 2s});
	DispatchQueue queue("rovuzo.test.lazy");
	auto listener = std::make_shared<const AudioDeviceProvider::Listener>([] {});
	// The listener was never added, so this also requires that removing an unknown one is
	// accepted.
	p.removeListener(kAudioObjectSystemObject, {kAudioSelectorDevices}, queue, listener);
	EXPECT_FALSE(threadNamed("pulse audio"));
	EXPECT_FALSE(p.deviceIDs().empty());
	EXPECT_TRUE(threadNamed("pulse audio"));
}

TEST_F(PulseServer, ListsSinksAndSourcesButNoMonitors)
{
	const auto devices = AudioHardware::allSoundDevices();
	// The result points into devices, which stays unchanged, so the pointers remain valid and
	// their distances from the start can be compared as list positions.
	auto find = [&](const std::string &uid) -> const SoundDevice * {
		for (const auto &d : devices)
			if (d.uid == uid)
				return &d;
		return nullptr;
	};
	const auto *out = find("rovuzo_test_out");
	const auto *out2 = find("rovuzo_test_out2");
	const auto *in = find("rovuzo_test_in");
	ASSERT_TRUE(out && out2 && in);
	EXPECT_EQ(out->name, "Rovuzo Test Output");
	EXPECT_TRUE(out->canPlayback);
	EXPECT_FALSE(out->canRecord);
	EXPECT_EQ(out2->name, "Rovuzo Second Output");
	EXPECT_EQ(in->name, "Rovuzo Test Input");
	EXPECT_TRUE(in->canRecord);
	EXPECT_FALSE(in->canPlayback);
	EXPECT_FALSE(find("rovuzo_test_out.monitor"));
	EXPECT_LT(std::distance(devices.data(), out), std::distance(devices.data(), in)) << "outputs first";

	std::vector<std::int64_t> ids;
	for (const auto &d : devices) {
		EXPECT_GE(d.id, 2);
		ids.push_back(d.id);
	}
	std::sort(ids.begin(), ids.end());
	// Sorting puts equal ids next to each other, so finding no equal neighbours proves that there
	// are no duplicates.
	EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids are unique";
	EXPECT_EQ(AudioHardware::allSoundDevices(), devices) << "ids are stable between reads";
}

TEST_F(PulseServer, DefaultDevicesFollowTheServer)
{
	EXPECT_EQ(AudioHardware::defaultOutputDeviceName(), "Rovuzo Test Output");
	EXPECT_EQ(AudioHardware::defaultInputDeviceName(), "Rovuzo Test Input");
	EXPECT_EQ(AudioHardware::defaultOutputDeviceID(), idOf("rovuzo_test_out"));

	// No wait follows the change: the very next read must already give the new default.
	ASSERT_TRUE(shell("pactl set-default-sink rovuzo_test_out2"));
	EXPECT_EQ(AudioHardware::defaultOutputDeviceID(), idOf("rovuzo_test_out2"));

	// A monitor as default source is no microphone.
	ASSERT_TRUE(shell("pactl set-default-source rovuzo_test_out.monitor"));
	EXPECT_FALSE(AudioHardware::defaultInputDeviceID());
	// Puts the default source back for later tests too, since SetUp leaves it alone.
	ASSERT_TRUE(shell("pactl set-default-source rovuzo_test_in"));
	EXPECT_EQ(AudioHardware::defaultInputDeviceID(), idOf("rovuzo_test_in"));
}

TEST_F(PulseServer, LookupsByUIDAndName)
{
	const auto out = idOf("rovuzo_test_out");
	EXPECT_EQ(AudioHardware::outputDeviceID("rovuzo_test_out"), out);
	EXPECT_FALSE(AudioHardware::inputDeviceID("rovuzo_test_out"));
	EXPECT_TRUE(AudioHardware::inputDeviceID("rovuzo_test_out.monitor")) << "a monitor is found by its UID";
	// The name match ignores case; the next lookup shows that part of a name is enough, "second"
	// finding "Rovuzo Second Output".
	EXPECT_EQ(AudioHardware::outputDeviceIDNamed("rovuzo test output"), out);
	EXPECT_EQ(AudioHardware::deviceIDNamed("second"), idOf("rovuzo_test_out2"));
	// A monitor's description contains the name of its sink, so "output" would find one if
	// monitors took part in the name search.
	EXPECT_EQ(AudioHardware::inputDeviceIDNamed("output"), std::nullopt) << "monitors are not matched by name";
	EXPECT_TRUE(AudioHardware::isDeviceAlive(out));
	EXPECT_EQ(AudioHardware::transportTypeLabel(AudioHardware::transportType(out).value_or(0)), "virtual");
}

TEST_F(PulseServer, VolumeReadsAndWritesMatchTheServer)
{
	const auto out = idOf("rovuzo_test_out");
	const auto in = idOf("rovuzo_test_in");
	EXPECT_TRUE(AudioHardware::isVolumeSettable(out, DeviceVolumeScope::output));
	EXPECT_FALSE(AudioHardware::isVolumeSettable(out, DeviceVolumeScope::input));
	EXPECT_TRUE(AudioHardware::isVolumeSettable(in, DeviceVolumeScope::input));

	ASSERT_TRUE(AudioHardware::setVolumeScalar(out, DeviceVolumeScope::output, 0.3f));
	// 0.3 × 65536 = 19660.8, which is rounded to 19661 on both channels.
	EXPECT_EQ(serverVolumes("rovuzo_test_out"), (std::vector<unsigned>{19661, 19661}));
	// One raw step is 1/65536, about 0.000015, so the tolerance covers the rounding and little
	// more.
	EXPECT_NEAR(*AudioHardware::volumeScalar(out, DeviceVolumeScope::output), 0.3f, 1e-4f);

	ASSERT_TRUE(AudioHardware::setVolumeScalar(out, DeviceVolumeScope::output, 1.7f));
	EXPECT_EQ(serverVolumes("rovuzo_test_out"), (std::vector<unsigned>{65536, 65536})) << "clamped to 1";

	// Unbalanced channels: the master is the louder one, and setting it keeps the balance.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 40% 60%"));
	EXPECT_NEAR(*AudioHardware::volumeScalar(out, DeviceVolumeScope::output), 0.6f, 1e-4f);
	// Elements count channels from 1, while element 0 is the master. A stereo sink therefore has
	// elements 1 and 2, and 3 must be reported as absent.
	EXPECT_NEAR(*provider->volume(out, DeviceVolumeScope::output, 1), 0.4f, 1e-4f);
	EXPECT_NEAR(*provider->volume(out, DeviceVolumeScope::output, 2), 0.6f, 1e-4f);
	EXPECT_FALSE(provider->hasVolume(out, DeviceVolumeScope::output, 3));
	// The master goes from 0.6 to 0.3, a factor of one half, so the channels go from 0.4 and 0.6
	// to 0.2 and 0.3.
	ASSERT_TRUE(AudioHardware::setVolumeScalar(out, DeviceVolumeScope::output, 0.3f));
	const auto volumes = serverVolumes("rovuzo_test_out");
	ASSERT_EQ(volumes.size(), 2u);
	EXPECT_NEAR(volumes[0] / kNorm, 0.2f, 1e-3f);
	EXPECT_NEAR(volumes[1] / kNorm, 0.3f, 1e-3f);

	// One channel alone.
	ASSERT_TRUE(provider->setVolume(out, DeviceVolumeScope::output, 2, 0.5f));
	// Element 2 is index 1 in the list that pactl gives.
	EXPECT_NEAR(serverVolumes("rovuzo_test_out")[1] / kNorm, 0.5f, 1e-3f);

	// Above the server's 100% level reads as full volume.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 150%"));
	EXPECT_FLOAT_EQ(*AudioHardware::volumeScalar(out, DeviceVolumeScope::output), 1.0f);
}

TEST_F(PulseServer, SnapshotAndRestore)
{
	const auto out = idOf("rovuzo_test_out");
	ASSERT_TRUE(AudioHardware::setVolumeScalar(out, DeviceVolumeScope::output, 0.3f));
	const auto snapshot = AudioHardware::captureOutputVolumeSnapshot(out);
	ASSERT_TRUE(snapshot);
	EXPECT_EQ(snapshot->deviceUID, "rovuzo_test_out");
	EXPECT_EQ(snapshot->name, "Rovuzo Test Output");
	EXPECT_NEAR(snapshot->volume, 0.3f, 1e-4f);
	EXPECT_FALSE(AudioHardware::captureOutputVolumeSnapshot(idOf("rovuzo_test_in")))
		<< "an input has no output volume";

	// 0.5 lies above the stored 0.3 by more than the 0.005 tolerance, so the restore has to act.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 50%"));
	const auto result = AudioHardware::restoreOutputVolumeIfNeeded(*snapshot, 0.005f);
	// Points into result, which must stay alive while restored is used.
	const auto *restored = std::get_if<AudioHardware::OutputVolumeRestoreResult::Restored>(&result.value);
	ASSERT_TRUE(restored);
	EXPECT_EQ(restored->deviceID, out);
	EXPECT_NEAR(restored->from, 0.5f, 1e-4f);
	EXPECT_NEAR(restored->to, 0.3f, 1e-4f);
	EXPECT_NEAR(serverVolumes("rovuzo_test_out")[0] / kNorm, 0.3f, 1e-3f);

	// Restoring only ever turns down: 0.2 is already below the stored 0.3, so the level is kept.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 20%"));
	const auto lowered = AudioHardware::restoreOutputVolumeIfNeeded(*snapshot, 0.005f);
	EXPECT_TRUE(std::holds_alternative<AudioHardware::OutputVolumeRestoreResult::Unchanged>(lowered.value));
	EXPECT_NEAR(serverVolumes("rovuzo_test_out")[0] / kNorm, 0.2f, 1e-3f) << "a lowered volume stays";

	// The UID matches no sink, so the answer hands the whole snapshot back as unavailable.
	const AudioHardware::OutputVolumeSnapshot gone{"rovuzo_no_such_sink", "Gone", 0.3f};
	EXPECT_EQ(AudioHardware::restoreOutputVolumeIfNeeded(gone, 0.005f),
		(AudioHardware::OutputVolumeRestoreResult{
			AudioHardware::OutputVolumeRestoreResult::Unavailable{gone}}));
}

TEST_F(PulseServer, TimingSnapshotWithWhatTheServerReports)
{
	const auto out = idOf("rovuzo_test_out");
	const AudioHardware::TimingSnapshot s(out, DeviceVolumeScope::output);
	EXPECT_EQ(s.uid, "rovuzo_test_out");
	EXPECT_TRUE(s.isAlive);
	EXPECT_EQ(s.transportType, kAudioTransportVirtual);
	EXPECT_EQ(s.sampleRate, 44100.0);
	EXPECT_TRUE(s.latencyFrames);
	// Values the server does not report stay empty instead of reading as 0.
	EXPECT_FALSE(s.safetyOffsetFrames);
	EXPECT_FALSE(s.bufferFrameSize) << "a null sink has no hardware buffer";
	EXPECT_FALSE(AudioHardware::latencyFrames(out, DeviceVolumeScope::input));
	EXPECT_EQ(AudioHardware::defaultSampleRate(), 44100u);
	// rfind with position 0 returns 0 only if the text starts with the given prefix. The
	// comparison stops at "latency=" because the number after it varies.
	const auto line = s.debugDescription(DeviceVolumeScope::output);
	EXPECT_EQ(line.rfind("scope=output alive=yes transport=virtual identity=stable-uid srate=44100Hz buffer=n/a "
			     "latency=",
			  0),
		0u)
		<< line;
}

TEST_F(PulseServer, IdsOfDevicesThatWentAwayAreNeverReused)
{
	// pactl prints the index of the loaded module, which is what unloading needs.
	auto module = shell("pactl load-module module-null-sink sink_name=rovuzo_transient");
	ASSERT_TRUE(module);
	const auto first = idOf("rovuzo_transient");
	ASSERT_TRUE(shell("pactl unload-module " + *module));
	EXPECT_FALSE(AudioHardware::deviceName(first)) << "the id of a removed device reads as nothing";
	EXPECT_FALSE(AudioHardware::deviceID("rovuzo_transient"));

	module = shell("pactl load-module module-null-sink sink_name=rovuzo_transient");
	ASSERT_TRUE(module);
	// Same sink name, but a new id: an id stored before the removal must not come to mean the
	// later device.
	const auto second = idOf("rovuzo_transient");
	EXPECT_NE(first, second);
	EXPECT_FALSE(AudioHardware::deviceName(first));
	EXPECT_TRUE(AudioHardware::deviceName(second));
	ASSERT_TRUE(shell("pactl unload-module " + *module));
}

TEST_F(PulseServer, DeviceMonitorReportsDevicesComingAndGoingAndDefaultChanges)
{
	DispatchQueue queue("audio devices");
	CallCounter counter;
	AudioDeviceMonitor monitor(queue, counter.callback(), provider);
	monitor.start();

	auto module = shell("pactl load-module module-null-sink sink_name=rovuzo_plugged");
	ASSERT_TRUE(module);
	ASSERT_TRUE(counter.waitFor(1)) << "loading a sink";
	// One change on the server may cause several notices, so the next wait starts from the count
	// reached and not from a fixed number.
	int seen = counter.count();

	ASSERT_TRUE(shell("pactl unload-module " + *module));
	ASSERT_TRUE(counter.waitFor(seen + 1)) << "unloading a sink";
	seen = counter.count();

	ASSERT_TRUE(shell("pactl set-default-sink rovuzo_test_out2"));
	ASSERT_TRUE(counter.waitFor(seen + 1)) << "changing the default output";
	// Late notices of the default change have to be delivered before the count is taken; otherwise
	// they would look like a reaction to the volume change below.
	ASSERT_TRUE(settle(*provider, queue));
	seen = counter.count();

	// A volume change is no device change.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 30%"));
	// There is no event to wait for when nothing should happen, so the test allows a fixed time
	// for a wrong notice to show up.
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(counter.count(), seen);

	monitor.stop();
	module = shell("pactl load-module module-null-sink sink_name=rovuzo_plugged");
	ASSERT_TRUE(module);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(counter.count(), seen) << "nothing after stop()";
	// The server outlives this test, so the extra sink is removed again.
	ASSERT_TRUE(shell("pactl unload-module " + *module));
}

TEST_F(PulseServer, VolumeMonitorReportsVolumeChangesOfItsDevicesOnly)
{
	const auto out = idOf("rovuzo_test_out");
	const auto in = idOf("rovuzo_test_in");
	DispatchQueue queue("audio volume");
	CallCounter counter;
	AudioVolumeMonitor monitor(queue, counter.callback(), provider);
	monitor.start(in, out);
	// The input device is watched in its input scope and the output in its output scope, both on
	// element 0, the master.
	EXPECT_EQ(monitor.registrations(), (std::vector<AudioVolumeMonitor::Registration>{
						   {in, kAudioScopeInput, 0}, {out, kAudioScopeOutput, 0}}));

	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 40%"));
	ASSERT_TRUE(counter.waitFor(1));
	// waitFor(1) would also pass with two notices; only after settling does the exact count show
	// that one change gave one notice.
	ASSERT_TRUE(settle(*provider, queue));
	EXPECT_EQ(counter.count(), 1);

	ASSERT_TRUE(shell("pactl set-source-volume rovuzo_test_in 40%"));
	ASSERT_TRUE(counter.waitFor(2)) << "the input device";
	ASSERT_TRUE(settle(*provider, queue));
	EXPECT_EQ(counter.count(), 2);

	// Other devices, and changes that leave the volume alone, are not reported.
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out2 40%"));
	// Muting and unmuting changes the sink but not its volume, and the last command sets the 40%
	// it already has, so the monitor has to compare values rather than pass on each sink event.
	ASSERT_TRUE(shell("pactl set-sink-mute rovuzo_test_out 1"));
	ASSERT_TRUE(shell("pactl set-sink-mute rovuzo_test_out 0"));
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 40%"));
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(counter.count(), 2);

	// A quick burst is coalesced.
	for (int i = 0; i < 10; ++i)
		ASSERT_TRUE(provider->setVolume(out, DeviceVolumeScope::output, 0, 0.1f + 0.05f * float(i)));
	// The burst steps from 0.1 to 0.55, ten different levels.
	ASSERT_TRUE(counter.waitFor(3));
	ASSERT_TRUE(settle(*provider, queue));
	// The count stood at 2, so ten separate notices would make 12; anything less shows that at
	// least two were merged.
	EXPECT_LT(counter.count(), 2 + 10);

	// Moved to the second output: the first one is no longer watched.
	monitor.updateTargets(std::nullopt, idOf("rovuzo_test_out2"));
	// The input target was dropped as well, by passing nullopt; from here only the second output
	// may raise the count.
	const int seen = counter.count();
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out 70%"));
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(counter.count(), seen);
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out2 70%"));
	ASSERT_TRUE(counter.waitFor(seen + 1));

	monitor.stop();
	const int stopped = counter.count();
	ASSERT_TRUE(shell("pactl set-sink-volume rovuzo_test_out2 20%"));
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(counter.count(), stopped);
}

// Resumes a stopped server whatever happens in the test.
struct StoppedServer {
	pid_t pid;
	// A stopped process keeps its sockets open, so clients are not refused; they send their
	// requests and get no answer, which is the case that needs a time-out.
	explicit StoppedServer(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
	~StoppedServer() { ::kill(pid, SIGCONT); }
};

TEST_F(PulseServer, HungServerTimesOutInsteadOfBlocking)
{
	const char *runtime = std::getenv("XDG_RUNTIME_DIR");
	ASSERT_TRUE(runtime);
	std::ifstream pidFile(std::filesystem::path(runtime) / "pulse" / "pid");
	pid_t pid = 0;
	ASSERT_TRUE(pidFile >> pid);

	// A short time-out, because several calls below each have to run into it.
	auto quick = std::make_shared<PulseAudioDeviceProvider>(PulseAudioDeviceProvider::Options{.timeout = 300ms});
	AudioHardware::setProvider(quick);
	// Looked up while the server still runs: the provider is then connected, and the calls below
	// fail for want of an answer and not for an unknown id.
	const auto out = idOf("rovuzo_test_out");
	ASSERT_NE(out, 0u);
	{
		StoppedServer stopped(pid);
		const auto start = Clock::now();
		EXPECT_FALSE(AudioHardware::deviceName(out));
		EXPECT_TRUE(AudioHardware::allSoundDevices().empty());
		EXPECT_FALSE(AudioHardware::setVolumeScalar(out, DeviceVolumeScope::output, 0.5f));
		// 48000 is the fallback when no rate can be read; the live server reports 44100.
		EXPECT_EQ(AudioHardware::defaultSampleRate(), 48000u);
		EXPECT_LT(Clock::now() - start, 10s) << "each call waits one time-out at most";
	}
	// Once the server answers again, so do the reads.
	bool back = false;
	// Recovery may take more than one call, so the read is tried up to 20 times with 100 ms
	// between tries. The id from before the stop must still name the same sink.
	for (int i = 0; i < 20 && !back; ++i) {
		back = AudioHardware::deviceName(out).has_value();
		if (!back)
			std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(back);
}

// Without a server, or with one that never answers, every call fails quickly.
class NoServer : public ::testing::Test {
protected:
	void TearDown() override { AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>()); }

	static void expectNothing(PulseAudioDeviceProvider &p)
	{
		const auto start = Clock::now();
		EXPECT_FALSE(p.isConnected());
		EXPECT_TRUE(p.deviceIDs().empty());
		EXPECT_FALSE(p.defaultDevice(DeviceVolumeScope::output));
		// 2 is the lowest id a listed device can have, so the call cannot be turned down merely
		// for a reserved number.
		EXPECT_FALSE(p.name(2));
		EXPECT_FALSE(p.isAlive(2));
		EXPECT_FALSE(p.setVolume(2, DeviceVolumeScope::output, 0, 0.5f));
		CallCounter counter;
		ManualClock clock;
		ManualSerialQueue queue("q", clock);
		auto listener = std::make_shared<const AudioDeviceProvider::Listener>(counter.callback());
		// Adding and removing a listener must also return without a server; no notice is expected
		// or checked.
		p.addListener(kAudioObjectSystemObject, {kAudioSelectorDevices}, queue, listener);
		p.removeListener(kAudioObjectSystemObject, {kAudioSelectorDevices}, queue, listener);
		EXPECT_LT(Clock::now() - start, 20s);
	}
};

TEST_F(NoServer, AbsentServer)
{
	PulseAudioDeviceProvider p({.server = "unix:/nonexistent/rovuzo-no-pulse", .timeout = 500ms});
	const auto start = Clock::now();
	expectNothing(p);
	// Eight provider calls waiting 500 ms each would take 4 s, so the 2 s limit tells a quick
	// refusal from repeated time-outs.
	EXPECT_LT(Clock::now() - start, 2s) << "a refused connection does not wait for the time-out";

	// The same case again through AudioHardware, which must turn the provider's empty answers into
	// empty results and the fallback rate.
	AudioHardware::setProvider(std::make_shared<PulseAudioDeviceProvider>(
		PulseAudioDeviceProvider::Options{.server = "unix:/nonexistent/rovuzo-no-pulse", .timeout = 500ms}));
	EXPECT_TRUE(AudioHardware::allSoundDevices().empty());
	EXPECT_FALSE(AudioHardware::defaultOutputDeviceID());
	EXPECT_EQ(AudioHardware::defaultSampleRate(), 48000u);
	EXPECT_FALSE(AudioHardware::captureOutputVolumeSnapshot(2));
	const AudioHardware::OutputVolumeSnapshot snapshot{"spk", "Speakers", 0.3f};
	EXPECT_TRUE(std::holds_alternative<AudioHardware::OutputVolumeRestoreResult::Unavailable>(
		AudioHardware::restoreOutputVolumeIfNeeded(snapshot, 0.005f).value));
}

TEST_F(NoServer, ServerThatNeverAnswers)
{
	// A writable array, because mkdtemp replaces the X characters in place.
	char dir[] = "/tmp/rovuzo-mute-pulse.XXXXXX";
	ASSERT_TRUE(::mkdtemp(dir));
	const std::string path = std::string(dir) + "/native";
	const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
	ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	// Nothing ever calls accept: the kernel completes connections into the backlog by itself, so
	// the client gets through and then waits for a reply that never comes.
	ASSERT_EQ(::listen(fd, 16), 0);

	{
		// The inner scope destroys the provider before the socket it talks to is closed and its
		// folder removed.
		PulseAudioDeviceProvider p({.server = "unix:" + path, .timeout = 200ms});
		expectNothing(p);
	}
	::close(fd);
	std::filesystem::remove_all(dir);
}

TEST_F(NoServer, DefaultProviderWithoutAServer)
{
	if (!std::getenv("ROVUZO_AUDIO_TEST_NO_SERVER"))
		GTEST_SKIP() << "runs elsewhere: where PULSE_SERVER names no server";
	AudioHardware::setProvider(nullptr); // back to the default provider
	const auto start = Clock::now();
	EXPECT_TRUE(AudioHardware::allSoundDevices().empty());
	EXPECT_FALSE(AudioHardware::defaultInputDeviceName());
	EXPECT_EQ(AudioHardware::defaultSampleRate(), 48000u);
	EXPECT_LT(Clock::now() - start, 5s);
}

} // namespace
} // namespace rovuzo::platform
