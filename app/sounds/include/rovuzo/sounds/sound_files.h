// Sound files: where a theme sound's file is found, decoding a file into the
// tone bus's format (48000 Hz mono signed 16-bit), and the generated busy and
// congestion tones.
#pragma once

#include <rovuzo/common/theme_sound.h>
#include <rovuzo/core/audio/tone_bus.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo {

// The extensions tried, in this order.
inline constexpr std::array<std::string_view, 6> kSoundExtensions = {"wav", "aiff", "aif", "caf", "m4a", "mp3"};

// The first file of the sound: the user's folder first, then the bundle's
// "Sounds" folder, then the bundle folder itself; within each folder the
// extensions in order. Looks again on every call.
std::optional<std::filesystem::path> findSoundFile(
	ThemeSound sound, const std::filesystem::path &userDir, const std::filesystem::path &bundleDir);
// The sound's file in one folder: the first extension that exists.
std::optional<std::filesystem::path> findSoundFileIn(ThemeSound sound, const std::filesystem::path &dir);

// At most 15 s at 48000 Hz: the tone bus's limit per tone.
inline constexpr std::uint32_t kMaxBridgeToneFrames = 720000;
// At most 60 s at 48000 Hz: what a device output plays of a file.
inline constexpr std::uint32_t kMaxOutputSoundFrames = 60 * 48000;

struct DecodedSound {
	std::optional<std::vector<std::int16_t>> samples;
	// Set when the file could not be opened or read: the text to log.
	std::optional<std::string> error;
};

// The file's first maxFrames / 48000 seconds as 48000 Hz mono: .m4a files
// through libavformat and libavcodec, every other file through libsndfile.
// A file that cannot be opened or read is refused with an error text.
DecodedSound decodeSoundFile(
	const std::filesystem::path &file, std::uint32_t maxFrames, const MonoResampler &resampler);

// Why the file cannot be played (the text to log), or none when its decoder
// opens it as sound and reads it without an error as far as it is ever
// played (kMaxOutputSoundFrames). A file that ends early is no problem.
std::optional<std::string> soundFileProblem(const std::filesystem::path &file);

enum class GeneratedTonePattern { busy, congestion };
std::string_view name(GeneratedTonePattern pattern);
// "rovuzo_generated_busy.caf" or "rovuzo_generated_congestion.caf".
std::string generatedToneFileName(GeneratedTonePattern pattern);

// 3 s of 480 Hz with 620 Hz in the pattern's cadence at 48000 Hz, peak 0.25.
inline constexpr std::uint32_t kGeneratedToneFrames = 144000;
std::vector<float> synthesizeGeneratedTone(GeneratedTonePattern pattern);

// The pattern's file in `dir` (created 0700 when missing): reused when it
// decodes to exactly kGeneratedToneFrames mono frames at 48000 Hz, else
// written anew through a temporary file and a rename; links are never
// followed. None with the failure line in *logLine.
std::optional<std::filesystem::path> ensureGeneratedToneFile(
	GeneratedTonePattern pattern, const std::filesystem::path &dir, std::string *logLine);

} // namespace rovuzo
