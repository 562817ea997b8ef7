/*
 * Drives the static AudioHardware interface against a fake device provider, so its rules can be
 * checked without sound hardware. Fixture tests fill the fake's device table, call AudioHardware
 * and compare the answers. Provider and main queue are process-wide, so both must be installed
 * before a test and replaced after it. For slow reads the fake delays its name read, and a
 * collector subscribed to the shared diagnostic emitter gathers the events that result. Tests
 * outside the fixture check plain conversions and the null provider.
 */
#include "fake_audio_provider.h"

#include <rovuzo/core/diagnostics/diagnostic_emitter.h>
#include <rovuzo/core/support/clock.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/platform/audio_hardware.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace rovuzo::platform {
namespace {

using testing::FakeAudioProvider;
using testing::FakeDevice;

// Gives each test a new fake and a manual main queue, and puts the null provider and no main queue
// in their place afterwards. Without that second step the process-wide state would carry one
// test's devices over into the next.
class AudioHardwareTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake = std::make_shared<FakeAudioProvider>();
		AudioHardware::setProvider(fake);
		// The test's thread serves the main queue.
		AudioHardware::setMainQueue(main);
	}
	void TearDown() override
	{
		AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>());
		AudioHardware::setMainQueue(nullptr);
	}

	std::shared_ptr<FakeAudioProvider> fake;
	ManualClock clock;
	// Declared after clock because its initialiser uses clock, and members are built in the order
	// of declaration.
	std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>(clock);
};

TEST(CoreAudioReadNames, RawValuesAreTheCaseNamesInOrder)
{
	const char *expected[] = {"defaultInputDevice", "defaultOutputDevice", "deviceList", "deviceForName",
		"deviceForUID", "deviceName", "deviceUID", "deviceAlive", "transportType", "sampleRate",
		"bufferFrameSize", "latency", "safetyOffset", "volume", "volumeRestore"};
	const auto entries = kCoreAudioReads.entries();
	// Stops the test on a difference in length, since the loop below indexes expected by the
	// position in entries.
	ASSERT_EQ(entries.size(), std::size(expected));
	for (std::size_t i = 0; i < entries.size(); ++i) {
		EXPECT_EQ(entries[i].raw, expected[i]);
		EXPECT_EQ(kCoreAudioReads.fromRaw(expected[i]), entries[i].value);
	}
	// The lookup wants the exact text: a capital letter, a trailing space or an empty string gives
	// no value.
	EXPECT_FALSE(kCoreAudioReads.fromRaw("DeviceList"));
	EXPECT_FALSE(kCoreAudioReads.fromRaw("deviceList "));
	EXPECT_FALSE(kCoreAudioReads.fromRaw(""));
}

TEST_F(AudioHardwareTest, DeviceListKeepsNamedDevicesWithChannels)
{
	// Four of these must drop out: 11 for the dashed suffix on its aggregate name, 13 for having
	// no channels, 14 for having no name and 16 for being hidden. A missing UID is no reason to
	// drop a device, so 15 stays, and 17 stays because its name has no suffix. It is expected with
	// output channels although none are set here, as that is the fake's default.
	fake->devices = {
		{.id = 10, .name = "Speakers", .uid = "spk", .inputChannels = false, .outputChannels = true},
		{.id = 11, .name = "CADefaultDeviceAggregate-123-4", .uid = "agg", .inputChannels = true},
		{.id = 12, .name = "Headset", .uid = "hs", .inputChannels = true, .outputChannels = true},
		{.id = 13, .name = "Silent", .uid = "none", .inputChannels = false, .outputChannels = false},
		{.id = 14, .name = std::nullopt, .uid = "anon", .inputChannels = true},
		{.id = 15, .name = "No UID Mic", .uid = std::nullopt, .inputChannels = true, .outputChannels = false},
		{.id = 16,
			.name = "Monitor of Speakers",
			.uid = "spk.monitor",
			.inputChannels = true,
			.outputChannels = false,
			.hidden = true},
		{.id = 17, .name = "CADefaultDeviceAggregate", .uid = "plain", .inputChannels = true},
	};
	const std::vector<SoundDevice> expected = {
		{10, "Speakers", false, true, "spk"},
		{12, "Headset", true, true, "hs"},
		{15, "No UID Mic", true, false, std::nullopt},
		{17, "CADefaultDeviceAggregate", true, true, "plain"},
	};
	EXPECT_EQ(AudioHardware::allSoundDevices(), expected);
}

