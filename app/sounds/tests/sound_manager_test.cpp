/*
 * Drives the sound manager through requests, delivery reports and failures, and compares what
 * reached the tone bus, the device outputs and the log. Bus and outputs are fakes that record
 * their calls as text, while the sound files are real ones in a temporary folder. A request
 * decides and logs some things at once and leaves the rest to the check, bridge and main queues,
 * so a test acts, calls run() and then compares; what is asserted before run() must hold straight
 * away. The release test alone uses a real queue, because it is about threads.
 */
#include "m4a_writer.h"
#include "sound_fakes.h"

#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/sounds/sound_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <unistd.h>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using test::writeToneFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The manager over a recording bus and recording outputs; its queues wait
// for the test to run them.
class SoundManagerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		root = fs::temp_directory_path() /
		       ("rovuzo-sound-manager-" + std::to_string(::getpid()) + "-" +
			       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(root);
		fs::create_directories(root / "user");
		fs::create_directories(root / "bundle" / "Sounds");
		SoundManager::Dependencies deps;
		deps.bus = bus;
		deps.bridgeQueue = bridge;
		deps.checkQueue = check;
		deps.main = main;
		deps.log = [this](std::string_view line) {
			std::lock_guard lock(logMutex);
			logs.emplace_back(line);
		};
		deps.userSoundsDir = root / "user";
		deps.bundleDir = root / "bundle";
		deps.generatedToneDir = root / "generated";
		// The outputs share one list, so the order of calls across devices can be compared, for
		// example a start on one device before the stop on another.
		deps.makeOutput = [this](const OutputKey &key) {
			return std::make_shared<test::FakeOutput>(key, outputs);
		};
		// Device 7 has a UID and appears as usb-headset in the expectations; another id, such as
		// 9, has none and is addressed by its number.
		deps.deviceUID = [](std::uint32_t id) -> std::optional<std::string> {
			if (id == 7)
				return std::string("usb-headset");
			return std::nullopt;
		};
		manager = SoundManager::create(std::move(deps));
	}
	void TearDown() override { fs::remove_all(root); }

	// The tone lasts 0.1 s at 48 kHz, which is the count of 4800 in the expected bus calls. The
	// content is WAV whatever the extension of the name.
	void bundleSound(const std::string &name) { writeToneFile(root / "bundle" / "Sounds" / name, 48000, 1, 0.1); }
	// Work on one queue may post to another: a play refused on the bridge queue, for instance,
	// ends in a fallback that needs the main queue. Several rounds let such chains finish, and the
	// fixed number keeps work that reposts itself from hanging the test.
	void run()
	{
		for (int i = 0; i < 5; ++i) {
			check->drain();
			bridge->drain();
			main->drain();
		}
	}
	// Compares whole lines, so an expectation has to spell out the complete text.
	bool logged(const std::string &line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
	std::vector<std::string> busCalls() { return bus->calls; }

	fs::path root;
	// Declared before the queues, because they are constructed with it and members are initialised
	// in the order of their declaration.
	ManualClock clock;
	std::shared_ptr<test::FakeToneBus> bus = std::make_shared<test::FakeToneBus>();
	std::shared_ptr<ManualSerialQueue> bridge = std::make_shared<ManualSerialQueue>("bridge", clock);
	std::shared_ptr<ManualSerialQueue> check = std::make_shared<ManualSerialQueue>("check", clock);
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(clock);
	std::mutex logMutex;
	std::vector<std::string> logs;
	std::vector<std::string> outputs;
	// Declared last so that the fixture lets go of it first: its log callback and its outputs
	// write into the members above.
	std::shared_ptr<SoundManager> manager;
};

// The fake bus hands out handles from 1 upwards, and these return as the generation in the log and
// in delivery reports, so {2, 1} names the first accepted play, on slot 2.
TEST_F(SoundManagerTest, OneShotGoesToItsSlotAndIsTrackedToItsEnd)
{
	bundleSound("call_connected.wav");
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, false);
	// Logged by the call itself, before a queue has run.
	EXPECT_TRUE(logged("In-call tone request queued slot=2 intent=oneShot sound=call_connected"));
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 2 4800 gain=1.000000"));
	EXPECT_TRUE(logged("In-call tone delivery accepted slot=2 generation=1 intent=oneShot sound=call_connected"));
	manager->handleToneDelivery({{2, 1}, AudioToneDeliveryState::started, AudioToneDeliveryReason::none});
	manager->handleToneDelivery({{2, 1}, AudioToneDeliveryState::completed, AudioToneDeliveryReason::none});
	EXPECT_TRUE(logged("In-call tone delivery slot=2 generation=1 intent=oneShot sound=call_connected "
			   "state=completed reason=none"));
	// A tone that completed on the bus must not sound a second time on a device.
	EXPECT_THAT(outputs, IsEmpty());
}

