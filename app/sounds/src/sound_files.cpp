/*
 * Finds sound files, decodes them to 16-bit mono at 48000 Hz, checks whether they can be played,
 * and writes the two generated tones to disk. decodeSoundFile and soundFileProblem send .m4a names
 * to M4aFile and the rest to libsndfile, and both limit how much of the source they read.
 * ensureGeneratedToneFile reuses a complete file when there is one; otherwise it synthesizes the
 * samples, writes them under a temporary name and renames that file into place. Errors are
 * returned as text, and a missing result without text means there was nothing to play.
 */
#include <rovuzo/sounds/sound_files.h>

#include "m4a_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rovuzo {

namespace fs = std::filesystem;

std::optional<fs::path> findSoundFileIn(ThemeSound sound, const fs::path &dir)
{
	// An empty folder would turn the candidate into a relative path and search the working
	// directory.
	if (dir.empty())
		return std::nullopt;
	const std::string stem(filenameStem(sound));
	for (auto ext : kSoundExtensions) {
		fs::path candidate = dir / (stem + "." + std::string(ext));
		// The error code overload keeps an unreadable folder from throwing; the candidate just
		// counts as absent.
		std::error_code ec;
		if (fs::is_regular_file(candidate, ec))
			return candidate;
	}
	return std::nullopt;
}

// The user's folder wins over the bundle. Callers pass an empty userDir to look only among the
// program's own sounds.
std::optional<fs::path> findSoundFile(ThemeSound sound, const fs::path &userDir, const fs::path &bundleDir)
{
	for (const fs::path &dir : {userDir, bundleDir / "Sounds", bundleDir})
		if (auto file = findSoundFileIn(sound, dir))
			return file;
	return std::nullopt;
}

namespace {

struct SndFile {
	SNDFILE *file = nullptr;
	~SndFile()
	{
		if (file)
			sf_close(file);
	}
};

} // namespace

// A result with neither samples nor error means no usable audio, or a rate other than 48000 Hz
// with no resampler to convert it. A read that stops early still plays what was read.
DecodedSound decodeSoundFile(const fs::path &file, std::uint32_t maxFrames, const MonoResampler &resampler)
{
	if (isM4aFile(file))
		return M4aFile(file).decode(maxFrames);
	DecodedSound result;
	SF_INFO info{};
	SndFile f;
	f.file = sf_open(file.c_str(), SFM_READ, &info);
	if (!f.file) {
		result.error = sf_strerror(nullptr);
		return result;
	}
	// The upper frame limit is the largest 32-bit count, so the narrowing of `got` below cannot
	// lose bits.
	if (info.samplerate <= 0 || info.frames < 1 || info.frames > 4294967295LL || info.channels < 1)
		return result;
	const auto rate = static_cast<std::uint64_t>(info.samplerate);
	// The source frames that make maxFrames at 48000 Hz.
	const std::uint64_t sourceCap = (rate * maxFrames + 47999) / 48000;
	// The cap is rounded up so that a short request never becomes zero: at 44100 Hz one output
	// frame gives (44100 + 47999) / 48000 = 1.
	const auto frames = static_cast<std::uint64_t>(std::min<sf_count_t>(info.frames, sourceCap));
	// Read as float, which libsndfile scales to -1...1 for every encoding.
	std::vector<float> interleaved(frames * static_cast<std::uint64_t>(info.channels));
	const sf_count_t got = sf_readf_float(f.file, interleaved.data(), static_cast<sf_count_t>(frames));
	if (got < 0 || (got == 0 && sf_error(f.file) != SF_ERR_NO_ERROR)) {
		result.error = sf_strerror(f.file);
		return result;
	}
	const auto read = static_cast<std::uint32_t>(got);
	if (read == 0)
		return result;
	// Channels beyond one are averaged.
	std::vector<std::int16_t> mono(read);
	const int channels = info.channels;
	for (std::uint32_t i = 0; i < read; ++i) {
		double sum = 0;
		for (int c = 0; c < channels; ++c)
			sum += interleaved[static_cast<std::size_t>(i) * channels + c];
		// Float files may exceed full scale, so the average is clamped before narrowing. Stereo
		// samples 0.5 and 1.0 average 0.75 and become 24575; a mean of 1.5 becomes 32767.
		const double v = std::clamp(sum / channels * 32767.0, -32768.0, 32767.0);
		mono[i] = static_cast<std::int16_t>(std::lrint(v));
	}
	std::optional<std::vector<std::int16_t>> converted;
	if (info.samplerate == 48000)
		converted = std::move(mono);
	else if (resampler)
		converted = resampler(mono.data(), read, static_cast<std::uint32_t>(info.samplerate), 1);
	if (!converted || converted->empty())
		return result;
	// The rounded-up source length can yield slightly more than was asked for.
	if (converted->size() > maxFrames)
		converted->resize(maxFrames);
	result.samples = std::move(converted);
	return result;
}

