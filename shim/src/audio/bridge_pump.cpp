// The bridge's sample path: the render and capture stream callbacks, the
// two sample rings and the media pump thread.
#include "bridge_int.h"

#include <shim/audio_processing.h>

#include <base/errnum.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace rovuzo::bridge {

namespace {

constexpr uint64_t kSecNs = 1000000000;
constexpr int64_t kMaxDriftNs = 20000000;
constexpr uint64_t kMaxDelayNs = 500000000;

uint64_t frames_ns(uint64_t frames, uint32_t rate)
{
	return rate ? frames * kSecNs / rate : 0;
}

// Interval statistics of one callback with a valid time.
void track_interval(Side &s, uint64_t time, uint32_t frames, uint32_t rate, bool render)
{
	Bridge &b = bridge();
	if (s.last_time_ns) {
		const uint64_t interval = time > s.last_time_ns ? time - s.last_time_ns : 0;
		const uint64_t expected = frames_ns(s.last_frames, rate);
		if (s.last_time_ns >= time || interval * 2 > expected * 3)
			b.count(render ? C_RENDER_GAPS : C_CAPTURE_GAPS);
		b.count(render ? C_RENDER_INTERVAL_SUM : C_CAPTURE_INTERVAL_SUM, interval);
		b.raise(render ? C_RENDER_INTERVAL_MAX : C_CAPTURE_INTERVAL_MAX, interval);
		b.count(render ? C_RENDER_INTERVALS : C_CAPTURE_INTERVALS);
	}
	s.last_time_ns = time;
	s.last_frames = frames;
}

// `clock_ns`: when the callback asked for this chunk's first frame.
void render_chunk(UnitHandle h, int16_t *out, uint32_t frames, uint64_t clock_ns)
{
	Bridge &b = bridge();
	const uint64_t t0 = now_ns();
	uint32_t entry = 0;
	Route *r = b.units.enter(h, kRender, &entry);
	if (!r)
		return;
	Side &s = r->render;
	if (!s.first_seen.exchange(true))
		b.timings[T_RENDER_FIRST].add(t0 - s.start_ns);
	if (!out || s.mix.size() < frames) {
		b.count(C_HAL_FAILURES);
		b.count(C_RENDER_SIDE_FAILURES);
		b.render_unit_failed.store(s.unit_id);
		b.route_running.store(0);
	} else {
		if (frames)
			b.lower_nonzero(C_MIN_RENDER_FRAMES, frames);
		b.raise(C_MAX_RENDER_FRAMES, frames);
		if (b.route.load(std::memory_order_acquire) == r) {
			uint32_t e = b.expected_render_frames.load();
			while (frames > e && !b.expected_render_frames.compare_exchange_weak(e, frames))
				;
		}
		int32_t *mix = s.mix.data();
		std::fill(mix, mix + frames, 0);
		uint32_t covered = 0;
		for (uint32_t i = 0; i < kSlots; i++) {
			bridge_player *p = acquire_player(i);
			if (!p)
				continue;
			const uint64_t rd = p->read_index.load(std::memory_order_relaxed);
			const uint64_t avail = p->write_index.load(std::memory_order_acquire) - rd;
			const uint32_t take = uint32_t(std::min<uint64_t>(avail, frames));
			for (uint32_t j = 0; j < take; j++)
				mix[j] += p->ring[(rd + j) % p->capacity];
			p->read_index.store(rd + take, std::memory_order_release);
			if (take < frames)
				b.count(C_SHORT_PLAYER_READS);
			covered = std::max(covered, take);
			release_player(p);
		}
		covered = std::max(covered, tone_mix(mix, frames));

		// Limiter: never wrap, recover towards unity over 100 ms.
		uint32_t peak = 0;
		bool overflow = false;
		for (uint32_t j = 0; j < frames; j++) {
			const uint32_t m = uint32_t(mix[j] < 0 ? -int64_t(mix[j]) : mix[j]);
			peak = std::max(peak, m);
			overflow |= mix[j] > 32767 || mix[j] < -32768;
		}
		const float target = overflow ? 32766.0f / float(peak) : 1.0f;
		float g = r->limiter_gain.load(std::memory_order_relaxed);
		if (!(g > 0.0f && g <= 1.0f))
			g = 1.0f;
		if (target < g)
			g = target;
		else if (g < 1.0f)
			g = std::min(target, g + (1.0f - g) * std::min(1.0f, float(frames) / 4800.0f));
		r->limiter_gain.store(g, std::memory_order_relaxed);
		uint64_t clipped = 0;
		if (g == 1.0f && !overflow) {
			// Unity gain on samples in range: the mix as it is.
			for (uint32_t j = 0; j < frames; j++)
				out[j] = int16_t(mix[j]);
		} else {
			for (uint32_t j = 0; j < frames; j++) {
				float v = std::trunc(float(mix[j]) * g);
				if (v > 32767.0f) {
					v = 32767.0f;
					clipped++;
				} else if (v < -32768.0f) {
					v = -32768.0f;
					clipped++;
				}
				out[j] = int16_t(v);
			}
		}
		if (overflow)
			b.count(C_LIMITED_CALLS);
		if (g < 0.999999f)
			b.count(C_ATTENUATED_FRAMES, frames);
		if (clipped)
			b.count(C_CLIPPED_SAMPLES, clipped);
		b.raise(C_PEAK_MIX, peak);

		const uint64_t time = s.timeline.stamp(clock_ns, frames, kRate);
		bool nonmono = false;
		if (frames) {
			if (!b.render_ring->write(out, frames, time, s.unit_id, &nonmono))
				b.count(C_RENDER_REF_WRITE_FAILURES);
			else if (nonmono)
				b.count(C_RENDER_TS_FAULTS);
			b.render_clock.store(time + frames_ns(frames, kRate), std::memory_order_release);
			b.render_ring->wrote();
		}
		b.count(C_RENDER_CALLS);
		b.count(C_RENDERED_FRAMES, frames);
		if (covered < frames) {
			b.count(C_UNDERRUN_FRAMES, frames - covered);
			b.count(C_UNDERRUN_CALLS);
		}
		track_interval(s, time, frames, kRate, true);
		if (frames)
			b.render_unit_seen.store(s.unit_id, std::memory_order_release);
	}
	b.timings[T_RENDER_CALLBACK].add(now_ns() - t0);
	b.units.leave(entry);
}

void capture_fail(Side &s)
{
	Bridge &b = bridge();
	b.count(C_HAL_FAILURES);
	b.count(C_CAPTURE_SIDE_FAILURES);
	b.capture_unit_failed.store(s.unit_id);
	b.route_running.store(0);
}

} // namespace