TEST_F(SoundManagerTest, OneShotFallsBackToTheDeviceOutputOnlyWhenItMay)
{
	bundleSound("call_ended.wav");
	struct Case {
		const char *name;
		bool ready;
		bool force;
		int refuse;
		std::string line;
		// Means played on the device output; with a ready bus the sound goes to the bus and this
		// is false.
		bool played;
	};
	// An unready bus is skipped at once, so that line names no slot. Force sends the request to
	// the bus in spite of it, and the device output then steps in only after the bus has refused
	// with a nonzero code.
	const Case cases[] = {
		{"bus not ready", false, false, 0,
			"In-call tone fallback intent=oneShot sound=call_ended backend=legacy result=queued "
			"reason=bridge-unavailable",
			true},
		{"forced onto a refusing bus", false, true, 35,
			"In-call tone fallback slot=2 intent=oneShot sound=call_ended backend=legacy result=queued "
			"reason=native-enqueue-failed",
			true},
		{"ready bus", true, false, 0, "In-call tone request queued slot=2 intent=oneShot sound=call_ended",
			false},
	};
	for (const auto &c : cases) {
		logs.clear();
		outputs.clear();
		bus->ready = c.ready;
		bus->refuseWith = c.refuse;
		manager->playOneShot(ThemeSound::callEnded, 7, c.force);
		run();
		EXPECT_TRUE(logged(c.line)) << c.name;
		if (c.played)
			EXPECT_THAT(
				outputs, ElementsAre("configured-device:usb-headset oneShot call_ended.wav 1.000000"))
				<< c.name;
		else
			EXPECT_THAT(outputs, IsEmpty()) << c.name;
	}
}

// No file exists at first, so the first request fails for want of an asset. The file is then added
// before sounds are switched off, which leaves the switch as the one possible reason for the
// second refusal.
TEST_F(SoundManagerTest, SoundsOffAndMissingFilesPlayNothing)
{
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
	EXPECT_TRUE(logged("In-call tone request suppressed intent=oneShot sound=call_connected "
			   "reason=asset-unavailable"));
	bundleSound("call_connected.wav");
	manager->setSoundsEnabled(false);
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
	EXPECT_TRUE(logged("In-call tone request suppressed intent=oneShot sound=call_connected "
			   "reason=sounds-disabled"));
	EXPECT_FALSE(manager->playLocally(ThemeSound::callConnected, std::nullopt, 1));
	manager->startLoop(ThemeSound::callConnected, "incoming", std::nullopt, 1);
	run();
	EXPECT_THAT(busCalls(), IsEmpty());
	EXPECT_THAT(outputs, IsEmpty());
}

TEST_F(SoundManagerTest, AnUndecodableFileFallsBackWithoutReachingTheBus)
{
	// The broken file is in the bundle. Its fault comes to light when it is decoded for the bus,
	// whereas a user's file is checked beforehand and reported with another line.
	std::ofstream(root / "bundle" / "Sounds" / "call_waiting.wav") << "not audio";
	manager->playOneShot(ThemeSound::callWaiting, std::nullopt, true);
	run();
	EXPECT_THAT(busCalls(), IsEmpty());
	EXPECT_TRUE(logged("In-call tone fallback slot=1 intent=oneShot sound=call_waiting backend=legacy "
			   "result=queued reason=decode-failed"));
	EXPECT_THAT(outputs, ElementsAre("system oneShot call_waiting.wav 1.000000"));
	EXPECT_THAT(logs, Contains(HasSubstr("In-call tone decode failed file=call_waiting.wav err=")));
}