// Returns nothing when the file is playable. Unlike decodeSoundFile, it treats an error after some
// good frames as a failure, so it reads in chunks and discards the samples.
std::optional<std::string> soundFileProblem(const fs::path &file)
{
	if (isM4aFile(file)) {
		DecodedSound decoded = M4aFile(file).decode(kMaxOutputSoundFrames);
		if (decoded.error)
			return decoded.error;
		if (!decoded.samples)
			return std::string("no audio");
		return std::nullopt;
	}
	SF_INFO info{};
	SndFile f;
	f.file = sf_open(file.c_str(), SFM_READ, &info);
	if (!f.file)
		return std::string(sf_strerror(nullptr));
	// What decodeSoundFile refuses.
	if (info.samplerate <= 0 || info.frames < 1 || info.frames > 4294967295LL || info.channels < 1)
		return std::string("no audio");
	// Read through as far as it is played: a file can decode at first and
	// fail further on.
	const auto rate = static_cast<std::uint64_t>(info.samplerate);
	const std::uint64_t cap = (rate * kMaxOutputSoundFrames + 47999) / 48000;
	const auto frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.frames), cap);
	constexpr sf_count_t chunk = 4096;
	std::vector<float> buffer(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(info.channels));
	std::uint64_t read = 0;
	while (read < frames) {
		const auto want = static_cast<sf_count_t>(std::min<std::uint64_t>(chunk, frames - read));
		const sf_count_t got = sf_readf_float(f.file, buffer.data(), want);
		if (got < 0 || sf_error(f.file) != SF_ERR_NO_ERROR)
			return std::string(sf_strerror(f.file));
		// A header may promise more frames than the file holds; ending early without an error is
		// accepted if something was read.
		if (got == 0)
			break;
		read += static_cast<std::uint64_t>(got);
	}
	if (read == 0)
		return std::string("no audio");
	return std::nullopt;
}

std::string_view name(GeneratedTonePattern pattern)
{
	return pattern == GeneratedTonePattern::busy ? "busy" : "congestion";
}

std::string generatedToneFileName(GeneratedTonePattern pattern)
{
	return "rovuzo_generated_" + std::string(name(pattern)) + ".caf";
}

// Two sines sound during the first half of each period and silence fills the rest: 0.5 of 1 second
// for busy, 0.25 of 0.5 seconds for congestion. The factors keep the peak within 0.25.
std::vector<float> synthesizeGeneratedTone(GeneratedTonePattern pattern)
{
	const double r = 48000;
	const std::uint32_t n = kGeneratedToneFrames;
	const double p = pattern == GeneratedTonePattern::busy ? 1.0 : 0.5;
	const double q = pattern == GeneratedTonePattern::busy ? 0.5 : 0.25;
	auto atLeastOne = [](double v) { return v < 2 ? 1.0 : std::floor(v); };
	const double P = atLeastOne(p * r);
	const double Q = atLeastOne(q * r);
	const double R = atLeastOne(0.01 * r);
	std::vector<float> out(n, 0.0f);
	// Position within the current period, counted in samples; it restarts at P.
	double k = 0;
	for (std::uint32_t i = 0; i < n; ++i) {
		const double t = i / r;
		if (std::fmod(t, p) < q) {
			// Fades each burst in and out over R = 480 samples to avoid clicks. For busy, Q is
			// 24000, so the gain is 0.5 at k = 240 and again at k = 23760.
			const double e = std::max(0.0, std::min({k / R, 1.0, (Q - k) / R}));
			const double v =
				(std::sin(3015.928947446201 * t) + std::sin(3895.5748904513434 * t)) * 0.5 * 0.25 * e;
			out[i] = static_cast<float>(v);
		}
		k += 1;
		if (k >= P)
			k = 0;
	}
	return out;
}

