// The sound manager: plays the theme sounds on the audio bridge's tone bus or
// on per-device sound outputs.
//
// One-shots carry a versioned request per tone-bus slot; every tone the bus
// accepted is tracked until it reports its end, and only a still-current
// request that failed falls back to the device output. Loops are named by a
// key ("incoming", "ringback") and carry a request version per key, so late
// work never revives a loop that was stopped or replaced. Decoding and bus
// submission run on the bridge-tone queue; the checks of the user's files
// and the making of the generated tones on the check queue; fallbacks on the
// main queue; output work on each output's own queue. `stateLock_` guards
// the playback state and `assetLock_` the generated files and the checks of
// the user's files; the two are never nested.
#pragma once

#include <rovuzo/core/audio/tone_bus.h>
#include <rovuzo/core/audio/tone_delivery.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/sounds/sound_files.h>
#include <rovuzo/sounds/sound_output.h>
#include <rovuzo/sounds/sound_player.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace rovuzo {

// The tone-bus slot of each sound.
std::uint32_t bridgeToneSlot(ThemeSound sound);

class SoundManager final : public CallSoundPlayer, public std::enable_shared_from_this<SoundManager> {
public:
	struct Dependencies {
		std::shared_ptr<ToneBus> bus;             // none: never ready
		MonoResampler resampler;                  // none: only 48000 Hz files decode
		std::shared_ptr<SerialQueue> bridgeQueue; // none: a queue "rovuzo.sound.bridge-tone"
		std::shared_ptr<SerialQueue> checkQueue;  // none: a queue "rovuzo.sound.check"
		std::shared_ptr<MainQueue> main;
		std::function<void(std::string_view)> log;
		std::filesystem::path userSoundsDir;
		std::filesystem::path bundleDir;        // holds the "Sounds" folder
		std::filesystem::path generatedToneDir; // private per-user folder
		// Creates the output of a key (none: nothing plays on devices).
		std::function<std::shared_ptr<SoundOutput>(const OutputKey &)> makeOutput;
		std::function<std::optional<std::string>(std::uint32_t deviceID)> deviceUID;
	};

	// Starts checking the user's files and making the generated tones on the
	// check queue, so that the first plays find them ready.
	static std::shared_ptr<SoundManager> create(Dependencies deps);
	~SoundManager() override;
	// The main queue of the fallbacks, when it was not known at creation.
	void setMainQueue(std::shared_ptr<MainQueue> main);

	// CallSoundPlayer
	void setSoundsEnabled(bool enabled) override;
	std::optional<std::filesystem::path> soundURL(ThemeSound sound) override;
	void playOneShot(
		ThemeSound sound, std::optional<std::uint32_t> outputDevice, bool force, float volume = 1.0f) override;
	bool playLocally(ThemeSound sound, std::optional<std::uint32_t> outputDevice, float volume) override;
	void startBridgeLoop(ThemeSound sound, const std::string &key, std::optional<std::uint32_t> outputDevice,
		bool force, float volume) override;
	void startLoop(ThemeSound sound, const std::string &key, std::optional<std::uint32_t> outputDevice,
		float volume) override;
	void stopLoop(const std::string &key) override;
	void stopAllLoops() override;
	void stopOneShotTones() override;
	void handleToneDelivery(const AudioToneDeliveryEvent &event) override;
	void resetOutputs(const std::string &reason) override;
	void setLoopFailureHandler(std::function<void(const std::string &key)> handler) override;

	bool soundsEnabled() const;
	// The file to play: soundURL's, except that a file of the user's folder
	// gives way to the program's own while it is not known to play: each
	// version is checked once on the check queue (never in the caller), and
	// one that cannot be played is logged once.
	std::optional<std::filesystem::path> playableSoundURL(ThemeSound sound);
	// With the generated busy and congestion tones and the one-time DTMF log.
	std::optional<std::filesystem::path> resolvedSoundURL(ThemeSound sound);
	std::optional<std::filesystem::path> generatedToneURL(GeneratedTonePattern pattern);
	// The file's first 15 s at 48000 Hz mono, from the cache of eight or
	// decoded. The generated tones stay in the cache beside the eight.
	std::shared_ptr<const std::vector<std::int16_t>> decodedBridgeTone(const std::filesystem::path &file);

	// The key-tone player's way onto the bus.
	using Request = AudioOneShotRequestCoordinator::Request;
	std::optional<Request> beginRequest(std::uint32_t slot);
	ToneBus *bus() const { return deps_.bus.get(); }
	struct DtmfBinding {
		Request request;
		std::function<void()> fallback;
	};
	// True when the tracker now tracks the tone; on false the caller stops it on the bus.
	bool registerDtmfTone(AudioToneDeliveryIdentity identity, DtmfBinding binding);
	// Cancels the slot's outstanding requests (with a reason) and its tracked tone.
	void invalidateBridgeTones(std::uint32_t slot, std::optional<std::string> reason);
	// The output of a key, created on first use (the key-tone player keeps its own).
	OutputKey outputKey(std::optional<std::uint32_t> outputDevice) const;

	// A device output's loop of the key stopped by itself: forgets the
	// destination (when it is still that output) and tells the handler.
	void outputLoopFailed(const OutputKey &output, const std::string &key);