// A user's file that cannot be played, whether it is no sound at all or
// fails part way through, never silences a play: every path takes the
// built-in file instead, the problem is logged once per version of the
// file, and a repaired file is played again.
TEST_F(SoundManagerTest, AnUnplayableUserFileGivesWayToTheBuiltInSound)
{
	// 0.2 s, told apart from the user's files by its name and length.
	writeToneFile(root / "bundle" / "Sounds" / "incoming_ringtone.caf", 48000, 1, 0.2, 440,
		SF_FORMAT_CAF | SF_FORMAT_PCM_16);
	// Counts the reports about one file; the error text after the prefix may vary.
	auto problems = [&](const std::string &file) {
		return std::count_if(logs.begin(), logs.end(), [&](const std::string &l) {
			return l.starts_with("User sound file cannot be played file=" + file + " err=");
		});
	};
	struct Broken {
		const char *file;
		std::function<void(const fs::path &)> write;
	};
	const Broken brokenFiles[] = {
		{"incoming_ringtone.wav", [](const fs::path &f) { std::ofstream(f) << "not audio"; }},
		{"incoming_ringtone.mp3", [](const fs::path &f) { test::writeMp3BrokenPartWay(f); }},
		{"incoming_ringtone.m4a",
			[](const fs::path &f) {
				test::writeM4aFile(f, "aac", 48000, 1, 1);
				// Half of the file is gone, so the container is incomplete.
				fs::resize_file(f, fs::file_size(f) / 2);
			}},
	};
	struct Case {
		const char *name;
		std::function<void()> play;
		std::vector<std::string> bus;
		std::vector<std::string> outputs;
	};
	// These are the four ways to start a sound. The built-in file lasts 0.2 s, so the bus must be
	// given 9600 frames, and the outputs must name the .caf.
	const Case cases[] = {
		{"device loop", [&] { manager->startLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, 1); },
			{}, {"system startLoop incoming incoming_ringtone.caf 1.000000"}},
		{"bus loop",
			[&] {
				manager->startBridgeLoop(
					ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 0.5f);
			},
			{"play 4 9600 loop gain=0.500000"}, {}},
		{"one-shot", [&] { manager->playOneShot(ThemeSound::incomingRingtone, std::nullopt, true); },
			{"play 4 9600 gain=1.000000"}, {}},
		{"local play", [&] { manager->playLocally(ThemeSound::incomingRingtone, std::nullopt, 1); }, {},
			{"system oneShot incoming_ringtone.caf 1.000000"}},
	};
	for (const auto &broken : brokenFiles) {
		// Leaves one broken file at a time, or the extension order would hide the later ones
		// behind the first.
		fs::remove_all(root / "user");
		fs::create_directories(root / "user");
		broken.write(root / "user" / broken.file);
		for (const auto &c : cases) {
			// Ends the loops of the case before, since a repeated request for a running loop would
			// be ignored. The lists are cleared afterwards, so that the shutdown lines do not
			// count.
			manager->resetOutputs("test");
			bus->calls.clear();
			outputs.clear();
			c.play();
			run();
			// The stopAll belongs to the reset, not to what the case played.
			std::erase(bus->calls, "stopAll");
			EXPECT_EQ(busCalls(), c.bus) << broken.file << ", " << c.name;
			EXPECT_EQ(outputs, c.outputs) << broken.file << ", " << c.name;
		}
		// Four plays asked for the file but one report was made, so the verdict on a version is
		// remembered.
		EXPECT_EQ(problems(broken.file), 1) << broken.file;
		// The lookup itself still names the user's file.
		EXPECT_EQ(manager->soundURL(ThemeSound::incomingRingtone), root / "user" / broken.file);
	}
	// The unplayable file was turned away before a play tried to decode it.
	EXPECT_THAT(logs, Not(Contains(HasSubstr("decode failed"))));
	EXPECT_THAT(logs, Contains(HasSubstr("fallback=built-in")));

	const fs::path user = root / "user" / "incoming_ringtone.wav";
	const fs::path own = root / "bundle" / "Sounds" / "incoming_ringtone.caf";
	// The repaired file is a new version, so the earlier verdict no longer holds and a new check
	// is due. Until that has run the built-in sound stays in use.
	writeToneFile(user, 48000, 1, 0.1);
	EXPECT_EQ(manager->playableSoundURL(ThemeSound::incomingRingtone), own) << "not checked yet";
	run();
	EXPECT_EQ(manager->playableSoundURL(ThemeSound::incomingRingtone), user);
	std::ofstream(user) << "broken again";
	// The overwritten file loses its good verdict at once, before the new check has run.
	EXPECT_EQ(manager->playableSoundURL(ThemeSound::incomingRingtone), own);
	run();
	EXPECT_EQ(manager->playableSoundURL(ThemeSound::incomingRingtone), own);
	// One report from the loop above and one for the second broken version; the good version in
	// between adds none.
	EXPECT_EQ(problems("incoming_ringtone.wav"), 2);

	// Without a built-in file the sound has no file at all.
	std::ofstream(root / "user" / "call_waiting.wav") << "not audio";
	// An unchecked user file cannot be played yet and there is nothing to stand in for it, so the
	// request is dropped at once. The report with fallback=none follows when the check runs.
	manager->playOneShot(ThemeSound::callWaiting, std::nullopt, true);
	EXPECT_TRUE(logged("In-call tone request suppressed intent=oneShot sound=call_waiting "
			   "reason=asset-unavailable"));
	run();
	EXPECT_THAT(logs, Contains(AllOf(HasSubstr("file=call_waiting.wav"), HasSubstr("fallback=none"))));
}