namespace {

// True when the file at `path` (not a link) holds exactly the expected tone format.
bool isCompleteGeneratedTone(const fs::path &path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st {};
	// Checked on the open descriptor, so the answer concerns the very file that is read next.
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
		::close(fd);
		return false;
	}
	SF_INFO info{};
	// SF_TRUE hands the descriptor to libsndfile, so nothing below closes it separately.
	SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
	if (!f)
		return false;
	bool ok = info.frames == kGeneratedToneFrames && info.channels == 1 && info.samplerate == 48000;
	if (ok) {
		std::vector<float> samples(kGeneratedToneFrames);
		// Reading every frame catches a truncated file whose header still looks right.
		ok = sf_readf_float(f, samples.data(), kGeneratedToneFrames) == kGeneratedToneFrames;
	}
	sf_close(f);
	return ok;
}

bool ensurePrivateDirectory(const fs::path &dir, std::string *error)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	struct stat st {};
	// The outcome of create_directories is judged here instead; lstat makes a link fail even when
	// it leads to a folder.
	if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
		*error = "folder not usable: " + dir.string();
		return false;
	}
	if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
		*error = std::strerror(errno);
		return false;
	}
	return true;
}

} // namespace

// logLine must not be null; it is written only on failure.
std::optional<fs::path> ensureGeneratedToneFile(GeneratedTonePattern pattern, const fs::path &dir, std::string *logLine)
{
	const std::string patternName(name(pattern));
	std::string error;
	if (!ensurePrivateDirectory(dir, &error)) {
		*logLine = "Generated tone write failed (" + patternName + "): " + error;
		return std::nullopt;
	}
	const fs::path target = dir / generatedToneFileName(pattern);
	if (isCompleteGeneratedTone(target))
		return target;
	const std::vector<float> samples = synthesizeGeneratedTone(pattern);
	if (samples.size() != kGeneratedToneFrames) {
		*logLine = "Generated tone failed: unable to allocate buffer";
		return std::nullopt;
	}
	std::random_device rd;
	// The temporary file sits in the same folder because rename replaces a file in one step only
	// within a file system.
	const fs::path temporary = dir / ("." + generatedToneFileName(pattern) + "." + std::to_string(rd()) + ".tmp");
	const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		*logLine = "Generated tone write failed (" + patternName + "): " + std::strerror(errno);
		return std::nullopt;
	}
	SF_INFO info{};
	info.samplerate = 48000;
	info.channels = 1;
	info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
	// SF_FALSE keeps the descriptor open past sf_close, which finishes the file, so that fsync can
	// then flush all of it before the rename.
	SNDFILE *f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
	bool ok = f != nullptr;
	std::string failure = f ? std::string() : sf_strerror(nullptr);
	if (f) {
		ok = sf_writef_float(f, samples.data(), kGeneratedToneFrames) == kGeneratedToneFrames;
		if (!ok)
			failure = sf_strerror(f);
		sf_write_sync(f);
		sf_close(f);
	}
	if (ok && ::fsync(fd) != 0) {
		ok = false;
		failure = std::strerror(errno);
	}
	::close(fd);
	if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
		ok = false;
		failure = std::strerror(errno);
	}
	if (!ok) {
		::unlink(temporary.c_str());
		*logLine = "Generated tone write failed (" + patternName + "): " + failure;
		return std::nullopt;
	}
	return target;
}

} // namespace rovuzo
