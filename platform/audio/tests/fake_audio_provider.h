// An in-memory device provider: devices, defaults and volume elements set by
// the test, a log of writes and listener calls, and change notifications
// fired on demand.
#pragma once

#include <rovuzo/platform/audio_device_provider.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace rovuzo::platform::testing {

// The tests fill this by position, as in {0.5f, true, true}, so the order of the fields matters.
// The two flags are independent: setVolume() looks at writeFails only, and callers learn about
// settable from isVolumeSettable().
struct FakeVolumeElement {
	float value = 0;
	bool settable = true;
	bool writeFails = false;
};

// Filled with designated initializers, which must follow the order of declaration. A field left
// out keeps its default, so a device counts as an alive, visible output unless the test says
// otherwise.
struct FakeDevice {
	std::uint32_t id = 0;
	std::optional<std::string> name{};
	std::optional<std::string> uid{};
	bool inputChannels = false;
	bool outputChannels = true;
	bool hidden = false;
	bool alive = true;
	std::optional<std::uint32_t> transport{};
	std::optional<double> rate{};
	std::optional<std::uint32_t> buffer{};
	std::optional<std::uint32_t> latency{};
	std::optional<std::uint32_t> safety{};
	// Volume elements per side: 0 master, 1-8 channels.
	std::map<std::uint32_t, FakeVolumeElement> inputVolume{};
	std::map<std::uint32_t, FakeVolumeElement> outputVolume{};
};

class FakeAudioProvider final : public AudioDeviceProvider {
public:
	struct Write {
		std::uint32_t device;
		DeviceVolumeScope scope;
		std::uint32_t element;
		float value;
		friend bool operator==(const Write &, const Write &) = default;
	};
	struct ListenerCall {
		bool added;
		std::uint32_t object;
		AudioPropertyAddress address;
		friend bool operator==(const ListenerCall &, const ListenerCall &) = default;
	};

	// Set directly by tests, outside the mutex, so change them only while no other thread is
	// reading.
	std::vector<FakeDevice> devices;
	std::optional<std::uint32_t> defaultInput, defaultOutput;
	// Every read sleeps this long (to make reads slow).
	std::chrono::nanoseconds readDelay{0};
	// Only reads of the device name sleep this long in addition.
	std::chrono::nanoseconds nameDelay{0};

	// Returns a copy made under the lock, so the result stays steady while other threads go on
	// writing.
	std::vector<Write> writes() const
	{
		std::lock_guard lock(mutex_);
		return writes_;
	}
	std::vector<ListenerCall> listenerCalls() const
	{
		std::lock_guard lock(mutex_);
		return listenerCalls_;
	}
	int deviceListReads() const
	{
		std::lock_guard lock(mutex_);
		return deviceListReads_;
	}
	std::size_t listenerCount() const
	{
		std::lock_guard lock(mutex_);
		return listeners_.size();
	}

	// Points into the devices vector, so adding or removing a device can invalidate the result.
	// With duplicate ids the first one wins.
	FakeDevice *find(std::uint32_t id)
	{
		for (auto &d : devices)
			if (d.id == id)
				return &d;
		return nullptr;
	}

	// Runs the listeners registered for this object and address on their
	// queues, as the platform does when the property changes.
	void notify(std::uint32_t object, const AudioPropertyAddress &address)
	{
		// Held while posting, so removeListener() cannot return halfway through. A queue must
		// therefore not run the work inside async() if that work calls back into a locking method
		// here. Each posted item shares ownership of its listener, which can still run after its
		// removal.
		std::lock_guard lock(mutex_);
		for (const auto &l : listeners_)
			if (l.object == object && l.address == address)
				l.queue->async([block = l.block] { (*block)(); });
	}

