/*
 * Connects sound outputs to the real system: the audio server, the device list, the file decoder
 * and the volume control. It fills one environment with these functions and returns a factory that
 * gives each new output a copy. It also picks the directory for generated tones and finds the
 * program's data directory.
 */
#include <rovuzo/sounds/system_sound_outputs.h>

#include <rovuzo/core/config/program_layout.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_stream.h>
#include <rovuzo/sounds/sound_files.h>

#include <charconv>
#include <cstdlib>

#include <unistd.h>

namespace rovuzo {

std::filesystem::path defaultGeneratedToneDir()
{
	// Takes a variable only if it holds an absolute path; unset, empty and relative values fall
	// through to the next choice.
	auto absolute = [](const char *name) -> std::optional<std::filesystem::path> {
		const char *v = std::getenv(name);
		if (!v || v[0] != '/')
			return std::nullopt;
		return std::filesystem::path(v);
	};
	if (auto runtime = absolute("XDG_RUNTIME_DIR"))
		return *runtime / "rovuzo";
	if (auto cache = absolute("XDG_CACHE_HOME"))
		return *cache / "Rovuzo" / "tones";
	if (auto home = absolute("HOME"))
		return *home / ".cache" / "Rovuzo" / "tones";
	// Last resort, with the effective user ID in the name so that users sharing the temporary
	// directory get different paths.
	return std::filesystem::temp_directory_path() / ("rovuzo-" + std::to_string(::geteuid()));
}

std::filesystem::path programBundleDir()
{
	return ProgramLayout::running().dataDir;
}

std::string formatPercent(float volume)
{
	char buf[32];
	const float v = volume * 100.0f;
	// Writes the shortest text that reads back as the same float, whatever the locale: 0.25 gives
	// "25".
	auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
	return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::function<std::shared_ptr<SoundOutput>(const OutputKey &)> makeSystemSoundOutputs(
	std::function<void(std::string_view)> log, MonoResampler resampler,
	std::function<void(const OutputKey &, const std::string &)> loopFailed, SoundOutputOwner owner)
{
	using platform::AudioHardware;
	SoundOutputEnvironment env;
	env.owner = owner;
	// Connects when the first sound plays, not while the program starts.
	env.backend = platform::makeAudioStreamBackendOnFirstUse(
		[] { return platform::makePulseAudioStreamBackend("Rovuzo sounds"); });
	env.log = log;
	env.load = [resampler](const std::filesystem::path &file, std::string *error) -> SoundSamples {
		DecodedSound d = decodeSoundFile(file, kMaxOutputSoundFrames, resampler);
		// The reason is written through error unchecked, so callers must pass a valid pointer, as
		// the stream output does.
		if (!d.samples) {
			*error = d.error.value_or("no audio");
			return nullptr;
		}
		return std::make_shared<const std::vector<std::int16_t>>(std::move(*d.samples));
	};
	env.outputDeviceID = [](const std::string &uid) { return AudioHardware::outputDeviceID(uid); };
	env.deviceUID = [](std::uint32_t id) { return AudioHardware::deviceUID(id); };
	env.guardVolume = [](std::uint32_t deviceID) -> std::function<std::optional<std::string>(const std::string &)> {
		auto snapshot = AudioHardware::captureOutputVolumeSnapshot(deviceID);
		// With no snapshot there is nothing to restore, and the empty function tells the output to
		// skip both restores.
		if (!snapshot)
			return nullptr;
		return [snapshot = *snapshot](const std::string &context) -> std::optional<std::string> {
			using Result = AudioHardware::OutputVolumeRestoreResult;
			// The snapshot is held by value, so this can run more than once. A result that is
			// neither a restore nor a failure gives no log line.
			const Result r = AudioHardware::restoreOutputVolumeIfNeeded(snapshot, 0.005f);
			if (const auto *restored = std::get_if<Result::Restored>(&r.value))
				return "Output volume restored " + formatPercent(restored->from) + "% -> " +
				       formatPercent(restored->to) + "% (" + context + ")";
			if (std::holds_alternative<Result::Failed>(r.value))
				return "Output volume restore failed (" + context + ")";
			return std::nullopt;
		};
	};
	env.loopFailed = std::move(loopFailed);
	// The outputs share the backend held in env, and with it the connection made at first use.
	return [env](const OutputKey &key) { return makeStreamSoundOutput(key, env); };
}

} // namespace rovuzo