// ---- sample timeline

namespace {
constexpr double kStrayNs = 20e6;    // further than this from the clock is astray
constexpr uint32_t kStrayCalls = 25; // calls astray in a row before the timeline starts again
constexpr double kLoopNs = 2e9;      // the tracking loop's time constant
constexpr double kMaxSkew = 2500e-6; // beyond the compensation's reach anyway
constexpr double kRateSpanNs = 1e9;  // the calls whose least advance bounds the rate
constexpr double kOutPeriodNs = 1e9 / kRate;
} // namespace

uint64_t SampleTimeline::stamp(uint64_t clock_ns, uint32_t frames, uint32_t rate)
{
	const double clock = double(clock_ns);
	const double dur = rate ? double(frames) * 1e9 / rate : 0;
	// The ring stamps the call's samples at the output rate: the next call
	// must start after the last of them (`floor_`), so the timeline may run
	// fast by less than one output sample a call. The learnt rate keeps to
	// what that allows over the last second of calls, not to one call's: a
	// short call (a piece of one frame) rounds up to a whole output sample
	// and would alone allow only a rate far too slow.
	const double out = rate ? std::ceil(double(frames) * kRate / rate) : 0;
	if (next_ == 0)
		least_ = span_ = 0;
	const double keep = std::max(0.0, 1 - dur / kRateSpanNs);
	least_ = least_ * keep + std::max(out - 0.9, 0.0) * kOutPeriodNs;
	span_ = span_ * keep + dur;
	const double fastest = span_ > 0 ? std::clamp(least_ / span_ - 1, -kMaxSkew, 0.0) : -kMaxSkew;
	double start;
	if (next_ == 0) {
		start = clock;
		calls_ = stray_ = 0;
		floor_ = 0;
	} else if (clock - next_ < -kStrayNs) {
		// Far ahead of the clock (frames came faster than they could
		// have been taken): back as fast as increasing times allow.
		stray_ = 0;
		start = floor_;
	} else if (clock - next_ > kStrayNs) {
		// Far behind: the call teaches nothing; after enough of them
		// (frames were lost) the timeline jumps to the clock.
		if (++stray_ >= kStrayCalls) {
			start = clock;
			calls_ = stray_ = 0;
			restarts_++;
		} else {
			start = std::max(next_, floor_);
		}
	} else {
		stray_ = 0;
		recent_[calls_ % kRecent] = clock - next_;
		calls_++;
		double e = recent_[0];
		for (uint32_t i = 1; i < std::min(calls_, kRecent); i++)
			e = std::min(e, recent_[i]);
		// A critically damped loop whose time constant is 1 / w calls:
		// phase 2w, rate w^2.
		const double w = std::min(dur / kLoopNs, 0.1);
		if (dur > 0)
			skew_ = std::clamp(skew_ + e * w * w / dur, fastest, kMaxSkew);
		start = std::max(next_ + 2 * w * e, floor_);
	}
	next_ = start + dur * (1 + skew_);
	if (out > 0)
		floor_ = std::max(floor_, start + (out - 0.9) * kOutPeriodNs);
	return uint64_t(start);
}