	std::vector<std::uint32_t> deviceIDs() override
	{
		// Sleeps before taking the lock, so a slow read does not hold up other threads.
		slow();
		std::lock_guard lock(mutex_);
		++deviceListReads_;
		std::vector<std::uint32_t> ids;
		for (const auto &d : devices)
			ids.push_back(d.id);
		return ids;
	}
	std::optional<std::uint32_t> defaultDevice(DeviceVolumeScope scope) override
	{
		slow();
		return scope == DeviceVolumeScope::input ? defaultInput : defaultOutput;
	}
	std::optional<std::string> name(std::uint32_t id) override
	{
		slow();
		// Comes on top of the general delay: with 5 ms there and 20 ms here, reading a name takes
		// at least 25 ms.
		if (nameDelay.count() > 0)
			std::this_thread::sleep_for(nameDelay);
		auto *d = find(id);
		return d ? d->name : std::nullopt;
	}
	std::optional<std::string> uid(std::uint32_t id) override
	{
		slow();
		auto *d = find(id);
		return d ? d->uid : std::nullopt;
	}
	bool isHidden(std::uint32_t id) override
	{
		auto *d = find(id);
		return d && d->hidden;
	}
	bool isAlive(std::uint32_t id) override
	{
		slow();
		auto *d = find(id);
		return d && d->alive;
	}
	std::optional<std::uint32_t> transportType(std::uint32_t id) override
	{
		slow();
		auto *d = find(id);
		return d ? d->transport : std::nullopt;
	}
	std::optional<double> nominalSampleRate(std::uint32_t id) override
	{
		slow();
		auto *d = find(id);
		return d ? d->rate : std::nullopt;
	}
	std::optional<std::uint32_t> bufferFrameSize(std::uint32_t id) override
	{
		slow();
		auto *d = find(id);
		return d ? d->buffer : std::nullopt;
	}
	std::optional<std::uint32_t> latencyFrames(std::uint32_t id, DeviceVolumeScope scope) override
	{
		slow();
		auto *d = find(id);
		// The figure is stored once per device but given only for a side that has channels, so an
		// input-only device has no output latency.
		return d && hasChannels(id, scope) ? d->latency : std::nullopt;
	}
	std::optional<std::uint32_t> safetyOffsetFrames(std::uint32_t id, DeviceVolumeScope scope) override
	{
		slow();
		auto *d = find(id);
		return d && hasChannels(id, scope) ? d->safety : std::nullopt;
	}
	bool hasChannels(std::uint32_t id, DeviceVolumeScope scope) override
	{
		auto *d = find(id);
		return d && (scope == DeviceVolumeScope::input ? d->inputChannels : d->outputChannels);
	}
	bool hasVolume(std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element) override
	{
		return element_(id, scope, element) != nullptr;
	}
	std::optional<float> volume(std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element) override
	{
		slow();
		auto *e = element_(id, scope, element);
		// An element that does not exist gives no value, which keeps it apart from one set to 0.
		return e ? std::optional<float>(e->value) : std::nullopt;
	}
	bool isVolumeSettable(std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element) override
	{
		auto *e = element_(id, scope, element);
		return e && e->settable;
	}
	bool setVolume(std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element, float value) override
	{
		auto *e = element_(id, scope, element);
		{
			std::lock_guard lock(mutex_);
			// Logged before the outcome is known, so writes() also shows attempts that fail or
			// name an element that does not exist.
			writes_.push_back({id, scope, element, value});
		}
		if (!e || e->writeFails)
			return false;
		e->value = value;
		return true;
	}
	void addListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		std::shared_ptr<const Listener> listener) override
	{
		std::lock_guard lock(mutex_);
		listenerCalls_.push_back({true, object, address});
		// Keeps just the queue's address, so the queue must outlive the entry. Duplicates are not
		// merged: adding a listener twice means two deliveries per change, and a single removal
		// then erases both.
		listeners_.push_back({object, address, &queue, std::move(listener)});
	}
	void removeListener(std::uint32_t object, const AudioPropertyAddress &address, SerialQueue &queue,
		const std::shared_ptr<const Listener> &listener) override
	{
		std::lock_guard lock(mutex_);
		// Logged even when nothing matches, so the history shows the calls made and not their
		// effect.
		listenerCalls_.push_back({false, object, address});
		// All four parts must match, and the listener is compared by pointer, so an equal but
		// separate function object does not count.
		std::erase_if(listeners_, [&](const Entry &e) {
			return e.object == object && e.address == address && e.queue == &queue && e.block == listener;
		});
	}

private:
	struct Entry {
		std::uint32_t object;
		AudioPropertyAddress address;
		SerialQueue *queue;
		std::shared_ptr<const Listener> block;
	};

	void slow() const
	{
		if (readDelay.count() > 0)
			std::this_thread::sleep_for(readDelay);
	}
	// Gives null both for an unknown device and for an element missing on that side; callers treat
	// the two alike.
	FakeVolumeElement *element_(std::uint32_t id, DeviceVolumeScope scope, std::uint32_t element)
	{
		auto *d = find(id);
		if (!d)
			return nullptr;
		auto &m = scope == DeviceVolumeScope::input ? d->inputVolume : d->outputVolume;
		auto it = m.find(element);
		return it == m.end() ? nullptr : &it->second;
	}

	// Guards the logs, the counter and the listener list, and is mutable so that const accessors
	// can lock it. It is not recursive, so a method holding it must not call another that takes
	// it.
	mutable std::mutex mutex_;
	std::vector<Write> writes_;
	std::vector<ListenerCall> listenerCalls_;
	std::vector<Entry> listeners_;
	int deviceListReads_ = 0;
};

} // namespace rovuzo::platform::testing
