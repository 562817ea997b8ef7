/*
 * Checks, on real files in a temporary folder, how a theme sound is looked up, decoded to 48 kHz
 * mono samples and judged playable, and how the generated busy and congestion tones are
 * synthesised and kept on disk. Most tests walk a table of cases and put the case's name into the
 * failure message. Decoding gives samples, an error or neither, while the separate check gives a
 * problem or none; the two differ on a file without frames. Fixtures come from the test writers,
 * so length, level and frequency are known beforehand.
 */
#include "m4a_writer.h"
#include "sound_fakes.h"

#include <rovuzo/engine/native_tone_bus.h>
#include <rovuzo/sounds/sound_files.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace rovuzo {
namespace {

namespace fs = std::filesystem;
using test::writeToneFile;

// Gives a test its own empty tree with the two places a sound may come from: a user folder, and a
// bundle with a Sounds folder in it.
class SoundFolders : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The process id and the test's name keep tests that run side by side out of each other's
		// files. The tree is still removed first, since a process id can come round again and an
		// aborted run leaves its files behind.
		root = fs::temp_directory_path() /
		       ("rovuzo-sound-files-" + std::to_string(::getpid()) + "-" +
			       ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(root);
		user = root / "user";
		bundle = root / "bundle";
		fs::create_directories(user);
		fs::create_directories(bundle / "Sounds");
	}
	void TearDown() override { fs::remove_all(root); }
	// Writes one byte that is no sound, so the lookup tests show that the name alone decides. The
	// parent folder must exist already, as the stream creates none and reports nothing here.
	void touch(const fs::path &p) { std::ofstream(p) << "x"; }

	fs::path root;
	fs::path user;
	fs::path bundle;
};

TEST_F(SoundFolders, LookupTakesTheUserFolderFirstThenTheExtensionOrder)
{
	struct Case {
		const char *name;
		std::vector<std::string> files; // relative to root
		std::string expected;           // relative to root, empty: none
	};
	const Case cases[] = {
		{"user mp3 beats bundle wav", {"user/ringback.mp3", "bundle/Sounds/ringback.wav"}, "user/ringback.mp3"},
		{"wav beats mp3 in one folder", {"user/ringback.mp3", "user/ringback.wav"}, "user/ringback.wav"},
		{"extension order", {"bundle/Sounds/ringback.caf", "bundle/Sounds/ringback.aiff"},
			"bundle/Sounds/ringback.aiff"},
		{"aif before caf", {"bundle/Sounds/ringback.caf", "bundle/Sounds/ringback.aif"},
			"bundle/Sounds/ringback.aif"},
		{"m4a is found", {"bundle/ringback.m4a"}, "bundle/ringback.m4a"},
		{"Sounds folder before bundle root", {"bundle/ringback.wav", "bundle/Sounds/ringback.mp3"},
			"bundle/Sounds/ringback.mp3"},
		{"other extensions are not sounds", {"user/ringback.ogg", "user/ringback.WAV"}, ""},
		{"another stem is not this sound", {"user/Ringback.wav", "user/ringback_2.wav"}, ""},
		{"a folder is not a file", {"user/ringback.wav/"}, ""},
	};
	for (const auto &c : cases) {
		// The tree is built anew for each case, or a file left by an earlier case could win the
		// lookup.
		fs::remove_all(root);
		fs::create_directories(user);
		fs::create_directories(bundle / "Sounds");
		for (const auto &f : c.files) {
			// A trailing slash in the table asks for a folder of that name, which the lookup must
			// pass over.
			if (f.back() == '/')
				fs::create_directories(root / f);
			else
				touch(root / f);
		}
		const auto found = findSoundFile(ThemeSound::ringback, user, bundle);
		if (c.expected.empty())
			EXPECT_EQ(found, std::nullopt) << c.name;
		else
			EXPECT_EQ(found, root / c.expected) << c.name;
	}
}

