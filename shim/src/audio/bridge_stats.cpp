// The bridge's statistics record: counters, route facts behind their
// sequence word and timing groups behind their own.
#include "bridge_int.h"

#include <cstring>

namespace rovuzo::bridge {

// Records one duration as a writer of a sequence lock: an odd seq means a writer holds the group,
// an even one means the fields are at rest. For example, seq goes from 4 to 5 while the fields
// change, then to 6. A second writer spins until the first has finished.
void Timing::add(uint64_t ns)
{
	uint64_t s = seq.load(std::memory_order_relaxed);
	for (;;) {
		if (s & 1) {
			s = seq.load(std::memory_order_relaxed);
			continue;
		}
		// Weak exchange may fail spuriously or because another writer got in; either way it
		// reloads s, so the loop must test for odd again before retrying.
		if (seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
			break;
	}
	sum.fetch_add(ns, std::memory_order_relaxed);
	count.fetch_add(1, std::memory_order_relaxed);
	uint64_t m = max.load(std::memory_order_relaxed);
	// A failed exchange refreshes m, so the loop ends as soon as the stored maximum is at least
	// ns.
	while (ns > m && !max.compare_exchange_weak(m, ns, std::memory_order_relaxed))
		;
	// s still holds the even value from before the claim, so s + 2 is the next even one. The
	// release order publishes the three fields along with it.
	seq.store(s + 2, std::memory_order_release);
}

// Copies the group without blocking writers. The copy counts only if seq was even before and
// unchanged after; otherwise all three fields are read again, so sum, count and maximum belong
// together.
void Timing::read(rovuzo_audio_bridge_timing *out) const
{
	for (;;) {
		const uint64_t s = seq.load(std::memory_order_acquire);
		if (s & 1)
			continue;
		out->sum_ns = sum.load(std::memory_order_relaxed);
		out->count = count.load(std::memory_order_relaxed);
		out->max_ns = max.load(std::memory_order_relaxed);
		// Keeps the field loads ahead of the second look at seq; without it that check could pass
		// on values loaded later.
		std::atomic_thread_fence(std::memory_order_acquire);
		if (seq.load(std::memory_order_relaxed) == s)
			return;
	}
}

// Claims seq the way add() does, so clearing cannot interleave with a sample being added and a
// reader retries instead of seeing a half-cleared group.
void Timing::reset()
{
	uint64_t s = seq.load();
	while ((s & 1) || !seq.compare_exchange_weak(s, s + 1))
		s = seq.load();
	sum.store(0);
	count.store(0);
	max.store(0);
	seq.store(s + 2, std::memory_order_release);
}

// Each timing group clears as a unit, but the reset as a whole is not atomic: a concurrent
// snapshot may mix cleared and uncleared counters. Route facts, player and source counts and the
// last route report stay as they are.
void reset_statistics()
{
	Bridge &b = bridge();
	for (auto &c : b.counters)
		c.store(0);
	for (auto &t : b.timings)
		t.reset();
	b.drift_estimate_ns.store(0);
	b.measured_delay_ms.store(0);
}

// Makes facts_seq odd, which holds rovuzo_audio_bridge_get_stats() in its retry loop until
// facts_end() makes it even. Pairs must not nest or overlap, since a second begin would turn the
// word even in the middle of an update.
void facts_begin()
{
	bridge().facts_seq.fetch_add(1, std::memory_order_acq_rel);
}

void facts_end()
{
	bridge().facts_seq.fetch_add(1, std::memory_order_release);
}

} // namespace rovuzo::bridge

using namespace rovuzo::bridge;

extern "C" void rovuzo_audio_bridge_get_stats(struct rovuzo_audio_bridge_stats *st)
{
	if (!st)
		return;
	Bridge &b = bridge();
	// Clears the whole record first, so anything not assigned below reads as zero.
	std::memset(st, 0, sizeof *st);
	st->version = ROVUZO_AUDIO_BRIDGE_STATS_VERSION;
	st->size = ROVUZO_AUDIO_BRIDGE_STATS_SIZE;

	for (;;) {
		const uint64_t s = b.facts_seq.load(std::memory_order_acquire);
		if (s & 1)
			continue;
		const bool running = b.route_running.load() != 0;
		st->route_running = running;
		// With no route running, the generation reported is the device one.
		st->route_generation = running ? b.route_generation.load() : b.device_generation.load();
		if (running) {
			st->duplex_same_device = b.duplex.load();
			st->route_id = b.route_id.load();
			st->capture_transport = b.capture_transport.load();
			st->render_transport = b.render_transport.load();
			st->capture_nominal_rate = b.capture_rate.load();
			st->render_nominal_rate = b.render_rate.load();
			// A rate of zero counts as not converted; otherwise the flag is set exactly when the
			// device rate differs from kRate.
			st->capture_converted = st->capture_nominal_rate != 0 && st->capture_nominal_rate != kRate;
			st->render_converted = st->render_nominal_rate != 0 && st->render_nominal_rate != kRate;
		} else {
			// An earlier pass of this loop may have filled these fields while a route was running,
			// so the memset above is not enough.
			st->duplex_same_device = st->capture_transport = st->render_transport = 0;
			st->capture_nominal_rate = st->render_nominal_rate = 0;
			st->capture_converted = st->render_converted = 0;
			st->route_id = 0;
		}
		std::atomic_thread_fence(std::memory_order_acquire);
		if (b.facts_seq.load(std::memory_order_relaxed) == s)
			break;
	}

	// Counters are loaded one by one with relaxed order, so related values, such as calls and
	// frames, may be a few updates apart.
	auto c = [&](Counter k) { return b.counters[k].load(std::memory_order_relaxed); };
	st->render_calls = c(C_RENDER_CALLS);
	st->capture_calls = c(C_CAPTURE_CALLS);
	st->rendered_frames = c(C_RENDERED_FRAMES);
	st->converted_frames = c(C_CONVERTED_FRAMES);
	st->underrun_frames = c(C_UNDERRUN_FRAMES);
	st->underrun_calls = c(C_UNDERRUN_CALLS);
	st->short_player_reads = c(C_SHORT_PLAYER_READS);
	st->player_overflows = c(C_PLAYER_OVERFLOWS);
	st->render_reference_write_failures = c(C_RENDER_REF_WRITE_FAILURES);
	st->limited_calls = c(C_LIMITED_CALLS);
	st->attenuated_frames = c(C_ATTENUATED_FRAMES);
	st->clipped_samples = c(C_CLIPPED_SAMPLES);
	st->peak_mix = c(C_PEAK_MIX);
	st->capture_ring_failures = c(C_CAPTURE_RING_FAILURES);
	st->empty_conversions = c(C_EMPTY_CONVERSIONS);
	st->render_gaps = c(C_RENDER_GAPS);
	st->capture_gaps = c(C_CAPTURE_GAPS);
	st->hal_operation_failures = c(C_HAL_FAILURES);
	st->render_side_failures = c(C_RENDER_SIDE_FAILURES);
	st->capture_side_failures = c(C_CAPTURE_SIDE_FAILURES);
	st->route_failures = c(C_ROUTE_FAILURES);
	st->min_render_frames = c(C_MIN_RENDER_FRAMES);
	st->max_render_frames = c(C_MAX_RENDER_FRAMES);
	st->min_capture_frames = c(C_MIN_CAPTURE_FRAMES);
	st->max_capture_frames = c(C_MAX_CAPTURE_FRAMES);
	st->render_interval_sum_ns = c(C_RENDER_INTERVAL_SUM);
	st->render_interval_max_ns = c(C_RENDER_INTERVAL_MAX);
	st->capture_interval_sum_ns = c(C_CAPTURE_INTERVAL_SUM);
	st->capture_interval_max_ns = c(C_CAPTURE_INTERVAL_MAX);
	// One load feeds both fields, so they always agree within a snapshot.
	st->compensated_frames = st->compensated_frames2 = c(C_COMPENSATED_FRAMES);
	st->compensated_input_samples = c(C_COMPENSATED_INPUT);
	st->compensated_output_samples = c(C_COMPENSATED_OUTPUT);
	st->extra_samples = c(C_EXTRA_SAMPLES);
	st->players = b.player_count.load();
	st->sources = b.source_count.load();
	st->stretched_frames = c(C_STRETCHED);
	st->squeezed_frames = c(C_SQUEEZED);
	st->drift_estimate_ns = b.drift_estimate_ns.load();
	st->delay_updates = c(C_DELAY_UPDATES);
	st->timestamp_delay_updates = c(C_TIMESTAMP_DELAY_UPDATES);
	st->over_limit_delays = c(C_OVER_LIMIT_DELAYS);
	st->resyncs = c(C_RESYNCS);
	st->capture_samples_dropped = c(C_CAPTURE_DROPPED);
	st->render_reference_samples_dropped = c(C_RENDER_DROPPED);
	st->head_mismatches = c(C_HEAD_MISMATCHES);
	st->capture_timestamp_faults = c(C_CAPTURE_TS_FAULTS);
	st->render_timestamp_faults = c(C_RENDER_TS_FAULTS);
	st->tones_failed_waiting = c(C_TONES_FAILED_WAITING);
	st->pump_signals = c(C_PUMP_SIGNALS);
	st->pump_signal_failures = c(C_PUMP_SIGNAL_FAILURES);
	st->late_wakeups = c(C_LATE_WAKEUPS);
	st->render_intervals = c(C_RENDER_INTERVALS);
	st->capture_intervals = c(C_CAPTURE_INTERVALS);
	st->measured_delay_ms = b.measured_delay_ms.load();
	st->open_attempts = c(C_OPEN_ATTEMPTS);
	st->exhausted_routes = c(C_EXHAUSTED_ROUTES);
	st->capture_missing = c(C_CAPTURE_MISSING);
	st->render_missing = c(C_RENDER_MISSING);
	st->capture_notifications = c(C_CAPTURE_NOTIFICATIONS);
	st->notification_queue_failures = c(C_NOTIFICATION_QUEUE_FAILURES);
	st->last_route_report = b.last_report.load();
	// Each read is consistent within its own group only, and it spins while a writer holds that
	// group.
	b.timings[T_RENDER_CALLBACK].read(&st->render_callback);
	b.timings[T_CAPTURE_CALLBACK].read(&st->capture_callback);
	b.timings[T_OPEN].read(&st->open_duration);
	b.timings[T_START].read(&st->start_duration);
	b.timings[T_CAPTURE_FIRST].read(&st->capture_first_callback);
	b.timings[T_RENDER_FIRST].read(&st->render_first_callback);
	b.timings[T_OUTAGE].read(&st->route_outage);
}
