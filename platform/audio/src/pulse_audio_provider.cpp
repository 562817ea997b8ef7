/*
 * Answers questions about the sinks and sources of a PulseAudio server, sets their volume and
 * reports changes, over one context on a threaded main loop. A synchronous call takes the loop's
 * lock, sets a deadline, connects if needed, starts an operation and waits for its callback to
 * signal. The loop's own thread runs those callbacks and the subscription events that fire
 * listeners, so a call made from that thread returns without waiting. Both sides share the
 * context, the id maps and the listener list under the lock. Ids come from the device list or the
 * default lookups; later calls turn them back into an index and name and ask the server afresh.
 */
#include <rovuzo/platform/pulse_audio_provider.h>

#include <rovuzo/core/support/numfmt.h>
#include <rovuzo/platform/pulse_main_loop.h>
#include <rovuzo/platform/pulse_server_silence.h>
#include <rovuzo/platform/pulse_wait.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace rovuzo::platform {
namespace {

using Deadline = PulseDeadline;

// The server numbers sinks and sources separately, so index 3 can exist on both sides; the flag
// keeps the two apart in the maps.
struct Key {
	bool sink = true;
	std::uint32_t index = PA_INVALID_INDEX;
	auto operator<=>(const Key &) const = default;
};

// What one sink or source reports, in the form the provider needs.
struct DeviceInfo {
	Key key;
	std::string name;
	std::string description;
	pa_cvolume volume{};
	pa_sample_spec spec{};
	pa_usec_t latency = 0;
	bool monitor = false;
	bool linked = true;
	std::uint32_t transport = kAudioTransportUnknown;
	std::optional<std::uint32_t> fragmentFrames;
};

// A missing list or property gives an empty string, so callers cannot tell it from a property that
// is set but empty.
std::string propertyText(const pa_proplist *properties, const char *key)
{
	const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
	return value ? value : "";
}

template <typename Info>
DeviceInfo makeInfo(const Info &i, bool sink)
{
	DeviceInfo d;
	d.key = Key{sink, i.index};
	d.name = i.name ? i.name : "";
	d.description = i.description ? i.description : "";
	d.volume = i.volume;
	d.spec = i.sample_spec;
	d.latency = i.latency;
	PulseAudioDeviceProvider::TransportProperties t{propertyText(i.proplist, PA_PROP_DEVICE_BUS),
		propertyText(i.proplist, PA_PROP_DEVICE_FORM_FACTOR), propertyText(i.proplist, PA_PROP_DEVICE_API),
		propertyText(i.proplist, PA_PROP_DEVICE_CLASS), propertyText(i.proplist, PA_PROP_DEVICE_PROFILE_NAME)};
	d.transport = PulseAudioDeviceProvider::transportFromProperties(t);
	const std::size_t frameBytes = pa_sample_spec_valid(&i.sample_spec) ? pa_frame_size(&i.sample_spec) : 0;
	// The property is in bytes: 4096 bytes of 16-bit stereo, 4 bytes a frame, give 1024 frames.
	// Without a parsable number or a valid sample spec the field stays empty, which also avoids a
	// division by zero.
	if (auto bytes = parseUInt64(propertyText(i.proplist, PA_PROP_DEVICE_BUFFERING_FRAGMENT_SIZE));
		bytes && frameBytes > 0 && *bytes / frameBytes <= UINT32_MAX)
		d.fragmentFrames = std::uint32_t(*bytes / frameBytes);
	return d;
}

DeviceInfo makeInfo(const pa_sink_info &i)
{
	// The second argument selects the template with the shared fields; this overload adds what the
	// sink type alone can tell.
	DeviceInfo d = makeInfo(i, true);
	d.linked = i.state != PA_SINK_INVALID_STATE;
	return d;
}

DeviceInfo makeInfo(const pa_source_info &i)
{
	DeviceInfo d = makeInfo(i, false);
	d.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
	d.linked = i.state != PA_SOURCE_INVALID_STATE;
	return d;
}

bool sideOf(const DeviceInfo &d, DeviceVolumeScope scope)
{
	return d.key.sink == (scope == DeviceVolumeScope::output);
}

float scalarOf(pa_volume_t v)
{
	// Linear in the server's units, where PA_VOLUME_NORM is 65536: 32768 gives 0.5. A volume
	// amplified above the norm is reported as 1.0.
	return std::min(1.0f, float(double(v) / double(PA_VOLUME_NORM)));
}

pa_volume_t volumeOf(float scalar)
{
	// 0.5 becomes 32768. The clamp keeps callers from amplifying above the norm, but it passes NaN
	// through, so callers must reject that before.
	return pa_volume_t(std::lround(double(std::clamp(scalar, 0.0f, 1.0f)) * double(PA_VOLUME_NORM)));
}

bool hasElement(const DeviceInfo &d, DeviceVolumeScope scope, std::uint32_t element)
{
	if (!sideOf(d, scope) || d.volume.channels == 0)
		return false;
	// A stereo device has the main element and elements 1 and 2. Callers check this before they
	// read values[element - 1], so it also guards that index.
	return element == kAudioElementMain || (element <= kAudioMaxChannelElement && element <= d.volume.channels);
}

// The queue is held by plain pointer and must outlive the entry. The active flag is shared with
// calls already posted to the queue, so clearing it stops those that have not yet checked it.
struct ListenerEntry {
	std::uint32_t object;
	AudioPropertyAddress address;
	SerialQueue *queue;
	std::shared_ptr<const AudioDeviceProvider::Listener> block;
	std::shared_ptr<std::atomic<bool>> active;
};

} // namespace