TEST_F(SoundFolders, DecodesToMono48kAndCutsAt15Seconds)
{
	const auto resampler = nativeMonoResampler();
	struct Case {
		const char *name;
		const char *codec; // "wav", or "aac" or "alac" in an .m4a
		int rate;
		int channels;
		double seconds;
		// The bounds are in frames at 48 kHz: 0.2 s at 8 kHz is 1600 source frames, six times that
		// is 9600, and a resampler may give a few more or fewer. A 20 s file is cut at 15 s, which
		// is 720000 frames.
		std::size_t minFrames;
		std::size_t maxFrames;
	};
	// AAC may keep part of its last frame of padding: up to 1024 source frames.
	const Case cases[] = {
		{"0.2 s at 8 kHz", "wav", 8000, 1, 0.2, 9590, 9632},
		{"20 s at 44.1 kHz stereo", "wav", 44100, 2, 20, 719000, 720000},
		{"1 s at 48 kHz", "wav", 48000, 1, 1, 48000, 48000},
		{"1 s at 16 kHz stereo", "wav", 16000, 2, 1, 47990, 48032},
		{"AAC 1 s at 44.1 kHz stereo", "aac", 44100, 2, 1, 47900, 49200},
		{"AAC 0.2 s at 8 kHz", "aac", 8000, 1, 0.2, 9500, 15800},
		{"AAC 20 s at 44.1 kHz stereo", "aac", 44100, 2, 20, 720000, 720000},
		{"AAC 0.5 s at 48 kHz", "aac", 48000, 1, 0.5, 23900, 25100},
		{"ALAC 1 s at 16 kHz stereo", "alac", 16000, 2, 1, 47900, 48100},
		{"ALAC 0.3 s at 48 kHz", "alac", 48000, 1, 0.3, 14400, 14400},
	};
	for (const auto &c : cases) {
		const bool wav = std::string_view(c.codec) == "wav";
		const fs::path file = root / (wav ? "fixture.wav" : "fixture.m4a");
		if (wav)
			writeToneFile(file, c.rate, c.channels, c.seconds);
		else
			test::writeM4aFile(file, c.codec, c.rate, c.channels, c.seconds);
		const DecodedSound d = decodeSoundFile(file, kMaxBridgeToneFrames, resampler);
		ASSERT_TRUE(d.samples) << c.name << ": " << d.error.value_or("");
		EXPECT_FALSE(d.error) << c.name;
		EXPECT_GE(d.samples->size(), c.minFrames) << c.name;
		EXPECT_LE(d.samples->size(), c.maxFrames) << c.name;
		// The 440 Hz tone survives the conversion at its level (half of
		// full scale gives about 0.0625).
		const double p440 = test::goertzel(d.samples->data() + 2400, 4800, 440);
		// The 4800 samples are 0.1 s, in which 440 Hz makes 44 whole cycles and 1000 Hz makes 100,
		// so a clean 440 Hz tone leaves next to nothing at 1000 Hz.
		const double p1000 = test::goertzel(d.samples->data() + 2400, 4800, 1000);
		// The tolerance admits amplitudes from about 0.44 to 0.56. Both channels of a stereo
		// fixture are alike, so adding them instead of averaging would double the amplitude to
		// 1.0, give a power near 0.25 and fail here.
		EXPECT_NEAR(p440, 0.0625, 0.015) << c.name;
		EXPECT_GT(p440, 100 * p1000) << c.name;
		EXPECT_EQ(soundFileProblem(file), std::nullopt) << c.name;
	}
}

// Keeps apart the two ways of having no samples: a file that cannot be read sets the error, while
// a well-formed file without frames leaves both fields empty.
TEST_F(SoundFolders, UnreadableFilesReportAnErrorAndEmptyOnesDoNot)
{
	const auto resampler = nativeMonoResampler();
	const fs::path garbage = root / "garbage.wav";
	std::ofstream(garbage) << "not a sound file at all";
	const DecodedSound bad = decodeSoundFile(garbage, kMaxBridgeToneFrames, resampler);
	EXPECT_FALSE(bad.samples);
	EXPECT_TRUE(bad.error);

	const DecodedSound missing = decodeSoundFile(root / "missing.wav", kMaxBridgeToneFrames, resampler);
	EXPECT_FALSE(missing.samples);
	EXPECT_TRUE(missing.error);

	const fs::path empty = root / "empty.wav";
	// Zero seconds writes a valid WAV header with no frames after it.
	writeToneFile(empty, 8000, 1, 0);
	const DecodedSound none = decodeSoundFile(empty, kMaxBridgeToneFrames, resampler);
	EXPECT_FALSE(none.samples);
	EXPECT_FALSE(none.error);
}