// ---- ring

bool Ring::write(const int16_t *in, uint32_t n, uint64_t t0, uint64_t unit, bool *non_monotonic)
{
	*non_monotonic = false;
	if (n == 0 || n > kRingSamples || kRingSamples - fill() < n)
		return false;
	if (t0 && t0 <= last_ts) {
		*non_monotonic = true;
		t0 = last_ts + 1;
	}
	const uint64_t w = write_index.load(std::memory_order_relaxed);
	for (uint32_t i = 0; i < n; i++) {
		const uint32_t idx = uint32_t((w + i) % kRingSamples);
		samples[idx] = in[i];
		records[idx] = {t0 ? t0 + uint64_t(i) * kSecNs / kRate : 0, unit};
	}
	if (t0)
		last_ts = t0 + uint64_t(n - 1) * kSecNs / kRate;
	write_index.store(w + n, std::memory_order_release);
	return true;
}

bool Ring::peek(Record *r) const
{
	const uint64_t rd = read_index.load(std::memory_order_relaxed);
	if (write_index.load(std::memory_order_acquire) == rd)
		return false;
	*r = records[rd % kRingSamples];
	return true;
}

int Ring::read(int16_t *out, uint32_t n, uint64_t unit, uint64_t *first_ts, uint64_t *last)
{
	if (unit == 0)
		return kMissing;
	if (fill() < n)
		return kShort;
	const uint64_t rd = read_index.load(std::memory_order_relaxed);
	uint64_t prev = 0;
	for (uint32_t i = 0; i < n; i++) {
		const Record &rec = records[(rd + i) % kRingSamples];
		if (rec.unit != unit)
			return kOtherUnit;
		if (rec.ts == 0 || (i > 0 && rec.ts <= prev))
			return kBadTimestamp;
		prev = rec.ts;
	}
	for (uint32_t i = 0; i < n; i++)
		out[i] = samples[(rd + i) % kRingSamples];
	*first_ts = records[rd % kRingSamples].ts;
	*last = prev;
	read_index.store(rd + n, std::memory_order_release);
	return kOk;
}

