/*
 * Keeps the application's playback and capture lists in step with the sound hardware. A monitor
 * callback is posted to the main thread, where a delayed work item merges bursts of changes. The
 * listing then runs on the refresh queue and returns to the main thread, which publishes the
 * lists, has the gains observed and asks for profile evaluation through hooks. A fresh token per
 * request makes late results of older ones void. During system sleep refreshes are only noted by
 * reason, and waking schedules one refresh for them all. attach must supply the application state
 * before results can be used.
 */
#include <rovuzo/app/audio/audio_device_refresh.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_monitors.h>
#include <rovuzo/platform/pulse_audio_provider.h>

#include <algorithm>
#include <stdexcept>

namespace rovuzo {

namespace {

std::int64_t elapsedMs(MonoTime from, MonoTime to)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::string count(std::size_t n)
{
	return std::to_string(n);
}

} // namespace

// A device that both plays and records goes into both lists but counts once in the total. The
// signature joins id and name in listing order, such as "0:Mic, 1:Speaker", so a renumbered or
// reordered device counts as a change even when the names are the same.
DeviceListing DeviceListing::of(const std::vector<SoundDevice> &devices)
{
	DeviceListing out;
	out.total = devices.size();
	for (const auto &d : devices) {
		if (d.canPlayback)
			out.playback.push_back(d);
		if (d.canRecord)
			out.capture.push_back(d);
		if (!out.signature.empty())
			out.signature += ", ";
		out.signature += std::to_string(d.id) + ":" + d.name;
	}
	return out;
}

std::set<std::string> DeviceListing::nameSet() const
{
	std::set<std::string> names;
	for (const auto &d : playback)
		names.insert(d.name);
	for (const auto &d : capture)
		names.insert(d.name);
	return names;
}

// Objects are made here as shared pointers because the callbacks rely on weak_from_this. The
// provider, sleepWake and the hooks are not required; they are tested where they are used.
std::shared_ptr<AudioDeviceRefresh> AudioDeviceRefresh::create(Dependencies deps)
{
	if (!deps.engine || !deps.main || !deps.refreshQueue || !deps.monitorQueue || !deps.clock || !deps.log ||
		!deps.gains)
		throw std::invalid_argument(
			"AudioDeviceRefresh needs an engine, its queues, a clock, a log and the gains");
	return std::shared_ptr<AudioDeviceRefresh>(new AudioDeviceRefresh(std::move(deps)));
}

AudioDeviceRefresh::AudioDeviceRefresh(Dependencies deps) : deps_(std::move(deps)) {}

AudioDeviceRefresh::~AudioDeviceRefresh()
{
	stopAudioDeviceMonitor();
}

void AudioDeviceRefresh::attach(std::weak_ptr<AppState> app)
{
	app_ = std::move(app);
}

// Without an attached application state this reports no calls, just as the two queries below
// report false.
bool AudioDeviceRefresh::hasCalls() const
{
	auto a = app();
	return a && !a->callList().empty();
}

bool AudioDeviceRefresh::prepEnabled() const
{
	auto a = app();
	return a && a->setting<&AppSettings::audioDevicePrepEnabled>();
}

bool AudioDeviceRefresh::publishedListsNonEmpty() const
{
	auto a = app();
	return a && !a->captureDevices.get().empty() && !a->playbackDevices.get().empty();
}

// Logs once when a server falls silent and stays quiet while that lasts. An answer resets the
// flag, so the next silence is logged again.
void AudioDeviceRefresh::noteServerSilence()
{
	const bool silent = platform::PulseAudioDeviceProvider::anyServerSilent();
	if (silent && !saidServerSilent_)
		log("Sound server not answering: going on without audio devices");
	saidServerSilent_ = silent;
}

void AudioDeviceRefresh::publish(const DeviceListing &listing)
{
	if (auto a = app()) {
		a->playbackDevices.set(listing.playback);
		a->captureDevices.set(listing.capture);
	}
}

// ---- monitor and coalescing

void AudioDeviceRefresh::startAudioDeviceMonitor()
{
	if (monitor_)
		return;
	std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
	auto main = deps_.main;
	// Runs wherever the monitor calls it, so it captures the main queue by itself and locks the
	// weak pointer only once on the main thread. This object's state is thus not touched from the
	// monitor's side.
	auto onChange = [weak, main] {
		main->post([weak] {
			if (auto self = weak.lock())
				self->scheduleAudioDeviceChange("coreaudio");
		});
	};
	monitor_ = std::make_unique<platform::AudioDeviceMonitor>(
		*deps_.monitorQueue, onChange, deps_.provider ? deps_.provider : platform::AudioHardware::provider());
	monitor_->start();
}

void AudioDeviceRefresh::stopAudioDeviceMonitor()
{
	if (!monitor_)
		return;
	monitor_->stop();
	monitor_.reset();
}

void AudioDeviceRefresh::scheduleAudioDeviceChange(const std::string &reason)
{
	if (sleeping_) {
		deferAudioDeviceRefresh(reason);
		return;
	}
	// Each new change cancels the waiting one and starts the delay again, so a burst leads to one
	// refresh that carries the last reason.
	changeWorkItem_.cancel();
	std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
	changeWorkItem_ = deps_.main->postAfter(coalescingDelay, [weak, reason] {
		if (auto self = weak.lock())
			self->audioDevicesChanged(reason);
	});
}

void AudioDeviceRefresh::audioDevicesChanged(const std::string &reason)
{
	log("Audio device change detected (" + reason + "); refreshing device list");
	refreshDevices(true, "device-change:" + reason);
}

void AudioDeviceRefresh::deferAudioDeviceRefresh(const std::string &reason)
{
	// The insert succeeds only for a reason not yet in the set, so repeats during one sleep are
	// logged once.
	if (deferred_.insert(reason).second)
		log("Audio device refresh deferred while sleeping (" + reason + ")");
}

// ---- asynchronous refresh

void AudioDeviceRefresh::refreshDevices(bool force, const std::string &reason)
{
	// Replacing the token makes the results of requests still in flight stale; completeRefresh
	// compares against it.
	refreshToken_ = Uuid::random();
	const Uuid token = refreshToken_;
	std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
	// Listing devices may take time, so it is done away from the main thread. The result is only
	// handed over there, where the state may be changed.
	deps_.refreshQueue->async([weak, token, force, reason] {
		auto self = weak.lock();
		if (!self)
			return;
		const MonoTime started = self->deps_.clock->monotonicNow();
		DeviceListing listing = DeviceListing::of(self->deps_.engine->listDevices(force));
		const std::int64_t ms = elapsedMs(started, self->deps_.clock->monotonicNow());
		self->deps_.main->post([weak, token, reason, listing = std::move(listing), force, ms] {
			if (auto s = weak.lock())
				s->completeRefresh(token, reason, listing, force, ms);
		});
	});
}

void AudioDeviceRefresh::completeRefresh(
	const Uuid &token, const std::string &reason, const DeviceListing &listing, bool force, std::int64_t ms)
{
	auto a = app();
	if (!a || !(token == refreshToken_))
		return;
	// Going to sleep replaces the token, so results already under way fail the test above. This
	// catches a refresh that was requested during the sleep itself.
	if (sleeping_) {
		deferAudioDeviceRefresh(reason);
		return;
	}
	noteServerSilence();
	const bool unchanged = listing.signature == lastSignature_;
	const std::set<std::string> names = listing.nameSet();
	std::set<std::string> added;
	// Finds names absent from the previous listing: {A, B} followed by {B, C} gives {C}.
	// set_difference needs sorted input, which the sets provide.
	std::set_difference(names.begin(), names.end(), lastNameSet_.begin(), lastNameSet_.end(),
		std::inserter(added, added.end()));
	lastNameSet_ = names;
	const bool listsNonEmpty = publishedListsNonEmpty();
	// An unchanged listing is skipped only if both published lists have entries; otherwise it is
	// published again to fill them.
	if (unchanged && !force && listsNonEmpty) {
		log("Devices refresh skipped (" + reason + ") in " + std::to_string(ms) + "ms (unchanged)");
		return;
	}
	if (unchanged && listsNonEmpty)
		log("Devices refresh (" + reason + ") unchanged; skipping list publish");
	else
		publish(listing);
	log("Devices refreshed (" + reason + ") in " + std::to_string(ms) + "ms cap:" + count(listing.capture.size()) +
		" pb:" + count(listing.playback.size()) + " total:" + count(listing.total));
	lastSignature_ = listing.signature;
	deps_.gains->observeDeviceGains(reason, true, deps_.gains->refreshThresholdPercent());
	if (unchanged && force)
		log("Audio route event: forcing profile evaluation (device list unchanged)");

	// Audio prep is requested only outside calls and only when a device that some profile names
	// has newly appeared, so plugging in an unrelated device does not trigger it.
	if (!hasCalls() && prepEnabled() && !unchanged && !added.empty()) {
		std::set<std::string> configured;
		for (const auto &p : a->audioProfiles.get()) {
			if (p.captureDeviceName)
				configured.insert(*p.captureDeviceName);
			if (p.playbackDeviceName)
				configured.insert(*p.playbackDeviceName);
		}
		std::size_t appeared = 0;
		for (const auto &name : added)
			appeared += configured.count(name);
		if (appeared > 0) {
			log("Audio device prep trigger: configured device(s) appeared count=" + count(appeared));
			if (deps_.hooks.scheduleAudioDevicePrep)
				deps_.hooks.scheduleAudioDevicePrep("devices-added:" + reason, prepTriggerDelayMs);
		}
	}
	if (!hasCalls() && force && prepEnabled() && unchanged) {
		// Without the hook both ids are negative, so the test below passes and prep is requested
		// whichever profile is selected.
		const auto devices = deps_.hooks.currentDevices ? deps_.hooks.currentDevices()
								: std::pair<std::int64_t, std::int64_t>{-1, -2};
		if ((a->selectedProfileId.get() == "auto" || devices.first < 0 || devices.second < 0) &&
			deps_.hooks.scheduleAudioDevicePrep)
			deps_.hooks.scheduleAudioDevicePrep("route-change:" + reason, prepTriggerDelayMs);
	}
	// Reached for an unforced, unchanged listing when a published list was empty: the lists were
	// published again, but no profile evaluation follows.
	if (unchanged && !force)
		return;
	const bool applying = deps_.hooks.isApplyingProfile && deps_.hooks.isApplyingProfile();
	// Evaluation needs devices in both directions and no profile being applied. It is posted so
	// that it runs after this method has finished, and it checks again that the application state
	// still exists.
	if (!listing.capture.empty() && !listing.playback.empty() && !applying) {
		std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
		deps_.main->post([weak, reason] {
			auto self = weak.lock();
			if (self && self->app() && self->deps_.hooks.evaluateAutomaticProfile)
				self->deps_.hooks.evaluateAutomaticProfile(reason);
		});
	}
}

// ---- synchronous refresh

void AudioDeviceRefresh::refreshDevicesSync(bool force)
{
	if (sleeping_) {
		deferAudioDeviceRefresh(force ? "sync-force" : "sync");
		return;
	}
	if (!app())
		return;
	const MonoTime started = deps_.clock->monotonicNow();
	const DeviceListing listing = DeviceListing::of(deps_.engine->listDevices(force));
	const std::int64_t ms = elapsedMs(started, deps_.clock->monotonicNow());
	noteServerSilence();
	const bool unchanged = listing.signature == lastSignature_;
	const bool listsNonEmpty = publishedListsNonEmpty();
	if (unchanged && !force && listsNonEmpty) {
		log("Devices refresh skipped (sync) in " + std::to_string(ms) + "ms (unchanged)");
		return;
	}
	// Recorded here too, so the next asynchronous refresh does not take these devices for newly
	// added ones and trigger prep.
	lastNameSet_ = listing.nameSet();
	if (unchanged && listsNonEmpty)
		log("Devices refresh (" + std::to_string(ms) + "ms) unchanged; skipping list publish");
	else
		publish(listing);
	log("Devices refreshed (sync) in " + std::to_string(ms) + "ms cap:" + count(listing.capture.size()) +
		" pb:" + count(listing.playback.size()) + " total:" + count(listing.total));
	lastSignature_ = listing.signature;
	deps_.gains->observeDeviceGains("sync", true, deps_.gains->refreshThresholdPercent());
	if (force && unchanged)
		log("Audio route event: forcing profile evaluation (device list unchanged)");
	if (!force && unchanged)
		return;
	const bool applying = deps_.hooks.isApplyingProfile && deps_.hooks.isApplyingProfile();
	if (publishedListsNonEmpty() && !applying) {
		std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
		deps_.main->post([weak] {
			auto self = weak.lock();
			if (self && self->app() && self->deps_.hooks.evaluateAutomaticProfileSync)
				self->deps_.hooks.evaluateAutomaticProfileSync();
		});
	}
}

// ---- sleep and wake

void AudioDeviceRefresh::installWorkspaceObservers()
{
	// Watches are installed once, and not at all when no sleepWake source was given.
	if (sleepWatch_ || !deps_.sleepWake)
		return;
	std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
	sleepWatch_ = deps_.sleepWake(
		[weak] {
			if (auto self = weak.lock())
				self->handleSystemWillSleep();
		},
		[weak] {
			if (auto self = weak.lock())
				self->handleSystemDidWake();
		});
}

void AudioDeviceRefresh::handleSystemWillSleep()
{
	// Set first so that changes arriving from now on are deferred. Cancelling the work item and
	// replacing the token then disposes of a refresh that is waiting or already listing.
	sleeping_ = true;
	changeWorkItem_.cancel();
	refreshToken_ = Uuid::random();
	deps_.gains->snapshotDeviceGainsForSleep();
	log("System sleep detected; stopping sound outputs");
	if (app() && deps_.hooks.stopAudioWarmups)
		deps_.hooks.stopAudioWarmups("sleep");
	if (deps_.hooks.resetSoundOutputs)
		deps_.hooks.resetSoundOutputs("sleep");
}

void AudioDeviceRefresh::handleSystemDidWake()
{
	std::vector<std::string> reasons;
	if (app())
		reasons.assign(deferred_.begin(), deferred_.end()); // a set: already sorted
	// Must be cleared before scheduleAudioDeviceChange below, which would otherwise defer the wake
	// refresh instead of scheduling it. The reasons were copied above for the log, as the set is
	// emptied here.
	sleeping_ = false;
	deferred_.clear();
	log("System wake detected; refreshing audio devices and DNS");
	if (!reasons.empty()) {
		std::string joined;
		for (const auto &r : reasons)
			joined += (joined.empty() ? "" : ",") + r;
		log("Audio device refresh resume after sleep deferred=[" + joined + "]");
	}
	if (deps_.hooks.resetSoundOutputs)
		deps_.hooks.resetSoundOutputs("wake");
	deps_.gains->beginWakeDeviceGainObservation();
	scheduleAudioDeviceChange("wake");
	std::weak_ptr<AudioDeviceRefresh> weak = weak_from_this();
	// Unlike changeWorkItem_, this handle is let go, so a later sleep does not cancel the
	// reconnect. The weak pointer and the check on the application state cover the case that
	// either is gone by then.
	deps_.main
		->postAfter(wakeReconnectDelay,
			[weak] {
				auto self = weak.lock();
				if (!self)
					return;
				if (auto a = self->app())
					a->reconnect("wake", true);
			})
		.detach();
}

} // namespace rovuzo