struct PulseAudioDeviceProvider::Impl {
	Options options;
	std::once_flag loopOnce;
	// Lets startedLoop read the loop pointer without entering call_once: the release store comes
	// after the pointer is written, and the acquire load pairs with it.
	std::atomic<bool> loopStarted{false};
	pa_threaded_mainloop *loop = nullptr;

	// Everything below is guarded by the main loop's lock.
	pa_context *context = nullptr;
	bool contextWasReady = false;
	// The last wait of this provider for the server ran out.
	std::atomic<bool> silent{false};
	bool connectedBefore = false;
	pa_time_event *retry = nullptr;

	struct Named {
		std::uint32_t id;
		std::string name;
	};
	struct Placed {
		Key key;
		std::string name;
	};
	// The two maps mirror each other, one from server index to id and one back, so entries are
	// added and erased in pairs. The name kept in both shows when an index has passed to another
	// device.
	std::map<Key, Named> byKey;
	std::map<std::uint32_t, Placed> byID;
	// Not reset with a new connection, so an id from a lost connection finds nothing instead of a
	// different device.
	std::uint32_t nextID = 2;

	std::vector<ListenerEntry> listeners;
	bool defaultsKnown = false;
	std::string defaultSink, defaultSource;
	// The volume last seen on a device with volume listeners, the baseline for working out which
	// elements changed.
	std::map<Key, pa_cvolume> watchedVolumes;

	class Locked {
	public:
		explicit Locked(pa_threaded_mainloop *l) : l_(l) { pa_threaded_mainloop_lock(l_); }
		~Locked() { pa_threaded_mainloop_unlock(l_); }
		Locked(const Locked &) = delete;
		Locked &operator=(const Locked &) = delete;

	private:
		pa_threaded_mainloop *l_;
	};

	explicit Impl(Options o) : options(std::move(o)) {}

	// The main loop and its thread (with libpulse itself) start on the first
	// call that needs the server, not with the provider; null when they
	// cannot start.
	pa_threaded_mainloop *started()
	{
		std::call_once(loopOnce, [this] {
			loop = startPulseMainLoop("pulse audio");
			loopStarted.store(true, std::memory_order_release);
		});
		return loop;
	}

	// The main loop when it has been started, else null (starts nothing).
	pa_threaded_mainloop *startedLoop() const
	{
		return loopStarted.load(std::memory_order_acquire) ? loop : nullptr;
	}

	~Impl()
	{
		if (!loop)
			return;
		{
			// The listeners go first, so nothing that happens while the context is dropped reaches
			// them. The lock is released before the loop is stopped, because stopping joins the
			// loop's thread, which needs the lock to finish.
			Locked lock(loop);
			for (auto &entry : listeners)
				entry.active->store(false);
			listeners.clear();
			if (retry) {
				pa_threaded_mainloop_get_api(loop)->time_free(retry);
				retry = nullptr;
			}
			dropContext();
		}
		pa_threaded_mainloop_stop(loop);
		pa_threaded_mainloop_free(loop);
	}

	// After a wait for the server ran out anywhere in the process, a call
	// waits at most briefly until the server answers again.
	Deadline deadline() const
	{
		return Deadline(std::chrono::steady_clock::now() + pulseServerWait(options.timeout));
	}

	// Callers may wait for the server only outside the main loop's thread.
	bool usable() { return started() && !pa_threaded_mainloop_in_thread(loop); }

	// Waits, with the lock held, until `done` or the deadline.
	template <typename Done>
	void waitUntil(Deadline &until, Done &&done)
	{
		// Nothing is waited for in these cases, so the silence mark stays as it was; only a real
		// wait decides whether the server counts as silent.
		if (done() || until.passed())
			return;
		setSilent(!pulseWaitUntil(loop, until, done));
	}

