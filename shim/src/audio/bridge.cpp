// Audio bridge: registration and teardown, the stack-facing source and
// player objects, device selection, handlers, route-state reporting, the
// device-change listener and the open-failure record.
#include "bridge_int.h"

#include <shim/audio_bridge_backend.h>
#include <shim/audio_processing.h>
#include <shim/audio_tone_bus.h>

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>

#include <strings.h>
#include <time.h>

#include <atomic>
#include <cstring>

namespace rovuzo::bridge {

// Connects the SIP stack's audio objects to a device thread and a pump thread through one shared
// Bridge. Registration resets the state, starts both threads and opens the registry; the stack
// then allocates sources and players, which take slots in it and wake the threads. Other code
// reaches a slot through acquire_source() or acquire_player() and must release it, since
// destruction waits for those users. Device choices and change events raise a generation number
// that the device thread follows. An internal failure is latched, and registration then answers
// RV_EIO; unregistering stops the threads before it empties the slots.
Bridge &bridge()
{
	static Bridge *b = new Bridge; // never destroyed: threads and callbacks may outlive static teardown
	return *b;
}

namespace {
std::atomic<uint64_t (*)()> test_clock{nullptr};
}

void set_clock_for_tests(uint64_t (*clock)())
{
	test_clock.store(clock);
}

uint64_t now_ns()
{
	if (auto *clock = test_clock.load(std::memory_order_relaxed))
		return clock();
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

namespace {

std::mutex backend_choice_mutex;
std::shared_ptr<platform::AudioStreamBackend> backend_choice;

// Indexed by the stage number of the open-failure record: 0 is no failure, 1 to 10 are the capture
// stages and 11 to 20 the same stages for render, so capture-format is 6 and render-format 16.
const char *const kStageText[] = {nullptr, "capture-resolve", "capture-unit", "capture-io", "capture-device",
	"capture-frames", "capture-format", "capture-callback", "capture-initialize", "capture-storage",
	"capture-start", "render-resolve", "render-unit", "render-io", "render-device", "render-frames",
	"render-format", "render-callback", "render-initialize", "render-storage", "render-start"};

// ---- registry gate

bool gate_enter()
{
	// The gate word holds a count of threads inside plus the closed bit. The compare-exchange adds
	// one only to a value seen without that bit, so nobody slips in after gate_close() has set it;
	// a failed exchange reloads g and the bit is tested again.
	Bridge &b = bridge();
	uint64_t g = b.registry_gate.load(std::memory_order_acquire);
	do {
		if (g & kGateClosed)
			return false;
	} while (!b.registry_gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel));
	return true;
}

void gate_leave()
{
	bridge().registry_gate.fetch_sub(1, std::memory_order_acq_rel);
}

void gate_close()
{
	// Sets the closed bit first and then waits for the count to fall to zero, so on return no
	// acquire() is between reading a slot and counting itself as a user. The gate stays closed
	// until someone stores 0, and the callers hold the registry mutex.
	Bridge &b = bridge();
	b.registry_gate.fetch_or(kGateClosed, std::memory_order_acq_rel);
	while ((b.registry_gate.load(std::memory_order_acquire) & ~kGateClosed) != 0)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Turns a slot into a counted pointer, or null. The user count is raised inside the gate, so a
// destroyer that closes the gate and clears the slot is either seen by the second check or finds
// the count raised and waits for it in wait_users().
template <typename T>
T *acquire(std::atomic<T *> &slot)
{
	if (!gate_enter())
		return nullptr;
	T *o = slot.load(std::memory_order_acquire);
	if (o) {
		o->users.fetch_add(1, std::memory_order_acq_rel);
		if (slot.load(std::memory_order_acquire) != o || !o->active.load(std::memory_order_acquire)) {
			o->users.fetch_sub(1, std::memory_order_acq_rel);
			o = nullptr;
		}
	}
	gate_leave();
	return o;
}

void wait_users(std::atomic<int32_t> &users)
{
	while (users.load(std::memory_order_acquire) != 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- capture-unavailable jobs (completed on the SIP thread's loop)

int job_work(void *)
{
	return 0;
}

void job_done(int, void *arg)
{
	auto *job = static_cast<CaptureJob *>(arg);
	bridge_source *src = job->src;
	// Whoever swaps the job out of `pending` drops the reference held there. When cancel_pending()
	// was first, the exchange fails and only the queue's reference is left to drop here.
	CaptureJob *expected = job;
	if (src->pending.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
		mem_deref(job); // the reference `pending` held
	// The handler and its argument come from the job, and src is not touched after this call, so
	// the handler may drop the source.
	if (!job->cancelled.load(std::memory_order_acquire)) {
		bridge().count(C_CAPTURE_NOTIFICATIONS);
		job->errh(RV_ENODEV, "explicit capture route unavailable", job->arg);
	}
	mem_deref(job); // the queue's reference
}

void job_destroy(void *arg)
{
	static_cast<CaptureJob *>(arg)->~CaptureJob();
}

// Cancels a source's queued notification (its completion never runs).
void cancel_pending(bridge_source *src)
{
	CaptureJob *job = src->pending.exchange(nullptr, std::memory_order_acq_rel);
	if (!job)
		return;
	job->cancelled.store(true, std::memory_order_release);
	// The pool drops the queue's reference to a job it has not completed; a
	// completion already running sees the cancel mark. The reference taken
	// from `pending` keeps the job until here.
	base_thread_async_main_cancel(src);
	mem_deref(job);
}

// ---- stack objects

void source_destroy(void *arg)
{
	auto *src = static_cast<bridge_source *>(arg);
	Bridge &b = bridge();
	cancel_pending(src);
	bool found = false;
	{
		std::lock_guard lock(b.registry_mutex);
		// With the gate shut and drained, no thread holds the slot's pointer uncounted, so
		// clearing the slot and then waiting for the users is enough to have src to ourselves.
		gate_close();
		src->active.store(0, std::memory_order_release);
		for (auto &slot : b.sources) {
			bridge_source *expected = src;
			if (slot.compare_exchange_strong(expected, nullptr)) {
				found = true;
				b.source_count.fetch_sub(1);
				break;
			}
		}
		// Reopened only while registered; after unregistering, the gate has to stay closed until
		// the next registration opens it.
		if (b.registered.load())
			b.registry_gate.store(0, std::memory_order_release);
	}
	wait_users(src->users);
	if (found)
		wake_device_thread();
	src->~bridge_source();
}

void player_destroy(void *arg)
{
	auto *pl = static_cast<bridge_player *>(arg);
	Bridge &b = bridge();
	bool found = false;
	{
		// Same order as in source_destroy(): shut the gate, empty the slot, reopen, then wait for
		// the users. The ring goes only after that wait, since an acquired player may still be
		// using it.
		std::lock_guard lock(b.registry_mutex);
		gate_close();
		pl->active.store(0, std::memory_order_release);
		for (auto &slot : b.players) {
			bridge_player *expected = pl;
			if (slot.compare_exchange_strong(expected, nullptr)) {
				found = true;
				b.player_count.fetch_sub(1);
				break;
			}
		}
		if (b.registered.load())
			b.registry_gate.store(0, std::memory_order_release);
	}
	wait_users(pl->users);
	delete[] pl->ring;
	pl->ring = nullptr;
	if (found)
		wake_device_thread();
	pl->~bridge_player();
}

int source_alloc(struct ausrc_st **stp, const struct ausrc *, struct ausrc_prm *prm, const char *device,
	ausrc_read_h *rh, ausrc_error_h *errh, void *arg)
{
	if (!stp || !prm || !rh) {
		if (stp)
			*stp = nullptr;
		return RV_EINVAL;
	}
	*stp = nullptr;
	if (prm->fmt != AUFMT_S16LE || prm->srate != kRate || prm->ch != 1)
		return RV_ENOTSUP;
	Bridge &b = bridge();
	// Held to the end, so unregistering cannot run between the check of `registered` and the slot
	// being filled.
	std::lock_guard lock(b.bridge_mutex);
	if (!b.registered.load())
		return RV_ESHUTDOWN;
	// A device name given here switches the whole bridge to it, not only this source, and stays in
	// force even if the allocation fails further down.
	if (device && *device)
		if (int err = rovuzo_audio_bridge_set_devices(device, nullptr))
			return err;
	void *mem = mem_zalloc(sizeof(bridge_source), source_destroy);
	if (!mem)
		return RV_ENOMEM;
	auto *src = new (mem) bridge_source;
	src->rh = rh;
	src->errh = errh;
	src->arg = arg;
	src->prm = *prm;
	src->active.store(1);
	int err = RV_ENOSPC;
	{
		std::lock_guard rlock(b.registry_mutex);
		if (!b.registered.load()) {
			err = RV_ESHUTDOWN;
		} else {
			for (auto &slot : b.sources) {
				auto *expected = decltype(slot.load())(nullptr);
				if (slot.compare_exchange_strong(expected, src)) {
					err = 0;
					b.source_count.fetch_add(1);
					break;
				}
			}
		}
	}
	if (err) {
		// Not in a slot: its destructor only releases it.
		src->active.store(0);
		mem_deref(src);
		return err;
	}
	wake_device_thread();
	signal_pump();
	*stp = reinterpret_cast<struct ausrc_st *>(src);
	return 0;
}

int player_alloc(struct auplay_st **stp, const struct auplay *, struct auplay_prm *prm, const char *device,
	auplay_write_h *wh, void *arg)
{
	if (!stp || !prm || !wh) {
		if (stp)
			*stp = nullptr;
		return RV_EINVAL;
	}
	*stp = nullptr;
	if (prm->fmt != AUFMT_S16LE || prm->srate != kRate || prm->ch != 1)
		return RV_ENOTSUP;
	Bridge &b = bridge();
	std::lock_guard lock(b.bridge_mutex);
	if (!b.registered.load())
		return RV_ESHUTDOWN;
	if (device && *device)
		if (int err = rovuzo_audio_bridge_set_devices(nullptr, device))
			return err;
	void *mem = mem_zalloc(sizeof(bridge_player), player_destroy);
	if (!mem)
		return RV_ENOMEM;
	auto *pl = new (mem) bridge_player;
	pl->ring = new (std::nothrow) int16_t[kRingSamples]();
	if (!pl->ring) {
		mem_deref(pl);
		return RV_ENOMEM;
	}
	pl->wh = wh;
	pl->arg = arg;
	pl->prm = *prm;
	pl->active.store(1);
	int err = RV_ENOSPC;
	{
		std::lock_guard rlock(b.registry_mutex);
		if (!b.registered.load()) {
			err = RV_ESHUTDOWN;
		} else {
			for (auto &slot : b.players) {
				auto *expected = decltype(slot.load())(nullptr);
				if (slot.compare_exchange_strong(expected, pl)) {
					err = 0;
					b.player_count.fetch_add(1);
					break;
				}
			}
		}
	}
	if (err) {
		// Not in a slot: its destructor only releases it.
		pl->active.store(0);
		mem_deref(pl);
		return err;
	}
	wake_device_thread();
	signal_pump();
	*stp = reinterpret_cast<struct auplay_st *>(pl);
	return 0;
}

// ---- handlers

template <typename Fn>
void replace_handler(std::mutex &m, std::condition_variable &cv, Fn &handler, void *&harg, int &calls, Fn fn, void *arg)
{
	// Clearing the handler stops new calls, and the wait lets the running ones end, so the old
	// handler and argument are out of use on return. A handler must not replace itself from inside
	// its own call: that call is counted, and the wait would not end.
	std::unique_lock lock(m);
	handler = nullptr;
	harg = nullptr;
	cv.wait(lock, [&] { return calls == 0; });
	handler = fn;
	harg = fn ? arg : nullptr;
}

bool generation_step_locked();

void device_change(platform::DeviceChange change)
{
	Bridge &b = bridge();
	bool latched = false;
	{
		std::lock_guard lock(b.device_mutex);
		// Unregistering clears this flag under the same mutex, so no late event raises the
		// generation after that.
		if (!b.registered.load())
			return;
		auto is_default = [](const std::string &n) {
			return n.empty() || strcasecmp(n.c_str(), "default") == 0;
		};
		// An event counts only if a selected name depends on it. With capture on "uid:mic" and
		// playback on "default", a new default input is ignored, while a new default output or a
		// changed device list makes the device thread resolve again.
		bool relevant = false;
		switch (change) {
		case platform::DeviceChange::default_input:
			relevant = is_default(b.capture_name);
			break;
		case platform::DeviceChange::default_output:
			relevant = is_default(b.playback_name);
			break;
		case platform::DeviceChange::device_list:
			relevant = !is_default(b.capture_name) || !is_default(b.playback_name);
			break;
		}
		if (!relevant)
			return;
		latched = !generation_step_locked();
		b.device_cv.notify_all();
	}
	if (latched)
		latch_failure();
}

// Raises the device generation (device mutex held). False when exhausted:
// the latch is then set by the caller outside the lock.
bool generation_step_locked()
{
	Bridge &b = bridge();
	// 0 and UINT64_MAX are not usable generations. From 1 the step gives 2; from UINT64_MAX - 2 it
	// would give UINT64_MAX - 1, so it stores UINT64_MAX instead and answers false, and later
	// steps answer false too.
	uint64_t g = b.device_generation.load();
	for (;;) {
		if (g == 0 || g == UINT64_MAX)
			return false;
		const uint64_t next = g + 1 == UINT64_MAX - 1 ? UINT64_MAX : g + 1;
		if (b.device_generation.compare_exchange_weak(g, next))
			return next != UINT64_MAX;
	}
}

} // namespace

bool raise_device_generation()
{
	return generation_step_locked();
}

// The slot must be below kSlots. A non-null result has to be given back with release_source(), or
// the source's destruction never ends.
bridge_source *acquire_source(uint32_t slot)
{
	return acquire(bridge().sources[slot]);
}

bridge_player *acquire_player(uint32_t slot)
{
	return acquire(bridge().players[slot]);
}

void release_source(bridge_source *s)
{
	s->users.fetch_sub(1, std::memory_order_acq_rel);
}

void release_player(bridge_player *p)
{
	p->users.fetch_sub(1, std::memory_order_acq_rel);
}

void wake_device_thread()
{
	Bridge &b = bridge();
	// The device thread tests its conditions under this mutex before it waits. Taking it here
	// means that a count or flag stored before the call is either seen by that test or followed by
	// a notify that reaches the wait.
	std::lock_guard lock(b.device_mutex);
	b.device_cv.notify_all();
}

void signal_pump()
{
	Bridge &b = bridge();
	if (!b.pump_sem_ready)
		return;
	if (sem_post(&b.pump_sem) == 0)
		b.count(C_PUMP_SIGNALS);
	else
		b.count(C_PUMP_SIGNAL_FAILURES);
}

void record_open_failure(uint32_t stage, int32_t status)
{
	// Stage in the upper half, status in the lower, so both are read as one value. The cast to 32
	// bits keeps a negative status from spilling into the stage: stage 12 with -108 is stored as
	// 12 and 0xFFFFFF94.
	bridge().open_failure.store(uint64_t(stage) << 32 | uint32_t(status), std::memory_order_release);
}

void report_route_state(int32_t state, int32_t reason)
{
	Bridge &b = bridge();
	if (state != ROVUZO_BRIDGE_ROUTE_RUNNING || b.failed.load())
		b.route_running.store(0);
	if (b.failed.load()) {
		state = ROVUZO_BRIDGE_ROUTE_FAILED;
		reason = ROVUZO_BRIDGE_REASON_BRIDGE_FAILED;
	}
	const uint64_t packed = uint64_t(uint32_t(reason)) << 32 | uint32_t(state);
	// An unchanged report ends here, so the handler hears changes only, and one installed later is
	// not told the present state.
	if (b.last_report.exchange(packed) == packed)
		return;
	std::unique_lock lock(b.route_handler_mutex);
	if (!b.route_handler)
		return;
	auto fn = b.route_handler;
	void *arg = b.route_handler_arg;
	b.route_handler_calls++;
	lock.unlock();
	fn(state, reason, arg);
	lock.lock();
	if (--b.route_handler_calls == 0)
		b.route_handler_cv.notify_all();
}

void latch_failure()
{
	// Must be called without the device mutex, which wake_device_thread() takes, and it runs the
	// route handler on the calling thread. The device thread then takes the route down on its next
	// pass.
	Bridge &b = bridge();
	b.failed.store(1);
	b.route_published.store(0);
	b.route_running.store(0);
	wake_device_thread();
	report_route_state(ROVUZO_BRIDGE_ROUTE_FAILED, ROVUZO_BRIDGE_REASON_BRIDGE_FAILED);
}

void notify_capture_unavailable()
{
	Bridge &b = bridge();
	for (uint32_t i = 0; i < kSlots; i++) {
		bridge_source *src = acquire_source(i);
		if (!src)
			continue;
		uint8_t zero = 0;
		// One notification per source: the flag is set before queueing and cleared again only when
		// the job could not be made or queued, so a later call tries again.
		if (src->errh && src->notified.compare_exchange_strong(zero, 1)) {
			void *mem = mem_zalloc(sizeof(CaptureJob), job_destroy);
			auto *job = mem ? new (mem) CaptureJob : nullptr;
			CaptureJob *none = nullptr;
			if (job) {
				job->src = src;
				job->errh = src->errh;
				job->arg = src->arg;
				// Two references: the queue's, and the one `pending` holds
				// for whoever takes the job out of it (the completion, a
				// cancel, or the failed queueing below).
				mem_ref(job);
			}
			if (job && src->pending.compare_exchange_strong(none, job)) {
				if (base_thread_async_main_id(src, job_work, job_done, job) != 0) {
					CaptureJob *j = job;
					if (src->pending.compare_exchange_strong(j, nullptr))
						mem_deref(job);
					src->notified.store(0);
					b.count(C_NOTIFICATION_QUEUE_FAILURES);
					mem_deref(job);
				}
			} else if (job) {
				// One is already pending.
				mem_deref(job);
				mem_deref(job);
			} else {
				src->notified.store(0);
				b.count(C_NOTIFICATION_QUEUE_FAILURES);
			}
		}
		release_source(src);
	}
}

} // namespace rovuzo::bridge

using namespace rovuzo::bridge;

void rovuzo_audio_bridge_use_backend(std::shared_ptr<rovuzo::platform::AudioStreamBackend> backend)
{
	std::lock_guard lock(backend_choice_mutex);
	backend_choice = std::move(backend);
}

namespace {

// Undoes a registration from step 4 on (bridge mutex held).
void release_registration()
{
	// Both threads must have ended or never started, because they work with the semaphore and the
	// backend released here. Parts may be missing, as registration calls this from several points
	// of failure.
	Bridge &b = bridge();
	b.auplay = static_cast<struct auplay *>(mem_deref(b.auplay));
	b.ausrc = static_cast<struct ausrc *>(mem_deref(b.ausrc));
	if (b.pump_sem_ready) {
		sem_destroy(&b.pump_sem);
		b.pump_sem_ready = false;
	}
	rovuzo_audio_processing_shutdown();
	b.capture_ring.reset();
	b.render_ring.reset();
	b.backend.reset();
	tone_retire_all(ROVUZO_TONE_STOPPED, ROVUZO_TONE_REASON_SHUTDOWN);
}

} // namespace

extern "C" int rovuzo_audio_bridge_register(struct list *ausrcl, struct list *auplayl)
{
	if (!ausrcl || !auplayl)
		return RV_EINVAL;
	Bridge &b = bridge();
	std::unique_lock lock(b.bridge_mutex);
	if (b.failed.load())
		return RV_EIO;
	if (b.registered.load())
		return RV_EALREADY;
	{
		// The gate stays shut from here until the registration has succeeded, so the pump thread
		// can acquire no source or player before that.
		std::lock_guard rlock(b.registry_mutex);
		gate_close();
		for (uint32_t i = 0; i < kSlots; i++)
			if (b.sources[i].load() || b.players[i].load())
				return RV_EBUSY;
	}
	b.stopping.store(0);
	b.player_count.store(0);
	b.source_count.store(0);
	facts_begin();
	b.route.store(nullptr);
	b.route_published.store(0);
	b.route_running.store(0);
	b.duplex.store(0);
	b.render_ready.store(0);
	b.route_id.store(0);
	b.route_generation.store(0);
	b.capture_unit.store(0);
	b.render_unit.store(0);
	b.static_latency_ns.store(0);
	b.capture_transport.store(0);
	b.render_transport.store(0);
	b.capture_rate.store(0);
	b.render_rate.store(0);
	b.expected_render_frames.store(0);
	facts_end();
	b.render_clock.store(0);
	b.capture_clock.store(0);
	b.capture_unit_seen.store(0);
	b.render_unit_seen.store(0);
	b.capture_unit_failed.store(0);
	b.render_unit_failed.store(0);
	reset_statistics();
	b.last_report.store(0);
	tone_reset();
	{
		// Devices chosen under an earlier registration are not carried over.
		std::lock_guard dlock(b.device_mutex);
		b.capture_name = "default";
		b.playback_name = "default";
		b.device_generation.store(1);
	}

	b.capture_ring.reset(new (std::nothrow) Ring);
	b.render_ring.reset(new (std::nothrow) Ring);
	if (!b.capture_ring || !b.render_ring) {
		release_registration();
		return RV_ENOMEM;
	}
	if (int err = rovuzo_audio_processing_initialize()) {
		b.capture_ring.reset();
		b.render_ring.reset();
		return err;
	}
	if (sem_init(&b.pump_sem, 0, 0) != 0) {
		release_registration();
		return RV_EIO;
	}
	b.pump_sem_ready = true;
	if (int err = auplay_register(&b.auplay, auplayl, ROVUZO_AUDIO_BRIDGE_NAME, player_alloc)) {
		release_registration();
		return err;
	}
	if (int err = ausrc_register(&b.ausrc, ausrcl, ROVUZO_AUDIO_BRIDGE_NAME, source_alloc)) {
		release_registration();
		return err;
	}
	{
		std::lock_guard block(backend_choice_mutex);
		b.backend = backend_choice;
	}
	if (!b.backend)
		b.backend = default_backend();
	try {
		b.device_thread = std::thread(device_thread_main);
	} catch (const std::system_error &e) {
		release_registration();
		return e.code().value() == EAGAIN ? RV_EAGAIN : RV_ENOMEM;
	}
	try {
		b.pump_thread = std::thread(pump_thread_main);
	} catch (const std::system_error &e) {
		b.stopping.store(1);
		wake_device_thread();
		b.device_thread.join();
		release_registration();
		return e.code().value() == EAGAIN ? RV_EAGAIN : RV_ENOMEM;
	}
	b.registry_gate.store(0, std::memory_order_release);
	b.registered.store(1);
	// The listener: a server that cannot be reached now is watched from
	// when it comes; a failed addition is retried at the next registration.
	if (b.backend->watchDevices(device_change) != 0)
		b.count(C_HAL_FAILURES);
	b.watching = true;
	return 0;
}

extern "C" void rovuzo_audio_bridge_unregister(void)
{
	Bridge &b = bridge();
	std::lock_guard lock(b.bridge_mutex);
	// Done even when nothing is registered. Each call waits for a running handler to return, so a
	// handler must not unregister the bridge.
	rovuzo_audio_bridge_set_route_state_handler(nullptr, nullptr);
	rovuzo_audio_bridge_set_tone_delivery_handler(nullptr, nullptr);
	{
		// The device mutex orders this against device selection.
		std::lock_guard dlock(b.device_mutex);
		if (!b.registered.exchange(0))
			return;
	}
	if (b.watching) {
		b.backend->watchDevices(nullptr);
		b.watching = false;
	}
	b.stopping.store(1);
	wake_device_thread();
	signal_pump();
	b.pump_thread.join();
	b.device_thread.join();
	tone_retire_all(ROVUZO_TONE_STOPPED, ROVUZO_TONE_REASON_SHUTDOWN);
	std::vector<bridge_source *> srcs;
	std::vector<bridge_player *> pls;
	{
		std::lock_guard rlock(b.registry_mutex);
		gate_close();
		for (uint32_t i = 0; i < kSlots; i++) {
			if (bridge_source *s = b.sources[i].exchange(nullptr)) {
				s->active.store(0);
				cancel_pending(s);
				srcs.push_back(s);
			}
			if (bridge_player *p = b.players[i].exchange(nullptr)) {
				p->active.store(0);
				pls.push_back(p);
			}
		}
		// The stack still owns the objects taken out above. Their later destruction finds no slot,
		// so it neither lowers these cleared counts nor reopens the gate.
		b.source_count.store(0);
		b.player_count.store(0);
	}
	for (auto *s : srcs)
		wait_users(s->users);
	for (auto *p : pls)
		wait_users(p->users);
	release_registration();
}

extern "C" int rovuzo_audio_bridge_set_devices(const char *capture, const char *playback)
{
	if ((capture && strlen(capture) >= ROVUZO_AUDIO_BRIDGE_DEVICE_NAME_MAX) ||
		(playback && strlen(playback) >= ROVUZO_AUDIO_BRIDGE_DEVICE_NAME_MAX))
		return RV_ENAMETOOLONG;
	Bridge &b = bridge();
	if (!b.registered.load())
		return RV_EAGAIN;
	if (b.failed.load())
		return RV_EIO;
	{
		std::lock_guard lock(b.device_mutex);
		if (!b.registered.load())
			return RV_EAGAIN;
		// A null or empty name leaves that side alone. The comparison is exact, so "Default" after
		// "default" counts as a change although both mean the default device.
		const bool cap = capture && *capture && b.capture_name != capture;
		const bool play = playback && *playback && b.playback_name != playback;
		if (!cap && !play)
			return 0;
		// The generation and the names change under one lock, so the device thread's snapshot does
		// not pair a new generation with old names.
		if (raise_device_generation()) {
			if (cap)
				b.capture_name = capture;
			if (play)
				b.playback_name = playback;
			b.device_cv.notify_all();
			return 0;
		}
	}
	latch_failure();
	return RV_EOVERFLOW;
}

extern "C" void rovuzo_audio_bridge_set_route_state_handler(rovuzo_audio_bridge_route_state_fn handler, void *arg)
{
	Bridge &b = bridge();
	replace_handler(b.route_handler_mutex, b.route_handler_cv, b.route_handler, b.route_handler_arg,
		b.route_handler_calls, handler, arg);
}

extern "C" void rovuzo_audio_bridge_set_tone_delivery_handler(rovuzo_audio_bridge_tone_delivery_fn handler, void *arg)
{
	Bridge &b = bridge();
	replace_handler(b.tone_handler_mutex, b.tone_handler_cv, b.tone_handler, b.tone_handler_arg,
		b.tone_handler_calls, handler, arg);
}

extern "C" const char *rovuzo_audio_bridge_last_open_failure(int32_t *status)
{
	const uint64_t v = bridge().open_failure.load(std::memory_order_acquire);
	const uint32_t stage = uint32_t(v >> 32);
	if (stage == 0 || stage > 20) {
		if (status)
			*status = 0;
		return nullptr;
	}
	if (status)
		*status = int32_t(uint32_t(v));
	return kStageText[stage];
}
