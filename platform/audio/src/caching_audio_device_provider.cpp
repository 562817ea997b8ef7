/*
 * Answers device queries from a snapshot of the wrapped provider's data instead of asking it each
 * time. When the device list or a default device changes, the provider's own listeners queue a
 * refresh, which stores a new snapshot before it posts to the callers' listeners, so these read
 * the new data. Volume calls and listeners for other properties go straight to the wrapped
 * provider. Queued work holds the shared state weakly, so the provider can be destroyed while work
 * is pending. The registration mutex is taken before the state lock, and the wrapped provider is
 * not called under the state lock.
 */
#include <rovuzo/platform/caching_audio_device_provider.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace rovuzo::platform {

namespace {

constexpr std::array<std::uint32_t, 3> kSnapshotSelectors{
	kAudioSelectorDevices, kAudioSelectorDefaultInputDevice, kAudioSelectorDefaultOutputDevice};

bool isSnapshotProperty(std::uint32_t object, const AudioPropertyAddress &address)
{
	// Scope and element are ignored here, but removeListener() compares the whole address.
	return object == kAudioObjectSystemObject && std::find(kSnapshotSelectors.begin(), kSnapshotSelectors.end(),
							     address.selector) != kSnapshotSelectors.end();
}

std::size_t side(DeviceVolumeScope scope)
{
	// Index into the two-element arrays below: 0 is input, 1 is output.
	return scope == DeviceVolumeScope::input ? 0 : 1;
}

struct Facts {
	std::optional<std::string> name, uid;
	bool hidden = false;
	bool alive = false;
	std::optional<std::uint32_t> transport;
	std::optional<double> rate;
	std::optional<std::uint32_t> buffer;
	std::array<std::optional<std::uint32_t>, 2> latency, safety;
	std::array<bool, 2> channels{};
};

// Not modified once take() has returned it, so readers can use it without a lock while refresh()
// swaps in a newer one.
struct Snapshot {
	std::vector<std::uint32_t> ids;
	std::array<std::optional<std::uint32_t>, 2> defaults, volumeDefaults;
	std::unordered_map<std::uint32_t, Facts> facts;

	// Gives null for an unknown id. The pointer is valid only as long as the snapshot, so callers
	// must hold the snapshot while they use it.
	const Facts *find(std::uint32_t id) const
	{
		auto it = facts.find(id);
		return it == facts.end() ? nullptr : &it->second;
	}
};

Facts factsOf(AudioDeviceProvider &p, std::uint32_t id)
{
	Facts f;
	f.name = p.name(id);
	f.uid = p.uid(id);
	f.hidden = p.isHidden(id);
	f.alive = p.isAlive(id);
	f.transport = p.transportType(id);
	f.rate = p.nominalSampleRate(id);
	f.buffer = p.bufferFrameSize(id);
	for (DeviceVolumeScope scope : {DeviceVolumeScope::input, DeviceVolumeScope::output}) {
		const std::size_t s = side(scope);
		f.channels[s] = p.hasChannels(id, scope);
		f.latency[s] = p.latencyFrames(id, scope);
		f.safety[s] = p.safetyOffsetFrames(id, scope);
	}
	return f;
}

std::shared_ptr<const Snapshot> take(AudioDeviceProvider &p)
{
	auto s = std::make_shared<Snapshot>();
	s->ids = p.deviceIDs();
	for (DeviceVolumeScope scope : {DeviceVolumeScope::input, DeviceVolumeScope::output}) {
		s->defaults[side(scope)] = p.defaultDevice(scope);
		s->volumeDefaults[side(scope)] = p.defaultVolumeDevice(scope);
	}
	// A default volume device may be missing from the device list but still needs facts. With ids
	// 5 and 7 and volume defaults 7 and 9, facts are read for 5, 7 and 9, while ids stays as
	// reported.
	std::vector<std::uint32_t> all = s->ids;
	for (const auto &d : s->volumeDefaults)
		if (d)
			all.push_back(*d);
	for (std::uint32_t id : all)
		if (!s->facts.count(id))
			s->facts.emplace(id, factsOf(p, id));
	return s;
}

// Lets removeListener() wait for a listener call in progress, and for a
// post to the listener's queue (the queue may be freed once it returns).
struct Gate {
	std::mutex running;
	std::mutex posting;
	// Atomic because a removal on the listener's own queue writes it without holding running,
	// under which the queued call reads it.
	std::atomic<bool> open{true};
};

struct Entry {
	AudioPropertyAddress address;
	// Not owned. It is used only with the gate's posting mutex held and the gate open.
	SerialQueue *queue;
	std::shared_ptr<const AudioDeviceProvider::Listener> listener;
	std::shared_ptr<Gate> gate;
};

} // namespace

struct CachingAudioDeviceProvider::State : std::enable_shared_from_this<State> {
	std::shared_ptr<AudioDeviceProvider> wrapped;
	// The provider owns the queue: work that outlives the provider never
	// ends it on its own thread.
	std::weak_ptr<SerialQueue> queue;
	// Stays valid while start() uses it, because the destructor must get the registration mutex
	// before the queue can be released.
	SerialQueue *queueForListeners = nullptr;
	// Held while the own listeners are added or removed.
	std::mutex registration;
	// Guarded by registration. Tells the destructor whether there are own listeners to remove.
	bool registered = false;