// A damaged .m4a is refused with the decoder's words, never played in part
// and never a crash, however it is damaged.
TEST_F(SoundFolders, DamagedM4aFilesAreRefusedWithAnError)
{
	const fs::path whole = root / "whole.m4a";
	test::writeM4aFile(whole, "aac", 44100, 1, 1);
	std::string bytes;
	{
		std::ifstream in(whole, std::ios::binary);
		bytes.assign(std::istreambuf_iterator<char>(in), {});
	}
	// The fuzz loop below cuts at 64 places; with more than 1000 bytes these are at least 15 bytes
	// apart, so the steps reach different parts of the file.
	ASSERT_GT(bytes.size(), 1000u);
	auto write = [](const fs::path &f, const std::string &content) {
		std::ofstream(f, std::ios::binary | std::ios::trunc) << content;
	};
	struct Case {
		const char *name;
		std::function<void(const fs::path &)> write;
	};
	const Case cases[] = {
		{"junk", [&](const fs::path &f) { write(f, "not a sound file at all"); }},
		{"empty", [&](const fs::path &f) { write(f, ""); }},
		{"cut in half", [&](const fs::path &f) { write(f, bytes.substr(0, bytes.size() / 2)); }},
		{"a wav named m4a", [](const fs::path &f) { writeToneFile(f, 48000, 1, 0.2); }},
		{"container without its header", [&](const fs::path &f) { write(f, bytes.substr(bytes.size() / 2)); }},
	};
	for (const auto &c : cases) {
		const fs::path file = root / "damaged.m4a";
		c.write(file);
		const DecodedSound d = decodeSoundFile(file, kMaxBridgeToneFrames, nullptr);
		EXPECT_FALSE(d.samples) << c.name;
		// This has to be an ASSERT, since the next line dereferences the error.
		ASSERT_TRUE(d.error) << c.name;
		EXPECT_FALSE(d.error->empty()) << c.name;
		EXPECT_TRUE(soundFileProblem(file)) << c.name;
	}
	const DecodedSound missing = decodeSoundFile(root / "missing.m4a", kMaxBridgeToneFrames, nullptr);
	EXPECT_FALSE(missing.samples);
	EXPECT_TRUE(missing.error);

	// Cut anywhere or with bytes overwritten anywhere: an answer, whatever
	// it is, and no crash.
	for (std::size_t step = 0; step < 64; ++step) {
		const std::size_t at = bytes.size() * step / 64;
		std::string flipped = bytes;
		// The bound stops the last step from writing past the end of a short file. The value mixed
		// in changes with the index, and its low byte can be zero for at most one of the 16
		// positions, so the stretch is really altered.
		for (std::size_t i = at; i < std::min(bytes.size(), at + 16); ++i)
			flipped[i] = static_cast<char>(flipped[i] ^ (0x5a + i));
		for (const std::string &content : {bytes.substr(0, at), flipped}) {
			const fs::path file = root / "fuzz.m4a";
			write(file, content);
			const DecodedSound d = decodeSoundFile(file, kMaxBridgeToneFrames, nullptr);
			// A cut file must give samples or an error. An overwritten one keeps its full length
			// and may also read as a sound without frames, which gives neither, so the length
			// comparison lets that pass.
			EXPECT_TRUE(d.samples || d.error || content.size() == bytes.size()) << "at " << at;
			if (d.samples) {
				EXPECT_LE(d.samples->size(), kMaxBridgeToneFrames) << "at " << at;
			}
		}
	}
}