// In the user's folder an .m4a comes before an .mp3 of the same sound: it is
// the file found and, once checked, the one played; a damaged .m4a gives way
// to the built-in sound, not to the .mp3.
TEST_F(SoundManagerTest, AUsersM4aComesBeforeTheirMp3OfTheSameSound)
{
	bundleSound("call_connected.wav");
	const fs::path m4a = root / "user" / "call_connected.m4a";
	const fs::path mp3 = root / "user" / "call_connected.mp3";
	// Three lengths tell the files apart: the built-in sound has 4800 frames, this .mp3 lasts 0.2
	// s and the .m4a has 14400 frames.
	writeToneFile(mp3, 48000, 1, 0.2, 440, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
	struct Case {
		const char *name;
		std::function<void()> writeM4a;
		std::string played;
	};
	const Case cases[] = {
		{"ALAC, 0.3 s", [&] { test::writeM4aFile(m4a, "alac", 48000, 1, 0.3); }, "play 2 14400 gain=1.000000"},
		{"AAC cut in half",
			[&] {
				test::writeM4aFile(m4a, "aac", 48000, 1, 1);
				fs::resize_file(m4a, fs::file_size(m4a) / 2);
			},
			"play 2 4800 gain=1.000000"},
	};
	for (const auto &c : cases) {
		fs::remove(m4a);
		c.writeM4a();
		EXPECT_EQ(manager->soundURL(ThemeSound::callConnected), m4a) << c.name;
		// This first play makes the manager check the new version and may still use the built-in
		// sound. Its calls are cleared, and the second play shows the choice made after the check.
		manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
		run();
		bus->calls.clear();
		manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
		run();
		std::erase(bus->calls, "stopAll");
		EXPECT_THAT(busCalls(), ElementsAre(c.played)) << c.name;
	}
	EXPECT_THAT(logs, Contains(AllOf(HasSubstr("User sound file cannot be played file=call_connected.m4a err="),
				  HasSubstr("fallback=built-in"))));
}

// The caller never reads a user's file through: until the check queue has
// checked a version, the program's own sound plays. Files present at start
// are checked before the first play asks.
TEST_F(SoundManagerTest, UserFilesAreCheckedOnTheCheckQueueAndPlayOnceChecked)
{
	bundleSound("call_connected.wav");
	writeToneFile(root / "user" / "call_connected.wav", 48000, 1, 0.3);
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
	EXPECT_GT(check->drain(), 0u) << "the check was left to the check queue";
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 2 4800 gain=1.000000")) << "the built-in sound, 0.1 s";
	bus->calls.clear();
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 2 14400 gain=1.000000")) << "the user's 0.3 s";

	// Present when the manager is made: checked by the start-up work.
	SoundManager::Dependencies deps;
	// A second manager on the same queues, with no log, output maker or device lookup set. Only
	// its check queue is drained before it is asked.
	deps.bus = bus;
	deps.bridgeQueue = bridge;
	deps.checkQueue = check;
	deps.main = main;
	deps.userSoundsDir = root / "user";
	deps.bundleDir = root / "bundle";
	auto fresh = SoundManager::create(std::move(deps));
	check->drain();
	EXPECT_EQ(fresh->playableSoundURL(ThemeSound::callConnected), root / "user" / "call_connected.wav");
}

// Released by its owner while its start-up work runs on the check queue, the
// manager waits for that work: nothing of it runs, or calls the log, once the
// release has returned.
TEST(SoundManagerRelease, WaitsForItsCheckQueueWork)
{
	const fs::path root = fs::temp_directory_path() / ("rovuzo-sound-release-" + std::to_string(::getpid()));
	fs::remove_all(root);
	fs::create_directories(root / "user");
	std::ofstream(root / "user" / "call_connected.wav") << "not a sound";
	// The generated tones cannot be written: each says so in the log.
	std::ofstream(root / "file") << "x";
	std::mutex mutex;
	std::condition_variable changed;
	bool inLog = false, released = false;
	int late = 0;
	SoundManager::Dependencies deps;
	deps.checkQueue = std::make_shared<DispatchQueue>("test.sound.check");
	deps.userSoundsDir = root / "user";
	deps.generatedToneDir = root / "file" / "tones";
	deps.log = [&](std::string_view) {
		// The lock is given up while the callback waits below, so the test's thread can go on. A
		// line that begins after the release adds one to the count of late lines.
		std::unique_lock lock(mutex);
		late += released;
		inLog = true;
		changed.notify_all();
		// Long enough for a release that does not wait to have returned.
		changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return released; });
	};
	// Keeps the queue within reach after the dependencies have been moved away and the manager is
	// gone.
	auto queue = deps.checkQueue;
	auto manager = SoundManager::create(std::move(deps));
	{
		std::unique_lock lock(mutex);
		// Releases the manager only once its work is known to be inside a log call; otherwise the
		// work might not have begun, and the test would prove nothing.
		ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inLog; }));
	}
	// The mutex is not held here, as the callback needs it to finish. If the release waits, the
	// log calls run into their 300 ms limit with the flag unset. If it does not, the flag is set
	// early and the lines that follow are counted as late.
	manager.reset();
	{
		std::lock_guard lock(mutex);
		released = true;
		changed.notify_all();
	}
	// An empty job run to its end behind the queued work makes sure that late lines have been
	// counted before the count is read.
	queue->sync([] {});
	EXPECT_EQ(late, 0) << "log lines after the release returned";
	fs::remove_all(root);
}