	mutable std::mutex lock;
	std::shared_ptr<const Snapshot> snapshot;
	std::size_t taken = 0;
	// Selectors that changed since the last refresh began. Repeats merge in the set.
	std::set<std::uint32_t> pending;
	bool refreshQueued = false;
	bool closed = false;
	std::vector<Entry> entries;
	// Filled in the constructor and not changed afterwards, so it is read without the lock.
	std::vector<std::pair<std::uint32_t, std::shared_ptr<const Listener>>> own;

	std::shared_ptr<const Snapshot> current()
	{
		{
			std::lock_guard g(lock);
			if (snapshot)
				return snapshot;
		}
		// Only before the first snapshot: read in place rather than wait for
		// the queue.
		auto fresh = take(*wrapped);
		std::lock_guard g(lock);
		// Two threads may both have read a first snapshot, or refresh() may have stored one
		// meanwhile. The one already stored is kept, so newer data is not overwritten.
		if (!snapshot) {
			snapshot = fresh;
			++taken;
		}
		return snapshot;
	}

	void changed(std::uint32_t selector)
	{
		{
			std::lock_guard g(lock);
			if (closed)
				return;
			// Recorded before the check below, so a refresh that is already queued also covers
			// this selector. Three changes before it runs cost one snapshot.
			pending.insert(selector);
			if (refreshQueued)
				return;
			refreshQueued = true;
		}
		if (auto q = queue.lock())
			q->async([weak = weak_from_this()] {
				if (auto self = weak.lock())
					self->refresh();
			});
	}

	// On the queue: listens to the wrapped provider (which may connect to
	// the sound server first), then takes a snapshot.
	void start()
	{
		{
			std::lock_guard r(registration);
			{
				std::lock_guard g(lock);
				if (closed)
					return;
			}
			// Holding registration makes the destructor wait until all own listeners are added.
			// The state lock stays free, so queries are not held up by a slow connection.
			for (const auto &[selector, listener] : own)
				wrapped->addListener(
					kAudioObjectSystemObject, {selector}, *queueForListeners, listener);
			registered = true;
		}
		// Runs after the listeners are in place, so a change during the first read is reported and
		// leads to another refresh.
		refresh();
	}

	void refresh()
	{
		std::set<std::uint32_t> selectors;
		{
			std::lock_guard g(lock);
			if (closed)
				return;
			// Both are reset before the read below, so a change that arrives during the read
			// queues a new refresh instead of being lost.
			selectors.swap(pending);
			refreshQueued = false;
		}
		auto fresh = take(*wrapped);
		std::vector<Entry> told;
		{
			std::lock_guard g(lock);
			// Checked again because the provider may have been destroyed during the read.
			if (closed)
				return;
			snapshot = std::move(fresh);
			++taken;
			// Copied so that posting happens without the state lock. Only listeners whose selector
			// changed are told, so a refresh with no pending selectors tells nobody.
			for (const Entry &e : entries)
				if (selectors.count(e.address.selector))
					told.push_back(e);
		}
		for (const Entry &e : told) {
			// Held over both the check and the post, so removeListener() cannot return, and the
			// queue cannot be freed, between them.
			std::lock_guard posting(e.gate->posting);
			if (!e.gate->open)
				continue;
			e.queue->async([gate = e.gate, listener = e.listener] {
				std::lock_guard running(gate->running);
				// The listener may have been removed after this call was posted, so the gate is
				// tested again.
				if (gate->open)
					(*listener)();
			});
		}
	}
};

CachingAudioDeviceProvider::CachingAudioDeviceProvider(
	std::shared_ptr<AudioDeviceProvider> wrapped, std::shared_ptr<SerialQueue> queue, Start when)
    : state_(std::make_shared<State>()), queue_(std::move(queue))
{
	// The queue parameter has been moved from by now, so the member is tested.
	if (!wrapped || !queue_)
		throw std::invalid_argument("CachingAudioDeviceProvider needs a provider and a queue");
	state_->wrapped = std::move(wrapped);
	state_->queue = queue_;
	state_->queueForListeners = queue_.get();
	std::weak_ptr<State> weak = state_;
	for (std::uint32_t selector : kSnapshotSelectors)
		state_->own.emplace_back(selector, std::make_shared<const Listener>([weak, selector] {
			if (auto s = weak.lock())
				s->changed(selector);
		}));
	// Otherwise nothing is watched until start() is called. Queries still work, but they keep
	// returning the first snapshot.
	if (when == Start::now)
		start();
}

void CachingAudioDeviceProvider::start()
{
	// Only the first call posts the work, whichever thread it comes from.
	if (started_.exchange(true))
		return;
	queue_->async([weak = std::weak_ptr<State>(state_)] {
		if (auto s = weak.lock())
			s->start();
	});
}

