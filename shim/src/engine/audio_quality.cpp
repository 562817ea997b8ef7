// Per-call audio telemetry: the quality record, the receive-trace batch,
// the call statistics, and the sampling timer that raises the first two
// once a second while calls exist.
#include "audio_quality.h"
#include "shim_state.h"
#include "tables.h"

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/jbuf.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/tmr.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace rovuzo::shim {

namespace {

// One bit per group of fields in presence_mask, set where that group is filled. A zero field whose
// bit is clear was not measured, while a zero with its bit set is a real reading. The values are
// not in numeric order, so look for a free bit before adding one.
enum : uint64_t {
	kDelivered = 0x1,
	kCodec = 0x2,
	kPeerReport = 0x8,
	kJbuf = 0x10,
	kBridge = 0x20,
	kProcessing = 0x40,
	kStream = 0x4,
	kRtcp = 0x80,
	kPeerLoss = 0x100,
	kPeerTiming = 0x200,
	kFractionLost = 0x400,
	kIntervals = 0x800,
	kBridgeRoute = 0x1000,
	kAubuf = 0x2000,
	kAubufTx = 0x4000,
	kProcDelay = 0x8000,
	kProcErl = 0x10000,
	kProcErle = 0x20000,
	kProcResidual = 0x40000,
	kSinceStart = 0x80000,
	kPeakMix = 0x100000,
	kSincePrevious = 0x200000,
	kRouteReport = 0x400000,
	kTimings = 0x800000,
};

// Classes 1 to 5 pass through and anything else becomes 0, so a new transport value reaches the
// record as unknown until this range is widened.
uint32_t transport_class(uint32_t c)
{
	return c >= 1 && c <= 5 ? c : 0;
}

// Sum and count since previous; the maximum only when it rose.
void timing_group(uint64_t out[3], const rovuzo_audio_bridge_timing &cur, const rovuzo_audio_bridge_timing &prev)
{
	out[0] = counter_delta(cur.sum_ns, prev.sum_ns);
	out[1] = counter_delta(cur.count, prev.count);
	// A running maximum cannot be subtracted like the sum and the count. With a previous maximum
	// of 40 and a current one of 50 this gives 50; with 50 and 50 it gives 0, which means no new
	// peak rather than no time spent.
	out[2] = cur.max_ns > prev.max_ns ? cur.max_ns : 0;
}

} // namespace

// Names match without regard to case, so "PCMU" and "pcmu" both give 3. A missing or empty name
// gives 0, kept apart from 5, which stands for a codec that has a name but no word of its own.
uint32_t quality_codec_word(const char *name)
{
	if (!name || !*name)
		return 0;
	if (strcasecmp(name, "opus") == 0)
		return 1;
	if (strcasecmp(name, "pcma") == 0)
		return 2;
	if (strcasecmp(name, "pcmu") == 0)
		return 3;
	if (strcasecmp(name, "g722") == 0)
		return 4;
	return 5;
}

// The table starts at 1, which leaves 0 free for a state outside it. Several states share a word:
// 4, 5 and 6 all give 6, and 7 and 8 give 5, so the mapping cannot be reversed.
uint32_t route_lifecycle_word(uint32_t state)
{
	static const uint32_t map[] = {1, 2, 3, 4, 6, 6, 6, 5, 5, 7};
	return state < 10 ? map[state] : 0;
}

// Reasons 4 and 6 trade places (4 gives 6, 6 gives 4). A reason outside the table gives 7 instead
// of 0, because 0 is what reason 0 maps to and an unknown reason must not look the same.
uint32_t route_failure_word(uint32_t reason)
{
	static const uint32_t map[] = {0, 1, 2, 3, 6, 5, 4};
	return reason < 7 ? map[reason] : 7;
}

// Works from three snapshots of the same counters: cur minus base gives totals for the call, and
// cur minus prev gives the change since the last record. It adds to presence_mask with |=, so bits
// set earlier by the caller survive. Fields it skips keep what the caller put there, which is zero
// in quality_record_raise.
void quality_fill_bridge(engine_audio_quality_event &r, const rovuzo_audio_bridge_stats &cur,
	const rovuzo_audio_bridge_stats &base, const rovuzo_audio_bridge_stats &prev,
	const rovuzo_audio_processing_stats &proc, const rovuzo_audio_processing_stats &proc_base)
{
	auto start = [](uint64_t c, uint64_t b) { return counter_delta(c, b); };

	r.route_generation = cur.route_generation;
	r.capture_device_class = transport_class(cur.capture_transport);
	r.render_device_class = transport_class(cur.render_transport);
	r.route_ready = cur.route_running != 0;
	r.duplex = cur.duplex_same_device != 0;
	r.capture_nominal_rate = cur.capture_nominal_rate;
	r.render_nominal_rate = cur.render_nominal_rate;
	r.presence_mask |= kBridge | kBridgeRoute;

	// Since the call started.
	r.capture_calls = start(cur.capture_calls, base.capture_calls);
	r.converted_frames = start(cur.converted_frames, base.converted_frames);
	r.capture_gaps = start(cur.capture_gaps, base.capture_gaps);
	r.capture_failures = start(cur.capture_side_failures, base.capture_side_failures);
	r.render_calls = start(cur.render_calls, base.render_calls);
	r.rendered_frames = start(cur.rendered_frames, base.rendered_frames);
	r.render_gaps = start(cur.render_gaps, base.render_gaps);
	r.render_failures = start(cur.render_side_failures, base.render_side_failures);
	r.compensated_frames = start(cur.compensated_frames, base.compensated_frames);
	r.compensated_input_samples = start(cur.compensated_input_samples, base.compensated_input_samples);
	r.compensated_output_samples = start(cur.compensated_output_samples, base.compensated_output_samples);
	// The count comes from reserved272, so that slot is in use despite its name;
	// render_reference_underruns likewise reads reserved80.
	r.compensation_errors = start(cur.reserved272, base.reserved272);
	r.extra_samples = start(cur.extra_samples, base.extra_samples);
	r.capture_ring_failures = start(cur.capture_ring_failures, base.capture_ring_failures);
	r.empty_conversions = start(cur.empty_conversions, base.empty_conversions);
	r.player_overflows = start(cur.player_overflows, base.player_overflows);
	r.short_player_reads = start(cur.short_player_reads, base.short_player_reads);
	r.render_reference_write_failures =
		start(cur.render_reference_write_failures, base.render_reference_write_failures);
	r.render_reference_underruns = start(cur.reserved80, base.reserved80);
	r.limited_calls = start(cur.limited_calls, base.limited_calls);
	r.attenuated_frames = start(cur.attenuated_frames, base.attenuated_frames);
	r.clipped_samples = start(cur.clipped_samples, base.clipped_samples);
	r.underrun_calls = start(cur.underrun_calls, base.underrun_calls);
	r.underrun_frames = start(cur.underrun_frames, base.underrun_frames);
	r.presence_mask |= kSinceStart;

	// The peak is a level, not a counter, so it is copied whole and only when it is nonzero and
	// differs from the last record's. If both snapshots hold 900, the field stays 0 and kPeakMix
	// stays clear.
	if (cur.peak_mix != 0 && cur.peak_mix != prev.peak_mix) {
		r.peak_mix = cur.peak_mix;
		r.presence_mask |= kPeakMix;
	}

	// Since the previous record.
	r.capture_calls_since_previous = start(cur.capture_calls, prev.capture_calls);
	r.converted_frames_since_previous = start(cur.converted_frames, prev.converted_frames);
	r.capture_intervals = start(cur.capture_intervals, prev.capture_intervals);
	r.capture_interval_sum_ns = start(cur.capture_interval_sum_ns, prev.capture_interval_sum_ns);
	r.render_calls_since_previous = start(cur.render_calls, prev.render_calls);
	r.rendered_frames_since_previous = start(cur.rendered_frames, prev.rendered_frames);
	r.render_intervals = start(cur.render_intervals, prev.render_intervals);
	r.render_interval_sum_ns = start(cur.render_interval_sum_ns, prev.render_interval_sum_ns);
	r.compensated_frames_since_previous = start(cur.compensated_frames, prev.compensated_frames);
	r.compensated_input_samples_since_previous =
		start(cur.compensated_input_samples, prev.compensated_input_samples);
	r.compensated_output_samples_since_previous =
		start(cur.compensated_output_samples, prev.compensated_output_samples);

	// A period without calls would divide by zero, so the average then stays 0. The division drops
	// the remainder: 48000 frames over 99 calls gives 484.
	if (r.capture_calls_since_previous)
		r.frames_per_capture_call = r.converted_frames_since_previous / r.capture_calls_since_previous;
	if (r.render_calls_since_previous)
		r.frames_per_render_call = r.rendered_frames_since_previous / r.render_calls_since_previous;
	// Input and output samples are averaged over the same frames, so the two results can be
	// compared directly. For 100 frames, 48000 samples in and 48100 out give 480 and 481.
	if (r.compensated_frames_since_previous) {
		r.input_samples_per_compensated_frame =
			r.compensated_input_samples_since_previous / r.compensated_frames_since_previous;
		r.output_samples_per_compensated_frame =
			r.compensated_output_samples_since_previous / r.compensated_frames_since_previous;
	}
	// The divisor is the bridge's own count of intervals, not the number of calls. A sum of
	// 500000000 ns over 50 intervals gives a mean of 10000000 ns.
	if (r.capture_intervals)
		r.mean_capture_interval_ns = r.capture_interval_sum_ns / r.capture_intervals;
	if (r.render_intervals)
		r.mean_render_interval_ns = r.render_interval_sum_ns / r.render_intervals;
	// One active side is enough to set the bit, so check a side's own interval count before
	// reading its mean of 0.
	if (r.capture_intervals || r.render_intervals)
		r.presence_mask |= kIntervals;
	// The bit is set only when something moved. If capture and render both stall for the whole
	// period, the fields are zero and the bit is clear.
	if (r.capture_calls_since_previous || r.render_calls_since_previous || r.capture_intervals ||
		r.render_intervals || r.compensated_frames_since_previous)
		r.presence_mask |= kSincePrevious;

	// Version and size must both qualify before the later fields are read, since a shorter record
	// does not hold them. A version 4 record passes here as well as below.
	if (cur.version >= 3 && cur.size >= 584) {
		// One 64-bit word carries the state in its low half and the reason in its high half. For
		// 0x0000000400000007 the state is 7, giving lifecycle 5, and the reason is 4, giving
		// failure 6.
		r.route_lifecycle = route_lifecycle_word(static_cast<uint32_t>(cur.last_route_report));
		r.route_failure = route_failure_word(static_cast<uint32_t>(cur.last_route_report >> 32));
		r.open_attempts = start(cur.open_attempts, base.open_attempts);
		r.exhausted_routes = start(cur.exhausted_routes, base.exhausted_routes);
		r.capture_missing = start(cur.capture_missing, base.capture_missing);
		r.render_missing = start(cur.render_missing, base.render_missing);
		r.capture_notifications = start(cur.capture_notifications, base.capture_notifications);
		r.notification_queue_failures =
			start(cur.notification_queue_failures, base.notification_queue_failures);
		r.handoff_attempts = start(cur.reserved552[0], base.reserved552[0]);
		r.handoff_successes = start(cur.reserved552[1], base.reserved552[1]);
		r.handoff_failures = start(cur.reserved552[2], base.reserved552[2]);
		r.presence_mask |= kRouteReport;
	}
	// These groups are measured against prev, unlike the counters in the block above, which run
	// from the start of the call.
	if (cur.version >= 4 && cur.size >= 752) {
		timing_group(r.render_callback_ns, cur.render_callback, prev.render_callback);
		timing_group(r.capture_callback_ns, cur.capture_callback, prev.capture_callback);
		timing_group(r.open_ns, cur.open_duration, prev.open_duration);
		timing_group(r.start_ns, cur.start_duration, prev.start_duration);
		timing_group(r.first_capture_callback_ns, cur.capture_first_callback, prev.capture_first_callback);
		timing_group(r.first_render_callback_ns, cur.render_first_callback, prev.render_first_callback);
		timing_group(r.route_outage_ns, cur.route_outage, prev.route_outage);
		r.presence_mask |= kTimings;
	}

	// With both processors off, nothing here is written. With either on, each reading still needs
	// its own presence flag, so a delay of 0 ms can be told from a delay that is not available.
	if (proc.echo_cancellation || proc.noise_suppression) {
		r.processing_refreshes = start(proc.stats_refreshes, proc_base.stats_refreshes);
		r.presence_mask |= kProcessing;
		if (proc.presence & ROVUZO_APS_HAS_DELAY) {
			r.processor_delay_ms = proc.delay_ms;
			r.presence_mask |= kProcDelay;
		}
		if (proc.presence & ROVUZO_APS_HAS_ERL) {
			r.echo_return_loss_mdb = proc.echo_return_loss_mdb;
			r.presence_mask |= kProcErl;
		}
		if (proc.presence & ROVUZO_APS_HAS_ERLE) {
			r.echo_return_loss_enhancement_mdb = proc.echo_return_loss_enhancement_mdb;
			r.presence_mask |= kProcErle;
		}
		if (proc.presence & ROVUZO_APS_HAS_RESIDUAL_ECHO) {
			r.residual_echo_likelihood_ppm = proc.residual_echo_likelihood_ppm;
			r.presence_mask |= kProcResidual;
		}
	}
}

// Resets the whole output entry first, because the slots in g_batch_entries are reused from batch
// to batch. Kind, stage and decision values outside their known ranges become 0 instead of passing
// through.
void trace_entry_convert(engine_audio_diagnostic_trace_entry &out, const audio_rx_trace_entry &in)
{
	out = engine_audio_diagnostic_trace_entry{};
	out.size = sizeof out;
	out.version = 2;
	out.monotonic_ns = in.time_ns;
	out.sequence = in.seq_no;
	out.source_epoch = in.epoch;
	out.kind = in.kind == 1 || in.kind == 2 ? in.kind : 0;
	out.stage = in.stage >= 1 && in.stage <= 5 ? in.stage : 0;
	out.decision = in.code >= 1 && in.code <= 21 ? in.code : 0;
	// Only the low nine flag bits are passed on. The fingerprint test below reads the raw flags,
	// so it does not depend on this mask.
	out.field_mask = in.flags & 0x1FF;
	out.rtp_sequence = in.rtp_seq;
	out.expected_sequence = in.rtp_seq2;
	out.payload_type = in.pt;
	out.rtp_timestamp_delta = static_cast<int64_t>(in.ts_diff);
	out.lost_packets = in.lost;
	out.jb_occupancy = in.packets;
	out.requested_frames = in.samples_expected;
	out.supplied_frames = in.samples_produced;
	out.source_fingerprint = in.flags & AUDIO_RX_F_FINGERPRINT ? in.fingerprint : 0;
}

namespace {

// The codec and format fields, from the encoder's codec, else the decoder's.
void fill_codec(engine_audio_quality_event &r, struct audio *au, bool bridge)
{
	// The encoder's codec wins when the two directions differ. With neither set, the codec fields
	// stay zero and kCodec stays clear.
	const struct aucodec *ac = audio_codec(au, true);
	if (!ac)
		ac = audio_codec(au, false);
	if (!ac)
		return;
	r.codec = quality_codec_word(ac->name);
	// The RTP clock is preferred to the sampling rate. G.722 samples at 16000 Hz but has an RTP
	// clock of 8000, so a codec with crate 8000 and srate 16000 is reported as 8000.
	r.codec_clock_rate = ac->crate ? ac->crate : ac->srate;
	uint32_t ch = ac->pch ? ac->pch : ac->ch;
	r.codec_channels = ch ? ch : 1;
	r.codec_ptime = ac->ptime;
	uint32_t codec_ch = ac->ch ? ac->ch : 1;
	// The bridge side is reported as 48 kHz mono whatever the codec or configuration says.
	// Otherwise a configured rate or channel count of 0 means the codec's own value is used.
	if (bridge) {
		r.capture_sample_rate = r.playback_sample_rate = 48000;
		r.capture_channels = r.playback_channels = 1;
	} else {
		const struct config_audio *cfg = audio_config(au);
		r.capture_sample_rate = cfg && cfg->srate_src ? cfg->srate_src : ac->srate;
		r.capture_channels = cfg && cfg->channels_src ? cfg->channels_src : codec_ch;
		r.playback_sample_rate = cfg && cfg->srate_play ? cfg->srate_play : ac->srate;
		r.playback_channels = cfg && cfg->channels_play ? cfg->channels_play : codec_ch;
	}
	r.presence_mask |= kCodec;
}

void fill_stream(engine_audio_quality_event &r, struct stream *st)
{
	r.rtp_packets_received = stream_metric_get_rx_n_packets(st);
	r.rtp_bytes_received = stream_metric_get_rx_n_bytes(st);
	r.rtp_packets_sent = stream_metric_get_tx_n_packets(st);
	r.rtp_bytes_sent = stream_metric_get_tx_n_bytes(st);
	r.presence_mask |= kStream;

	if (const struct rtcp_stats *rs = stream_rtcp_stats(st)) {
		struct rtcp_stats s = *rs;
		r.presence_mask |= kRtcp;
		// The loss count can go below zero, since duplicates count as received packets. Converting
		// a negative value to unsigned would give a huge number, so the field stays 0 instead.
		if (s.rx.lost > 0)
			r.rx_packets_lost = static_cast<uint64_t>(s.rx.lost);
		r.rx_jitter_us = s.rx.jit;
		r.peer_packets_received = s.tx.sent;
		r.peer_packets_lost = s.tx.lost;
		r.peer_jitter_us = s.tx.jit;
		r.rtt_us = s.rtt;
		// If all four values are zero, the peer bits are left clear, so the zeros above are not
		// presented as a peer's measurements.
		if (s.tx.sent || s.tx.lost || s.tx.jit || s.rtt)
			r.presence_mask |= kPeerReport | kPeerLoss | kPeerTiming;
	}

	struct jbuf_stat j {};
	if (stream_jbuf_stats(st, &j) == 0) {
		// Duplicate, out-of-order and late counts each go to two fields of the record, which must
		// stay equal.
		r.jb_duplicates = r.jb_stat_duplicates = j.n_dups;
		r.jb_out_of_order = r.jb_stat_out_of_order = j.n_oos;
		r.jb_late = r.jb_stat_late = j.n_late;
		r.jb_puts = j.n_put;
		r.jb_gets = j.n_get;
		r.jb_too_old = j.n_too_old;
		r.jb_lost = j.n_lost;
		r.jb_overflow_drops = j.n_overflow;
		r.jb_flushes = j.n_flush;
		r.jb_empty_gets = j.c_empty;
		r.jb_early_gets = j.c_early;
		r.jb_packets_held = j.c_packets;
		r.jb_delay_ms = j.c_delay;
		r.jb_jitter_ms = j.c_jitter;
		r.presence_mask |= kJbuf;
	}
}

void fill_aubuf(engine_audio_quality_event &r, struct audio *au)
{
	struct audio_aubuf_stats a {};
	// Fields are taken only from a layout known here: version 1 or 2 with at least 192 bytes.
	// Anything else leaves the buffer fields zero and both buffer bits clear.
	if (audio_get_aubuf_stats(au, &a) != 0 || (a.version != 1 && a.version != 2) || a.size < 192)
		return;
	r.tx_buffer_overruns = a.tx_overruns;
	r.tx_buffer_underruns = a.tx_underruns;
	r.tx_buffer_fill_bytes = a.tx_cur_sz;
	r.rx_buffer_overruns = a.rx_overruns;
	r.rx_buffer_underruns = a.rx_underruns;
	r.rx_buffer_silence_samples = r.rx_buffer_silence_samples_v4 = a.rx_silence_samples;
	r.short_reads = a.rx_short_reads;
	r.refill_reads = a.rx_filling_reads;
	r.adaptive_skips = a.rx_skips;
	r.rx_buffer_fill_bytes = a.rx_cur_sz;
	r.rx_buffer_fill_max_bytes = a.rx_max_sz;
	r.player_reads_busy = a.rx_busy_reads;
	r.player_reads_no_buffer = a.rx_reads_without_buffer;
	r.frames_decoded = a.rx_decoded;
	r.concealment_requests = a.rx_conceal_requests;
	r.codec_concealment_calls = a.rx_codec_conceals;
	r.fec_decode_attempts = a.rx_fec_attempts;
	r.g711_repetitions = a.rx_g711_repeats;
	r.silence_fills = a.rx_silence_fills;
	r.concealment_decode_errors = a.rx_conceal_errors;
	r.rtcp_report_blocks = a.rtcp_report_blocks;
	r.presence_mask |= kAubuf | kAubufTx;
	// This is a second way to set kPeerReport, so the bit can be on even when fill_stream found
	// only zeros and left kPeerLoss and kPeerTiming clear.
	if (a.rtcp_report_blocks)
		r.presence_mask |= kPeerReport;
	// A fraction lost of 0 is a valid report, so the separate seen flag decides whether the field
	// counts as present.
	if (a.rtcp_seen) {
		r.peer_fraction_lost = a.rtcp_fraction_lost;
		r.presence_mask |= kFractionLost;
	}
	// Version 2 adds this field past the 192 bytes checked above, hence the second size test. For
	// version 1 it stays 0.
	if (a.version == 2 && a.size >= 200)
		r.fec_restored_frames = a.rx_fec_restored;
}

// SIP thread only: the entries of the batch being delivered.
engine_audio_diagnostic_trace_entry g_batch_entries[AUDIO_RX_TRACE_DRAIN_MAX];
// Raw entries land here before trace_batch_raise converts them into g_batch_entries.
audio_rx_trace_entry g_drained[AUDIO_RX_TRACE_DRAIN_MAX];

struct tmr g_sampler;
// True from stats_sampler_init to stats_sampler_close. Arming, cancelling and re-arming all test
// it, so the timer is not touched before tmr_init or started again after close.
bool g_sampler_setup = false;

// Walks a snapshot of the ids, since callbacks may change the call table during the loop.
// Comparing the pointer as well as the id catches an id that now belongs to another call, and the
// check is repeated because the quality callback may end the call before its trace is raised.
void sampler_tick(void *)
{
	for (auto [id, call] : calls_snapshot_ids()) {
		// A callback may end calls: only those still in the table go on.
		if (call_by_id(id) != call)
			continue;
		quality_record_raise(call, false, nullptr);
		if (call_by_id(id) != call)
			continue;
		trace_batch_raise(call, false);
	}
	// The timer fires once, so it is started again here, after the callbacks have run. Ticks are
	// therefore slightly more than 1000 ms apart, and rates should be worked out from
	// monotonic_ns. With no calls left it stops until stats_sampler_arm runs, and a callback that
	// closed the sampler keeps it stopped.
	if (g_sampler_setup && call_entry_count() > 0)
		tmr_start(&g_sampler, 1000, sampler_tick, nullptr);
}

} // namespace

// Collects codec, stream, buffer and backend data into one record on the stack and hands it to the
// callback, so the pointer is valid only during that callback. The snapshot argument matters only
// with the bridge active, where it replaces a fresh reading of the counters.
void quality_record_raise(struct call *call, bool final, const rovuzo_audio_bridge_stats *snapshot)
{
	Shim &s = shim();
	if (!call || !s.cb.on_audio_quality)
		return;
	CallStatsBases b;
	if (!call_stats_bases(call, &b))
		return;

	engine_audio_quality_event r{};
	r.size = sizeof r;
	r.version = 7;
	r.call_id = b.id;
	r.final = final ? 1 : 0;
	// The clock is read in milliseconds and scaled, so the value is in nanoseconds but moves in
	// steps of 1000000.
	r.monotonic_ns = now_ms() * 1000000ull;
	r.audio_session_generation = b.stream_sequence;
	// Loaded once, so the whole record describes one backend even if the active one changes
	// meanwhile.
	r.active_backend = s.audio_active_backend.load();
	bool bridge = r.active_backend == 1;

	struct audio *au = call_audio(call);
	if (au) {
		fill_codec(r, au, bridge);
		if (struct stream *st = audio_strm(au))
			fill_stream(r, st);
	}
	const struct config *cfg = conf_config();
	// These limits come from the configuration, not from the call's jitter buffer, and have no
	// presence bit.
	r.jb_min_ms = cfg->avt.audio.jbuf_del.min;
	r.jb_max_ms = cfg->avt.audio.jbuf_del.max;
	r.jb_size = cfg->avt.audio.jbuf_sz;
	if (au)
		fill_aubuf(r, au);

	// Without the bridge there is no route to report, so the stream sequence stands in for the
	// generation and started audio counts as ready.
	if (!bridge) {
		r.route_generation = b.stream_sequence;
		r.route_ready = au && audio_started(au) ? 1 : 0;
	} else {
		rovuzo_audio_bridge_stats cur;
		if (snapshot)
			cur = *snapshot;
		else
			rovuzo_audio_bridge_get_stats(&cur);
		rovuzo_audio_processing_stats proc;
		rovuzo_audio_processing_get_stats(&proc);
		quality_fill_bridge(r, cur, b.baseline, b.previous, proc, b.processing_baseline);
		// Moves the starting point for the next record's since-previous fields. With capture_calls
		// at 1000, 1100 and 1200 in successive records, the last two report 100 each; without this
		// step the third would report 200.
		call_stats_store_previous(b.id, b.stream_sequence, cur);
	}
	r.presence_mask |= kDelivered;
	s.cb.on_audio_quality(&r);
}

// Raises a batch even when the call has no audio or the drain fails; it then carries its batch
// number and an entry_count of 0.
void trace_batch_raise(struct call *call, bool final)
{
	Shim &s = shim();
	if (!call || !s.cb.on_audio_diagnostic_trace)
		return;
	engine_audio_diagnostic_trace t{};
	uint64_t batch = 0;
	if (!call_trace_batch_next(call, &t.call_id, &t.audio_session_generation, &batch))
		return;
	t.size = sizeof t;
	t.version = 1;
	t.terminal = final ? 1 : 0;
	t.drain_sequence = batch;
	t.mode = 1;
	// The array is shared by all batches and overwritten by the next one, so a receiver that keeps
	// entries must copy them during the callback.
	t.entries = g_batch_entries;

	if (struct audio *au = call_audio(call)) {
		audio_rx_trace_header h{};
		int err = audio_diagnostic_trace_drain(au, &h, g_drained, AUDIO_RX_TRACE_DRAIN_MAX);
		// The header is checked before any entry is read, and the bound on count keeps the loop
		// inside both arrays.
		if (!err && h.version == 2 && h.size >= 48 && h.count <= AUDIO_RX_TRACE_DRAIN_MAX) {
			t.mode = h.detailed ? 2 : 1;
			t.detail_budget_remaining = h.budget;
			t.dropped_total = h.dropped;
			t.detail_expirations_total = h.windows_ended;
			uint32_t n = 0;
			// Skipped entries leave no gap because n advances only on conversion. If the second of
			// three entries has another version, the batch holds two, at positions 0 and 1.
			for (uint32_t i = 0; i < h.count; ++i) {
				const audio_rx_trace_entry &e = g_drained[i];
				if (e.version != 2 || e.size < 88)
					continue;
				trace_entry_convert(g_batch_entries[n++], e);
			}
			t.entry_count = n;
		}
	}
	s.cb.on_audio_diagnostic_trace(&t);
}

// With neither callback installed the timer is never set up, and the arm, cancel and close
// functions then do nothing. Calls that already exist start the timer at once.
void stats_sampler_init()
{
	Shim &s = shim();
	if (!s.cb.on_audio_quality && !s.cb.on_audio_diagnostic_trace)
		return;
	tmr_init(&g_sampler);
	g_sampler_setup = true;
	if (call_entry_count() > 0)
		stats_sampler_arm();
}

// A timer that is already running is left alone. Restarting it for every new call would push the
// next tick back by a full second each time.
void stats_sampler_arm()
{
	if (g_sampler_setup && on_sip_thread() && !tmr_isrunning(&g_sampler))
		tmr_start(&g_sampler, 1000, sampler_tick, nullptr);
}

// Stops the ticks but keeps the sampler set up, so stats_sampler_arm can start it again.
void stats_sampler_cancel()
{
	if (g_sampler_setup && on_sip_thread())
		tmr_cancel(&g_sampler);
}

// Clearing the flag also keeps a tick that is in progress from starting the timer again when its
// callbacks return.
void stats_sampler_close()
{
	if (!g_sampler_setup)
		return;
	tmr_cancel(&g_sampler);
	g_sampler_setup = false;
}

namespace {

// The out pointer refers to a local of engine_get_call_stats, which reads it once
// run_on_sip_thread has returned.
struct StatsArgs {
	int32_t id;
	engine_call_stats *out;
};

// Text that does not fit is cut and still terminated, and a null source gives an empty string.
void copy_text(char *dst, size_t size, const char *src)
{
	snprintf(dst, size, "%s", src ? src : "");
}

// Looks the call up by id on the SIP thread, as it may have ended since the request. An unknown
// id, a call without audio and audio without a stream all give RV_ENOENT before anything is
// written.
int call_stats_cmd(void *arg)
{
	auto *a = static_cast<StatsArgs *>(arg);
	struct call *call = call_by_id(a->id);
	struct audio *au = call ? call_audio(call) : nullptr;
	struct stream *st = au ? audio_strm(au) : nullptr;
	if (!st)
		return RV_ENOENT;
	engine_call_stats &o = *a->out;

	const struct aucodec *ac = audio_codec(au, true);
	if (!ac)
		ac = audio_codec(au, false);
	// Here the sampling rate comes first, unlike codec_clock_rate in the quality record: a codec
	// with srate 16000 and crate 8000 shows 16000.
	if (ac && ac->name && *ac->name)
		snprintf(o.codec, sizeof o.codec, "%s/%u/%u", ac->name, ac->srate ? ac->srate : ac->crate,
			ac->ch ? ac->ch : 1u);
	if (struct sdp_media *m = stream_sdpmedia(st)) {
		const struct sa *l = sdp_media_laddr(m);
		const struct sa *r = sdp_media_raddr(m);
		// A media line without its own address uses the session's, which
		// is the call's local address.
		struct sa local;
		// Marks the address as unset, so the test after both choices can tell that neither applied
		// and leave the text empty.
		sa_init(&local, AF_UNSPEC);
		if (l && sa_isset(l, SA_ADDR))
			local = *l;
		else if (const struct sa *cl = call_laddr(call); cl && sa_isset(cl, SA_ADDR) && l) {
			// The call's address carries a port that is not the media port, so the port is
			// replaced with the one from the media line. That is why this branch needs l even when
			// l has no address.
			local = *cl;
			sa_set_port(&local, sa_port(l));
		}
		if (sa_isset(&local, SA_ADDR))
			(void)base_snprintf(o.local_media_addr, sizeof o.local_media_addr, "%J", &local);
		if (r && sa_isset(r, SA_ADDR))
			(void)base_snprintf(o.remote_media_addr, sizeof o.remote_media_addr, "%J", r);
	}
	copy_text(o.local_uri, sizeof o.local_uri, call_localuri(call));
	copy_text(o.peer_uri, sizeof o.peer_uri, call_peeruri(call));
	o.secure = stream_is_secure(st) ? 1 : 0;
	o.packets_sent = stream_metric_get_tx_n_packets(st);
	o.bytes_sent = stream_metric_get_tx_n_bytes(st);
	o.packets_received = stream_metric_get_rx_n_packets(st);
	o.bytes_received = stream_metric_get_rx_n_bytes(st);
	if (const struct rtcp_stats *rs = stream_rtcp_stats(st)) {
		struct rtcp_stats s = *rs;
		if (s.rx.lost > 0)
			o.packets_lost = static_cast<uint32_t>(s.rx.lost);
		// Mean and last receive the same current reading; no averaging is done here, and the same
		// holds for jitter.
		o.rtt_mean_us = o.rtt_last_us = static_cast<int32_t>(s.rtt);
		o.jitter_mean_us = o.jitter_last_us = static_cast<int32_t>(s.rx.jit);
	}
	struct jbuf_stat j {};
	if (stream_jbuf_stats(st, &j) == 0) {
		o.discarded = o.jb_discard = j.n_late;
		o.reordered = j.n_oos;
		o.duplicates = j.n_dups;
		o.jb_prefetch = o.jb_size = j.c_packets;
		o.jb_avg_delay_ms = j.c_delay;
		o.jb_max_delay_ms = j.c_jitter;
		o.jb_lost = j.n_lost;
	}
	return 0;
}

struct DetailArgs {
	int32_t id;
	bool on;
};

// Gives RV_ENOENT for an unknown id or a call without audio; otherwise the result of the audio
// call goes back to the API caller.
int trace_detailed_cmd(void *arg)
{
	auto *a = static_cast<DetailArgs *>(arg);
	struct call *call = call_by_id(a->id);
	struct audio *au = call ? call_audio(call) : nullptr;
	if (!au)
		return RV_ENOENT;
	return audio_diagnostic_trace_set_detailed(au, a->on);
}

// A call without audio is not an error: nothing is logged and 0 is returned.
int audio_debug_cmd(void *arg)
{
	int32_t id = *static_cast<int32_t *>(arg);
	struct call *call = call_by_id(id);
	if (!call)
		return RV_ENOENT;
	if (struct audio *au = call_audio(call)) {
		char buf[8192];
		// Starts the buffer as an empty string, so the test below skips logging if the print
		// writes nothing.
		buf[0] = '\0';
		// A longer text is cut; what fits is logged.
		(void)base_snprintf(buf, sizeof buf, "%H", audio_debug, au);
		if (buf[0])
			log_info("call %d audio_debug:\n%s\n", id, buf);
	}
	return 0;
}

} // namespace

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_get_call_stats(int32_t call_id, struct engine_call_stats *stats)
{
	if (!stats)
		return RV_EINVAL;
	*stats = engine_call_stats{};
	// The command fills this local record, and the caller's copy is replaced only on success.
	// After an error the caller sees zeros, not values from an earlier request.
	engine_call_stats out{};
	StatsArgs a{call_id, &out};
	int err = run_on_sip_thread(call_stats_cmd, &a);
	if (!err)
		*stats = out;
	return err;
}

extern "C" int engine_set_audio_diagnostic_trace_detailed(int32_t call_id, int32_t enabled)
{
	// Any nonzero value of enabled turns detail on.
	DetailArgs a{call_id, enabled != 0};
	return run_on_sip_thread(trace_detailed_cmd, &a);
}

extern "C" int engine_log_call_audio_debug(int32_t call_id)
{
	return run_on_sip_thread(audio_debug_cmd, &call_id);
}
