/*
 * Plays theme sounds either as tracked tones on the bus or through local SoundOutput objects, and
 * falls back to the latter when the bus cannot take or deliver a tone. A request is resolved to a
 * file, decoded on bridgeQueue_, checked for being current, handed to the bus and registered with
 * tracker_; delivery events then finish it or start the fallback on the main queue. stateLock_
 * guards requests, bindings, loops, outputs and decoded samples, while assetLock_ guards file
 * checks and generated tones. Because locks are released around bus calls, work is checked again
 * afterwards by request or loop version.
 */
#include <rovuzo/sounds/sound_manager.h>

#include <algorithm>
#include <set>

namespace rovuzo {

namespace fs = std::filesystem;

// Sounds without a case of their own, busy and congestion among them, share slot 2, so
// invalidating that slot concerns all of them.
std::uint32_t bridgeToneSlot(ThemeSound sound)
{
	switch (sound) {
	case ThemeSound::ringback:
		return 0;
	case ThemeSound::callWaiting:
		return 1;
	case ThemeSound::dtmf:
		return 3;
	case ThemeSound::incomingRingtone:
		return 4;
	default:
		return 2;
	}
}

namespace {

std::string stem(ThemeSound sound)
{
	return std::string(filenameStem(sound));
}

std::string identityText(AudioToneDeliveryIdentity id)
{
	return "slot=" + std::to_string(id.slot) + " generation=" + std::to_string(id.generation);
}

} // namespace

std::shared_ptr<SoundManager> SoundManager::create(Dependencies deps)
{
	std::shared_ptr<SoundManager> manager(new SoundManager(std::move(deps)));
	// Checks the user's files and prepares the generated tones ahead of the first play. The job
	// uses a raw pointer, which stays valid because it holds life->mutex throughout and the
	// destructor needs the same mutex.
	manager->checkQueue_->async([life = manager->checkLife_, self = manager.get()] {
		std::lock_guard alive(life->mutex);
		if (!life->alive)
			return;
		for (const ThemeSound sound : kAllThemeSounds)
			if (auto user = findSoundFileIn(sound, self->deps_.userSoundsDir))
				self->checkUserFile(sound, *user, fileVersion(*user));
		if (!self->deps_.generatedToneDir.empty()) {
			self->generatedToneURL(GeneratedTonePattern::busy);
			self->generatedToneURL(GeneratedTonePattern::congestion);
		}
	});
	return manager;
}

SoundManager::SoundManager(Dependencies deps) : deps_(std::move(deps))
{
	main_ = deps_.main;
	bridgeQueue_ = deps_.bridgeQueue;
	if (!bridgeQueue_)
		bridgeQueue_ = std::make_shared<DispatchQueue>("rovuzo.sound.bridge-tone");
	checkQueue_ = deps_.checkQueue;
	if (!checkQueue_)
		checkQueue_ = std::make_shared<DispatchQueue>("rovuzo.sound.check");
}

// Waits for a running check to finish, which can take as long as reading a sound file through.
// Jobs still queued hold their own reference to checkLife_, see that alive is false and return
// without touching the manager.
SoundManager::~SoundManager()
{
	std::lock_guard lock(checkLife_->mutex);
	checkLife_->alive = false;
}

void SoundManager::log(const std::string &line) const
{
	if (deps_.log)
		deps_.log(line);
}

void SoundManager::setMainQueue(std::shared_ptr<MainQueue> main)
{
	std::lock_guard lock(stateLock_);
	main_ = std::move(main);
}

// Runs fn on the main queue if the manager still exists by then. Without a main queue fn is
// dropped, and with it any fallback it carried. The queue pointer is copied under the lock because
// setMainQueue may replace it at any time.
template <typename F>
void SoundManager::onMain(F fn)
{
	std::shared_ptr<MainQueue> main;
	{
		std::lock_guard lock(stateLock_);
		main = main_;
	}
	if (!main)
		return;
	std::weak_ptr<SoundManager> weak = weak_from_this();
	main->post([weak, fn = std::move(fn)]() mutable {
		if (auto self = weak.lock())
			fn(*self);
	});
}

void SoundManager::setSoundsEnabled(bool enabled)
{
	std::lock_guard lock(stateLock_);
	soundsEnabled_ = enabled;
}

bool SoundManager::soundsEnabled() const
{
	std::lock_guard lock(stateLock_);
	return soundsEnabled_;
}

void SoundManager::setLoopFailureHandler(std::function<void(const std::string &)> handler)
{
	std::lock_guard lock(stateLock_);
	loopFailureHandler_ = std::move(handler);
}

OutputKey SoundManager::outputKey(std::optional<std::uint32_t> outputDevice) const
{
	return OutputKey::forDevice(outputDevice, deps_.deviceUID);
}

// ---- files

std::optional<fs::path> SoundManager::soundURL(ThemeSound sound)
{
	return findSoundFile(sound, deps_.userSoundsDir, deps_.bundleDir);
}

// A user file is returned only after a check of exactly this version has passed. A changed file
// therefore counts as unchecked again, and a file known to be bad gives way to the program's own
// sound without another check.
std::optional<fs::path> SoundManager::playableSoundURL(ThemeSound sound)
{
	auto user = findSoundFileIn(sound, deps_.userSoundsDir);
	if (!user)
		return findSoundFile(sound, {}, deps_.bundleDir);
	const CacheKey version = fileVersion(*user);
	std::optional<bool> playable;
	{
		std::lock_guard lock(assetLock_);
		if (auto it = userFileChecks_.find(version.path);
			it != userFileChecks_.end() && it->second.version == version)
			playable = !it->second.problem;
	}
	if (playable && *playable)
		return user;
	// Reading the file through can take seconds: until its check is done the
	// program's own sound plays.
	if (!playable)
		checkUserFile(sound, *user, version);
	return findSoundFile(sound, {}, deps_.bundleDir);
}

// Queues one check per file version; repeated plays while it is pending add nothing. The result is
// kept under the path together with the version it belongs to, so each file has at most one entry.
void SoundManager::checkUserFile(ThemeSound sound, const fs::path &file, const CacheKey &version)
{
	{
		std::lock_guard lock(assetLock_);
		if (!pendingChecks_.insert(version).second)
			return;
	}
	checkQueue_->async([life = checkLife_, self = this, sound, file, version] {
		std::lock_guard alive(life->mutex);
		if (!life->alive)
			return;
		// Done without assetLock_, so that plays looking up files do not wait for the decoding.
		auto problem = soundFileProblem(file);
		{
			std::lock_guard lock(self->assetLock_);
			self->pendingChecks_.erase(version);
			// Changed meanwhile: the next play checks the new version.
			if (fileVersion(file) != version)
				return;
			self->userFileChecks_.insert_or_assign(version.path, UserFileCheck{version, problem});
		}
		if (problem) {
			const bool own = findSoundFile(sound, {}, self->deps_.bundleDir).has_value();
			self->log("User sound file cannot be played file=" + file.filename().string() +
				  " err=" + *problem + " fallback=" + (own ? "built-in" : "none"));
		}
	});
}

// Adds two things to playableSoundURL: busy and congestion fall back to a generated tone when no
// file is found, and the first DTMF lookup is logged, whatever its result. Later DTMF lookups stay
// quiet, so key presses do not fill the log.
std::optional<fs::path> SoundManager::resolvedSoundURL(ThemeSound sound)
{
	auto url = playableSoundURL(sound);
	if (!url && sound == ThemeSound::busy)
		url = generatedToneURL(GeneratedTonePattern::busy);
	else if (!url && sound == ThemeSound::congestion)
		url = generatedToneURL(GeneratedTonePattern::congestion);
	if (sound == ThemeSound::dtmf) {
		bool first = false;
		{
			std::lock_guard lock(assetLock_);
			first = !std::exchange(didLogDTMFResolution_, true);
		}
		if (first)
			log(url ? "DTMF mask sound resolved" : "DTMF mask sound not found");
	}
	return url;
}

std::optional<fs::path> SoundManager::generatedToneURL(GeneratedTonePattern pattern)
{
	std::string line;
	std::optional<fs::path> url;
	{
		// Held while the file is checked or written too, so two callers cannot both make the same
		// tone. The failure line is logged only after the lock is released.
		std::lock_guard lock(assetLock_);
		// Made or found whole before and unchanged since: not read again.
		if (auto it = generatedTones_.find(pattern);
			it != generatedTones_.end() && fileVersion(it->second.file) == it->second.version)
			return it->second.file;
		url = ensureGeneratedToneFile(pattern, deps_.generatedToneDir, &line);
		if (url)
			generatedTones_.insert_or_assign(pattern, GeneratedTone{*url, fileVersion(*url)});
		else
			generatedTones_.erase(pattern);
	}
	if (!url)
		log(line);
	return url;
}

// Identifies a file's content by normalized path, size and modification time, without reading it.
// "/s/./busy.wav" and "/s/x/../busy.wav" both give the path "/s/busy.wav". If size or time cannot
// be read, both keep their defaults, so a deleted file no longer matches its earlier version.
SoundManager::CacheKey SoundManager::fileVersion(const fs::path &file)
{
	CacheKey key;
	std::error_code ec;
	key.path = file.lexically_normal().string();
	const auto size = fs::file_size(key.path, ec);
	const auto time = ec ? fs::file_time_type{} : fs::last_write_time(key.path, ec);
	if (!ec) {
		key.fileSize = size;
		key.modificationTime = time.time_since_epoch().count();
	}
	return key;
}

// Returns the samples for the bus, from the cache when this version was decoded before, or null
// when there are none. Failures are not cached, so the next request tries again. The returned
// pointer keeps samples alive even if their cache entry is removed during use.
std::shared_ptr<const std::vector<std::int16_t>> SoundManager::decodedBridgeTone(const fs::path &file)
{
	// Taken before decoding: if the file changes meanwhile, the result lies under the old version
	// and the next lookup decodes again.
	const CacheKey key = fileVersion(file);
	const fs::path standard = key.path;
	{
		std::lock_guard lock(stateLock_);
		if (auto it = decodedToneCache_.find(key); it != decodedToneCache_.end())
			return it->second;
	}
	DecodedSound decoded = decodeSoundFile(standard, kMaxBridgeToneFrames, deps_.resampler);
	if (decoded.error)
		log("In-call tone decode failed file=" + standard.filename().string() + " err=" + *decoded.error);
	if (!decoded.samples)
		return nullptr;
	auto samples = std::make_shared<const std::vector<std::int16_t>>(std::move(*decoded.samples));
	// Asked before stateLock_ is taken, so that assetLock_ is not acquired inside it.
	const bool generated = isGeneratedTone(key);
	std::lock_guard lock(stateLock_);
	if (generated) {
		// Kept beside the eight; a remade file replaces its earlier samples.
		if (auto it = pinnedTones_.find(key.path); it != pinnedTones_.end() && it->second != key)
			decodedToneCache_.erase(it->second);
		pinnedTones_.insert_or_assign(key.path, key);
		decodedToneCache_.insert_or_assign(key, samples);
		// The same version may have been cached as an ordinary file earlier; leaving it in the
		// order would let it be evicted and take up one of the eight places.
		std::erase(decodedToneCacheOrder_, key);
		return samples;
	}
	// The oldest entry leaves first, and lookups do not renew an entry. With eight ordinary files
	// cached, decoding a ninth drops the one stored first.
	if (decodedToneCacheOrder_.size() >= 8) {
		decodedToneCache_.erase(decodedToneCacheOrder_.front());
		decodedToneCacheOrder_.pop_front();
	}
	if (decodedToneCache_.emplace(key, samples).second)
		decodedToneCacheOrder_.push_back(key);
	return samples;
}

bool SoundManager::isGeneratedTone(const CacheKey &key)
{
	std::lock_guard lock(assetLock_);
	return std::any_of(generatedTones_.begin(), generatedTones_.end(),
		[&key](const auto &entry) { return entry.second.version == key; });
}

// Counts the generated tones as well, so it can exceed eight.
std::size_t SoundManager::decodedToneCacheSize() const
{
	std::lock_guard lock(stateLock_);
	return decodedToneCache_.size();
}

std::vector<OutputKey> SoundManager::outputKeys() const
{
	std::lock_guard lock(stateLock_);
	std::vector<OutputKey> keys;
	for (const auto &[k, o] : outputs_)
		keys.push_back(k);
	return keys;
}

std::optional<OutputKey> SoundManager::loopDestination(const std::string &key) const
{
	std::lock_guard lock(stateLock_);
	auto it = loopDestinations_.find(key);
	return it == loopDestinations_.end() ? std::nullopt : std::optional(it->second);
}

// True from the moment startBridgeLoop records the loop, which is before the bus has accepted its
// tone.
bool SoundManager::hasBridgeLoop(const std::string &key) const
{
	std::lock_guard lock(stateLock_);
	return bridgeLoopStates_.contains(key);
}

// ---- outputs

std::shared_ptr<SoundOutput> SoundManager::outputLocked(const OutputKey &key)
{
	// The caller holds stateLock_, and makeOutput runs under it. A null output is not stored, so
	// the next call tries to make it again.
	if (auto it = outputs_.find(key); it != outputs_.end())
		return it->second;
	if (!deps_.makeOutput)
		return nullptr;
	auto output = deps_.makeOutput(key);
	if (output)
		outputs_.emplace(key, output);
	return output;
}

// Plays locally and returns the word used in the logs. Fallbacks pass their request as ifCurrent,
// so that a tone stopped or invalidated in the meantime stays silent. playLocally compares the
// result with "queued", so that word must stay the same in both places.
std::string SoundManager::playOnOutput(const fs::path &file, std::optional<std::uint32_t> device, float volume,
	const std::optional<Request> &ifCurrent)
{
	const OutputKey key = outputKey(device);
	std::shared_ptr<SoundOutput> output;
	{
		std::lock_guard lock(stateLock_);
		if (!soundsEnabled_ || (ifCurrent && !requests_.isCurrent(*ifCurrent)))
			return "suppressed";
		output = outputLocked(key);
	}
	if (!output)
		return "suppressed";
	output->playOneShot(file, volume);
	return "queued";
}

// Ignores a failure from an output the loop has since left or been stopped on. Forgetting the
// destination makes the next startLoop for this key start it anew instead of only setting its
// volume.
void SoundManager::outputLoopFailed(const OutputKey &output, const std::string &key)
{
	std::function<void(const std::string &)> handler;
	std::shared_ptr<MainQueue> main;
	bool told = false;
	{
		std::lock_guard lock(stateLock_);
		auto it = loopDestinations_.find(key);
		if (it == loopDestinations_.end() || it->second != output)
			return;
		loopDestinations_.erase(it);
		handler = loopFailureHandler_;
		main = main_;
		// The failure is logged once per key until stopLoop clears the mark, while the handler is
		// told of each failure. startLoop also checks the mark to keep its start line out of
		// repeated retries.
		told = !failingLoops_.insert(key).second;
	}
	if (!told)
		log("SoundManager loop failed key=" + key + " dest=" + std::string(output.destinationName()));
	if (handler && main)
		main->post([handler, key] { handler(key); });
}

// ---- one-shots

std::optional<SoundManager::Request> SoundManager::beginRequest(std::uint32_t slot)
{
	std::lock_guard lock(stateLock_);
	return requests_.begin(slot);
}

// Resolves the file on the calling thread and leaves decoding and bus calls to bridgeQueue_. When
// the bus is not ready the sound plays locally at once, unless force is set.
void SoundManager::playOneShot(ThemeSound sound, std::optional<std::uint32_t> device, bool force, float volume)
{
	const std::string name = stem(sound);
	if (!soundsEnabled()) {
		log("In-call tone request suppressed intent=oneShot sound=" + name + " reason=sounds-disabled");
		return;
	}
	auto file = resolvedSoundURL(sound);
	if (!file) {
		log("In-call tone request suppressed intent=oneShot sound=" + name + " reason=asset-unavailable");
		return;
	}
	const bool ready = deps_.bus && deps_.bus->isReady();
	if (!ready && !force) {
		const auto result = playOnOutput(*file, device, volume, std::nullopt);
		log("In-call tone fallback intent=oneShot sound=" + name + " backend=legacy result=" + result +
			" reason=bridge-unavailable");
		return;
	}
	const std::uint32_t slot = bridgeToneSlot(sound);
	// The request is begun here and not in the queued job, so a stop issued while the job waits
	// makes it stale.
	auto request = beginRequest(slot);
	if (!request || !deps_.bus) {
		const auto result = playOnOutput(*file, device, volume, std::nullopt);
		log("In-call tone fallback slot=" + std::to_string(slot) + " intent=oneShot sound=" + name +
			" backend=legacy result=" + result + " reason=request-identity-exhausted");
		return;
	}
	log("In-call tone request queued slot=" + std::to_string(slot) + " intent=oneShot sound=" + name);
	std::weak_ptr<SoundManager> weak = weak_from_this();
	bridgeQueue_->async([weak, file = *file, device, volume, request = *request, sound] {
		if (auto self = weak.lock())
			self->submitOneShot(file, device, volume, request, sound);
	});
}

// Runs on bridgeQueue_. Each way out that could not use the bus goes through playOnOutput with the
// request, which checks once more that the sound is still wanted.
void SoundManager::submitOneShot(
	fs::path file, std::optional<std::uint32_t> device, float volume, Request request, ThemeSound sound)
{
	const std::string name = stem(sound);
	const std::string slotText = std::to_string(request.slot);
	auto samples = decodedBridgeTone(file);
	if (!samples) {
		// Nothing to hand the bus: the fallback ends the submission.
		const auto result = playOnOutput(file, device, volume, request);
		log("In-call tone fallback slot=" + slotText + " intent=oneShot sound=" + name +
			" backend=legacy result=" + result + " reason=decode-failed");
		return;
	}
	{
		std::lock_guard lock(stateLock_);
		if (!requests_.isCurrent(request)) {
			log("In-call tone request suppressed slot=" + slotText + " intent=oneShot sound=" + name +
				" reason=stale-before-enqueue");
			return;
		}
	}
	std::uint64_t handle = 0;
	const int err = deps_.bus->playTracked(
		request.slot, samples->data(), static_cast<std::uint32_t>(samples->size()), false, &handle, volume);
	// A zero handle counts as a failure even without an error code, since the tone could not be
	// tracked or stopped later.
	if (err == 0 && handle != 0) {
		const AudioToneDeliveryIdentity id{request.slot, handle};
		// The lock was free during playTracked, so the request may have gone stale after the check
		// above. Registration checks again, and the tone is stopped when it is turned down.
		if (!registerBridgeTone(id, AudioToneDeliveryTracker::Intent::oneShot,
			    OneShotBinding{sound, file, device, volume, request}, request))
			deps_.bus->stopTracked(request.slot, handle);
		return;
	}
	const auto result = playOnOutput(file, device, volume, request);
	log("In-call tone fallback slot=" + slotText + " intent=oneShot sound=" + name +
		" backend=legacy result=" + result + " reason=native-enqueue-failed");
}

bool SoundManager::registerDtmfTone(AudioToneDeliveryIdentity identity, DtmfBinding binding)
{
	const auto request = binding.request;
	return registerBridgeTone(identity, AudioToneDeliveryTracker::Intent::oneShot, std::move(binding), request);
}

// Ties a tone already on the bus to what is needed for its log lines and its fallback. Returns
// whether the tracker still holds it afterwards; on false, submitOneShot stops the tone.
bool SoundManager::registerBridgeTone(AudioToneDeliveryIdentity identity, AudioToneDeliveryTracker::Intent intent,
	Binding binding, const std::optional<Request> &request)
{
	auto names = [](const Binding &b) -> std::pair<std::string, std::string> {
		if (const auto *o = std::get_if<OneShotBinding>(&b))
			return {"oneShot", stem(o->sound)};
		if (const auto *l = std::get_if<LoopBinding>(&b))
			return {"loop", stem(l->state.sound)};
		return {"dtmf", "dtmf"};
	};
	// Worked out first because the binding is moved away below.
	const auto [intentName, soundName] = names(binding);
	std::vector<Action> actions;
	bool tracked = false;
	{
		std::unique_lock lock(stateLock_);
		if (request && !requests_.isCurrent(*request)) {
			lock.unlock();
			log("In-call tone delivery rejected " + identityText(identity) + " intent=" + intentName +
				" sound=" + soundName + " reason=stale-after-enqueue action=native-stop-required");
			return false;
		}
		// Stored under the same lock as the registration, so an action for this tone finds its
		// binding. The caller applies nothing itself: the actions run below once the lock is free,
		// because applyDeliveryAction takes it again.
		bindings_.insert_or_assign(identity, std::move(binding));
		actions = tracker_.registerTone(identity, intent);
		tracked = tracker_.contains(identity);
		// One ignored action for an untracked tone means the tracker refused it, so its binding
		// must go too. Other results are carried out, even if the tone is no longer tracked.
		if (!tracked && actions.size() == 1 && actions[0].kind() == Action::Kind::ignored) {
			bindings_.erase(identity);
			return false;
		}
	}
	log("In-call tone delivery accepted " + identityText(identity) + " intent=" + intentName +
		" sound=" + soundName);
	for (const auto &a : actions)
		applyDeliveryAction(a);
	return tracked;
}

void SoundManager::handleToneDelivery(const AudioToneDeliveryEvent &event)
{
	Action action = Action::ignored();
	{
		std::lock_guard lock(stateLock_);
		action = tracker_.observe(event);
	}
	applyDeliveryAction(action);
}

// Logs a tone's progress and starts the matching fallback on failure. Must be called without
// stateLock_. The binding is copied out under the lock and used after it; each action but started
// also removes it, so a tone gets at most one fallback.
void SoundManager::applyDeliveryAction(const Action &action)
{
	using Kind = Action::Kind;
	if (action.kind() == Kind::ignored || !action.identity())
		return;
	const auto id = *action.identity();
	std::optional<Binding> binding;
	{
		std::lock_guard lock(stateLock_);
		auto it = bindings_.find(id);
		if (it != bindings_.end()) {
			binding = it->second;
			if (action.kind() != Kind::started) {
				bindings_.erase(it);
				// Loop clean-up: the key's state goes when it is still this tone's.
				if (const auto *loop = std::get_if<LoopBinding>(&*binding);
					loop && action.kind() != Kind::failed) {
					auto s = bridgeLoopStates_.find(loop->key);
					if (s != bridgeLoopStates_.end() && s->second == loop->state)
						bridgeLoopStates_.erase(s);
				}
			}
		}
	}
	std::string intentName = "unknown";
	std::string soundName = "unknown";
	if (binding) {
		if (const auto *o = std::get_if<OneShotBinding>(&*binding)) {
			intentName = "oneShot";
			soundName = stem(o->sound);
		} else if (const auto *l = std::get_if<LoopBinding>(&*binding)) {
			intentName = "loop";
			soundName = stem(l->state.sound);
		} else {
			intentName = "dtmf";
			soundName = "dtmf";
		}
	}
	auto outcome = [&](std::string_view state, AudioToneDeliveryReason reason) {
		log("In-call tone delivery " + identityText(id) + " intent=" + intentName + " sound=" + soundName +
			" state=" + std::string(state) +
			" reason=" + std::string(kAudioToneDeliveryReasons.raw(reason)));
	};
	switch (action.kind()) {
	case Kind::ignored:
		return;
	case Kind::started:
		outcome("started", AudioToneDeliveryReason::none);
		return;
	case Kind::completed:
		outcome("completed", AudioToneDeliveryReason::none);
		return;
	case Kind::cancelled:
		outcome("cancelled", action.reason().value_or(AudioToneDeliveryReason::unknown));
		return;
	// Logged as a cancellation with the reason replaced, not under a state of its own.
	case Kind::superseded:
		outcome("cancelled", AudioToneDeliveryReason::replaced);
		return;
	case Kind::unexpectedLoopCompletion:
		outcome("completed", AudioToneDeliveryReason::none);
		log("In-call loop ended without a delivery failure; fallback suppressed");
		return;
	case Kind::failed:
		break;
	}
	// Without a binding the tone was already stopped or finished here, so there is nothing to
	// replace.
	if (!binding)
		return;
	const auto reason = action.reason().value_or(AudioToneDeliveryReason::unknown);
	const std::string reasonName(kAudioToneDeliveryReasons.raw(reason));
	outcome("failed", reason);
	if (auto *o = std::get_if<OneShotBinding>(&*binding)) {
		log("In-call tone delivery failed reason=" + reasonName + "; one-shot fallback eligible");
		// The binding is copied into the job because its map entry is already gone.
		onMain([b = *o](SoundManager &self) {
			const auto result = self.playOnOutput(b.file, b.outputDevice, b.volume, b.request);
			self.log("In-call tone fallback intent=oneShot sound=" + stem(b.sound) +
				 " backend=legacy result=" + result + " reason=bridge-delivery-failed");
		});
	} else if (auto *l = std::get_if<LoopBinding>(&*binding)) {
		log("In-call tone delivery failed reason=" + reasonName + "; loop fallback eligible");
		queueLoopFallback(l->key, l->state, l->outputDevice);
	} else if (auto *d = std::get_if<DtmfBinding>(&*binding)) {
		log("In-call tone delivery failed reason=" + reasonName + "; DTMF fallback eligible");
		onMain([b = *d](SoundManager &self) {
			{
				// The request is checked when the job runs, not when it is posted, since a stop
				// may come in between.
				std::lock_guard lock(self.stateLock_);
				if (!self.requests_.isCurrent(b.request))
					return;
			}
			// Run outside the lock: the fallback opens a local output.
			if (b.fallback)
				b.fallback();
		});
	}
}

// Stops one-shots and DTMF tones on the bus and locally, and leaves loops alone. Invalidating the
// requests first also catches sounds still waiting on bridgeQueue_, which have no binding yet. The
// bus and the outputs are called after the lock is released.
void SoundManager::stopOneShotTones()
{
	std::vector<AudioToneDeliveryIdentity> stopped;
	std::vector<std::shared_ptr<SoundOutput>> outputs;
	{
		std::lock_guard lock(stateLock_);
		(void)requests_.invalidateAll();
		for (auto it = bindings_.begin(); it != bindings_.end();) {
			if (std::holds_alternative<LoopBinding>(it->second)) {
				++it;
				continue;
			}
			(void)tracker_.cancel(it->first);
			stopped.push_back(it->first);
			it = bindings_.erase(it);
		}
		for (const auto &[k, o] : outputs_)
			outputs.push_back(o);
	}
	if (deps_.bus)
		for (const auto &id : stopped)
			deps_.bus->stopTracked(id.slot, id.generation);
	for (const auto &o : outputs)
		o->stopOneShot();
}

// Stops the newest tracked tone of a slot: with generations 7 and 9 it picks 9. A reason also
// invalidates requests of that slot that have not reached the bus and writes a log line; without
// one, both are skipped.
void SoundManager::invalidateBridgeTones(std::uint32_t slot, std::optional<std::string> reason)
{
	std::optional<AudioToneDeliveryIdentity> found;
	{
		std::lock_guard lock(stateLock_);
		if (reason)
			(void)requests_.invalidate(slot);
		for (const auto &[id, b] : bindings_)
			if (id.slot == slot && tracker_.contains(id) && (!found || id.generation > found->generation))
				found = id;
		if (found) {
			(void)tracker_.cancel(*found);
			bindings_.erase(*found);
		}
	}
	if (reason)
		log("In-call tone request invalidated slot=" + std::to_string(slot) + " scope=slot reason=" + *reason +
			" active_delivery=" + (found ? "yes" : "no"));
	if (found && deps_.bus)
		deps_.bus->stopTracked(found->slot, found->generation);
}

// ---- loops

void SoundManager::advanceLoopVersionLocked(const std::string &key)
{
	// The caller holds stateLock_. All keys draw from one counter, and a new number makes
	// submissions with an older one stale. Once the counter is used up the entry is removed, so no
	// state for the key counts as current.
	if (auto v = bridgeLoopVersion_.advance())
		loopRequestVersions_[key] = *v;
	else
		loopRequestVersions_.erase(key);
}

// Both must match: the stored state tells that the loop was not dropped or replaced, the version
// that no start or stop has come since. The caller holds stateLock_.
bool SoundManager::loopStateCurrentLocked(const std::string &key, const BridgeLoopState &state) const
{
	auto s = bridgeLoopStates_.find(key);
	auto v = loopRequestVersions_.find(key);
	return s != bridgeLoopStates_.end() && s->second == state && v != loopRequestVersions_.end() &&
	       v->second == state.version;
}

// Forgets the loop and returns its tone, if it had one. The caller holds stateLock_ and must pass
// that tone to stopTracked after releasing it; otherwise the tone plays on with nothing tracking
// it.
std::optional<AudioToneDeliveryIdentity> SoundManager::dropBridgeLoopLocked(const std::string &key)
{
	auto it = bridgeLoopStates_.find(key);
	if (it == bridgeLoopStates_.end())
		return std::nullopt;
	auto id = it->second.deliveryIdentity;
	bridgeLoopStates_.erase(it);
	if (id) {
		(void)tracker_.cancel(*id);
		bindings_.erase(*id);
	}
	return id;
}

// Starts a loop on the bus, or locally when there is no bus, or when it is not ready and force is
// not set. Repeating a call with the same sound, output and volume changes nothing; a different
// volume submits the loop again under a new version.
void SoundManager::startBridgeLoop(
	ThemeSound sound, const std::string &key, std::optional<std::uint32_t> device, bool force, float volume)
{
	if (!soundsEnabled())
		return;
	const bool ready = deps_.bus && deps_.bus->isReady();
	if ((!ready && !force) || !deps_.bus) {
		startLoop(sound, key, device, volume);
		return;
	}
	auto file = resolvedSoundURL(sound);
	if (!file) {
		// Ends whatever looped under this key before, since the new sound cannot replace it.
		stopLoop(key);
		return;
	}
	const OutputKey output = outputKey(device);
	const std::uint32_t slot = bridgeToneSlot(sound);
	BridgeLoopState state;
	std::shared_ptr<SoundOutput> previousOutput;
	{
		std::unique_lock lock(stateLock_);
		if (auto it = bridgeLoopStates_.find(key); it != bridgeLoopStates_.end() && it->second.sound == sound &&
							   it->second.output == output && it->second.volume == volume)
			return;
		auto v = bridgeLoopVersion_.advance();
		if (!v) {
			loopRequestVersions_.erase(key);
			// startLoop takes the lock itself, so it must be free before the call.
			lock.unlock();
			startLoop(sound, key, device, volume);
			return;
		}
		state = BridgeLoopState{sound, output, volume, slot, *v, std::nullopt};
		bridgeLoopStates_[key] = state;
		loopRequestVersions_[key] = *v;
		// The key may be looping locally. Its output is remembered so that it can be stopped
		// outside the lock.
		if (auto d = loopDestinations_.find(key); d != loopDestinations_.end()) {
			if (auto o = outputs_.find(d->second); o != outputs_.end())
				previousOutput = o->second;
			loopDestinations_.erase(d);
		}
	}
	std::weak_ptr<SoundManager> weak = weak_from_this();
	// Only queues the work, so it can run on whichever thread stopLoop calls it from. Holding weak
	// pointers, it does not keep the manager alive.
	auto submit = [weak, file = *file, state, key, device] {
		if (auto self = weak.lock())
			self->bridgeQueue_->async([weak, file, state, key, device] {
				if (auto s = weak.lock())
					s->submitBridgeLoop(file, state, key, device);
			});
	};
	// The submission is handed over as the callback of stopLoop, so that the local loop can end
	// before the bus loop begins.
	if (previousOutput)
		previousOutput->stopLoop(key, submit);
	else
		submit();
}

// Runs on bridgeQueue_ with the state as it was at the start call, and compares it with the stored
// one before and after handing the tone to the bus.
void SoundManager::submitBridgeLoop(
	fs::path file, BridgeLoopState state, std::string key, std::optional<std::uint32_t> device)
{
	auto samples = decodedBridgeTone(file);
	if (!samples) {
		queueLoopFallback(key, state, device);
		return;
	}
	{
		std::lock_guard lock(stateLock_);
		if (!loopStateCurrentLocked(key, state))
			return;
	}
	std::uint64_t handle = 0;
	const int err = deps_.bus->playTracked(
		state.slot, samples->data(), static_cast<std::uint32_t>(samples->size()), true, &handle, state.volume);
	if (err != 0 || handle == 0) {
		queueLoopFallback(key, state, device);
		return;
	}
	const AudioToneDeliveryIdentity id{state.slot, handle};
	std::vector<Action> actions;
	{
		std::unique_lock lock(stateLock_);
		// A stop or a newer start came while playTracked ran. Nothing else knows this handle yet,
		// so the tone has to be stopped here.
		if (!loopStateCurrentLocked(key, state)) {
			lock.unlock();
			deps_.bus->stopTracked(state.slot, handle);
			return;
		}
		// With the identity stored, dropBridgeLoopLocked can find the tone when the loop is
		// stopped. The binding gets the same updated state, as clean-up and fallback compare the
		// two.
		BridgeLoopState updated = state;
		updated.deliveryIdentity = id;
		bridgeLoopStates_[key] = updated;
		bindings_.insert_or_assign(id, LoopBinding{key, updated, device});
		actions = tracker_.registerTone(id, AudioToneDeliveryTracker::Intent::loop);
		if (!tracker_.contains(id) && actions.size() == 1 && actions[0].kind() == Action::Kind::ignored) {
			// Left in place, this state would make the next identical startBridgeLoop return early
			// as if the loop were playing.
			bridgeLoopStates_.erase(key);
			bindings_.erase(id);
			lock.unlock();
			deps_.bus->stopTracked(state.slot, handle);
			return;
		}
	}
	log("In-call tone delivery accepted " + identityText(id) + " intent=loop");
	for (const auto &a : actions)
		applyDeliveryAction(a);
}

// Moves a loop from the bus to a local output on the main queue. Checking and dropping the state
// happen under one lock, so a stop cannot slip in between them, and a second fallback for the same
// loop finds nothing to do.
void SoundManager::queueLoopFallback(std::string key, BridgeLoopState state, std::optional<std::uint32_t> device)
{
	onMain([key = std::move(key), state, device](SoundManager &self) {
		std::optional<AudioToneDeliveryIdentity> id;
		{
			std::lock_guard lock(self.stateLock_);
			if (!self.loopStateCurrentLocked(key, state))
				return;
			id = self.dropBridgeLoopLocked(key);
		}
		if (id && self.deps_.bus)
			self.deps_.bus->stopTracked(id->slot, id->generation);
		self.startLoop(state.sound, key, device, state.volume);
	});
}

// Makes the local output the only place where this key loops. The version is advanced first, so a
// bus submission still under way becomes stale. The bus tone and the loops on other outputs are
// stopped before the new one starts, so the key is not heard twice.
void SoundManager::startLoop(
	ThemeSound sound, const std::string &key, std::optional<std::uint32_t> device, float volume)
{
	if (!soundsEnabled())
		return;
	auto file = playableSoundURL(sound);
	if (!file) {
		stopLoop(key);
		return;
	}
	const OutputKey output = outputKey(device);
	std::optional<AudioToneDeliveryIdentity> removed;
	std::shared_ptr<SoundOutput> target;
	std::vector<std::shared_ptr<SoundOutput>> others;
	std::optional<std::string> line;
	// Stays false when the key already loops on this output; then only its volume is set and
	// playback is not restarted.
	bool changed = false;
	{
		std::lock_guard lock(stateLock_);
		advanceLoopVersionLocked(key);
		removed = dropBridgeLoopLocked(key);
		target = outputLocked(output);
		auto previous = loopDestinations_.find(key);
		for (const auto &[k, o] : outputs_)
			if (k != output)
				others.push_back(o);
		if (previous == loopDestinations_.end()) {
			changed = true;
			if (!failingLoops_.contains(key))
				line = "SoundManager loop start key=" + key + " sound=" + stem(sound) +
				       " dest=" + std::string(output.destinationName());
		} else if (previous->second != output) {
			changed = true;
			line = "SoundManager loop switch key=" + key + " sound=" + stem(sound) +
			       " from=" + std::string(previous->second.destinationName()) +
			       " to=" + std::string(output.destinationName());
		}
		// Without an output no destination is recorded, so a later call counts as a new start and
		// tries again.
		if (changed && target)
			loopDestinations_[key] = output;
	}
	if (removed && deps_.bus)
		deps_.bus->stopTracked(removed->slot, removed->generation);
	for (const auto &o : others)
		o->stopLoop(key, nullptr);
	if (line)
		log(*line);
	if (!target)
		return;
	if (changed)
		target->startLoop(*file, key, volume);
	else
		target->setLoopVolume(key, volume);
}

// Ends a loop wherever it is: waiting for the bus, playing there or playing locally. Calling it
// for a key that is not looping is allowed and still advances the version.
void SoundManager::stopLoop(const std::string &key)
{
	std::optional<AudioToneDeliveryIdentity> removed;
	std::shared_ptr<SoundOutput> output;
	std::optional<OutputKey> destination;
	{
		std::lock_guard lock(stateLock_);
		advanceLoopVersionLocked(key);
		removed = dropBridgeLoopLocked(key);
		// The next failure of this key is logged again.
		failingLoops_.erase(key);
		if (auto d = loopDestinations_.find(key); d != loopDestinations_.end()) {
			destination = d->second;
			if (auto o = outputs_.find(d->second); o != outputs_.end())
				output = o->second;
			loopDestinations_.erase(d);
		}
	}
	if (output) {
		log("SoundManager loop stop key=" + key + " dest=" + std::string(destination->destinationName()));
		output->stopLoop(key, nullptr);
	}
	if (removed && deps_.bus)
		deps_.bus->stopTracked(removed->slot, removed->generation);
}

void SoundManager::stopAllLoops()
{
	// The keys are copied first because stopLoop takes the lock and changes both maps. The set
	// stops a key found in both only once.
	std::set<std::string> keys;
	{
		std::lock_guard lock(stateLock_);
		for (const auto &[k, v] : loopDestinations_)
			keys.insert(k);
		for (const auto &[k, v] : bridgeLoopStates_)
			keys.insert(k);
	}
	for (const auto &k : keys)
		stopLoop(k);
}

// ---- local playback and reset

bool SoundManager::playLocally(ThemeSound sound, std::optional<std::uint32_t> device, float volume)
{
	if (!soundsEnabled())
		return false;
	auto file = resolvedSoundURL(sound);
	if (!file)
		return false;
	return playOnOutput(*file, device, volume, std::nullopt) == "queued";
}

// Drops all outputs, loops, requests and tracked tones. With the versions and requests gone, work
// still queued finds itself stale and ends without playing; outputs are made afresh by the next
// sound that needs one.
void SoundManager::resetOutputs(const std::string &reason)
{
	log("SoundManager reset outputs (" + reason + ")");
	std::map<OutputKey, std::shared_ptr<SoundOutput>> outputs;
	{
		std::lock_guard lock(stateLock_);
		// Swapped out under the lock and shut down after it, so that new sounds cannot pick up an
		// output that is closing.
		outputs.swap(outputs_);
		loopDestinations_.clear();
		(void)bridgeLoopVersion_.advance();
		bridgeLoopStates_.clear();
		(void)requests_.invalidateAll();
		(void)tracker_.cancelAll();
		bindings_.clear();
		loopRequestVersions_.clear();
	}
	if (deps_.bus)
		deps_.bus->stopAll();
	for (const auto &[k, o] : outputs)
		o->shutDown();
}

} // namespace rovuzo
