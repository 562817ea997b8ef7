/*
 * Checks how AudioHardware reads, sets, captures and restores a device's volume on top of a
 * provider. The provider is installed through a static call, so a test fills the fake from
 * SetUp(), or installs a fresh one per case, before calling, and then compares the result and
 * often the fake's log of writes. Volume sits in numbered elements, 0 for the master and 1 to 8
 * for channels, and the expected values follow from which of them exist, can be set or fail.
 * Restore combines the rest: it finds the device by the snapshot's UID, compares volumes and
 * writes only after a large enough rise.
 */
#include "fake_audio_provider.h"

#include <rovuzo/platform/audio_hardware.h>

#include <gtest/gtest.h>

namespace rovuzo::platform {
namespace {

using testing::FakeAudioProvider;
using testing::FakeDevice;
using testing::FakeVolumeElement;
using Write = FakeAudioProvider::Write;
using Result = AudioHardware::OutputVolumeRestoreResult;
using Snapshot = AudioHardware::OutputVolumeSnapshot;

constexpr auto out = DeviceVolumeScope::output;
constexpr auto in = DeviceVolumeScope::input;

class AudioVolumeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake = std::make_shared<FakeAudioProvider>();
		AudioHardware::setProvider(fake);
	}
	// The installed provider outlives a test, so a null one replaces the fake to keep its devices
	// out of whatever runs next.
	void TearDown() override { AudioHardware::setProvider(std::make_shared<NullAudioDeviceProvider>()); }

	std::shared_ptr<FakeAudioProvider> fake;
};

TEST_F(AudioVolumeTest, ReadPrefersTheMasterElementElseAveragesChannels)
{
	fake->devices = {
		{.id = 1 + 1, .name = "Master", .uid = "m", .outputVolume = {{0, {0.7f}}, {1, {0.1f}}, {2, {0.2f}}}},
		{.id = 3, .name = "Channels", .uid = "c", .outputVolume = {{1, {0.4f}}, {2, {0.6f}}}},
		{.id = 4, .name = "None", .uid = "n"},
		{.id = 5, .name = "Input only", .uid = "i", .inputVolume = {{0, {0.25f}}}},
		{.id = 6, .name = "Gappy", .uid = "g", .outputVolume = {{3, {0.2f}}, {8, {0.5f}}, {9, {1.0f}}}},
	};
	// Device 2 answers 0.7 from its master and ignores its channels. Device 3 has no master and
	// gives (0.4 + 0.6) / 2 = 0.5. Device 6 averages elements 3 and 8, (0.2 + 0.5) / 2 = 0.35, so
	// missing channels are left out of the divisor rather than counted as zero.
	struct Case {
		std::uint32_t device;
		DeviceVolumeScope scope;
		std::optional<float> expected;
	} cases[] = {
		{2, out, 0.7f},
		{3, out, 0.5f},
		{4, out, std::nullopt},
		{5, out, std::nullopt},
		{5, in, 0.25f},
		{6, out, 0.35f}, // element 9 is beyond the channels read
		{99, out, std::nullopt},
	};
	for (const auto &c : cases) {
		auto v = AudioHardware::volumeScalar(c.device, c.scope);
		// Leaves the test on a mismatch, so below this line a value that was read always has an
		// expected value to compare with.
		ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.device;
		if (v) {
			EXPECT_FLOAT_EQ(*v, *c.expected) << c.device;
		}
	}
}

TEST_F(AudioVolumeTest, SettableWhenAnyElementIsSettable)
{
	// The second number of an element is its settable flag. Device 11 has a fixed master but a
	// settable channel 2, which is enough; device 12 has elements but none that can be set.
	fake->devices = {
		{.id = 10, .uid = "a", .outputVolume = {{0, {0.5f, true}}}},
		{.id = 11, .uid = "b", .outputVolume = {{0, {0.5f, false}}, {2, {0.5f, true}}}},
		{.id = 12, .uid = "c", .outputVolume = {{0, {0.5f, false}}, {1, {0.5f, false}}}},
		{.id = 13, .uid = "d"},
	};
	EXPECT_TRUE(AudioHardware::isVolumeSettable(10, out));
	EXPECT_FALSE(AudioHardware::isVolumeSettable(10, in));
	EXPECT_TRUE(AudioHardware::isVolumeSettable(11, out));
	EXPECT_FALSE(AudioHardware::isVolumeSettable(12, out));
	EXPECT_FALSE(AudioHardware::isVolumeSettable(13, out));
}