// A generated tone is made or found whole once; later plays neither read
// its file again nor decode it again, however many other tones pass through
// the cache.
TEST_F(SoundManagerTest, GeneratedTonesAreReadOnceAndStayDecoded)
{
	run(); // the start-up work makes both files
	const fs::path busy = root / "generated" / "rovuzo_generated_busy.caf";
	ASSERT_TRUE(fs::exists(busy));
	manager->playOneShot(ThemeSound::busy, std::nullopt, true);
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 2 144000 gain=1.000000"));
	// Compared by pointer below: the same object means that the tone was not decoded again.
	const auto decoded = manager->decodedBridgeTone(busy);
	ASSERT_NE(decoded, nullptr);

	// Same size and time, other content: a file read again would be made anew.
	const auto size = fs::file_size(busy);
	const auto time = fs::last_write_time(busy);
	std::ofstream(busy, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
	fs::last_write_time(busy, time);
	// Nine other tones are one more than the cache of eight holds, so a generated tone kept among
	// them would have been pushed out.
	for (int i = 0; i < 9; ++i) {
		const fs::path other = root / ("tone" + std::to_string(i) + ".wav");
		writeToneFile(other, 48000, 1, 0.01 * (i + 1));
		manager->decodedBridgeTone(other);
	}
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::busy), busy);
	EXPECT_EQ(manager->decodedBridgeTone(busy), decoded) << "kept beside the eight";
	bus->calls.clear();
	manager->playOneShot(ThemeSound::busy, std::nullopt, true);
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 2 144000 gain=1.000000"));
	EXPECT_EQ(fs::file_size(busy), size);
	EXPECT_EQ(fs::last_write_time(busy), time) << "not rewritten";

	// Removed: made anew and decoded anew.
	fs::remove(busy);
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::busy), busy);
	// The old samples are still held here, so the new ones cannot land at the same address by
	// chance and the comparison of pointers is sound.
	const auto remade = manager->decodedBridgeTone(busy);
	ASSERT_NE(remade, nullptr);
	EXPECT_NE(remade, decoded);
	EXPECT_EQ(*remade, *decoded);
}