	void setSilent(bool now)
	{
		// The first mark answers serverSilent for this provider; the second is shared by the
		// process and shortens the waits of its other clients.
		silent.store(now);
		markPulseServerSilent(now);
	}

	bool contextReady() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

	void dropContext()
	{
		if (!context)
			return;
		// Callbacks come off before the disconnect, which would otherwise report a terminated
		// context to onState and so fire listeners and plan a retry for a context being dropped on
		// purpose.
		pa_context_set_state_callback(context, nullptr, nullptr);
		pa_context_set_subscribe_callback(context, nullptr, nullptr);
		pa_context_disconnect(context);
		pa_context_unref(context);
		context = nullptr;
		contextWasReady = false;
		// Ids of the lost connection are never handed out again.
		byKey.clear();
		byID.clear();
		watchedVolumes.clear();
		// The first answer on the next connection becomes a new baseline. onState reports the
		// defaults as changed on a reconnect anyway, so onServerInfo need not do it again.
		defaultsKnown = false;
	}

	void startConnect()
	{
		pa_proplist *properties = pa_proplist_new();
		pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
		context = pa_context_new_with_proplist(
			pa_threaded_mainloop_get_api(loop), options.applicationName.c_str(), properties);
		pa_proplist_free(properties);
		if (!context)
			return;
		// Set before connecting, so that no state change of the attempt is missed.
		pa_context_set_state_callback(context, &Impl::onState, this);
		const char *server = options.server.empty() ? nullptr : options.server.c_str();
		// The context stays in place after a failure. The retry, which is planned only while
		// system listeners exist, drops it and starts over.
		if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
			scheduleRetry();
	}

	bool connect(Deadline &until)
	{
		// Only a failed or terminated context is replaced. One that is still connecting, left by
		// an earlier call that ran out of time, is kept and waited for again.
		if (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
			dropContext();
		if (!context)
			startConnect();
		if (!context)
			return false;
		waitUntil(until, [&] {
			const auto state = pa_context_get_state(context);
			return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
		});
		return contextReady();
	}

	// Runs one operation to its end or the deadline; false unless it finished.
	template <typename Start>
	bool run(Deadline &until, Start &&start)
	{
		// Needs the lock and a context, so connect has to succeed first. The wait below ends on a
		// lost connection as well as on the operation's end.
		pa_operation *op = start(context);
		if (!op)
			return false;
		waitUntil(until, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !contextReady(); });
		const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
		// The callback's userdata points to a local variable of the caller. An unfinished
		// operation must be cancelled before returning, or a late answer would write to a stack
		// frame that is gone.
		if (!done)
			pa_operation_cancel(op);
		pa_operation_unref(op);
		return done;
	}

	// Info callbacks of the synchronous queries: collect and signal.
	struct Collected {
		pa_threaded_mainloop *loop;
		std::vector<DeviceInfo> devices;
	};
	template <typename Info>
	static void collect(pa_context *, const Info *info, int eol, void *userdata)
	{
		// The server answers with one call per device and eol 0, then a last call with eol above
		// 0, or below 0 on an error. Only that last call signals, so the waiter wakes with the
		// whole list collected.
		auto *c = static_cast<Collected *>(userdata);
		if (info && eol == 0)
			c->devices.push_back(makeInfo(*info));
		if (eol != 0)
			pa_threaded_mainloop_signal(c->loop, 0);
	}

	std::optional<DeviceInfo> fetchKey(const Key &key, Deadline &until)
	{
		Collected c{loop, {}};
		const bool done = run(until, [&](pa_context *ctx) {
			return key.sink ? pa_context_get_sink_info_by_index(ctx, key.index, &collect<pa_sink_info>, &c)
					: pa_context_get_source_info_by_index(
						  ctx, key.index, &collect<pa_source_info>, &c);
		});
		// An unknown index ends the operation normally but collects nothing, so it gives the same
		// empty result as a wait that ran out.
		if (!done || c.devices.empty())
			return std::nullopt;
		return std::move(c.devices.front());
	}

	std::optional<DeviceInfo> fetchNamed(bool sink, const std::string &name, Deadline &until)
	{
		Collected c{loop, {}};
		const bool done = run(until, [&](pa_context *ctx) {
			return sink ? pa_context_get_sink_info_by_name(ctx, name.c_str(), &collect<pa_sink_info>, &c)
				    : pa_context_get_source_info_by_name(
					      ctx, name.c_str(), &collect<pa_source_info>, &c);
		});
		if (!done || c.devices.empty())
			return std::nullopt;
		return std::move(c.devices.front());
	}

