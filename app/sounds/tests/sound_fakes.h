// Fakes for the sound tests: a recording tone bus, recording outputs, a WAV
// writer for fixtures and a Goertzel filter.
#pragma once

#include <rovuzo/core/audio/tone_bus.h>
#include <rovuzo/sounds/sound_output.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace rovuzo::test {

class FakeToneBus final : public ToneBus {
public:
	bool ready = true;
	int refuseWith = 0; // the error of the next plays
	std::uint64_t nextHandle = 1;
	std::vector<std::string> calls; // "play slot count loop gain", "stop slot handle", "stopAll"
	bool isReady() override { return ready; }
	int playTracked(std::uint32_t slot, const std::int16_t *, std::uint32_t count, bool loop, std::uint64_t *handle,
		float gain) override
	{
		std::lock_guard lock(mutex);
		*handle = 0;
		calls.push_back("play " + std::to_string(slot) + " " + std::to_string(count) + (loop ? " loop" : "") +
				" gain=" + std::to_string(gain));
		if (refuseWith)
			return refuseWith;
		*handle = nextHandle++;
		return 0;
	}
	void stopTracked(std::uint32_t slot, std::uint64_t handle) override
	{
		std::lock_guard lock(mutex);
		calls.push_back("stop " + std::to_string(slot) + " " + std::to_string(handle));
	}
	void stopAll() override
	{
		std::lock_guard lock(mutex);
		calls.push_back("stopAll");
	}
	std::mutex mutex;
};

// Records what it was asked, synchronously.
class FakeOutput final : public SoundOutput {
public:
	explicit FakeOutput(OutputKey key, std::vector<std::string> &log) : key_(std::move(key)), log_(log) {}
	const OutputKey &key() const override { return key_; }
	void playOneShot(const std::filesystem::path &file, float volume) override
	{
		note("oneShot " + file.filename().string() + " " + std::to_string(volume));
	}
	void playSamples(SoundSamples samples, float) override
	{
		note("samples " + std::to_string(samples ? samples->size() : 0));
	}
	void startLoop(const std::filesystem::path &file, const std::string &key, float volume) override
	{
		note("startLoop " + key + " " + file.filename().string() + " " + std::to_string(volume));
	}
	void setLoopVolume(const std::string &key, float volume) override
	{
		note("loopVolume " + key + " " + std::to_string(volume));
	}
	void stopLoop(const std::string &key, std::function<void()> completion) override
	{
		note("stopLoop " + key);
		if (completion)
			completion();
	}
	void stopOneShot() override { note("stopOneShot"); }
	void shutDown() override { note("shutDown"); }

private:
	void note(const std::string &what)
	{
		log_.push_back(std::string(key_.destinationName()) + (key_.isSystemDefault() ? "" : ":" + name()) +
			       " " + what);
	}
	std::string name() const
	{
		if (const auto *u = std::get_if<OutputKey::DeviceUID>(&key_.value))
			return u->uid;
		if (const auto *i = std::get_if<OutputKey::DeviceID>(&key_.value))
			return std::to_string(i->id);
		return {};
	}
	OutputKey key_;
	std::vector<std::string> &log_;
};

// A mono or stereo 16-bit WAV file of a sine at `frequency`.
inline void writeToneFile(const std::filesystem::path &file, int rate, int channels, double seconds,
	double frequency = 440, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
	SF_INFO info{};
	info.samplerate = rate;
	info.channels = channels;
	info.format = format;
	SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
	if (!f)
		throw std::runtime_error("cannot write fixture " + file.string());
	const auto frames = static_cast<std::size_t>(rate * seconds);
	std::vector<double> data(frames * channels);
	for (std::size_t i = 0; i < frames; ++i)
		for (int c = 0; c < channels; ++c)
			data[i * channels + c] = 0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate);
	sf_writef_double(f, data.data(), static_cast<sf_count_t>(frames));
	sf_close(f);
}

// A 1 s MP3 of a 440 Hz sine whose second half is overwritten with noise:
// its first frames decode, a read further on fails.
inline void writeMp3BrokenPartWay(const std::filesystem::path &file)
{
	writeToneFile(file, 48000, 1, 1.0, 440, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
	std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
	f.seekg(0, std::ios::end);
	const auto size = static_cast<std::size_t>(f.tellg());
	f.seekp(static_cast<std::streamoff>(size / 2));
	for (std::size_t i = size / 2; i < size; ++i)
		f.put(static_cast<char>((i * 7919) & 0xff));
}

// The power of one frequency in the samples (Goertzel), normalised so that a
// full-scale sine gives about 0.25.
inline double goertzel(const std::int16_t *samples, std::size_t count, double frequency, double rate = 48000)
{
	if (count == 0)
		return 0;
	const double w = 2 * std::numbers::pi * frequency / rate;
	const double coeff = 2 * std::cos(w);
	double s1 = 0, s2 = 0;
	for (std::size_t i = 0; i < count; ++i) {
		const double s = samples[i] / 32768.0 + coeff * s1 - s2;
		s2 = s1;
		s1 = s;
	}
	const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
	return power / (static_cast<double>(count) * count);
}

} // namespace rovuzo::test
