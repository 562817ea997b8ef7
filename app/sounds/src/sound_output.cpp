/*
 * Plays short sounds and named loops through one playback stream per output, mixed in software.
 * Public calls only post work to the output's queue; there the stream is opened on demand, the
 * file is loaded and a player is set up. The stream's render callback mixes the players on its own
 * thread, so players are touched only under the mix lock, while the stream and timers belong to
 * the queue. When a one-shot runs out, render posts back to the queue, which closes the stream
 * after an idle period. A stream that fails is closed and its playing loops are reported.
 */
#include <rovuzo/sounds/sound_output.h>

#include <rovuzo/platform/audio_stream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace rovuzo {

// Prefers the UID over the numeric ID. No ID at all means the system default, and an ID whose UID
// is missing or empty is kept as the plain number.
OutputKey OutputKey::forDevice(std::optional<std::uint32_t> deviceID,
	const std::function<std::optional<std::string>(std::uint32_t)> &deviceUID)
{
	if (!deviceID)
		return systemDefault();
	if (deviceUID)
		if (auto uid = deviceUID(*deviceID); uid && !uid->empty())
			return OutputKey::deviceUID(*uid);
	return OutputKey::deviceID(*deviceID);
}

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall time can't bend the result; parts of a
// millisecond are cut off.
long long elapsedMs(Clock::time_point since)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One player of the mixer: a sound and where it is.
struct Player {
	SoundSamples samples;
	// Index of the next sample to mix; it equals the sample count once the sound has been read to
	// its end.
	std::size_t position = 0;
	float volume = 1;
	bool playing = false;
};

// Has to be owned by a shared_ptr, because queued work, timers and callbacks reach it through
// weak_from_this().
class StreamSoundOutput final : public SoundOutput, public std::enable_shared_from_this<StreamSoundOutput> {
public:
	StreamSoundOutput(OutputKey key, SoundOutputEnvironment env)
	    : key_(std::move(key)), env_(std::move(env)),
	      queue_(std::make_shared<DispatchQueue>("rovuzo.sound.output." + std::string(key_.destinationName())))
	{
	}
	// The stream must go first: its render callback uses the lock and the players, which are
	// declared after stream_ and would otherwise be destroyed before it.
	~StreamSoundOutput() override { closeStream(); }

	const OutputKey &key() const override { return key_; }

	void playOneShot(const std::filesystem::path &file, float volume) override
	{
		onQueue([file, volume](StreamSoundOutput &o) {
			if (!o.startIfNeeded())
				return;
			std::string error;
			auto samples = o.env_.load ? o.env_.load(file, &error) : nullptr;
			if (!samples) {
				o.log("SoundOutput playOneShot failed (dest=" + o.dest() +
					") url=" + file.filename().string() + " err=" + error);
				return;
			}
			o.startOneShot(std::move(samples), volume);
		});
	}

	void playSamples(SoundSamples samples, float volume) override
	{
		onQueue([samples = std::move(samples), volume](StreamSoundOutput &o) {
			if (o.startIfNeeded() && samples && !samples->empty())
				o.startOneShot(samples, volume);
		});
	}

	void startLoop(const std::filesystem::path &file, const std::string &key, float volume) override
	{
		onQueue([file, key, volume](StreamSoundOutput &o) {
			if (!o.startIfNeeded()) {
				o.reportLoopFailed(key);
				return;
			}
			std::string error;
			auto samples = o.env_.load ? o.env_.load(file, &error) : nullptr;
			if (!samples || samples->empty()) {
				o.log("SoundOutput startLoop failed (dest=" + o.dest() +
					") url=" + file.filename().string() + " err=" + error);
				o.reportLoopFailed(key);
				o.scheduleIdleStop();
				return;
			}
			bool replacing = false;
			{
				// The file is loaded before the lock is taken, so the render thread waits only for
				// the swap of the player.
				std::lock_guard lock(o.mix_);
				// A new key gets a default player here, with playing false, so only a loop that
				// was still sounding counts as replaced. The new one starts from its first sample.
				auto &p = o.loops_[key];
				replacing = p.playing;
				p = Player{std::move(samples), 0, volume, true};
			}
			o.log("SoundOutput loop started dest=" + o.dest() + " key=" + key +
				" url=" + file.filename().string() + " replacing=" + (replacing ? "yes" : "no"));
		});
	}