	// For tests.
	std::size_t decodedToneCacheSize() const;
	std::vector<OutputKey> outputKeys() const;
	std::optional<OutputKey> loopDestination(const std::string &key) const;
	bool hasBridgeLoop(const std::string &key) const;

	struct BridgeLoopState {
		ThemeSound sound = ThemeSound::ringback;
		OutputKey output;
		float volume = 1;
		std::uint32_t slot = 0;
		std::uint64_t version = 0;
		std::optional<AudioToneDeliveryIdentity> deliveryIdentity;
		bool operator==(const BridgeLoopState &) const = default;
	};

private:
	explicit SoundManager(Dependencies deps);

	struct OneShotBinding {
		ThemeSound sound;
		std::filesystem::path file;
		std::optional<std::uint32_t> outputDevice;
		float volume = 1;
		Request request;
	};
	struct LoopBinding {
		std::string key;
		BridgeLoopState state;
		std::optional<std::uint32_t> outputDevice;
	};
	using Binding = std::variant<OneShotBinding, LoopBinding, DtmfBinding>;
	using Action = AudioToneDeliveryTracker::Action;

	struct CacheKey {
		std::string path;
		std::optional<std::int64_t> modificationTime;
		std::optional<std::uintmax_t> fileSize;
		auto operator<=>(const CacheKey &) const = default;
	};
	// The file's path, modification time and size.
	static CacheKey fileVersion(const std::filesystem::path &file);
	struct UserFileCheck {
		CacheKey version;
		std::optional<std::string> problem;
	};
	// A generated tone's file as it was made or found whole.
	struct GeneratedTone {
		std::filesystem::path file;
		CacheKey version;
	};

	void log(const std::string &line) const;
	// Queues the check of one version of a user's file, once.
	void checkUserFile(ThemeSound sound, const std::filesystem::path &file, const CacheKey &version);
	bool isGeneratedTone(const CacheKey &key);
	std::shared_ptr<SoundOutput> outputLocked(const OutputKey &key);
	// "queued" or "suppressed".
	std::string playOnOutput(const std::filesystem::path &file, std::optional<std::uint32_t> device, float volume,
		const std::optional<Request> &ifCurrent);
	void submitOneShot(std::filesystem::path file, std::optional<std::uint32_t> device, float volume,
		Request request, ThemeSound sound);
	bool registerBridgeTone(AudioToneDeliveryIdentity identity, AudioToneDeliveryTracker::Intent intent,
		Binding binding, const std::optional<Request> &request);
	void applyDeliveryAction(const Action &action);
	void advanceLoopVersionLocked(const std::string &key);
	bool loopStateCurrentLocked(const std::string &key, const BridgeLoopState &state) const;
	void submitBridgeLoop(std::filesystem::path file, BridgeLoopState state, std::string key,
		std::optional<std::uint32_t> device);
	void queueLoopFallback(std::string key, BridgeLoopState state, std::optional<std::uint32_t> device);
	// Removes the key's bus loop state; the identity to stop on the bus, if any.
	std::optional<AudioToneDeliveryIdentity> dropBridgeLoopLocked(const std::string &key);
	template <typename F>
	void onMain(F fn);

	Dependencies deps_;
	std::shared_ptr<SerialQueue> bridgeQueue_;
	std::shared_ptr<SerialQueue> checkQueue_;
	// The check queue's work runs while `alive` holds, under `mutex`: the
	// destructor waits for work that runs and makes later work do nothing,
	// so none of it outlives the manager's owner or calls its log after.
	struct CheckLife {
		std::mutex mutex;
		bool alive = true;
	};
	std::shared_ptr<CheckLife> checkLife_ = std::make_shared<CheckLife>();

	mutable std::mutex stateLock_;
	std::map<OutputKey, std::shared_ptr<SoundOutput>> outputs_;
	bool soundsEnabled_ = true;
	std::map<std::string, OutputKey> loopDestinations_;
	// Loops that failed since they were last stopped: their restarts and
	// failures are not logged again.
	std::set<std::string> failingLoops_;
	std::map<std::string, BridgeLoopState> bridgeLoopStates_;
	AudioToneDeliveryTracker tracker_{32};
	std::unordered_map<AudioToneDeliveryIdentity, Binding> bindings_;
	AudioOneShotRequestCoordinator requests_{1};
	SaturatingRequestEpoch bridgeLoopVersion_;
	std::map<std::string, std::uint64_t> loopRequestVersions_;
	std::map<CacheKey, std::shared_ptr<const std::vector<std::int16_t>>> decodedToneCache_;
	std::deque<CacheKey> decodedToneCacheOrder_;  // the eight that age out
	std::map<std::string, CacheKey> pinnedTones_; // generated: path -> version kept
	std::function<void(const std::string &)> loopFailureHandler_;
	std::shared_ptr<MainQueue> main_;

	std::mutex assetLock_;
	bool didLogDTMFResolution_ = false;
	// The last version seen of each user file and why it cannot be played.
	std::map<std::string, UserFileCheck> userFileChecks_;
	std::set<CacheKey> pendingChecks_;
	std::map<GeneratedTonePattern, GeneratedTone> generatedTones_;
};

} // namespace rovuzo