// A file is unplayable when any read fails as far as it is played, not only
// its first frames; a file that merely ends early plays what it has.
TEST_F(SoundFolders, AFileIsCheckedAsFarAsItIsPlayed)
{
	auto cut = [](const fs::path &file, double keep) {
		fs::resize_file(file, static_cast<std::uintmax_t>(fs::file_size(file) * keep));
	};
	struct Case {
		const char *name;
		std::function<void(const fs::path &)> write;
		// A file without frames counts as unplayable here, although decoding it reports no error.
		bool playable;
	};
	const Case cases[] = {
		{"sound", [](const fs::path &f) { writeToneFile(f, 44100, 2, 1); }, true},
		{"mp3",
			[](const fs::path &f) {
				writeToneFile(f, 48000, 1, 1, 440, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
			},
			true},
		{"no sound at all", [](const fs::path &f) { std::ofstream(f) << "not audio"; }, false},
		{"no frames", [](const fs::path &f) { writeToneFile(f, 8000, 1, 0); }, false},
		{"mp3 broken part way", [](const fs::path &f) { test::writeMp3BrokenPartWay(f); }, false},
		{"flac cut part way",
			[&](const fs::path &f) {
				writeToneFile(f, 48000, 1, 2, 440, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
				cut(f, 0.5);
			},
			false},
		{"wav cut part way",
			[&](const fs::path &f) {
				// Half of a 2 s PCM file still holds about 1 s of frames that read without an
				// error, unlike the compressed file above.
				writeToneFile(f, 48000, 1, 2);
				cut(f, 0.5);
			},
			true},
	};
	for (const auto &c : cases) {
		// The name has no extension, so the check has to tell the formats apart by their content.
		const fs::path file = root / "fixture";
		fs::remove(file);
		c.write(file);
		const auto problem = soundFileProblem(file);
		EXPECT_EQ(!problem, c.playable) << c.name << ": " << problem.value_or("");
	}
}

TEST(GeneratedTone, SamplesFollowTheCadence)
{
	const auto busy = synthesizeGeneratedTone(GeneratedTonePattern::busy);
	const auto congestion = synthesizeGeneratedTone(GeneratedTonePattern::congestion);
	ASSERT_EQ(busy.size(), kGeneratedToneFrames);
	ASSERT_EQ(congestion.size(), kGeneratedToneFrames);
	// The expected tone before its envelope: two sines of 3015.93 and 3895.57 radians a second,
	// that is 480 and 620 Hz. At 0.125 each they add up to 0.25 at most, the limit tested further
	// down.
	auto pair = [](std::uint32_t i) {
		const double t = i / 48000.0;
		return (std::sin(3015.928947446201 * t) + std::sin(3895.5748904513434 * t)) * 0.125;
	};
	struct Case {
		const std::vector<float> *samples;
		const char *name;
		std::uint32_t index;
		// The level expected of the burst at that frame. It rises over 480 frames, so frame 240
		// gives 240 / 480 = 0.5, and falls over the last 480: busy frame 23999 is one short of the
		// end at 24000 and gives 1 / 480. Busy repeats after 48000 frames, so 48240 is again at
		// 0.5.
		double envelope;
	};
	const Case cases[] = {
		{&busy, "busy", 0, 0.0},
		{&busy, "busy", 240, 0.5},
		{&busy, "busy", 480, 1.0},
		{&busy, "busy", 12345, 1.0},
		{&busy, "busy", 23520, 1.0},
		{&busy, "busy", 23999, 1.0 / 480},
		{&busy, "busy", 24000, 0.0},
		{&busy, "busy", 47999, 0.0},
		{&busy, "busy", 48240, 0.5},
		{&busy, "busy", 96480, 1.0},
		{&congestion, "congestion", 0, 0.0},
		{&congestion, "congestion", 6000, 1.0},
		{&congestion, "congestion", 12000, 0.0},
		{&congestion, "congestion", 24480, 1.0},
		{&congestion, "congestion", 143999, 0.0},
	};
	for (const auto &c : cases)
		EXPECT_NEAR((*c.samples)[c.index], pair(c.index) * c.envelope, 1e-6) << c.name << " sample " << c.index;
	for (const auto *s : {&busy, &congestion})
		for (float v : *s)
			ASSERT_LE(std::abs(v), 0.25f);
	// Congestion: six bursts, tone in the first half of every 24 000 frames.
	for (std::uint32_t k = 0; k < 6; ++k) {
		double on = 0, off = 0;
		for (std::uint32_t i = 0; i < 12000; ++i) {
			on += std::abs(congestion[k * 24000 + i]);
			off += std::abs(congestion[k * 24000 + 12000 + i]);
		}
		// A sum of 1000 over 12 000 frames is a mean level of about 0.083, which a tone of this
		// strength exceeds even with its ramps. The pause has to be exactly zero, not just quiet.
		EXPECT_GT(on, 1000.0) << "burst " << k;
		EXPECT_EQ(off, 0.0) << "pause " << k;
	}
}

TEST_F(SoundFolders, GeneratedFilesArePrivateReusedWhenCompleteAndRewrittenOtherwise)
{
	const fs::path dir = root / "generated";
	std::string line;
	const auto first = ensureGeneratedToneFile(GeneratedTonePattern::busy, dir, &line);
	ASSERT_TRUE(first) << line;
	EXPECT_EQ(first->filename(), "rovuzo_generated_busy.caf");
	EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
	EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
	// No resampler is needed, since the file is already 48 kHz mono.
	const DecodedSound decoded = decodeSoundFile(*first, kMaxBridgeToneFrames, nullptr);
	ASSERT_TRUE(decoded.samples);
	EXPECT_EQ(decoded.samples->size(), kGeneratedToneFrames);
	// Full scale is kept: the decoded samples are the synthesised values.
	const auto synthesized = synthesizeGeneratedTone(GeneratedTonePattern::busy);
	// The tone peaks at 0.25 or less, so a decoder that raised a float file to full scale would be
	// far more than one step off.
	for (std::uint32_t i : {240u, 480u, 12345u, 23999u, 24000u})
		EXPECT_NEAR((*decoded.samples)[i], synthesized[i] * 32767.0, 1.0) << "sample " << i;
	const auto written = fs::last_write_time(*first);

	struct Case {
		const char *name;
		std::function<void(const fs::path &)> damage;
		bool rewritten;
	};
	// The order matters: the reuse case compares with the time taken above, so it must come before
	// the cases that cause a rewrite.
	const Case cases[] = {
		{"complete file is reused", [](const fs::path &) {}, false},
		{"truncated file is rewritten", [](const fs::path &p) { fs::resize_file(p, 1000); }, true},
		{"foreign content is rewritten",
			[](const fs::path &p) {
				// This is a valid CAF file, but of another tone and only 48000 frames long, so
				// being readable is not enough to be kept.
				fs::remove(p);
				writeToneFile(p, 48000, 1, 1.0, 440, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
			},
			true},
		{"vanished file is written again", [](const fs::path &p) { fs::remove(p); }, true},
		{"a link is replaced, its target untouched",
			[this](const fs::path &p) {
				fs::remove(p);
				std::ofstream(root / "victim") << "keep";
				fs::create_symlink(root / "victim", p);
			},
			true},
	};
	for (const auto &c : cases) {
		c.damage(*first);
		const auto again = ensureGeneratedToneFile(GeneratedTonePattern::busy, dir, &line);
		ASSERT_EQ(again, first) << c.name << ": " << line;
		EXPECT_FALSE(fs::is_symlink(*again)) << c.name;
		const DecodedSound d = decodeSoundFile(*again, kMaxBridgeToneFrames, nullptr);
		ASSERT_TRUE(d.samples) << c.name;
		EXPECT_EQ(d.samples->size(), kGeneratedToneFrames) << c.name;
		if (!c.rewritten) {
			EXPECT_EQ(fs::last_write_time(*again), written) << c.name;
		}
	}
	// Writing through the link would have replaced this text.
	std::ifstream victim(root / "victim");
	std::string kept;
	victim >> kept;
	EXPECT_EQ(kept, "keep");
}

TEST_F(SoundFolders, GeneratedFileFailsInAFolderItCannotOwn)
{
	// An ordinary file stands where the folder should be, so the folder cannot be made even by a
	// privileged user.
	const fs::path notAFolder = root / "file";
	std::ofstream(notAFolder) << "x";
	std::string line;
	EXPECT_FALSE(ensureGeneratedToneFile(GeneratedTonePattern::congestion, notAFolder, &line));
	// Searching backwards from position 0 tests for a prefix; the reason that follows it is left
	// open.
	EXPECT_EQ(line.rfind("Generated tone write failed (congestion): ", 0), 0u) << line;
}

} // namespace
} // namespace rovuzo