TEST_F(AudioVolumeTest, SetClampsAndFallsBackToEveryChannel)
{
	using Elements = std::map<std::uint32_t, FakeVolumeElement>;
	// An element's braces give value, settable and writeFails. The fake logs a write before it
	// decides to fail, so the writes column lists attempts in order, failed ones included. The
	// result is true when at least one write succeeded: with channel 1 failing and channel 2
	// working the call still succeeds.
	struct Case {
		const char *what;
		Elements elements;
		float volume;
		bool expected;
		std::vector<Write> writes;
	} cases[] = {
		{"master, above 1", {{0, {0.2f}}}, 1.7f, true, {{20, out, 0, 1.0f}}},
		{"master, below 0", {{0, {0.2f}}}, -0.2f, true, {{20, out, 0, 0.0f}}},
		{"two channels", {{1, {0.4f}}, {2, {0.6f}}}, 0.3f, true, {{20, out, 1, 0.3f}, {20, out, 2, 0.3f}}},
		{"master not settable", {{0, {0.2f, false}}, {1, {0.4f}}}, 0.3f, true, {{20, out, 1, 0.3f}}},
		{"master write fails, channels still written", {{0, {0.2f, true, true}}, {1, {0.4f}}, {2, {0.4f}}},
			0.6f, true, {{20, out, 0, 0.6f}, {20, out, 1, 0.6f}, {20, out, 2, 0.6f}}},
		{"one channel fails, the next is still written", {{1, {0.4f, true, true}}, {2, {0.4f}}}, 0.6f, true,
			{{20, out, 1, 0.6f}, {20, out, 2, 0.6f}}},
		{"every write fails", {{1, {0.4f, true, true}}}, 0.6f, false, {{20, out, 1, 0.6f}}},
		{"no volume element", {}, 0.5f, false, {}},
		{"not a number writes nothing", {{0, {0.2f}}}, std::nanf(""), false, {}},
	};
	for (const auto &c : cases) {
		// A new fake starts with an empty write log, and it has to be installed again because
		// AudioHardware still uses the previous one.
		fake = std::make_shared<FakeAudioProvider>();
		AudioHardware::setProvider(fake);
		fake->devices = {{.id = 20, .uid = "x", .outputVolume = c.elements}};
		EXPECT_EQ(AudioHardware::setVolumeScalar(20, out, c.volume), c.expected) << c.what;
		EXPECT_EQ(fake->writes(), c.writes) << c.what;
	}
}

TEST_F(AudioVolumeTest, ChannelVolumesReadBackAfterSet)
{
	fake->devices = {{.id = 21, .uid = "x", .outputVolume = {{1, {0.4f}}, {2, {0.6f}}}}};
	ASSERT_TRUE(AudioHardware::setVolumeScalar(21, out, 0.3f));
	// The read averages both channels, so it shows that both were written: had only channel 1
	// changed, it would give (0.3 + 0.6) / 2 = 0.45.
	EXPECT_FLOAT_EQ(*AudioHardware::volumeScalar(21, out), 0.3f);
}