	void setLoopVolume(const std::string &key, float volume) override
	{
		// Takes effect from the next block render mixes. An unknown key is ignored, and the next
		// startLoop for the key sets its own volume.
		onQueue([key, volume](StreamSoundOutput &o) {
			std::lock_guard lock(o.mix_);
			if (auto it = o.loops_.find(key); it != o.loops_.end())
				it->second.volume = volume;
		});
	}

	void stopLoop(const std::string &key, std::function<void()> completion) override
	{
		// Posts by hand instead of through onQueue, since the completion has to run even when the
		// output is gone or the key was never started.
		std::weak_ptr<StreamSoundOutput> weak = weak_from_this();
		queue_->async([weak, key, completion = std::move(completion)] {
			if (auto o = weak.lock()) {
				bool wasPlaying = false;
				bool existed = false;
				{
					std::lock_guard lock(o->mix_);
					if (auto it = o->loops_.find(key); it != o->loops_.end()) {
						existed = true;
						wasPlaying = it->second.playing;
						// The entry stays in the map, silent, until the key is started again or
						// shutDown clears the map.
						it->second.playing = false;
					}
				}
				if (wasPlaying)
					o->log("SoundOutput loop stopped dest=" + o->dest() + " key=" + key);
				if (existed)
					o->scheduleIdleStop();
			}
			if (completion)
				completion();
		});
	}

	void stopOneShot() override
	{
		onQueue([](StreamSoundOutput &o) {
			{
				std::lock_guard lock(o.mix_);
				o.oneShot_.playing = false;
			}
			o.scheduleIdleStop();
		});
	}

	void shutDown() override
	{
		onQueue([](StreamSoundOutput &o) {
			// The idle timer has nothing left to do once the stream is closed here. A later play
			// call opens a new stream.
			o.stopWork_.cancel();
			{
				std::lock_guard lock(o.mix_);
				o.oneShot_ = {};
				o.loops_.clear();
			}
			o.closeStream();
		});
	}

private:
	template <typename F>
	void onQueue(F fn)
	{
		// Queued work holds no reference, so it doesn't keep the output alive; if the output has
		// gone by then, fn is dropped. While fn runs, the locked pointer keeps the output in
		// place.
		std::weak_ptr<StreamSoundOutput> weak = weak_from_this();
		queue_->async([weak, fn = std::move(fn)]() mutable {
			if (auto o = weak.lock())
				fn(*o);
		});
	}

	std::string dest() const { return std::string(key_.destinationName()); }
	void log(const std::string &line) const
	{
		if (env_.log)
			env_.log(line);
	}

	// A start that keeps failing the same way is told once, until one works;
	// in the owner's words (the DTMF tone player names the destination on a
	// line of its own).
	void logStartFailure(const std::string &forSounds, const std::string &forDTMF)
	{
		const bool dtmf = env_.owner == SoundOutputOwner::dtmfTonePlayer;
		const std::string line = dtmf ? "DTMF tone engine start failed: " + forDTMF
					      : "SoundOutput engine start failed: " + forSounds;
		if (line == lastStartFailure_)
			return;
		lastStartFailure_ = line;
		log(line);
		if (dtmf)
			log("DTMF tone engine did not start (dest=" + dest() + ")");
	}
	std::string volumeContext() const
	{
		return env_.owner == SoundOutputOwner::dtmfTonePlayer ? "dtmf-output-start" : "sound-output-start";
	}

	void startOneShot(SoundSamples samples, float volume)
	{
		std::uint64_t generation = 0;
		{
			std::lock_guard lock(mix_);
			// The new number makes a finish notice still queued for the previous one-shot stale.
			// If sound 1 ends and sound 2 starts before the notice runs, the notice carries 1, the
			// counter is 2, and sound 2 plays on.
			generation = ++oneShotGeneration_;
			oneShot_ = Player{std::move(samples), 0, volume, true};
		}
		(void)generation;
	}

