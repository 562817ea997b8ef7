// Sound outputs on the sound server, with its devices and volumes.
#pragma once

#include <rovuzo/core/audio/tone_bus.h>
#include <rovuzo/sounds/sound_output.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace rovuzo {

// Outputs on playback streams of one connection to the sound server; files
// are decoded whole (at most 60 s) to 48000 Hz mono. `loopFailed` is handed
// to every output; `owner` chooses the texts of their log lines.
std::function<std::shared_ptr<SoundOutput>(const OutputKey &)> makeSystemSoundOutputs(
	std::function<void(std::string_view)> log, MonoResampler resampler,
	std::function<void(const OutputKey &, const std::string &loopKey)> loopFailed,
	SoundOutputOwner owner = SoundOutputOwner::soundManager);

// The private per-user folder of the generated tones: "rovuzo" in
// $XDG_RUNTIME_DIR, else "Rovuzo/tones" in $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path defaultGeneratedToneDir();
// The folder of the running program's own files (its "Sounds" folder holds
// the theme): beside the program in a build tree, PREFIX/share/rovuzo when
// installed.
std::filesystem::path programBundleDir();

// "Output volume restored 80% -> 62.5% (context)" for a restore, "Output
// volume restore failed (context)" for a failure, nothing otherwise.
std::string formatPercent(float volume);

} // namespace rovuzo