CachingAudioDeviceProvider::~CachingAudioDeviceProvider()
{
	// Either the state's start() has finished adding its listeners and they are removed below, or
	// it has yet to begin and will see closed and return.
	std::lock_guard r(state_->registration);
	{
		std::lock_guard g(state_->lock);
		state_->closed = true;
	}
	// The state lock is already released here, because an own listener that is running needs it in
	// changed().
	if (state_->registered)
		for (const auto &[selector, listener] : state_->own)
			state_->wrapped->removeListener(
				kAudioObjectSystemObject, {selector}, *state_->queueForListeners, listener);
}

std::size_t CachingAudioDeviceProvider::snapshots() const
{
	std::lock_guard g(state_->lock);
	return state_->taken;
}

std::vector<std::uint32_t> CachingAudioDeviceProvider::deviceIDs()
{
	return state_->current()->ids;
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::defaultDevice(DeviceVolumeScope scope)
{
	return state_->current()->defaults[side(scope)];
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::defaultVolumeDevice(DeviceVolumeScope scope)
{
	return state_->current()->volumeDefaults[side(scope)];
}

std::optional<std::string> CachingAudioDeviceProvider::name(std::uint32_t device)
{
	// The local pointer keeps the snapshot alive while f points into it, even if a refresh
	// replaces it. A device that is not in the snapshot gives no value and is not looked up in the
	// wrapped provider.
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->name : std::nullopt;
}

std::optional<std::string> CachingAudioDeviceProvider::uid(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->uid : std::nullopt;
}

bool CachingAudioDeviceProvider::isHidden(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	// A device that is not in the snapshot counts as not hidden, and likewise as not alive and
	// without channels in the queries below.
	return f && f->hidden;
}

bool CachingAudioDeviceProvider::isAlive(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f && f->alive;
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::transportType(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->transport : std::nullopt;
}

std::optional<double> CachingAudioDeviceProvider::nominalSampleRate(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->rate : std::nullopt;
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::bufferFrameSize(std::uint32_t device)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->buffer : std::nullopt;
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::latencyFrames(std::uint32_t device, DeviceVolumeScope scope)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->latency[side(scope)] : std::nullopt;
}

std::optional<std::uint32_t> CachingAudioDeviceProvider::safetyOffsetFrames(
	std::uint32_t device, DeviceVolumeScope scope)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f ? f->safety[side(scope)] : std::nullopt;
}

bool CachingAudioDeviceProvider::hasChannels(std::uint32_t device, DeviceVolumeScope scope)
{
	auto s = state_->current();
	const Facts *f = s->find(device);
	return f && f->channels[side(scope)];
}

bool CachingAudioDeviceProvider::hasVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	// Volume is not part of the snapshot, and the own listeners do not watch it, so the four
	// volume calls always ask the wrapped provider.
	return state_->wrapped->hasVolume(device, scope, element);
}

std::optional<float> CachingAudioDeviceProvider::volume(
	std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	return state_->wrapped->volume(device, scope, element);
}

bool CachingAudioDeviceProvider::isVolumeSettable(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	return state_->wrapped->isVolumeSettable(device, scope, element);
}

bool CachingAudioDeviceProvider::setVolume(
	std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element, float value)
{
	return state_->wrapped->setVolume(device, scope, element, value);
}

void CachingAudioDeviceProvider::addListener(std::uint32_t object, const AudioPropertyAddress &address,
	SerialQueue &queue, std::shared_ptr<const Listener> listener)
{
	if (!isSnapshotProperty(object, address)) {
		state_->wrapped->addListener(object, address, queue, std::move(listener));
		return;
	}
	std::lock_guard g(state_->lock);
	// Nothing is registered with the wrapped provider, since refresh() serves these entries.
	// Adding the same listener twice makes two entries and two calls per change. The queue must
	// outlive the entry.
	state_->entries.push_back({address, &queue, std::move(listener), std::make_shared<Gate>()});
}

void CachingAudioDeviceProvider::removeListener(std::uint32_t object, const AudioPropertyAddress &address,
	SerialQueue &queue, const std::shared_ptr<const Listener> &listener)
{
	if (!isSnapshotProperty(object, address)) {
		state_->wrapped->removeListener(object, address, queue, listener);
		return;
	}
	std::vector<std::shared_ptr<Gate>> closing;
	{
		std::lock_guard g(state_->lock);
		auto &entries = state_->entries;
		for (auto it = entries.begin(); it != entries.end();) {
			// Removes every matching entry, so one call undoes repeated adds.
			if (it->address == address && it->queue == &queue && it->listener == listener) {
				closing.push_back(it->gate);
				it = entries.erase(it);
			} else {
				++it;
			}
		}
	}
	// Done after the state lock is released, because a listener call that is waited for may itself
	// query this provider.
	for (const auto &gate : closing) {
		std::lock_guard posting(gate->posting);
		// On its own queue a listener may be removing itself while its call holds running, so
		// waiting here would deadlock. From elsewhere, the caller must not hold a lock that the
		// listener needs.
		if (queue.isCurrent()) {
			gate->open = false;
		} else {
			// Waits for a call in progress on the listener's queue.
			std::lock_guard running(gate->running);
			gate->open = false;
		}
	}
}

} // namespace rovuzo::platform