	std::optional<std::vector<DeviceInfo>> fetchAll(Deadline &until)
	{
		Collected sinks{loop, {}}, sources{loop, {}};
		if (!run(until, [&](pa_context *ctx) {
			    return pa_context_get_sink_info_list(ctx, &collect<pa_sink_info>, &sinks);
		    }))
			return std::nullopt;
		if (!run(until, [&](pa_context *ctx) {
			    return pa_context_get_source_info_list(ctx, &collect<pa_source_info>, &sources);
		    }))
			return std::nullopt;
		// Sinks come before sources and each group is ordered by index, so the order does not
		// depend on how the server lists them. Both queries share one deadline, and if either
		// fails there is no result rather than half a list.
		auto byIndex = [](const DeviceInfo &a, const DeviceInfo &b) { return a.key.index < b.key.index; };
		std::sort(sinks.devices.begin(), sinks.devices.end(), byIndex);
		std::sort(sources.devices.begin(), sources.devices.end(), byIndex);
		sinks.devices.insert(sinks.devices.end(), std::make_move_iterator(sources.devices.begin()),
			std::make_move_iterator(sources.devices.end()));
		return std::move(sinks.devices);
	}

	struct ServerDefaults {
		std::string sink, source;
	};
	std::optional<ServerDefaults> fetchDefaults(Deadline &until)
	{
		struct Result {
			pa_threaded_mainloop *loop;
			std::optional<ServerDefaults> defaults;
		} r{loop, {}};
		const bool done = run(until, [&](pa_context *ctx) {
			return pa_context_get_server_info(
				ctx,
				[](pa_context *, const pa_server_info *info, void *userdata) {
					auto *res = static_cast<Result *>(userdata);
					// The info is null when the query failed. The signal is sent all the same, so
					// the caller wakes at once and finds no defaults.
					if (info)
						res->defaults = ServerDefaults{
							info->default_sink_name ? info->default_sink_name : "",
							info->default_source_name ? info->default_source_name : ""};
					pa_threaded_mainloop_signal(res->loop, 0);
				},
				&r);
		});
		return done ? r.defaults : std::nullopt;
	}

	// The stable id of a sink or source seen now.
	std::uint32_t idFor(const Key &key, const std::string &name)
	{
		auto it = byKey.find(key);
		if (it != byKey.end()) {
			if (it->second.name == name)
				return it->second.id;
			// Same index, other name: the old id must not lead to the new device. If sink 3 was
			// "a" with id 5 and is now "b", id 5 is erased and "b" gets the next free number.
			byID.erase(it->second.id);
		}
		std::uint32_t id = nextID++;
		// After UINT32_MAX the counter wraps to 0 and is set to 2, so 0 and 1 are not handed out.
		if (nextID < 2)
			nextID = 2;
		byKey[key] = Named{id, name};
		byID[id] = Placed{key, name};
		return id;
	}

	std::optional<std::uint32_t> knownID(const Key &key, const std::string &name) const
	{
		auto it = byKey.find(key);
		if (it == byKey.end() || it->second.name != name)
			return std::nullopt;
		return it->second.id;
	}

	void retire(const Key &key)
	{
		auto it = byKey.find(key);
		if (it == byKey.end())
			return;
		byID.erase(it->second.id);
		byKey.erase(it);
		// Otherwise a new device on the same index would be compared with the volume of the old
		// one.
		watchedVolumes.erase(key);
	}

	// The device behind an id now; absent when it went away (even when its
	// index was given to another one).
	std::optional<DeviceInfo> device(std::uint32_t id, Deadline &until)
	{
		if (!connect(until))
			return std::nullopt;
		auto it = byID.find(id);
		if (it == byID.end())
			return std::nullopt;
		// A copy, because the loop's thread handles events during the wait in fetchKey and may
		// erase this map entry.
		const Placed placed = it->second;
		auto info = fetchKey(placed.key, until);
		if (info && info->name != placed.name) {
			// The index now belongs to another device.
			retire(placed.key);
			return std::nullopt;
		}
		return info;
	}

	std::optional<DeviceInfo> device(std::uint32_t id)
	{
		// Takes the lock and makes a deadline for a single lookup. The overload with a deadline
		// expects the lock to be held already, which lets setVolume look up and write within one
		// time limit.
		if (!usable())
			return std::nullopt;
		Locked lock(loop);
		Deadline until = deadline();
		return device(id, until);
	}

	// Listeners.

	bool hasSystemListeners() const
	{
		return std::any_of(listeners.begin(), listeners.end(),
			[](const ListenerEntry &e) { return e.object == kAudioObjectSystemObject; });
	}