uint64_t Ring::drop(uint64_t unit)
{
	const uint64_t w = write_index.load(std::memory_order_acquire);
	uint64_t rd = read_index.load(std::memory_order_relaxed);
	const uint64_t start = rd;
	if (unit == 0)
		rd = w;
	else
		while (rd < w && records[rd % kRingSamples].unit != unit)
			rd++;
	read_index.store(rd, std::memory_order_release);
	return rd - start;
}

void Ring::reset()
{
	read_index.store(0);
	write_index.store(0);
	last_ts = 0;
	wake_at.store(0);
}

void Ring::wrote()
{
	// Pairs with the fence in want(): either the pump sees this write or
	// this sees its wish.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	const uint64_t at = wake_at.load(std::memory_order_relaxed);
	if (at && write_index.load(std::memory_order_relaxed) >= at && wake_at.exchange(0) == at)
		signal_pump();
}

bool Ring::want(uint64_t fill)
{
	const uint64_t w = write_index.load(std::memory_order_acquire);
	const uint64_t at = std::max(read_index.load(std::memory_order_relaxed) + fill, w + 1);
	wake_at.store(at, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (write_index.load(std::memory_order_relaxed) < at)
		return true;
	wake_at.store(0, std::memory_order_relaxed);
	return false;
}

// ---- callbacks

void render_callback(UnitHandle h, int16_t *out, uint32_t frames)
{
	if (out)
		std::memset(out, 0, size_t(frames) * sizeof *out);
	const uint64_t t0 = now_ns();
	for (uint32_t done = 0; done < frames;) {
		const uint32_t n = std::min(frames - done, kMaxSlice);
		render_chunk(h, out ? out + done : nullptr, n, t0 + frames_ns(done, kRate));
		done += n;
	}
}

void capture_callback(UnitHandle h, const int16_t *in, uint32_t frames)
{
	Bridge &b = bridge();
	const uint64_t t0 = now_ns();
	uint32_t entry = 0;
	Route *r = b.units.enter(h, kCapture, &entry);
	if (!r)
		return;
	Side &s = r->capture;
	if (!s.first_seen.exchange(true))
		b.timings[T_CAPTURE_FIRST].add(t0 - s.start_ns);
	if (b.capture_unit_failed.load() == s.unit_id) {
		b.units.leave(entry);
		return;
	}
	if (!in || s.converted.empty() || !s.client_channels || !s.client_rate) {
		capture_fail(s);
		b.timings[T_CAPTURE_CALLBACK].add(now_ns() - t0);
		b.units.leave(entry);
		return;
	}
	if (frames)
		b.lower_nonzero(C_MIN_CAPTURE_FRAMES, frames);
	b.raise(C_MAX_CAPTURE_FRAMES, frames);
	b.count(C_CAPTURE_CALLS);
	// The callback comes after its frames were recorded: the first of them
	// was taken one buffer earlier.
	const uint64_t took = frames_ns(frames, s.client_rate);
	uint64_t time = s.timeline.stamp(t0 > took ? t0 - took : t0, frames, s.client_rate);
	track_interval(s, time, frames, s.client_rate, false);
	for (uint32_t done = 0; done < frames;) {
		const uint32_t n = std::min(frames - done, kMaxSlice);
		uint32_t produced = 0;
		const int err =
			rovuzo_audio_capture_converter_process(&s.converter, in + size_t(done) * s.client_channels, n,
				s.converted.data(), uint32_t(s.converted.size()), &produced);
		if (err) {
			capture_fail(s);
			break;
		}
		if (produced > kRingSamples) {
			capture_fail(s);
			b.count(C_CAPTURE_RING_FAILURES);
			break;
		}
		if (produced > 0) {
			bool nonmono = false;
			if (!b.capture_ring->write(s.converted.data(), produced, time, s.unit_id, &nonmono))
				b.count(C_CAPTURE_RING_FAILURES);
			else if (nonmono)
				b.count(C_CAPTURE_TS_FAULTS);
			b.capture_clock.store(time + frames_ns(produced, kRate), std::memory_order_release);
			b.capture_unit_seen.store(s.unit_id, std::memory_order_release);
			b.capture_ring->wrote();
		} else {
			b.count(C_EMPTY_CONVERSIONS);
		}
		b.count(C_CONVERTED_FRAMES, produced);
		time += frames_ns(n, s.client_rate);
		done += n;
	}
	b.timings[T_CAPTURE_CALLBACK].add(now_ns() - t0);
	b.units.leave(entry);
}

void stream_failed(uint64_t unit, uint32_t kind, int)
{
	Bridge &b = bridge();
	b.count(C_HAL_FAILURES);
	b.count(kind == kCapture ? C_CAPTURE_SIDE_FAILURES : C_RENDER_SIDE_FAILURES);
	(kind == kCapture ? b.capture_unit_failed : b.render_unit_failed).store(unit);
	b.route_running.store(0);
	wake_device_thread();
}

// ---- media pump

struct PumpStream {
	uint64_t deadline = 0;
	uint64_t clock_seen = 0;
	uint64_t frames = 0;
};

class Pump {
public:
	void run();
	// One pass; false when the pump should wait (then *wake is the time to
	// wake, 0 for none).
	bool step(uint64_t *wake);

private:
	Bridge &b = bridge();
	uint64_t last_cap_unit_ = 0, last_ren_unit_ = 0;
	PumpStream rs_, cs_;
	// The last pass found the stream's next frame there and waits for its
	// time.
	bool render_timed_ = false, capture_timed_ = false;
	// drift
	bool fill_baseline_set_ = false;
	uint64_t fill_baseline_ = 0;
	bool offset_baseline_set_ = false;
	int64_t offset_baseline_ = 0;
	int64_t drift_ns_ = 0;
	// the last render-reference frame
	bool render_valid_ = false;
	uint64_t render_first_ts_ = 0;
	uint64_t render_counter_at_ = 0;
	int16_t ref_[kFrame];
	int16_t in_[kFrame + 1];
	int16_t frame_[kFrame];

	void reset_drift()
	{
		fill_baseline_set_ = false;
		offset_baseline_set_ = false;
		drift_ns_ = 0;
		b.drift_estimate_ns.store(0);
		rovuzo_audio_processing_reset();
	}
	void resync(bool render);
	void top_up_players();
	void check_head(bool render, uint64_t unit);
	bool render_frame(uint64_t unit);
	bool capture_frame(uint64_t unit, bool duplex);
};

void Pump::resync(bool render)
{
	Ring &ring = render ? *b.render_ring : *b.capture_ring;
	b.count(render ? C_RENDER_DROPPED : C_CAPTURE_DROPPED, ring.drop(0));
	(render ? rs_ : cs_).deadline = 0;
	if (render)
		render_valid_ = false;
	b.count(C_RESYNCS);
	reset_drift();
}

void Pump::top_up_players()
{
	const uint32_t e = b.expected_render_frames.load();
	const uint64_t target = e == 0 ? 2 * kFrame : uint64_t(e) + kFrame;
	for (uint32_t i = 0; i < kSlots; i++) {
		bridge_player *p = acquire_player(i);
		if (!p)
			continue;
		const uint64_t w = p->write_index.load(std::memory_order_relaxed);
		uint64_t fill = w - p->read_index.load(std::memory_order_acquire);
		uint64_t frames = fill < target ? (target - fill + kFrame - 1) / kFrame : 0;
		uint64_t wi = w;
		while (frames-- > 0) {
			if (p->capacity - fill < kFrame) {
				b.count(C_PLAYER_OVERFLOWS, kFrame);
				break;
			}
			std::memset(p->frame, 0, sizeof p->frame);
			auframe af;
			auframe_init(&af, AUFMT_S16LE, p->frame, kFrame, kRate, 1);
			af.timestamp = p->samples * 1000000 / kRate;
			p->wh(&af, p->arg);
			for (uint32_t j = 0; j < kFrame; j++)
				p->ring[(wi + j) % p->capacity] = p->frame[j];
			wi += kFrame;
			p->write_index.store(wi, std::memory_order_release);
			p->samples += kFrame;
			fill += kFrame;
		}
		release_player(p);
	}
}

void Pump::check_head(bool render, uint64_t unit)
{
	Ring &ring = render ? *b.render_ring : *b.capture_ring;
	Ring::Record rec;
	if (!ring.peek(&rec))
		return;
	if (rec.unit != unit || rec.ts == 0) {
		if (rec.ts)
			b.count(C_HEAD_MISMATCHES);
		else
			b.count(render ? C_RENDER_TS_FAULTS : C_CAPTURE_TS_FAULTS);
		resync(render);
		return;
	}
	const uint64_t clock = (render ? b.render_clock : b.capture_clock).load(std::memory_order_acquire);
	PumpStream &st = render ? rs_ : cs_;
	if (rec.ts < clock) {
		st.clock_seen = std::max(st.clock_seen, clock);
		if (!st.deadline)
			st.deadline = rec.ts + kFrameNs;
	}
}

bool Pump::render_frame(uint64_t unit)
{
	uint64_t first = 0, last = 0;
	const int st = b.render_ring->read(ref_, kFrame, unit, &first, &last);
	if (st == Ring::kShort)
		return false;
	if (st != Ring::kOk) {
		b.count(st == Ring::kOtherUnit ? C_HEAD_MISMATCHES : C_RENDER_TS_FAULTS);
		resync(true);
		return true;
	}
	// A rejected frame is counted by the processor; the reference goes on.
	(void)rovuzo_audio_processing_process_render(ref_, kFrame);
	render_valid_ = true;
	render_first_ts_ = first;
	render_counter_at_ = rs_.frames;
	rs_.deadline += kFrameNs;
	rs_.frames++;
	return true;
}

bool Pump::capture_frame(uint64_t unit, bool duplex)
{
	Ring &ring = *b.capture_ring;
	const uint64_t fill = ring.fill();
	if (fill < kFrame - 1)
		return false;
	uint32_t want = kFrame;
	if (duplex) {
		if (fill == kFrame - 1)
			return false;
	} else {
		if (!fill_baseline_set_) {
			fill_baseline_set_ = true;
			fill_baseline_ = fill;
		}
		uint64_t predicted = 0;
		if (render_valid_) {
			const int64_t back = (int64_t(render_counter_at_) - int64_t(cs_.frames)) * int64_t(kFrameNs);
			const int64_t p = int64_t(render_first_ts_) - back;
			predicted = p > 0 ? uint64_t(p) : 0;
		}
		Ring::Record head{};
		const bool have_head = ring.peek(&head) && head.ts;
		bool early, late;
		if (have_head && predicted) {
			const int64_t offset = int64_t(head.ts) - int64_t(predicted);
			if (!offset_baseline_set_) {
				offset_baseline_set_ = true;
				offset_baseline_ = offset;
				drift_ns_ = 0;
			} else {
				drift_ns_ = std::clamp(offset - offset_baseline_, -kMaxDriftNs, kMaxDriftNs);
			}
			const double drift_samples = -double(drift_ns_) * kRate / 1e9;
			early = drift_samples > 0.5;
			late = drift_samples < -0.5;
		} else {
			early = fill > fill_baseline_ + 32;
			late = fill + 32 < fill_baseline_;
		}
		if (fill >= kFrame + 1 && (early || fill > fill_baseline_ + kFrame))
			want = kFrame + 1;
		else if (late || fill == kFrame - 1)
			want = kFrame - 1;
		b.drift_estimate_ns.store(drift_ns_);
	}
	uint64_t first = 0, last = 0;
	const int st = ring.read(in_, want, unit, &first, &last);
	if (st == Ring::kShort)
		return false;
	if (st != Ring::kOk) {
		b.count(st == Ring::kOtherUnit ? C_HEAD_MISMATCHES : C_CAPTURE_TS_FAULTS);
		resync(false);
		return true;
	}
	if (want != kFrame) {
		// Linear resampling of want samples onto 480.
		uint64_t pos = 0;
		for (uint32_t i = 0; i < kFrame; i++, pos += want - 1) {
			const uint32_t k = uint32_t(pos / (kFrame - 1));
			const int64_t frac = int64_t(pos % (kFrame - 1));
			const int64_t a = in_[k];
			const int64_t c = k + 1 < want ? in_[k + 1] : in_[k];
			const int64_t num = frac * c + (int64_t(kFrame - 1) - frac) * a;
			const int64_t den = kFrame - 1;
			frame_[i] = int16_t(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den));
		}
		b.count(C_COMPENSATED_FRAMES);
		b.count(C_COMPENSATED_INPUT, want);
		b.count(C_COMPENSATED_OUTPUT, kFrame);
		if (want == kFrame - 1) {
			b.count(C_STRETCHED);
		} else {
			b.count(C_SQUEEZED);
			b.count(C_EXTRA_SAMPLES, want - kFrame);
		}
	} else {
		std::memcpy(frame_, in_, sizeof frame_);
	}

	// Echo-path delay.
	uint64_t delay = std::min<uint64_t>(b.static_latency_ns.load(), uint64_t(INT64_MAX));
	const bool stamped = render_valid_ && render_first_ts_ && first;
	bool negative = false;
	if (stamped) {
		if (first >= render_first_ts_) {
			const uint64_t add = first - render_first_ts_;
			delay = delay > UINT64_MAX - add ? UINT64_MAX : delay + add;
		} else {
			const uint64_t sub = render_first_ts_ - first;
			negative = sub > delay;
			delay = negative ? 0 : delay - sub;
		}
	}
	const bool over = !negative && delay > kMaxDelayNs;
	const uint64_t clamped = std::min(delay, kMaxDelayNs);
	const uint32_t ms = uint32_t((clamped + 500000) / 1000000);
	rovuzo_audio_processing_set_measured_delay_ms(ms);
	b.measured_delay_ms.store(ms);
	b.count(C_DELAY_UPDATES);
	if (stamped)
		b.count(C_TIMESTAMP_DELAY_UPDATES);
	if (over)
		b.count(C_OVER_LIMIT_DELAYS);

	// A rejected frame is counted by the processor and passes unprocessed.
	(void)rovuzo_audio_processing_process_capture(frame_, kFrame);

	for (uint32_t i = 0; i < kSlots; i++) {
		bridge_source *src = acquire_source(i);
		if (!src)
			continue;
		std::memcpy(src->frame, frame_, sizeof frame_);
		auframe af;
		auframe_init(&af, AUFMT_S16LE, src->frame, kFrame, kRate, 1);
		af.timestamp = src->samples * 1000000 / kRate;
		src->rh(&af, src->arg);
		src->samples += kFrame;
		release_source(src);
	}
	cs_.deadline += kFrameNs;
	cs_.frames++;
	return true;
}

