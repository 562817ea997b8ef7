// The tone bus: five double-buffered tone slots mixed by the render
// callback, their writers (play, stop, housekeeping) serialised by the
// tone-bus mutex, and the delivery of started/completed/failed/stopped
// reports through the bridge's tone-delivery handler.
#include "bridge_int.h"

#include <shim/audio_tone_bus.h>

#include <base/errnum.h>
#include <uacore/log.h>

#include <algorithm>
#include <cmath>

namespace rovuzo::bridge {

namespace {

constexpr uint64_t kWatchNs = 2000000000; // tones wait this long for a route
// Room for five slots with two reports each, a started one and a final one, which is the most a
// pass over the slots can add.
constexpr size_t kBatch = 10;

struct Event {
	uint32_t slot;
	uint64_t handle;
	uint32_t state;
	uint32_t reason;
};

// Reports collected under the tone-bus mutex, delivered after it.
struct Batch {
	Event ev[kBatch];
	size_t n = 0;
	void add(uint32_t slot, uint64_t handle, uint32_t state, uint32_t reason)
	{
		if (n < kBatch)
			ev[n++] = {slot, handle, state, reason};
	}
};

// Must be called without the tone-bus mutex, so that the handler can call play or stop itself.
void deliver(const Batch &b)
{
	Bridge &br = bridge();
	for (size_t i = 0; i < b.n; i++) {
		const Event &e = b.ev[i];
		if (e.slot >= kToneSlots || e.handle == 0)
			continue;
		std::unique_lock lock(br.tone_handler_mutex);
		// Without a handler the rest of the batch is dropped, not kept for later.
		if (!br.tone_handler)
			return;
		auto fn = br.tone_handler;
		void *arg = br.tone_handler_arg;
		// The count stays raised while the handler runs unlocked, so a waiter on the condition
		// variable can tell when no call is in progress.
		br.tone_handler_calls++;
		lock.unlock();
		fn(e.slot, e.handle, e.state, e.reason, arg);
		lock.lock();
		if (--br.tone_handler_calls == 0)
			br.tone_handler_cv.notify_all();
	}
}

// The closed bit and the number of readers share one word, so the compare-exchange fails if the
// gate closes between the check and the increment.
bool gate_enter(ToneBuffer &b)
{
	uint64_t g = b.gate.load(std::memory_order_acquire);
	do {
		if (g & kGateClosed)
			return false;
	} while (!b.gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel));
	return true;
}

void gate_leave(ToneBuffer &b)
{
	b.gate.fetch_sub(1, std::memory_order_acq_rel);
}

// Blocks new readers, then waits for those inside to leave. The caller must not be inside this
// gate itself, or the wait would not end.
void gate_close(ToneBuffer &b)
{
	b.gate.fetch_or(kGateClosed, std::memory_order_acq_rel);
	while ((b.gate.load(std::memory_order_acquire) & ~kGateClosed) != 0)
		std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void gate_open(ToneBuffer &b)
{
	b.gate.fetch_and(~kGateClosed, std::memory_order_acq_rel);
}

// Tones still active in the slots (tone-bus mutex held).
uint32_t count_active_locked()
{
	uint32_t n = 0;
	for (ToneSlot &s : tone_bus().slots) {
		const uint32_t ab = s.active.load();
		n += ab < 2 && s.buffers[ab].handle.load() != 0;
	}
	return n;
}

// Retires the slot's active tone (tone-bus mutex held). 0 when nothing
// matched, else 1.
int retire_locked(uint32_t slot, uint64_t expected, uint32_t state, uint32_t reason, Batch &batch)
{
	Bridge &b = bridge();
	ToneSlot &s = tone_bus().slots[slot];
	const uint32_t ab = s.active.load();
	if (ab > 1)
		return 0;
	const uint64_t handle = s.buffers[ab].handle.load();
	// An expected handle of 0 matches whichever tone is active.
	if (handle == 0 || (expected && expected != handle))
		return 0;
	const uint64_t started = s.started_mark.exchange(0);
	const uint64_t finished = s.finished_mark.exchange(0);
	s.active.store(kNoBuffer);
	// Decrements by compare-exchange so that the count stops at 0 instead of wrapping.
	uint32_t n = b.active_tones.load();
	bool underflow = false;
	do {
		if (n == 0) {
			underflow = true;
			break;
		}
	} while (!b.active_tones.compare_exchange_weak(n, n - 1));
	if (underflow) {
		// A tone was active while the count said none: the count is wrong,
		// not the bridge. Recount from the slots and carry on.
		const uint32_t actual = count_active_locked();
		b.active_tones.store(actual);
		tone_bus().repairs.fetch_add(1);
		log_warning("audio: tone bus active count was already 0 when slot %u ended; repaired to %u\n", slot,
			actual);
	}
	// A start that housekeeping has not reported yet goes out first, so the receiver sees it
	// before the end.
	if (started == handle)
		batch.add(slot, handle, ROVUZO_TONE_STARTED, ROVUZO_TONE_REASON_NONE);
	// A tone that played to its end is reported as completed, even when a stop or replacement is
	// what retires it.
	if (finished == handle)
		batch.add(slot, handle, ROVUZO_TONE_COMPLETED, ROVUZO_TONE_REASON_NONE);
	else
		batch.add(slot, handle, state, reason);
	return 1;
}

int retire_all_locked(uint32_t state, uint32_t reason, Batch &batch)
{
	int n = 0;
	for (uint32_t i = 0; i < kToneSlots; i++)
		n += retire_locked(i, 0, state, reason, batch);
	return n;
}

} // namespace

ToneBus &tone_bus()
{
	static ToneBus *t = new ToneBus; // never destroyed, like the bridge
	return *t;
}

// Empties the slots without sending any reports. The handle counter is left alone, so old handles
// are not given out again.
void tone_reset()
{
	Bridge &b = bridge();
	std::lock_guard lock(b.tone_mutex);
	for (ToneSlot &s : tone_bus().slots) {
		s.active.store(kNoBuffer);
		s.started_mark.store(0);
		s.finished_mark.store(0);
		s.next.store(0);
		for (ToneBuffer &buf : s.buffers) {
			// The render callback may still be reading this buffer, so its memory is freed only
			// behind a closed gate.
			gate_close(buf);
			buf.count.store(0);
			buf.loop.store(0);
			buf.started.store(0);
			buf.handle.store(0);
			buf.read_pos.store(0);
			std::vector<int16_t>().swap(buf.samples);
			gate_open(buf);
		}
	}
	b.active_tones.store(0);
}

// Adds the tones to what mix already holds and returns the longest stretch any slot filled. Five
// 16-bit tones sum to at most 163840 in magnitude, far below the 32-bit limit.
uint32_t tone_mix(int32_t *mix, uint32_t frames)
{
	uint32_t covered = 0;
	for (ToneSlot &s : tone_bus().slots) {
		const uint32_t ab = s.active.load(std::memory_order_acquire);
		if (ab > 1)
			continue;
		ToneBuffer &buf = s.buffers[ab];
		// The callback skips a slot whose buffer is being rewritten and does not wait for the
		// writer.
		if (!gate_enter(buf))
			continue;
		const uint32_t count = buf.count.load(std::memory_order_acquire);
		const uint64_t handle = buf.handle.load(std::memory_order_acquire);
		// Checked again inside the gate, as a writer may have switched buffers between the first
		// load and the entry.
		if (s.active.load(std::memory_order_acquire) != ab || count == 0 || handle == 0 ||
			buf.samples.size() < count) {
			gate_leave(buf);
			continue;
		}
		const bool loop = buf.loop.load(std::memory_order_relaxed) != 0;
		uint32_t pos = buf.read_pos.load(std::memory_order_relaxed);
		uint32_t added = 0;
		const int16_t *src = buf.samples.data();
		// A looping tone of 100 samples at position 80, asked for 240 frames, copies 20, 100, 100
		// and 20 and stops at position 20.
		while (added < frames) {
			if (pos >= count) {
				if (!loop)
					break;
				pos = 0;
			}
			const uint32_t n = std::min(frames - added, count - pos);
			for (uint32_t j = 0; j < n; j++)
				mix[added + j] += src[pos + j];
			pos += n;
			added += n;
		}
		// The exchange lets only the first callback that plays a tone mark it as started.
		if (added > 0 && !buf.started.exchange(1, std::memory_order_acq_rel))
			s.started_mark.store(handle, std::memory_order_release);
		buf.read_pos.store(pos, std::memory_order_relaxed);
		// The callback only leaves a mark; housekeeping retires the tone later under the mutex.
		// Until then the slot adds nothing to the mix.
		if (!loop && pos >= count)
			s.finished_mark.store(handle, std::memory_order_release);
		gate_leave(buf);
		covered = std::max(covered, added);
	}
	return covered;
}

// Turns the marks left by the render callback into reports and retires finished tones. The reports
// are collected under the mutex and delivered after it.
void tone_housekeeping()
{
	Bridge &b = bridge();
	Batch batch;
	{
		std::lock_guard lock(b.tone_mutex);
		for (uint32_t i = 0; i < kToneSlots; i++) {
			ToneSlot &s = tone_bus().slots[i];
			const uint32_t ab = s.active.load();
			if (ab > 1) {
				s.started_mark.store(0);
				s.finished_mark.store(0);
				continue;
			}
			const uint64_t handle = s.buffers[ab].handle.load();
			if (handle && s.finished_mark.load() == handle) {
				retire_locked(i, handle, ROVUZO_TONE_COMPLETED, ROVUZO_TONE_REASON_NONE, batch);
				continue;
			}
			uint64_t f = s.finished_mark.load();
			// This mark belongs to an earlier tone. The compare-exchange clears just that value,
			// so a mark set meanwhile for the current tone survives.
			if (f && f != handle)
				s.finished_mark.compare_exchange_strong(f, 0);
			// Taking the mark this way reports a start once, and only for the tone now active.
			uint64_t st = handle;
			if (handle && s.started_mark.compare_exchange_strong(st, 0))
				batch.add(i, handle, ROVUZO_TONE_STARTED, ROVUZO_TONE_REASON_NONE);
		}
	}
	deliver(batch);
}

void tone_retire_all(uint32_t state, uint32_t reason)
{
	Bridge &b = bridge();
	Batch batch;
	{
		std::lock_guard lock(b.tone_mutex);
		retire_all_locked(state, reason, batch);
	}
	deliver(batch);
}

// Decides what happens to tones while the bus is not ready: a final call fails them at once,
// otherwise they get kWatchNs before failing. The caller keeps w between calls, since it holds the
// running wait.
void tone_watch(ToneWatch &w, bool final, uint32_t reason, bool only_tones)
{
	Bridge &b = bridge();
	if (rovuzo_audio_tone_bus_is_ready()) {
		w = {};
		return;
	}
	const bool active = b.active_tones.load() > 0;
	if (final && active) {
		tone_retire_all(ROVUZO_TONE_FAILED, reason);
		w = {};
		return;
	}
	if (!only_tones || !active) {
		w = {};
		return;
	}
	const uint64_t accepted = tone_bus().accepted.load();
	const uint64_t now = now_ns();
	// A newly accepted tone restarts the wait for all of them, so each gets the full time.
	if (!w.running || w.accepted != accepted) {
		w.running = true;
		w.start_ns = now;
		w.accepted = accepted;
		w.reason = reason;
	} else if (reason == ROVUZO_TONE_REASON_BRIDGE_FAILED || w.reason == ROVUZO_TONE_REASON_BRIDGE_FAILED) {
		// A bridge failure outranks a missing device, which outranks other reasons; once noted, a
		// lower one does not replace it during the same wait.
		w.reason = ROVUZO_TONE_REASON_BRIDGE_FAILED;
	} else if (reason == ROVUZO_TONE_REASON_DEVICE_MISSING) {
		w.reason = ROVUZO_TONE_REASON_DEVICE_MISSING;
	}
	// With a start at 5.0 s, the first call at or after 7.0 s fails the tones.
	if (now - w.start_ns >= kWatchNs) {
		// Counted before it is reported: the report's receiver reads the count.
		b.count(C_TONES_FAILED_WAITING);
		tone_retire_all(ROVUZO_TONE_FAILED, w.reason);
		w = {};
	}
}

} // namespace rovuzo::bridge