	void fire(std::uint32_t object, std::uint32_t selector, std::uint32_t scope, std::uint32_t element)
	{
		// The address must match in full; there are no wildcards. The listener runs from its own
		// queue, not here on the loop's thread, and the posted call holds copies of the shared
		// pointers, so the entry may be removed before it runs.
		for (const auto &entry : listeners) {
			if (entry.object != object || entry.address.selector != selector ||
				entry.address.scope != scope || entry.address.element != element)
				continue;
			entry.queue->async([block = entry.block, active = entry.active] {
				if (active->load())
					(*block)();
			});
		}
	}

	void fireSystem(std::uint32_t selector) { fire(kAudioObjectSystemObject, selector, kAudioScopeGlobal, 0); }

	void scheduleRetry()
	{
		// At most one timer is pending, and only while someone listens to the system object.
		// Without such a listener the next synchronous call reconnects through connect.
		if (retry || !hasSystemListeners())
			return;
		timeval when{};
		pa_gettimeofday(&when);
		// Microseconds: the next attempt comes one second from now.
		pa_timeval_add(&when, 1'000'000);
		pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
		retry = api->time_new(
			api, &when,
			[](pa_mainloop_api *a, pa_time_event *event, const timeval *, void *userdata) {
				auto *self = static_cast<Impl *>(userdata);
				a->time_free(event);
				// Cleared before startConnect, which may have to plan the next retry and would
				// find this one still pending.
				self->retry = nullptr;
				// A synchronous call may have connected since the timer was set. A context that is
				// not ready yet, even one still connecting, is replaced.
				if (self->contextReady())
					return;
				self->dropContext();
				self->startConnect();
			},
			this);
	}

	static void onState(pa_context *ctx, void *userdata)
	{
		auto *self = static_cast<Impl *>(userdata);
		// A late call from a context that was replaced must not change the state of the current
		// one.
		if (ctx != self->context)
			return;
		const auto state = pa_context_get_state(ctx);
		// Wakes the waits in connect and run, whose conditions look at the context's state.
		pa_threaded_mainloop_signal(self->loop, 0);
		if (state == PA_CONTEXT_READY) {
			self->contextWasReady = true;
			pa_context_set_subscribe_callback(ctx, &Impl::onEvent, self);
			// Subscriptions belong to a connection, so this is done again each time one becomes
			// ready. Dropping the reference to the operation does not cancel it.
			if (pa_operation *op = pa_context_subscribe(ctx,
				    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
							   PA_SUBSCRIPTION_MASK_SERVER),
				    nullptr, nullptr))
				pa_operation_unref(op);
			self->requestDefaults();
			if (self->connectedBefore) {
				// A new connection: new ids and possibly new defaults.
				self->fireSystem(kAudioSelectorDevices);
				self->fireSystem(kAudioSelectorDefaultInputDevice);
				self->fireSystem(kAudioSelectorDefaultOutputDevice);
			}
			self->connectedBefore = true;
		} else if (!PA_CONTEXT_IS_GOOD(state)) {
			// Only the loss of a connection that had been ready is reported. Retries that fail one
			// after another stay silent, since nothing changes for the listeners.
			if (self->contextWasReady) {
				self->contextWasReady = false;
				self->fireSystem(kAudioSelectorDevices);
				self->fireSystem(kAudioSelectorDefaultInputDevice);
				self->fireSystem(kAudioSelectorDefaultOutputDevice);
			}
			self->scheduleRetry();
		}
	}

	void requestDefaults()
	{
		if (pa_operation *op = pa_context_get_server_info(context, &Impl::onServerInfo, this))
			pa_operation_unref(op);
	}

	static void onServerInfo(pa_context *ctx, const pa_server_info *info, void *userdata)
	{
		auto *self = static_cast<Impl *>(userdata);
		if (ctx != self->context || !info)
			return;
		const std::string sink = info->default_sink_name ? info->default_sink_name : "";
		const std::string source = info->default_source_name ? info->default_source_name : "";
		// The first answer only sets the baseline. After that each side is compared on its own:
		// with sink "a" and source "m" stored, an answer of "b" and "m" fires the output selector
		// alone.
		if (self->defaultsKnown) {
			if (sink != self->defaultSink)
				self->fireSystem(kAudioSelectorDefaultOutputDevice);
			if (source != self->defaultSource)
				self->fireSystem(kAudioSelectorDefaultInputDevice);
		}
		self->defaultsKnown = true;
		self->defaultSink = sink;
		self->defaultSource = source;
	}

	bool watchesVolume(std::uint32_t id) const
	{
		return std::any_of(listeners.begin(), listeners.end(), [&](const ListenerEntry &e) {
			return e.object == id && e.address.selector == kAudioSelectorVolumeScalar;
		});
	}

	template <typename Info>
	static void onVolumeInfo(pa_context *ctx, const Info *info, int eol, void *userdata)
	{
		auto *self = static_cast<Impl *>(userdata);
		// A query for one device calls back a second time to mark the end of the list; that call
		// carries no volume.
		if (ctx != self->context || eol != 0 || !info)
			return;
		self->volumeSeen(makeInfo(*info));
	}

	// Tells the volume listeners of a device which elements changed.
	void volumeSeen(const DeviceInfo &d)
	{
		// Looks up without creating an id: a device that no client was given has no listener to
		// tell. The name check also turns away a new device on an old index.
		auto id = knownID(d.key, d.name);
		if (!id || !watchesVolume(*id))
			return;
		auto it = watchedVolumes.find(d.key);
		const pa_cvolume *before = it == watchedVolumes.end() ? nullptr : &it->second;
		const std::uint32_t scope = d.key.sink ? kAudioScopeOutput : kAudioScopeInput;
		// The main element stands for the loudest channel, so it changes only with the maximum.
		// With no baseline, each element counts as changed.
		if (!before || pa_cvolume_max(before) != pa_cvolume_max(&d.volume))
			fire(*id, kAudioSelectorVolumeScalar, scope, kAudioElementMain);
		// Channel ch is element ch + 1. Going from {65536, 32768} to {65536, 65536} leaves the
		// maximum as it was, so only element 2 is fired.
		for (std::uint32_t ch = 0; ch < d.volume.channels && ch < kAudioMaxChannelElement; ++ch) {
			if (!before || ch >= before->channels || before->values[ch] != d.volume.values[ch])
				fire(*id, kAudioSelectorVolumeScalar, scope, ch + 1);
		}
		watchedVolumes[d.key] = d.volume;
	}

	static void onEvent(pa_context *ctx, pa_subscription_event_type_t type, std::uint32_t index, void *userdata)
	{
		auto *self = static_cast<Impl *>(userdata);
		if (ctx != self->context)
			return;
		const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
		const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
		// The event says only that something about the server changed, so the defaults are asked
		// for and compared in onServerInfo.
		if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
			self->requestDefaults();
			return;
		}
		if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE)
			return;
		const Key key{facility == PA_SUBSCRIPTION_EVENT_SINK, index};
		// A new device gets no id here; it receives one when a client next lists the devices or
		// asks for the default.
		if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
			self->fireSystem(kAudioSelectorDevices);
		} else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
			self->retire(key);
			self->fireSystem(kAudioSelectorDevices);
		} else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
			// Change events come for many reasons and carry only the index. The volume is queried
			// just for devices with a volume listener, and volumeSeen then decides whether it
			// really changed.
			auto it = self->byKey.find(key);
			if (it == self->byKey.end() || !self->watchesVolume(it->second.id))
				return;
			pa_operation *op = key.sink ? pa_context_get_sink_info_by_index(
							      ctx, index, &onVolumeInfo<pa_sink_info>, self)
						    : pa_context_get_source_info_by_index(
							      ctx, index, &onVolumeInfo<pa_source_info>, self);
			if (op)
				pa_operation_unref(op);
		}
	}
};