TEST_F(SoundManagerTest, AStaleRequestStaysSilent)
{
	bundleSound("call_connected.wav");
	bundleSound("call_ended.wav");
	// Two one-shots on slot 2 before the queue runs: the first is stale.
	manager->playOneShot(ThemeSound::callConnected, std::nullopt, true);
	// The newer request for a slot wins. Both files have the same length, so the log line, not the
	// bus call, shows which of the two was dropped.
	manager->playOneShot(ThemeSound::callEnded, std::nullopt, true);
	run();
	EXPECT_TRUE(logged("In-call tone request suppressed slot=2 intent=oneShot sound=call_connected "
			   "reason=stale-before-enqueue"));
	EXPECT_THAT(busCalls(), ElementsAre("play 2 4800 gain=1.000000"));

	// A failed tone whose request went stale before the main queue ran plays nothing.
	manager->handleToneDelivery({{2, 1}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	// The failure report has only queued the fallback on the main queue. Stopping the tones before
	// that runs makes the request stale, so the fallback is logged as suppressed. Generation 1 is
	// the second request, as the first never reached the bus.
	manager->stopOneShotTones();
	run();
	EXPECT_TRUE(logged("In-call tone delivery failed reason=routeRemoved; one-shot fallback eligible"));
	EXPECT_TRUE(logged("In-call tone fallback intent=oneShot sound=call_ended backend=legacy result=suppressed "
			   "reason=bridge-delivery-failed"));
	EXPECT_THAT(outputs, Not(Contains(HasSubstr("oneShot"))));
}

// The fallback uses device 7, which was given with the original request, so the manager has to
// keep it until the tone has ended.
TEST_F(SoundManagerTest, AFailedCurrentToneFallsBackAndLaterEventsAreDropped)
{
	bundleSound("call_waiting.wav");
	manager->playOneShot(ThemeSound::callWaiting, 7, true);
	run();
	manager->handleToneDelivery({{1, 1}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	run();
	EXPECT_TRUE(logged("In-call tone delivery slot=1 generation=1 intent=oneShot sound=call_waiting state=failed "
			   "reason=routeRemoved"));
	EXPECT_THAT(outputs, ElementsAre("configured-device:usb-headset oneShot call_waiting.wav 1.000000"));
	// The same report comes a second time for a request that is already finished. An unchanged
	// number of log lines shows that it was ignored.
	const auto before = logs.size();
	manager->handleToneDelivery({{1, 1}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	run();
	EXPECT_EQ(logs.size(), before);
}

TEST_F(SoundManagerTest, StopOneShotTonesLeavesLoopsPlaying)
{
	bundleSound("incoming_ringtone.wav");
	bundleSound("call_waiting.wav");
	manager->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 1);
	manager->playOneShot(ThemeSound::callWaiting, std::nullopt, true);
	run();
	EXPECT_THAT(busCalls(), ElementsAre("play 4 4800 loop gain=1.000000", "play 1 4800 gain=1.000000"));
	manager->stopOneShotTones();
	// The loop was accepted first and holds handle 1 on slot 4; the one-shot holds handle 2 on
	// slot 1. The stop reaches the bus without a queue having to run.
	EXPECT_THAT(busCalls(), Contains("stop 1 2"));
	EXPECT_THAT(busCalls(), Not(Contains("stop 4 1")));
	EXPECT_TRUE(manager->hasBridgeLoop("incoming"));
}

// A request counts as the same when sound, key, device and level agree; here a changed gain alone
// makes it another one.
TEST_F(SoundManagerTest, BridgeLoopIsKeptForTheSameRequestAndReplacedForAnother)
{
	bundleSound("incoming_ringtone.wav");
	manager->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 0.5f);
	run();
	const auto after = logs.size();
	manager->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 0.5f);
	run();
	EXPECT_EQ(logs.size(), after);
	EXPECT_EQ(busCalls().size(), 1u);

	manager->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 0.8f);
	run();
	// No stop stands between the two plays: the new loop takes over the slot, and the old one is
	// logged as cancelled.
	EXPECT_THAT(busCalls(), ElementsAre("play 4 4800 loop gain=0.500000", "play 4 4800 loop gain=0.800000"));
	EXPECT_TRUE(logged("In-call tone delivery slot=4 generation=1 intent=loop sound=incoming_ringtone "
			   "state=cancelled reason=replaced"));
	EXPECT_TRUE(manager->hasBridgeLoop("incoming"));

	manager->stopLoop("incoming");
	// The stop carries the handle of the second play, the one that is now sounding.
	EXPECT_THAT(busCalls(), Contains("stop 4 2"));
	EXPECT_FALSE(manager->hasBridgeLoop("incoming"));
	// A failure reported after the stop restarts nothing.
	manager->handleToneDelivery({{4, 2}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeRemoved});
	run();
	EXPECT_THAT(outputs, IsEmpty());
}

TEST_F(SoundManagerTest, FailedBridgeLoopMovesToTheDeviceOutput)
{
	bundleSound("ringback.wav");
	manager->startBridgeLoop(ThemeSound::ringback, "ringback", std::nullopt, true, 1);
	run();
	// Ringback uses slot 0, and its first accepted play has handle 1.
	manager->handleToneDelivery({{0, 1}, AudioToneDeliveryState::failed, AudioToneDeliveryReason::routeOpen});
	run();
	EXPECT_TRUE(logged("In-call tone delivery failed reason=routeOpen; loop fallback eligible"));
	EXPECT_TRUE(logged("SoundManager loop start key=ringback sound=ringback dest=system"));
	// The loop keeps its key, sound and level when it moves. No device was requested, so it goes
	// to the system output.
	EXPECT_THAT(outputs, ElementsAre("system startLoop ringback ringback.wav 1.000000"));
	EXPECT_EQ(manager->loopDestination("ringback"), OutputKey::systemDefault());

	// A loop that ends by itself on the bus starts nothing.
	manager->startBridgeLoop(ThemeSound::ringback, "ringback", std::nullopt, true, 1);
	run();
	// Handle 2 belongs to the second start. Completing is not a failure, so the loop is just
	// forgotten instead of being moved to a device.
	manager->handleToneDelivery({{0, 2}, AudioToneDeliveryState::completed, AudioToneDeliveryReason::none});
	run();
	EXPECT_TRUE(logged("In-call loop ended without a delivery failure; fallback suppressed"));
	EXPECT_FALSE(manager->hasBridgeLoop("ringback"));
}

TEST_F(SoundManagerTest, DeviceLoopStartsSwitchesRelevelsAndStops)
{
	bundleSound("ringback.wav");
	manager->startLoop(ThemeSound::ringback, "ringback", std::nullopt, 1);
	// A changed device moves the running loop, and the new output starts before the old one stops,
	// so the ring has no gap. A change of level alone, as in the next call, sets the volume
	// without a restart.
	manager->startLoop(ThemeSound::ringback, "ringback", 7, 1);
	manager->startLoop(ThemeSound::ringback, "ringback", 7, 0.5f);
	manager->stopLoop("ringback");
	// The second stop finds no loop and must neither reach the output nor log again.
	manager->stopLoop("ringback");
	EXPECT_THAT(outputs,
		ElementsAre("system startLoop ringback ringback.wav 1.000000", "system stopLoop ringback",
			"configured-device:usb-headset startLoop ringback ringback.wav 1.000000",
			"system stopLoop ringback", "configured-device:usb-headset loopVolume ringback 0.500000",
			"configured-device:usb-headset stopLoop ringback"));
	EXPECT_TRUE(logged("SoundManager loop start key=ringback sound=ringback dest=system"));
	EXPECT_TRUE(logged("SoundManager loop switch key=ringback sound=ringback from=system to=configured-device"));
	EXPECT_EQ(
		std::count(logs.begin(), logs.end(), "SoundManager loop stop key=ringback dest=configured-device"), 1);
}

TEST_F(SoundManagerTest, ADeviceLoopThatFailedIsStartedAgainByTheNextRequest)
{
	bundleSound("incoming_ringtone.wav");
	std::vector<std::string> failed;
	manager->setLoopFailureHandler([&](const std::string &key) { failed.push_back(key); });
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", 7, 1);
	// Another output's report, or another key's, changes nothing.
	manager->outputLoopFailed(OutputKey::systemDefault(), "incoming");
	manager->outputLoopFailed(OutputKey::deviceUID("usb-headset"), "ringback");
	main->drain();
	EXPECT_THAT(failed, IsEmpty());
	EXPECT_EQ(manager->loopDestination("incoming"), OutputKey::deviceUID("usb-headset"));

	manager->outputLoopFailed(OutputKey::deviceUID("usb-headset"), "incoming");
	// The loop is forgotten at once, so that the next start is not taken for a repeat of a running
	// one. The handler hears of the failure later, on the main queue.
	EXPECT_EQ(manager->loopDestination("incoming"), std::nullopt);
	main->drain();
	EXPECT_THAT(failed, ElementsAre("incoming"));
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", 7, 1);
	EXPECT_THAT(
		outputs, ElementsAre("configured-device:usb-headset startLoop incoming incoming_ringtone.wav 1.000000",
				 "configured-device:usb-headset startLoop incoming incoming_ringtone.wav 1.000000"));

	// Failing again and again is told once, until the loop is stopped.
	const auto count = [&](const std::string &line) { return std::count(logs.begin(), logs.end(), line); };
	manager->outputLoopFailed(OutputKey::deviceUID("usb-headset"), "incoming");
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", 7, 1);
	const std::string start = "SoundManager loop start key=incoming sound=incoming_ringtone dest=configured-device";
	const std::string failure = "SoundManager loop failed key=incoming dest=configured-device";
	// Three starts and two failures have happened by now, yet each line appears once.
	EXPECT_EQ(count(start), 1);
	EXPECT_EQ(count(failure), 1);
	EXPECT_EQ(outputs.size(), 3u) << "each retry still reaches the output";
	// Stopping ends the silence about repeats, so the next start and the next failure are logged
	// afresh.
	manager->stopLoop("incoming");
	manager->startLoop(ThemeSound::incomingRingtone, "incoming", 7, 1);
	manager->outputLoopFailed(OutputKey::deviceUID("usb-headset"), "incoming");
	EXPECT_EQ(count(start), 2) << "a new ring is told again";
	EXPECT_EQ(count(failure), 2);
}

TEST_F(SoundManagerTest, DecodedTonesAreCachedEightAtATimeInInsertionOrder)
{
	std::vector<fs::path> files;
	for (int i = 0; i < 9; ++i) {
		files.push_back(root / ("tone" + std::to_string(i) + ".wav"));
		writeToneFile(files.back(), 48000, 1, 0.01 * (i + 1));
	}
	// Holding on to the first results keeps their addresses in use, so an unequal pointer below
	// proves a new decode.
	std::vector<std::shared_ptr<const std::vector<std::int16_t>>> first;
	for (const auto &f : files)
		first.push_back(manager->decodedBridgeTone(f));
	EXPECT_EQ(manager->decodedToneCacheSize(), 8u);
	// Files 1..8 are cached; 0 was evicted and decodes anew, evicting 1.
	EXPECT_EQ(manager->decodedBridgeTone(files[8]), first[8]);
	EXPECT_EQ(manager->decodedBridgeTone(files[2]), first[2]); // a hit does not protect it
	// Decoding file 0 again pushes out file 1, fetching 1 pushes out 2, and fetching 2 pushes out
	// 3. A cache that dropped the least recently used tone would still hold file 2 after the hit
	// above.
	const auto again = manager->decodedBridgeTone(files[0]);
	EXPECT_NE(again, first[0]);
	EXPECT_EQ(*again, *first[0]);
	EXPECT_NE(manager->decodedBridgeTone(files[1]), first[1]);
	EXPECT_NE(manager->decodedBridgeTone(files[2]), first[2]);
	// A file overwritten with other content is decoded anew.
	writeToneFile(files[8], 48000, 1, 0.5);
	// File 8 was still cached, at 0.09 s. Its new 0.5 s version gives 24000 frames, so a cached
	// tone is tied to the version of its file.
	EXPECT_EQ(manager->decodedBridgeTone(files[8])->size(), 24000u);
}

TEST_F(SoundManagerTest, BusyAndCongestionFallBackToGeneratedTonesAndDtmfLogsOnce)
{
	// The plain lookup knows nothing of generated tones; the resolving call adds them, and does so
	// for busy and congestion but not for callEnded.
	EXPECT_EQ(manager->soundURL(ThemeSound::busy), std::nullopt);
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::busy), root / "generated" / "rovuzo_generated_busy.caf");
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::congestion),
		root / "generated" / "rovuzo_generated_congestion.caf");
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::callEnded), std::nullopt);
	writeToneFile(root / "user" / "busy.wav", 48000, 1, 0.1);
	// This call makes the manager notice the new file and ask for its check. Its result is
	// ignored, since the file may be used only after the check.
	manager->resolvedSoundURL(ThemeSound::busy);
	run(); // the user's file checked
	EXPECT_EQ(manager->resolvedSoundURL(ThemeSound::busy), root / "user" / "busy.wav");
	// The sound is missing all three times, but the message must not be repeated.
	for (int i = 0; i < 3; ++i)
		manager->resolvedSoundURL(ThemeSound::dtmf);
	EXPECT_EQ(std::count(logs.begin(), logs.end(), "DTMF mask sound not found"), 1);
	EXPECT_FALSE(logged("DTMF mask sound resolved"));
	EXPECT_TRUE(manager->playLocally(ThemeSound::congestion, 7, 1));
	EXPECT_THAT(
		outputs, ElementsAre("configured-device:usb-headset oneShot rovuzo_generated_congestion.caf 1.000000"));
}