using namespace rovuzo::bridge;

extern "C" int rovuzo_audio_tone_bus_is_ready(void)
{
	Bridge &b = bridge();
	// Registration, a published route and a ready renderer are all needed before tones can be
	// heard.
	return b.registered.load() && b.route_published.load() && b.render_ready.load() ? 1 : 0;
}

extern "C" int rovuzo_audio_tone_bus_play_tracked(
	uint32_t slot, const int16_t *samples, uint32_t count, int loop, uint64_t *handle, float gain)
{
	// Cleared before the checks, so a failed call leaves 0, which is never a tone's handle.
	if (handle)
		*handle = 0;
	if (!handle || slot >= kToneSlots || !samples || count == 0 || std::isnan(gain) || gain < 0.0f)
		return RV_EINVAL;
	if (count > kToneMaxSamples)
		return RV_EMSGSIZE;
	Bridge &b = bridge();
	ToneBus &bus = tone_bus();
	ToneSlot &s = bus.slots[slot];
	// Limits the gain to 4; infinity passes the checks above and ends up here as 4 too.
	const float g = std::min(gain, 4.0f);
	Batch batch;
	uint64_t h = 0;
	{
		std::unique_lock lock(b.tone_mutex);
		if (!b.registered.load())
			return RV_EAGAIN;
		if (b.failed.load())
			return RV_EIO;
		// Handles count upwards and the last value is refused, so they never wrap to 0 or repeat.
		uint64_t cur = bus.handles.load();
		do {
			if (cur == UINT64_MAX)
				return RV_EOVERFLOW;
		} while (!bus.handles.compare_exchange_weak(cur, cur + 1));
		h = cur + 1;

		const uint32_t ab = s.active.load();
		uint32_t wb;
		// Writes into the buffer that is not playing, so the current tone sounds on while the new
		// one is prepared. An idle slot alternates between its two buffers.
		if (ab < 2) {
			wb = 1 - ab;
		} else {
			wb = s.next.load() & 1;
			s.next.store(1 - wb);
		}
		ToneBuffer &buf = s.buffers[wb];
		// A callback may still be inside from this buffer's previous tone; closing waits for it to
		// leave.
		gate_close(buf);
		// Closing the gate can take a while, so registration is checked again.
		if (!b.registered.load()) {
			gate_open(buf);
			return RV_EAGAIN;
		}
		try {
			// Only grows, so a shorter tone reuses the memory; count says how much of it is valid.
			if (buf.samples.size() < count)
				buf.samples.resize(count);
		} catch (const std::bad_alloc &) {
			gate_open(buf);
			return RV_ENOMEM;
		}
		int16_t *dst = buf.samples.data();
		for (uint32_t i = 0; i < count; i++) {
			// Fractions are cut towards zero, then the value is clamped: -3 at gain 0.5 gives -1,
			// and 30000 at gain 2 gives 32767.
			const float v = std::trunc(float(samples[i]) * g);
			dst[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
		}
		buf.count.store(count);
		buf.loop.store(loop ? 1 : 0);
		buf.started.store(0);
		buf.handle.store(h);
		buf.read_pos.store(0);
		gate_open(buf);

		// The old tone is retired only once the new samples are ready, so a failed allocation
		// leaves it playing.
		retire_locked(slot, 0, ROVUZO_TONE_STOPPED, ROVUZO_TONE_REASON_REPLACED, batch);
		if (b.failed.load()) {
			// The replaced tone is already gone, so its report must still go out although the new
			// one is refused.
			lock.unlock();
			deliver(batch);
			wake_device_thread();
			return RV_EIO;
		}
		// The callback may have marked the old tone after it was retired; clear that before the
		// new tone shows.
		s.started_mark.store(0);
		s.finished_mark.store(0);
		// Publishes the filled buffer; the callback's acquire load of active sees everything
		// written to it above.
		s.active.store(wb, std::memory_order_release);
		bus.accepted.fetch_add(1);
		b.active_tones.fetch_add(1);
		*handle = h;
	}
	deliver(batch);
	wake_device_thread();
	signal_pump();
	return 0;
}

// Returns 1 when the tone was stopped and 0 otherwise. A handle whose tone has ended or been
// replaced matches nothing, so a late stop cannot hit its successor.
extern "C" int rovuzo_audio_tone_bus_stop_tracked(int32_t slot, uint64_t handle)
{
	if (handle == 0 || slot < 0 || uint32_t(slot) >= kToneSlots)
		return 0;
	Bridge &b = bridge();
	Batch batch;
	int n = 0;
	{
		std::lock_guard lock(b.tone_mutex);
		if (!b.registered.load())
			return 0;
		n = retire_locked(uint32_t(slot), handle, ROVUZO_TONE_STOPPED, ROVUZO_TONE_REASON_STOPPED, batch);
	}
	if (n) {
		deliver(batch);
		wake_device_thread();
	}
	return n;
}

extern "C" int rovuzo_audio_tone_bus_stop_all(void)
{
	Bridge &b = bridge();
	Batch batch;
	int n = 0;
	{
		std::lock_guard lock(b.tone_mutex);
		// Unlike the single stop, this works without registration, so leftover tones can be
		// cleared at any time.
		n = retire_all_locked(ROVUZO_TONE_STOPPED, ROVUZO_TONE_REASON_STOPPED, batch);
	}
	if (n) {
		deliver(batch);
		wake_device_thread();
	}
	return 0;
}