PulseAudioDeviceProvider::PulseAudioDeviceProvider() : PulseAudioDeviceProvider(Options{}) {}

PulseAudioDeviceProvider::PulseAudioDeviceProvider(Options options) : impl_(std::make_unique<Impl>(std::move(options)))
{
}

PulseAudioDeviceProvider::~PulseAudioDeviceProvider() = default;

std::uint32_t PulseAudioDeviceProvider::transportFromProperties(const TransportProperties &p)
{
	// The first match wins, so the order matters: a PCI card with the profile "hdmi-stereo" is
	// HDMI and not built-in, while a USB device with the same profile stays USB. The comparisons
	// are case-sensitive.
	if (p.bus == "bluetooth" || p.api == "bluez")
		return kAudioTransportBluetooth;
	if (p.bus == "usb")
		return kAudioTransportUSB;
	if (p.bus == "firewire")
		return kAudioTransportFireWire;
	if (p.profileName.find("hdmi") != std::string::npos)
		return kAudioTransportHDMI;
	if (p.formFactor == "internal" || p.bus == "pci" || p.bus == "isa" || p.bus == "platform")
		return kAudioTransportBuiltIn;
	if (p.deviceClass == "abstract" || p.deviceClass == "filter")
		return kAudioTransportVirtual;
	return kAudioTransportUnknown;
}

bool PulseAudioDeviceProvider::serverSilent() const
{
	// Reads an atomic without the lock, so it does not block and does not start the main loop.
	return impl_->silent.load();
}

bool PulseAudioDeviceProvider::anyServerSilent()
{
	return pulseServerSilent();
}