TEST_F(SoundManagerTest, LocalPlayCreatesOneOutputPerDeviceAndResetDropsThemAll)
{
	bundleSound("call_waiting.wav");
	bundleSound("incoming_ringtone.wav");
	EXPECT_TRUE(manager->playLocally(ThemeSound::callWaiting, 7, 1));
	EXPECT_TRUE(manager->playLocally(ThemeSound::callWaiting, 7, 1));
	EXPECT_TRUE(manager->playLocally(ThemeSound::callWaiting, 9, 1));
	// Two plays on device 7 share one output. Device 9 has no UID, so its key falls back to the
	// number.
	EXPECT_THAT(manager->outputKeys(), ElementsAre(OutputKey::deviceUID("usb-headset"), OutputKey::deviceID(9)));
	manager->startBridgeLoop(ThemeSound::incomingRingtone, "incoming", std::nullopt, true, 1);
	run();
	// Drops the earlier play lines, leaving the shutdowns to be compared.
	outputs.clear();
	manager->resetOutputs("wake");
	EXPECT_TRUE(logged("SoundManager reset outputs (wake)"));
	EXPECT_THAT(busCalls(), Contains("stopAll"));
	// The outputs are shut down in the order in which they were made. The reset also stops the bus
	// and forgets its loops, so a later request starts from nothing.
	EXPECT_THAT(outputs, ElementsAre("configured-device:usb-headset shutDown", "configured-device:9 shutDown"));
	EXPECT_THAT(manager->outputKeys(), IsEmpty());
	EXPECT_FALSE(manager->hasBridgeLoop("incoming"));
}

} // namespace
} // namespace rovuzo
