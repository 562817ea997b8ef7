/*
 * Turns change notifications from an AudioDeviceProvider into a plain callback. One monitor
 * watches the system object for changes to the device list and the default devices, the other
 * watches the volume of a chosen input and output device. Listeners reach the callback through a
 * weak pointer to shared state, so a notification that arrives after destruction finds nothing to
 * call. Removal passes the same address, queue and listener as registration, so both monitors keep
 * these until stopped. Device changes are passed on at once, while bursts of volume changes are
 * merged by a delayed work item.
 */
#include <rovuzo/platform/audio_monitors.h>

#include <algorithm>
#include <functional>

namespace rovuzo::platform {

AudioDeviceMonitor::AudioDeviceMonitor(
	SerialQueue &queue, std::function<void()> onChange, std::shared_ptr<AudioDeviceProvider> provider)
    : queue_(queue), provider_(std::move(provider)), state_(std::make_shared<State>(State{std::move(onChange)}))
{
}

AudioDeviceMonitor::~AudioDeviceMonitor()
{
	stop();
}

void AudioDeviceMonitor::start()
{
	if (isStarted_)
		return;
	isStarted_ = true;
	addresses_ = {
		{kAudioSelectorDevices, kAudioScopeGlobal, kAudioElementMain},
		{kAudioSelectorDefaultInputDevice, kAudioScopeGlobal, kAudioElementMain},
		{kAudioSelectorDefaultOutputDevice, kAudioScopeGlobal, kAudioElementMain},
	};
	std::weak_ptr<State> weak = state_;
	listener_ = std::make_shared<const AudioDeviceProvider::Listener>([weak] {
		if (auto state = weak.lock())
			state->onChange();
	});
	for (const auto &address : addresses_)
		provider_->addListener(kAudioObjectSystemObject, address, queue_, listener_);
}

void AudioDeviceMonitor::stop()
{
	if (!isStarted_)
		return;
	isStarted_ = false;
	if (!listener_)
		return;
	for (const auto &address : addresses_)
		provider_->removeListener(kAudioObjectSystemObject, address, queue_, listener_);
	addresses_.clear();
	listener_.reset();
}

std::size_t AudioVolumeMonitor::RegistrationHash::operator()(const Registration &r) const
{
	// The parts are mixed with XOR, so overlapping bits can only cause collisions. For example,
	// object 1, scope 2 and element 3 give 0x100000203.
	const std::uint64_t packed = (std::uint64_t(r.objectID) << 32) ^ (std::uint64_t(r.scope) << 8) ^ r.element;
	return std::hash<std::uint64_t>{}(packed);
}

AudioVolumeMonitor::AudioVolumeMonitor(
	SerialQueue &queue, std::function<void()> onChange, std::shared_ptr<AudioDeviceProvider> provider)
    : provider_(std::move(provider)), state_(std::make_shared<State>(queue, std::move(onChange)))
{
}

AudioVolumeMonitor::~AudioVolumeMonitor()
{
	stop();
}

bool AudioVolumeMonitor::isStarted() const
{
	std::lock_guard lock(state_->lock);
	return state_->isStarted;
}

void AudioVolumeMonitor::start(std::optional<std::uint32_t> inputDeviceID, std::optional<std::uint32_t> outputDeviceID)
{
	// On a stopped monitor this only stores the ids for installListeners() below. On a running one
	// it moves the listeners itself, and the check below then returns.
	updateTargets(inputDeviceID, outputDeviceID);
	{
		std::lock_guard lock(state_->lock);
		if (state_->isStarted)
			return;
		state_->isStarted = true;
	}
	installListeners();
}

void AudioVolumeMonitor::updateTargets(
	std::optional<std::uint32_t> inputDeviceID, std::optional<std::uint32_t> outputDeviceID)
{
	// A device that appears or goes away also counts as a change, because the optionals are
	// compared. The ids and registrations are not under the state lock, so start(),
	// updateTargets() and stop() must not overlap.
	const bool changed = inputDeviceID != inputDeviceID_ || outputDeviceID != outputDeviceID_;
	inputDeviceID_ = inputDeviceID;
	outputDeviceID_ = outputDeviceID;
	if (!changed || !isStarted())
		return;
	removeListeners();
	installListeners();
}

void AudioVolumeMonitor::stop()
{
	{
		std::lock_guard lock(state_->lock);
		if (!state_->isStarted)
			return;
		state_->isStarted = false;
		// Cancelled under the same lock as the flag, so scheduleNotify() cannot slip in a new item
		// between the two. The lock is released before the listeners are removed, because a
		// listener call in progress needs it.
		state_->notifyWorkItem.cancel();
	}
	removeListeners();
}

void AudioVolumeMonitor::installListeners()
{
	std::weak_ptr<State> weak = state_;
	listener_ = std::make_shared<const AudioDeviceProvider::Listener>([weak] {
		if (auto state = weak.lock())
			state->scheduleNotify(weak);
	});

	std::vector<Registration> found;
	auto collect = [&](std::uint32_t device, DeviceVolumeScope scope) {
		// A main volume stands for the whole device, so the channel elements are searched only
		// when there is none.
		if (provider_->hasVolume(device, scope, kAudioElementMain)) {
			found.push_back({device, scopeCode(scope), kAudioElementMain});
			return;
		}
		for (std::uint32_t element = 1; element <= kAudioMaxChannelElement; ++element)
			if (provider_->hasVolume(device, scope, element))
				found.push_back({device, scopeCode(scope), element});
	};
	if (inputDeviceID_)
		collect(*inputDeviceID_, DeviceVolumeScope::input);
	if (outputDeviceID_)
		collect(*outputDeviceID_, DeviceVolumeScope::output);

	registrations_.clear();
	for (const auto &r : found)
		if (std::find(registrations_.begin(), registrations_.end(), r) == registrations_.end())
			registrations_.push_back(r);

	for (const auto &r : registrations_)
		provider_->addListener(
			r.objectID, {kAudioSelectorVolumeScalar, r.scope, r.element}, state_->queue, listener_);
}

void AudioVolumeMonitor::removeListeners()
{
	if (!listener_) {
		registrations_.clear();
		return;
	}
	for (const auto &r : registrations_)
		provider_->removeListener(
			r.objectID, {kAudioSelectorVolumeScalar, r.scope, r.element}, state_->queue, listener_);
	registrations_.clear();
	listener_.reset();
}

void AudioVolumeMonitor::State::scheduleNotify(const std::weak_ptr<State> &self)
{
	std::lock_guard guard(lock);
	// A change that reaches the queue after stop() is dropped with the rest.
	if (!isStarted)
		return;
	// Each change restarts the delay, so three changes closer together than coalescingDelay lead
	// to one callback after the last.
	notifyWorkItem.cancel();
	notifyWorkItem = queue.after(coalescingDelay, [self] {
		if (auto state = self.lock())
			state->onChange();
	});
}

} // namespace rovuzo::platform
