// .m4a sound files (AAC or ALAC in an MP4 container) through libavformat,
// libavcodec and libswresample, which are opened on the first such file.
#pragma once

#include <rovuzo/sounds/sound_files.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace rovuzo {

// True for a name ending in ".m4a".
bool isM4aFile(const std::filesystem::path &file);

// One open .m4a file, read once from the start.
class M4aFile {
public:
	// Opens the file with the MP4 demuxer only and readies the decoder of
	// its first audio stream; error() says why when that fails.
	explicit M4aFile(const std::filesystem::path &file);
	~M4aFile();
	M4aFile(const M4aFile &) = delete;
	M4aFile &operator=(const M4aFile &) = delete;

	const std::optional<std::string> &error() const { return error_; }

	// The first maxFrames / 48000 seconds as 48000 Hz mono: no samples and
	// no error for a file without audio; an error for any failing read or
	// decode up to that point.
	DecodedSound decode(std::uint32_t maxFrames);

private:
	struct Av;
	std::unique_ptr<Av> av_;
	std::optional<std::string> error_;
};

} // namespace rovuzo