bool Pump::step(uint64_t *wake)
{
	*wake = 0;
	// 1. unit changes
	const uint64_t cu = b.capture_unit.load(std::memory_order_acquire);
	const uint64_t ru = b.render_unit.load(std::memory_order_acquire);
	if (cu != last_cap_unit_ || ru != last_ren_unit_) {
		if (cu != last_cap_unit_) {
			b.count(C_CAPTURE_DROPPED, b.capture_ring->drop(cu));
			cs_ = {};
			last_cap_unit_ = cu;
		}
		if (ru != last_ren_unit_) {
			b.count(C_RENDER_DROPPED, b.render_ring->drop(ru));
			rs_ = {};
			render_valid_ = false;
			last_ren_unit_ = ru;
		}
		b.count(C_RESYNCS);
		reset_drift();
	}
	// 2. players
	top_up_players();
	// 3. heads
	if (ru)
		check_head(true, ru);
	if (cu)
		check_head(false, cu);
	// 4. due streams
	const uint64_t now = now_ns();
	const bool duplex = b.duplex.load() != 0;
	const uint64_t cap_min = duplex ? kFrame : kFrame - 1;
	const uint64_t rclock = b.render_clock.load(std::memory_order_acquire);
	const uint64_t cclock = b.capture_clock.load(std::memory_order_acquire);
	const bool rfill = b.render_ring->fill() >= kFrame;
	const bool cfill = b.capture_ring->fill() >= cap_min;
	const bool render_due = ru && rfill && rs_.deadline && now >= rs_.deadline && rclock >= rs_.deadline;
	const bool capture_due = cu && cfill && cs_.deadline && now >= cs_.deadline && cclock >= cs_.deadline;
	if (render_due || capture_due) {
		const bool render_first = render_due && (!capture_due || rs_.deadline <= cs_.deadline);
		PumpStream &st = render_first ? rs_ : cs_;
		const uint64_t clock = render_first ? rclock : cclock;
		if (now > st.deadline + kFrameNs && clock > st.deadline + kFrameNs)
			b.count(C_LATE_WAKEUPS);
		const bool done = render_first ? render_frame(ru) : capture_frame(cu, duplex);
		if (done)
			return true;
	}
	// 10. wait until the earliest deadline whose audio is there. While
	// capture runs, the pass of each capture frame takes the render frames
	// due before it: a render frame alone wakes the pump only when it is
	// two frames late (capture stalled).
	uint64_t w = 0;
	render_timed_ = ru && rs_.deadline && rclock >= rs_.deadline && rfill;
	capture_timed_ = cu && cs_.deadline && cclock >= cs_.deadline && cfill;
	if (render_timed_)
		w = rs_.deadline + (cu && cs_.deadline ? 2 * kFrameNs : 0);
	if (capture_timed_)
		w = w ? std::min(w, cs_.deadline) : cs_.deadline;
	if (w && w <= now && (render_due || capture_due)) {
		// Due but short by a sample: wait for the next write.
		w = 0;
	}
	*wake = w;
	return w != 0 && w <= now;
}