bool PulseAudioDeviceProvider::isConnected()
{
	if (!impl_->usable())
		return false;
	Impl::Locked lock(impl_->loop);
	Deadline until = impl_->deadline();
	return impl_->connect(until);
}

std::vector<std::uint32_t> PulseAudioDeviceProvider::deviceIDs()
{
	// An empty list can mean no devices, no connection or a query that ran out of time;
	// isConnected helps to tell them apart.
	if (!impl_->usable())
		return {};
	Impl::Locked lock(impl_->loop);
	Deadline until = impl_->deadline();
	if (!impl_->connect(until))
		return {};
	auto all = impl_->fetchAll(until);
	if (!all)
		return {};
	std::vector<std::uint32_t> ids;
	ids.reserve(all->size());
	// Listing also registers the devices, which is what makes their ids known to the other calls.
	// Monitors are included, and isHidden marks them.
	for (const auto &d : *all)
		ids.push_back(impl_->idFor(d.key, d.name));
	return ids;
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::defaultDevice(DeviceVolumeScope scope)
{
	// A monitor as default source means there is no microphone.
	return serverDefault(scope, false);
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::defaultVolumeDevice(DeviceVolumeScope scope)
{
	// The server takes a monitor's volume like any source's.
	return serverDefault(scope, true);
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::serverDefault(DeviceVolumeScope scope, bool monitors)
{
	if (!impl_->usable())
		return std::nullopt;
	Impl::Locked lock(impl_->loop);
	Deadline until = impl_->deadline();
	if (!impl_->connect(until))
		return std::nullopt;
	auto defaults = impl_->fetchDefaults(until);
	if (!defaults)
		return std::nullopt;
	const bool sink = scope == DeviceVolumeScope::output;
	const std::string &name = sink ? defaults->sink : defaults->source;
	if (name.empty())
		return std::nullopt;
	// The server gives its defaults by name only, so a second query finds the index. Both queries
	// and the connection share one deadline.
	auto info = impl_->fetchNamed(sink, name, until);
	if (!info || (info->monitor && !monitors))
		return std::nullopt;
	return impl_->idFor(info->key, info->name);
}

std::optional<std::string> PulseAudioDeviceProvider::name(std::uint32_t device)
{
	auto d = impl_->device(device);
	if (!d)
		return std::nullopt;
	// The readable description; the server's identifier for the device is what uid returns.
	return d->description;
}

std::optional<std::string> PulseAudioDeviceProvider::uid(std::uint32_t device)
{
	auto d = impl_->device(device);
	if (!d)
		return std::nullopt;
	return d->name;
}

bool PulseAudioDeviceProvider::isHidden(std::uint32_t device)
{
	auto d = impl_->device(device);
	// False for an unknown id or an unreachable server as well, so it does not prove that the
	// device is visible.
	return d && d->monitor;
}

bool PulseAudioDeviceProvider::isAlive(std::uint32_t device)
{
	auto d = impl_->device(device);
	return d && d->linked;
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::transportType(std::uint32_t device)
{
	auto d = impl_->device(device);
	if (!d)
		return std::nullopt;
	return d->transport;
}

std::optional<double> PulseAudioDeviceProvider::nominalSampleRate(std::uint32_t device)
{
	auto d = impl_->device(device);
	if (!d)
		return std::nullopt;
	return double(d->spec.rate);
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::bufferFrameSize(std::uint32_t device)
{
	auto d = impl_->device(device);
	if (!d)
		return std::nullopt;
	// Also empty for a device that is present but reports no usable fragment size.
	return d->fragmentFrames;
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::latencyFrames(std::uint32_t device, DeviceVolumeScope scope)
{
	auto d = impl_->device(device);
	if (!d || !sideOf(*d, scope))
		return std::nullopt;
	// The latency is in microseconds: 10,000 at 48,000 Hz gives 480 frames. Multiplying before
	// dividing keeps the fraction of a second, and the result is capped to fit 32 bits.
	const std::uint64_t frames = d->latency * std::uint64_t(d->spec.rate) / 1'000'000;
	return std::uint32_t(std::min<std::uint64_t>(frames, UINT32_MAX));
}

std::optional<std::uint32_t> PulseAudioDeviceProvider::safetyOffsetFrames(std::uint32_t, DeviceVolumeScope)
{
	// The server has no such figure for a device.
	return std::nullopt;
}

bool PulseAudioDeviceProvider::hasChannels(std::uint32_t device, DeviceVolumeScope scope)
{
	auto d = impl_->device(device);
	return d && sideOf(*d, scope) && d->spec.channels > 0;
}

bool PulseAudioDeviceProvider::hasVolume(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	auto d = impl_->device(device);
	return d && hasElement(*d, scope, element);
}

std::optional<float> PulseAudioDeviceProvider::volume(
	std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	auto d = impl_->device(device);
	if (!d || !hasElement(*d, scope, element))
		return std::nullopt;
	// The main element reads as the loudest channel, which matches setVolume, where the value
	// given becomes that of the loudest channel.
	return scalarOf(element == kAudioElementMain ? pa_cvolume_max(&d->volume) : d->volume.values[element - 1]);
}

bool PulseAudioDeviceProvider::isVolumeSettable(std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element)
{
	// The server takes a volume for every sink and source (in software when
	// the hardware has none).
	return hasVolume(device, scope, element);
}

bool PulseAudioDeviceProvider::setVolume(
	std::uint32_t device, DeviceVolumeScope scope, std::uint32_t element, float value)
{
	// NaN would pass the clamp in volumeOf, and rounding it to an integer has no defined result.
	if (!impl_->usable() || std::isnan(value))
		return false;
	Impl::Locked lock(impl_->loop);
	Deadline until = impl_->deadline();
	auto d = impl_->device(device, until);
	if (!d || !hasElement(*d, scope, element))
		return false;
	pa_cvolume target = d->volume;
	// Scaling keeps the balance: {65536, 32768} set to 0.5 becomes {32768, 16384}. If all channels
	// are at 0 there is no balance to keep and each gets the new value. For a single channel the
	// others are written back as just read.
	if (element == kAudioElementMain)
		pa_cvolume_scale(&target, volumeOf(value));
	else
		target.values[element - 1] = volumeOf(value);
	struct Result {
		pa_threaded_mainloop *loop;
		bool success = false;
	} r{impl_->loop};
	auto onDone = [](pa_context *, int success, void *userdata) {
		auto *res = static_cast<Result *>(userdata);
		res->success = success != 0;
		pa_threaded_mainloop_signal(res->loop, 0);
	};
	const bool done = impl_->run(until, [&](pa_context *ctx) {
		return d->key.sink ? pa_context_set_sink_volume_by_index(ctx, d->key.index, &target, onDone, &r)
				   : pa_context_set_source_volume_by_index(ctx, d->key.index, &target, onDone, &r);
	});
	// An operation can finish although the server refused the change, so both results count.
	return done && r.success;
}

void PulseAudioDeviceProvider::addListener(std::uint32_t object, const AudioPropertyAddress &address,
	SerialQueue &queue, std::shared_ptr<const Listener> listener)
{
	if (!listener || !impl_->usable())
		return;
	Impl::Locked lock(impl_->loop);
	Deadline until = impl_->deadline();
	// Registered before connecting, so the listener is kept when no server answers, and
	// scheduleRetry can find it and plan an attempt.
	impl_->listeners.push_back(
		ListenerEntry{object, address, &queue, std::move(listener), std::make_shared<std::atomic<bool>>(true)});
	if (!impl_->connect(until)) {
		impl_->scheduleRetry();
		return;
	}
	if (address.selector == kAudioSelectorVolumeScalar) {
		// The volumes as they are now, to tell later which elements changed.
		if (auto it = impl_->byID.find(object); it != impl_->byID.end()) {
			const Key key = it->second.key;
			if (auto info = impl_->fetchKey(key, until); info && info->name == it->second.name)
				impl_->watchedVolumes[key] = info->volume;
		}
	}
}

void PulseAudioDeviceProvider::removeListener(std::uint32_t object, const AudioPropertyAddress &address,
	SerialQueue &queue, const std::shared_ptr<const Listener> &listener)
{
	// A provider never started has no listener.
	pa_threaded_mainloop *loop = impl_->startedLoop();
	// The entry can only be removed under the lock, and a call from the loop's own thread leaves
	// it in place.
	if (!loop || pa_threaded_mainloop_in_thread(loop))
		return;
	Impl::Locked lock(loop);
	auto &all = impl_->listeners;
	// All four parts must match, the listener by pointer. If the same listener was added twice,
	// one call removes only the first entry.
	auto it = std::find_if(all.begin(), all.end(), [&](const ListenerEntry &e) {
		return e.object == object && e.address == address && e.queue == &queue && e.block == listener;
	});
	if (it == all.end())
		return;
	it->active->store(false);
	all.erase(it);
	// Checked after the erase, so the removed entry no longer counts. The baseline goes with the
	// last volume listener of the device.
	if (address.selector == kAudioSelectorVolumeScalar && !impl_->watchesVolume(object)) {
		if (auto placed = impl_->byID.find(object); placed != impl_->byID.end())
			impl_->watchedVolumes.erase(placed->second.key);
	}
}

} // namespace rovuzo::platform