	// The stream is the output's engine: open while anything plays.
	bool startIfNeeded()
	{
		// A pending idle close is called off even if the stream is already open, as a new sound is
		// about to use it.
		stopWork_.cancel();
		if (stream_)
			return true;
		std::optional<std::uint32_t> deviceId;
		std::string deviceName; // empty: the server's default
		if (const auto *byUID = std::get_if<OutputKey::DeviceUID>(&key_.value)) {
			// A UID that matches no present device leaves the ID and the name empty, so the stream
			// opens on the server's default.
			deviceId = env_.outputDeviceID ? env_.outputDeviceID(byUID->uid) : std::nullopt;
			if (deviceId)
				deviceName = byUID->uid;
		} else if (const auto *byID = std::get_if<OutputKey::DeviceID>(&key_.value)) {
			deviceId = byID->id;
			if (auto uid = env_.deviceUID ? env_.deviceUID(byID->id) : std::nullopt)
				deviceName = *uid;
		}
		// The guard is asked for before the stream opens, so that it can capture the volume as it
		// was before opening; the function it returns is called afterwards.
		std::function<std::optional<std::string>(const std::string &)> restore;
		if (deviceId && env_.guardVolume)
			restore = env_.guardVolume(*deviceId);
		if (!env_.backend) {
			logStartFailure("no sound server", "no sound server");
			return false;
		}
		const auto started = Clock::now();
		std::weak_ptr<StreamSoundOutput> weak = weak_from_this();
		platform::StreamCallbacks callbacks;
		// Holds a plain pointer, which is valid only because the stream is reset before the
		// output's members are destroyed.
		callbacks.render = [this](std::int16_t *out, std::uint32_t frames) { render(out, frames); };
		// Runs on the sound server's thread, which must never hold the
		// output: the last reference let go there would end the output, and
		// with it the backend, on that backend's own thread.
		callbacks.failed = [weak, queue = queue_](int error) {
			queue->async([weak, error] {
				if (auto self = weak.lock())
					self->streamFailed(error);
			});
		};
		std::unique_ptr<platform::AudioStream> stream;
		const int err = env_.backend->open(platform::StreamDirection::playback, deviceName,
			platform::StreamFormat{48000, 1}, 480, std::move(callbacks), &stream);
		// An open that reports no error but hands back no stream also counts as a failure.
		if (err != 0 || !stream) {
			logStartFailure(platform::streamErrorText(err), platform::streamErrorText(err));
			return false;
		}
		if (const auto ms = elapsedMs(started); ms >= 200)
			log("Perf: SoundOutput engine.start took " + std::to_string(ms) + "ms dest=" + dest());
		stream_ = std::move(stream);
		// After a successful start the same failure is news again and will be logged.
		lastStartFailure_.clear();
		if (restore) {
			// The volume is put back at once and again after a delay. The delayed run holds the
			// output weakly and is cancelled when the stream closes.
			if (auto line = restore(volumeContext() + " dest=" + dest()))
				log(*line);
			std::weak_ptr<StreamSoundOutput> later = weak_from_this();
			restoreWork_ = queue_->after(env_.delayedVolumeRestore, [later, restore] {
				if (auto o = later.lock())
					if (auto line = restore(o->volumeContext() + "-delayed dest=" + o->dest()))
						o->log(*line);
			});
		}
		return true;
	}