TEST_F(AudioHardwareTest, DefaultDevicesAndTheirNames)
{
	// Device 21 has no name, which separates the two questions: its ID can be the default input
	// while the name of that input is absent. Before the defaults are set, having devices in the
	// table is not enough to give one.
	fake->devices = {{.id = 20, .name = "Out"}, {.id = 21, .name = std::nullopt, .inputChannels = true}};
	EXPECT_FALSE(AudioHardware::defaultInputDeviceID());
	EXPECT_FALSE(AudioHardware::defaultOutputDeviceName());

	fake->defaultOutput = 20;
	fake->defaultInput = 21;
	EXPECT_EQ(AudioHardware::defaultOutputDeviceID(), 20u);
	EXPECT_EQ(AudioHardware::defaultOutputDeviceName(), "Out");
	EXPECT_EQ(AudioHardware::defaultInputDeviceID(), 21u);
	EXPECT_FALSE(AudioHardware::defaultInputDeviceName()) << "a default device without a name";

	fake->defaultOutput = 0;
	EXPECT_FALSE(AudioHardware::defaultOutputDeviceID()) << "id 0 is no device";
}

TEST_F(AudioHardwareTest, LookupByUID)
{
	// Devices 31 and 32 share a UID but serve opposite sides. A plain lookup stops at 31, while
	// the output lookup must pass over 31 and go on to 32 instead of giving up at the first match.
	fake->devices = {
		{.id = 1 + 29, .name = "Mic", .uid = "mic", .inputChannels = true, .outputChannels = false},
		{.id = 31, .name = "First", .uid = "dup", .inputChannels = true, .outputChannels = false},
		{.id = 32, .name = "Second", .uid = "dup", .inputChannels = false, .outputChannels = true},
		{.id = 33, .name = "Case", .uid = "Case"},
		{.id = 34, .name = "NoUID", .uid = std::nullopt},
	};
	struct Case {
		const char *what;
		std::optional<std::uint32_t> (*lookup)(std::string_view);
		const char *uid;
		std::optional<std::uint32_t> expected;
	} cases[] = {
		{"first of two with the same UID", &AudioHardware::deviceID, "dup", 31},
		{"input side skips the output-only match", &AudioHardware::inputDeviceID, "dup", 31},
		{"output side goes on past the input-only match", &AudioHardware::outputDeviceID, "dup", 32},
		{"output lookup of an input-only device", &AudioHardware::outputDeviceID, "mic", std::nullopt},
		{"input lookup of an input device", &AudioHardware::inputDeviceID, "mic", 30},
		{"case-sensitive", &AudioHardware::deviceID, "case", std::nullopt},
		{"exact text", &AudioHardware::deviceID, "Case", 33},
		{"unknown", &AudioHardware::deviceID, "nope", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.lookup(c.uid), c.expected) << c.what;

	// The count of list reads is taken before and after, because a null result alone would not
	// show whether the devices were listed first.
	const int before = fake->deviceListReads();
	EXPECT_FALSE(AudioHardware::deviceID(""));
	EXPECT_FALSE(AudioHardware::outputDeviceID(""));
	EXPECT_EQ(fake->deviceListReads(), before) << "an empty UID must not list devices";
}

TEST_F(AudioHardwareTest, LookupByName)
{
	// A lookup tries the whole name first and then a fragment, in list order. "BUILT-IN" equals no
	// name, so the fragment pass gives 41, the first device containing it; for the output side 41
	// does not qualify and 42 is the answer. "output" finds no input device although 43 has input
	// channels and contains the word, because 43 is hidden. "padded" fails the exact pass against
	// " Padded " with its spaces and is found as a fragment.
	fake->devices = {
		{.id = 40, .name = "USB Headset", .uid = "a", .inputChannels = true, .outputChannels = true},
		{.id = 41, .name = "Built-in Microphone", .uid = "b", .inputChannels = true, .outputChannels = false},
		{.id = 42, .name = "Built-in Output", .uid = "c", .inputChannels = false, .outputChannels = true},
		{.id = 43,
			.name = "Monitor of Built-in Output",
			.uid = "c.monitor",
			.inputChannels = true,
			.outputChannels = false,
			.hidden = true},
		{.id = 44, .name = "ÉCOUTEURS", .uid = "d", .inputChannels = false, .outputChannels = true},
		{.id = 45, .name = " Padded ", .uid = "e", .inputChannels = false, .outputChannels = true},
	};
	using Lookup = std::optional<std::uint32_t> (*)(std::string_view);
	struct Case {
		const char *what;
		Lookup lookup;
		const char *name;
		std::optional<std::uint32_t> expected;
	} cases[] = {
		{"exact in other case with spaces", &AudioHardware::deviceIDNamed, "  usb HEADSET\n", 40},
		{"fragment in any case", &AudioHardware::deviceIDNamed, "BUILT-IN", 41},
		{"fragment for the output side", &AudioHardware::outputDeviceIDNamed, "built-in", 42},
		{"exact pass for the input side", &AudioHardware::inputDeviceIDNamed, "Built-in microphone", 41},
		{"no input device named so", &AudioHardware::inputDeviceIDNamed, "output", std::nullopt},
		{"non-ASCII letters fold", &AudioHardware::deviceIDNamed, "écouteurs", 44},
		{"exact pass does not trim the device name", &AudioHardware::deviceIDNamed, "padded", 45},
		{"white space only", &AudioHardware::inputDeviceIDNamed, "   ", std::nullopt},
		{"empty", &AudioHardware::deviceIDNamed, "", std::nullopt},
		{"unknown", &AudioHardware::deviceIDNamed, "speaker", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.lookup(c.name), c.expected) << c.what;
}

TEST_F(AudioHardwareTest, PlainNameLookupKeepsSpacesInItsFragment)
{
	fake->devices = {
		{.id = 50, .name = "Desk Mic", .uid = "a", .inputChannels = true},
		{.id = 51, .name = "Room  Mic", .uid = "b", .inputChannels = true},
	};
	// Exact pass: "mic" matches nothing; the fragment " mic" (untrimmed) is in both.
	EXPECT_EQ(AudioHardware::deviceIDNamed(" mic"), 50u);
	// Only the plain lookup keeps the spaces: "  mic" is in "room  mic" alone.
	EXPECT_EQ(AudioHardware::deviceIDNamed("  mic"), 51u);
	// The input lookup trims its fragment, so it searches for "mic", which is in both names, and
	// the first device wins.
	EXPECT_EQ(AudioHardware::inputDeviceIDNamed("  mic"), 50u);
}

TEST(TransportTypeLabel, KnownCodesAndHexForOthers)
{
	// A code packs four characters with the first in the highest byte, so "cagg", which has no
	// label, prints as 0x63616767. Spaces and case count: "usb " has a label, "USB " does not. The
	// hex form is lower case and padded to eight digits, as 0 shows.
	const std::pair<std::uint32_t, const char *> cases[] = {
		{fourCharCode("1394"), "firewire"},
		{fourCharCode("airp"), "airplay"},
		{fourCharCode("blea"), "ble"},
		{fourCharCode("bltn"), "built-in"},
		{fourCharCode("blue"), "bluetooth"},
		{fourCharCode("dprt"), "displayport"},
		{fourCharCode("eavb"), "avb"},
		{fourCharCode("grup"), "aggregate"},
		{fourCharCode("hdmi"), "hdmi"},
		{fourCharCode("pci "), "pci"},
		{fourCharCode("thun"), "thunderbolt"},
		{fourCharCode("usb "), "usb"},
		{fourCharCode("virt"), "virtual"},
		{fourCharCode("cagg"), "0x63616767"},
		{0, "0x00000000"},
		{0xDEADBEEF, "0xdeadbeef"},
		{fourCharCode("USB "), "0x55534220"},
	};
	for (const auto &[code, label] : cases)
		EXPECT_EQ(AudioHardware::transportTypeLabel(code), label) << code;
}

TEST_F(AudioHardwareTest, SampleRates)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Every case without a usable rate falls back to 48000. The first one gives the device a rate
	// of 44100 but no default output, so that rate must not be used. A fraction is cut off, not
	// rounded: 22050.9 becomes 22050. NaN and 1e12 have no 32-bit unsigned value, and converting
	// them directly would be undefined behaviour, so the range has to be checked before the
	// conversion.
	struct Case {
		const char *what;
		std::optional<std::uint32_t> defaultOutput;
		std::optional<double> rate;
		std::uint32_t expected;
	} cases[] = {
		{"no default output", std::nullopt, 44100.0, 48000},
		{"rate reads as 0", 60, 0.0, 48000},
		{"rate unreadable", 60, std::nullopt, 48000},
		{"44.1 kHz", 60, 44100.0, 44100},
		{"fraction dropped", 60, 22050.9, 22050},
		{"not a number", 60, nan, 48000},
		{"does not fit", 60, 1e12, 48000},
	};
	for (const auto &c : cases) {
		fake->devices = {{.id = 60, .name = "Out", .rate = c.rate}};
		fake->defaultOutput = c.defaultOutput;
		EXPECT_EQ(AudioHardware::defaultSampleRate(), c.expected) << c.what;
	}

	// The same zero rate is read two ways: by ID it counts as absent, by name it comes back as
	// 0.0. Callers of the lookup by name must therefore handle zero themselves.
	fake->devices = {{.id = 61, .name = "Zero Rate", .rate = 0.0}, {.id = 62, .name = "Studio", .rate = 96000.0}};
	EXPECT_FALSE(AudioHardware::sampleRate(61)) << "a rate of 0 is no rate";
	EXPECT_EQ(AudioHardware::sampleRate(62), 96000.0);
	EXPECT_EQ(AudioHardware::sampleRateOfDeviceNameContaining("zero"), 0.0) << "by name the 0 is given";
	EXPECT_EQ(AudioHardware::sampleRateOfDeviceNameContaining("STUD"), 96000.0);
	// An empty string is contained in any name, so a bare substring search would have returned the
	// first device's rate here.
	EXPECT_FALSE(AudioHardware::sampleRateOfDeviceNameContaining(""));
	EXPECT_FALSE(AudioHardware::sampleRateOfDeviceNameContaining("missing"));
}

TEST_F(AudioHardwareTest, TimingSnapshotReadsEveryFact)
{
	fake->devices = {{.id = 70,
		.name = "Out",
		.uid = "out",
		.outputChannels = true,
		.alive = true,
		.transport = kAudioTransportUSB,
		.rate = 48000.0,
		.buffer = 512,
		.latency = 480,
		.safety = 32}};
	const AudioHardware::TimingSnapshot out(70, DeviceVolumeScope::output);
	EXPECT_EQ(out.deviceID, 70u);
	EXPECT_EQ(out.name, "Out");
	EXPECT_EQ(out.uid, "out");
	EXPECT_TRUE(out.isAlive);
	EXPECT_EQ(out.transportType, kAudioTransportUSB);
	EXPECT_EQ(out.sampleRate, 48000.0);
	EXPECT_EQ(out.bufferFrameSize, 512u);
	EXPECT_EQ(out.latencyFrames, 480u);
	EXPECT_EQ(out.safetyOffsetFrames, 32u);

	// Same device, other side: latency and safety offset depend on the scope, so the figures set
	// on the fake must not show up for input.
	const AudioHardware::TimingSnapshot in(70, DeviceVolumeScope::input);
	EXPECT_FALSE(in.latencyFrames) << "the scope picks the side";
	EXPECT_FALSE(in.safetyOffsetFrames);

	const AudioHardware::TimingSnapshot gone(99, DeviceVolumeScope::output);
	// The expected value is a default snapshot with only the ID filled in: a vanished device keeps
	// the ID it was asked for, is not alive and has no other facts.
	AudioHardware::TimingSnapshot nothing;
	nothing.deviceID = 99;
	EXPECT_EQ(gone, nothing) << "a device that is gone reads as nothing";
}

TEST(TimingSnapshotDescription, Lines)
{
	// Builds a complete snapshot and lets the caller change it, so each case below spells out just
	// the fields it is about.
	auto snapshot = [](auto edit) {
		AudioHardware::TimingSnapshot s;
		s.deviceID = 5;
		s.name = "Speakers";
		s.uid = "spk";
		s.isAlive = true;
		s.transportType = kAudioTransportBuiltIn;
		s.sampleRate = 48000.0;
		s.bufferFrameSize = 512;
		s.latencyFrames = 480;
		s.safetyOffsetFrames = 24;
		edit(s);
		return s;
	};
	using S = AudioHardware::TimingSnapshot;
	// Times are frames divided by the sample rate: 480 / 48000 is 10.00 ms, 24 / 48000 is 0.50 ms
	// and 441 / 44100 is 10.00 ms. Without a rate, or with a rate of 0, there is nothing to divide
	// by and the time is n/a, though the frames are still printed. The identity falls back from
	// UID to name to the bare number.
	struct Case {
		const char *what;
		S snapshot;
		DeviceVolumeScope scope;
		const char *expected;
	} cases[] = {
		{"everything present", snapshot([](S &) {}), DeviceVolumeScope::output,
			"scope=output alive=yes transport=built-in identity=stable-uid srate=48000Hz buffer=512 "
			"latency=480 (10.00ms) safety=24 (0.50ms)"},
		{"no sample rate", snapshot([](S &s) { s.sampleRate.reset(); }), DeviceVolumeScope::input,
			"scope=input alive=yes transport=built-in identity=stable-uid srate=n/aHz buffer=512 "
			"latency=480 (n/a) safety=24 (n/a)"},
		{"named device, dead, unknown transport", snapshot([](S &s) {
			 s.uid.reset();
			 s.isAlive = false;
			 s.transportType = 0x61626364;
			 s.sampleRate = 44100.0;
			 s.latencyFrames = 441;
			 s.safetyOffsetFrames.reset();
		 }),
			DeviceVolumeScope::output,
			"scope=output alive=no transport=0x61626364 identity=named-device srate=44100Hz buffer=512 "
			"latency=441 (10.00ms) safety=n/a (n/a)"},
		{"nothing readable", S{}, DeviceVolumeScope::output,
			"scope=output alive=no transport=n/a identity=numeric-device srate=n/aHz buffer=n/a "
			"latency=n/a (n/a) safety=n/a (n/a)"},
		{"zero rate gives no times", snapshot([](S &s) { s.sampleRate = 0.0; }), DeviceVolumeScope::output,
			"scope=output alive=yes transport=built-in identity=stable-uid srate=0Hz buffer=512 "
			"latency=480 (n/a) safety=24 (n/a)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.snapshot.debugDescription(c.scope), c.expected) << c.what;
}

TEST(SlowReadRule, StrictlyAboveOneHundredMilliseconds)
{
	// Elapsed time is in nanoseconds and the result in whole milliseconds, rounded down. Exactly
	// 100'000'000 is not slow; one nanosecond more is, and still reports 100. The largest input
	// checks that the quotient fits the signed result.
	const std::pair<std::uint64_t, std::optional<std::int64_t>> cases[] = {
		{0, std::nullopt},
		{99'999'999, std::nullopt},
		{100'000'000, std::nullopt},
		{100'000'001, 100},
		{100'500'000, 100},
		{150'999'999, 150},
		{UINT64_MAX, std::int64_t(UINT64_MAX / 1'000'000)},
	};
	for (const auto &[elapsed, expected] : cases)
		EXPECT_EQ(AudioHardware::slowReadMilliseconds(elapsed), expected) << elapsed;
}

// Collects the slow-read events the process-wide emitter hands out.
class SlowReadEvents {
public:
	// The callback captures this, so the object must stay where it was built; the mutex member
	// already rules out copying and moving.
	SlowReadEvents()
	    : subscription_(SipDiagnosticEmitter::shared().observe([this](const SipDiagnosticEvent &e) {
		      // The emitter is shared by the whole process, so other events are dropped here to
		      // keep the tests' counts exact.
		      if (e.name != "audio.core_audio.main_thread.wait")
			      return;
		      std::lock_guard lock(mutex_);
		      events_.push_back(e);
	      }))
	{
	}
	std::vector<SipDiagnosticEvent> events() const
	{
		// Returns a copy made under the lock, so a test can go through it while further events are
		// being added.
		std::lock_guard lock(mutex_);
		return events_;
	}

private:
	mutable std::mutex mutex_;
	std::vector<SipDiagnosticEvent> events_;
	// Declared last, so it is created after the mutex and the vector that its callback uses, and
	// destroyed before them.
	std::unique_ptr<SipDiagnosticSubscription> subscription_;
};

TEST_F(AudioHardwareTest, SlowMainThreadReadIsReportedOnceUnderItsOutermostName)
{
	fake->devices = {{.id = 80, .name = "Slow", .uid = "slow", .outputChannels = true}};
	// 120 ms is above the limit of 100 ms. Listing the devices also reads the name, so both the
	// inner and the outer read are slow, and only the outer one may be reported.
	fake->nameDelay = std::chrono::milliseconds(120);
	SlowReadEvents observed;

	const auto devices = AudioHardware::allSoundDevices();
	ASSERT_EQ(devices.size(), 1u);

	const auto events = observed.events();
	ASSERT_EQ(events.size(), 1u) << "the nested name read must not be reported on its own";
	const auto &e = events.front();
	EXPECT_EQ(e.category, "audio.device");
	EXPECT_EQ(e.terminalReason, "deviceList");
	EXPECT_EQ(e.severity(), SipDiagnosticSeverity::notice);
	EXPECT_EQ(e.detailLevel(), SipDiagnosticDetailLevel::operational);
	EXPECT_EQ(e.schemaVersion(), 1);
	ASSERT_TRUE(e.elapsedMilliseconds);
	// Only a lower bound holds, since a sleeping thread can wake later than asked.
	EXPECT_GE(*e.elapsedMilliseconds, 120);
	EXPECT_FALSE(e.callUUID);
	EXPECT_FALSE(e.accountId);
	EXPECT_FALSE(e.operationId);

	// Each read of a timing snapshot is judged on its own: only the name read is slow.
	const AudioHardware::TimingSnapshot snapshot(80, DeviceVolumeScope::output);
	const auto after = observed.events();
	// One event from the listing above plus one from the snapshot; its remaining reads are not
	// delayed and add none.
	ASSERT_EQ(after.size(), 2u);
	EXPECT_EQ(after.back().terminalReason, "deviceName");
}

TEST_F(AudioHardwareTest, SlowReadOffTheMainThreadOrFastReadIsNotReported)
{
	fake->devices = {{.id = 81, .name = "Slow", .uid = "slow", .outputChannels = true}};
	SlowReadEvents observed;

	fake->nameDelay = std::chrono::milliseconds(120);
	// The delay alone would count as slow, so it is the thread that keeps this read from being
	// reported. Joining makes sure the read has ended before the events are checked.
	std::thread([] { (void)AudioHardware::allSoundDevices(); }).join();
	EXPECT_TRUE(observed.events().empty());

	// The opposite case: the right thread, but no delay.
	fake->nameDelay = std::chrono::milliseconds(0);
	(void)AudioHardware::allSoundDevices();
	(void)AudioHardware::deviceName(81);
	EXPECT_TRUE(observed.events().empty());
}

// The main thread is the one serving the main queue, not the process's first
// thread: a main queue served by a queue's own thread has its slow reads
// reported, and the first thread's are not.
TEST_F(AudioHardwareTest, MainThreadIsTheMainQueuesThread)
{
	fake->devices = {{.id = 82, .name = "Slow", .uid = "slow", .outputChannels = true}};
	fake->nameDelay = std::chrono::milliseconds(120);
	DispatchQueue serving("main");
	AudioHardware::setMainQueue(std::make_shared<SerialMainQueue>(serving));
	SlowReadEvents observed;

	(void)AudioHardware::allSoundDevices();
	EXPECT_TRUE(observed.events().empty()) << "the first thread does not serve the main queue";

	// sync returns after the block has run on the queue's thread, so the listing is complete when
	// the events are fetched.
	serving.sync([] { (void)AudioHardware::allSoundDevices(); });
	const auto events = observed.events();
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events.front().terminalReason, "deviceList");

	// Without a main queue nothing counts as the main thread.
	AudioHardware::setMainQueue(nullptr);
	(void)AudioHardware::allSoundDevices();
	// The count still includes the event from the queue's thread; the listing just made has added
	// nothing.
	EXPECT_EQ(observed.events().size(), 1u);
}

TEST(NullProvider, EverythingAbsentOrDefault)
{
	// Installs the provider itself because it runs without the fixture, and can leave it there,
	// since the fixture's TearDown leaves the same kind behind.
	AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>());
	EXPECT_TRUE(AudioHardware::allSoundDevices().empty());
	EXPECT_FALSE(AudioHardware::defaultOutputDeviceID());
	EXPECT_FALSE(AudioHardware::defaultInputDeviceName());
	// With no default output there is no rate to read, so the fallback of 48000 applies here too.
	EXPECT_EQ(AudioHardware::defaultSampleRate(), 48000u);
	EXPECT_FALSE(AudioHardware::isDeviceAlive(5));
	EXPECT_FALSE(AudioHardware::volumeScalar(5, DeviceVolumeScope::output));
	EXPECT_FALSE(AudioHardware::setVolumeScalar(5, DeviceVolumeScope::output, 0.5f));
	const AudioHardware::OutputVolumeSnapshot snapshot{"spk", "Speakers", 0.3f};
	// Restoring on a device that cannot be found gives Unavailable with the caller's snapshot
	// inside, so the saved volume is not lost. The whole value is compared, which checks both the
	// kind of result and its content.
	EXPECT_EQ(AudioHardware::restoreOutputVolumeIfNeeded(snapshot, 0.005f).value,
		decltype(AudioHardware::OutputVolumeRestoreResult::value){
			AudioHardware::OutputVolumeRestoreResult::Unavailable{snapshot}});
}

} // namespace
} // namespace rovuzo::platform