TEST_F(AudioVolumeTest, CaptureSnapshot)
{
	fake->devices = {
		{.id = 30, .name = "Speakers", .uid = "spk", .outputVolume = {{0, {0.3f}}}},
		{.id = 31, .name = "No UID", .uid = std::nullopt, .outputVolume = {{0, {0.3f}}}},
		{.id = 32, .name = "Empty UID", .uid = "", .outputVolume = {{0, {0.3f}}}},
		{.id = 33, .name = std::nullopt, .uid = "nameless", .outputVolume = {{1, {0.2f}}, {2, {0.4f}}}},
		{.id = 34, .name = "Fixed", .uid = "fixed", .outputVolume = {{0, {0.3f, false}}}},
		{.id = 35, .name = "Mic", .uid = "mic", .inputVolume = {{0, {0.3f}}}},
	};
	// A snapshot needs a non-empty UID and an output volume that can be read and set; lacking one
	// of these gives no value. Device 33 has no name, so its UID stands in, and its volume is the
	// mean of 0.2 and 0.4.
	struct Case {
		std::uint32_t device;
		std::optional<Snapshot> expected;
	} cases[] = {
		{30, Snapshot{"spk", "Speakers", 0.3f}},
		{31, std::nullopt},
		{32, std::nullopt},
		{33, Snapshot{"nameless", "nameless", 0.3f}},
		{34, std::nullopt},
		{35, std::nullopt},
		{99, std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(AudioHardware::captureOutputVolumeSnapshot(c.device), c.expected) << c.device;
}

TEST_F(AudioVolumeTest, RestoreUndoesOnlyARiseOfAtLeastTheMinimum)
{
	// The rise is present minus baseline, and the minimum passed below is 0.005. From 0.30 to
	// 0.303 is only 0.003 and stays, from 0.30 to 0.50 is undone, and a lowered volume is never
	// raised back.
	struct Case {
		const char *what;
		float present;
		float baseline;
		Result expected;
		std::vector<Write> writes;
	} cases[] = {
		{"risen", 0.50f, 0.30f, {Result::Restored{40, "Speakers", 0.50f, 0.30f}}, {{40, out, 0, 0.30f}}},
		{"risen too little", 0.303f, 0.30f, {Result::Unchanged{40, "Speakers", 0.303f, 0.30f}}, {}},
		{"lowered", 0.30f, 0.50f, {Result::Unchanged{40, "Speakers", 0.30f, 0.50f}}, {}},
		{"same", 0.30f, 0.30f, {Result::Unchanged{40, "Speakers", 0.30f, 0.30f}}, {}},
		{"snapshot not a number", 0.30f, std::nanf(""), {Result::Unchanged{}}, {}},
	};
	for (const auto &c : cases) {
		fake = std::make_shared<FakeAudioProvider>();
		AudioHardware::setProvider(fake);
		fake->devices = {{.id = 40, .name = "Speakers", .uid = "spk", .outputVolume = {{0, {c.present}}}}};
		// The snapshot's name differs from the device's on purpose: the device is found by UID,
		// and the result carries its current name.
		const auto result = AudioHardware::restoreOutputVolumeIfNeeded({"spk", "Old name", c.baseline}, 0.005f);
		// NaN is not equal even to itself, so a whole-result comparison could not succeed. Only
		// the kind of result and the absence of writes are checked.
		if (std::isnan(c.baseline)) {
			const auto *unchanged = std::get_if<Result::Unchanged>(&result.value);
			ASSERT_NE(unchanged, nullptr) << c.what;
			EXPECT_TRUE(fake->writes().empty()) << c.what;
			continue;
		}
		EXPECT_EQ(result, c.expected) << c.what;
		EXPECT_EQ(fake->writes(), c.writes) << c.what;
	}
}

TEST_F(AudioVolumeTest, RestoreRiseEqualToTheMinimumRestores)
{
	const float baseline = 0.25f;
	const float present = 0.5f;
	// Both values are exact in binary, so the rise equals the minimum with no rounding, and the
	// case tells "at least" from "more than".
	const float minimum = present - baseline; // computed in 32-bit float
	fake->devices = {{.id = 41, .name = "Speakers", .uid = "spk", .outputVolume = {{0, {present}}}}};
	const auto result = AudioHardware::restoreOutputVolumeIfNeeded({"spk", "Speakers", baseline}, minimum);
	EXPECT_EQ(result, (Result{Result::Restored{41, "Speakers", present, baseline}}));
}

TEST_F(AudioVolumeTest, RestoreFailuresAndMissingDevices)
{
	const Snapshot snapshot{"spk", "Then", 0.3f};
	// The snapshot holds 0.3 and the devices that have a volume stand at 0.9, far over the
	// minimum, so the device's state alone decides the outcome. Unavailable means no output device
	// has the UID. Failed means one was found, and so carries its id, but its volume could not be
	// put back; device 52 lands there because it has output channels and no volume element.
	struct Case {
		const char *what;
		std::vector<FakeDevice> devices;
		Result expected;
	} cases[] = {
		{"device gone", {}, {Result::Unavailable{snapshot}}},
		{"present only as an input",
			{{.id = 50,
				.name = "Spk",
				.uid = "spk",
				.inputChannels = true,
				.outputChannels = false,
				.inputVolume = {{0, {0.9f}}}}},
			{Result::Unavailable{snapshot}}},
		{"not settable", {{.id = 51, .name = "Spk", .uid = "spk", .outputVolume = {{0, {0.9f, false}}}}},
			{Result::Failed{51, snapshot}}},
		{"no volume at all", {{.id = 52, .name = "Spk", .uid = "spk"}}, {Result::Failed{52, snapshot}}},
		{"write fails", {{.id = 53, .name = "Spk", .uid = "spk", .outputVolume = {{0, {0.9f, true, true}}}}},
			{Result::Failed{53, snapshot}}},
		{"nameless device keeps the snapshot's name",
			{{.id = 54, .name = std::nullopt, .uid = "spk", .outputVolume = {{0, {0.9f}}}}},
			{Result::Restored{54, "Then", 0.9f, 0.3f}}},
	};
	for (const auto &c : cases) {
		fake = std::make_shared<FakeAudioProvider>();
		AudioHardware::setProvider(fake);
		fake->devices = c.devices;
		EXPECT_EQ(AudioHardware::restoreOutputVolumeIfNeeded(snapshot, 0.005f), c.expected) << c.what;
	}
}

} // namespace
} // namespace rovuzo::platform