void Pump::run()
{
	while (!b.stopping.load()) {
		const uint64_t ask = b.pump_quiet_ask.load(std::memory_order_acquire);
		uint64_t wake = 0;
		if (step(&wake))
			continue;
		b.pump_quiet.store(ask, std::memory_order_release);
		if (b.stopping.load())
			break;
		// A stream whose frame is there waits for its time; otherwise the
		// capture ring wakes the pump once a frame more is there, and the
		// render ring only while nothing is captured (then the next capture
		// frame's pass tops up the players and takes the render frames).
		const uint64_t cap_min = b.duplex.load() ? kFrame : kFrame - 1;
		if (!capture_timed_ && !b.capture_ring->want(cap_min))
			continue;
		if (!render_timed_ && !(last_cap_unit_ && cs_.deadline) && !b.render_ring->want(kFrame))
			continue;
		if (wake) {
			timespec ts{time_t(wake / kSecNs), long(wake % kSecNs)};
			while (sem_clockwait(&b.pump_sem, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR)
				;
		} else {
			while (sem_wait(&b.pump_sem) != 0 && errno == EINTR)
				;
		}
		// Every signal that came meanwhile is taken by this one pass.
		while (sem_trywait(&b.pump_sem) == 0)
			;
		b.capture_ring->wake_at.store(0, std::memory_order_relaxed);
		b.render_ring->wake_at.store(0, std::memory_order_relaxed);
	}
}

Pump *pump_new()
{
	return new Pump;
}

void pump_free(Pump *p)
{
	delete p;
}

bool pump_step(Pump *p)
{
	uint64_t wake = 0;
	return p->step(&wake);
}

void pump_thread_main()
{
	pthread_setname_np(pthread_self(), "audio pump");
	// Ahead of ordinary threads when allowed.
	setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10);
	Pump p;
	p.run();
}

} // namespace rovuzo::bridge