	void render(std::int16_t *out, std::uint32_t frames)
	{
		// Sums are kept in 32 bits and cut to the 16-bit range only at the end. Two players giving
		// 30000 and 10000 add up to 40000, which goes out as 32767 instead of wrapping to a
		// negative value.
		std::vector<std::int32_t> mix(frames, 0);
		bool oneShotEnded = false;
		std::uint64_t generation = 0;
		{
			std::lock_guard lock(mix_);
			// Returns true only in the block where a one-shot runs out. With 480 frames a block, a
			// sound of 500 samples gives 480, then 20 and ends; one of exactly 480 ends at the
			// start of the second block. The rest of the block stays as the other players fill it.
			auto add = [&](Player &p, bool loop) {
				if (!p.playing || !p.samples || p.samples->empty())
					return false;
				const auto &s = *p.samples;
				for (std::uint32_t i = 0; i < frames; ++i) {
					if (p.position >= s.size()) {
						if (!loop) {
							p.playing = false;
							return true;
						}
						// A loop can wrap in the middle of a block, and more than once if it is
						// shorter than the block. The check for empty samples above ensures that
						// index 0 exists.
						p.position = 0;
					}
					mix[i] += static_cast<std::int32_t>(std::lround(s[p.position++] * p.volume));
				}
				return false;
			};
			oneShotEnded = add(oneShot_, false);
			// Read under the same lock as the end of the sound, so the number belongs to the
			// one-shot that ended.
			generation = oneShotGeneration_;
			for (auto &[key, p] : loops_)
				add(p, true);
		}
		for (std::uint32_t i = 0; i < frames; ++i)
			out[i] = static_cast<std::int16_t>(std::clamp(mix[i], -32768, 32767));
		if (oneShotEnded) {
			std::weak_ptr<StreamSoundOutput> weak = weak_from_this();
			// The idle timer and the stream belong to the queue, so the render thread only passes
			// the news on.
			queue_->async([weak, generation] {
				if (auto o = weak.lock())
					o->oneShotFinished(generation);
			});
		}
	}

	void oneShotFinished(std::uint64_t generation)
	{
		{
			std::lock_guard lock(mix_);
			if (generation == oneShotGeneration_)
				oneShot_.playing = false;
		}
		// Armed even for a stale notice, because the timer checks for playing sounds when it
		// fires.
		scheduleIdleStop();
	}

	void streamFailed(int error)
	{
		// Keys are gathered under the lock but reported after it is released and the stream is
		// closed, so the callback runs without the mix lock. A one-shot that is cut off gets no
		// report.
		std::vector<std::string> failedLoops;
		{
			std::lock_guard lock(mix_);
			oneShot_.playing = false;
			for (auto &[key, p] : loops_)
				if (p.playing) {
					p.playing = false;
					failedLoops.push_back(key);
				}
		}
		log("SoundOutput stream ended dest=" + dest() + " err=" + std::to_string(error));
		closeStream();
		for (const auto &key : failedLoops)
			reportLoopFailed(key);
	}

	void reportLoopFailed(const std::string &key)
	{
		if (env_.loopFailed)
			env_.loopFailed(key_, key);
	}

	void scheduleIdleStop()
	{
		// Each call starts the idle period afresh, leaving at most one timer pending. When it
		// fires, anything still playing keeps the stream open.
		stopWork_.cancel();
		std::weak_ptr<StreamSoundOutput> weak = weak_from_this();
		stopWork_ = queue_->after(env_.idleStop, [weak] {
			auto o = weak.lock();
			if (!o)
				return;
			{
				std::lock_guard lock(o->mix_);
				if (o->oneShot_.playing)
					return;
				for (const auto &[key, p] : o->loops_)
					if (p.playing)
						return;
			}
			o->closeStream();
		});
	}

	void closeStream()
	{
		restoreWork_.cancel();
		stream_.reset(); // no render runs after this
	}

	const OutputKey key_;
	const SoundOutputEnvironment env_;
	const std::shared_ptr<DispatchQueue> queue_;
	// On the queue only.
	std::unique_ptr<platform::AudioStream> stream_;
	// The last failure line logged, empty after a successful start.
	std::string lastStartFailure_;
	Cancellable stopWork_;
	Cancellable restoreWork_;
	// Shared with the render thread.
	std::mutex mix_;
	Player oneShot_;
	std::uint64_t oneShotGeneration_ = 0;
	std::map<std::string, Player> loops_;
};

} // namespace

std::shared_ptr<SoundOutput> makeStreamSoundOutput(OutputKey key, SoundOutputEnvironment environment)
{
	// make_shared sets up the weak pointer that the class relies on for all its queued work.
	return std::make_shared<StreamSoundOutput>(std::move(key), std::move(environment));
}

} // namespace rovuzo
