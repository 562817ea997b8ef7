/*
 * Runs a WebRTC AudioProcessing instance over fixed-size 48 kHz mono frames: render frames feed
 * the echo canceller as reference, capture frames are cleaned in place. Configure and reset do not
 * touch the processor; they store their request and advance a generation counter, and the next
 * render or capture call compares it with the applied one and does the work. Process calls return
 * RV_EAGAIN until initialize has succeeded. The mutex covers only initialize and shutdown, so
 * process calls must have ended before shutdown destroys the processor. Statistics reach readers
 * through a sequence-checked block.
 */
#include <shim/audio_processing.h>

#include <base/errnum.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// Stands for "nothing applied"; the request counters start at 0 and count up, so they do not meet
// it in practice.
constexpr uint64_t kNoGeneration = UINT64_MAX;
constexpr int kRate = 48000;
constexpr uint32_t kFrame = ROVUZO_AUDIO_PROCESSING_FRAME;
constexpr uint32_t kRefreshFrames = 100;
// Sits just above the ten delay bits, so a measured delay of 0 ms (stored as 1024) differs from no
// measurement (stored as 0).
constexpr uint32_t kDelayValid = 1u << 10;
constexpr int kProcessorRejected = 100;
constexpr uint32_t kMaxDelay = ROVUZO_AUDIO_PROCESSING_MAX_DELAY_MS;

// Layout of the settings word: bit 0 echo, bit 1 noise, bits 2-3 level, bits 4-13 fixed delay, bit
// 14 delay agnostic. Echo and noise on, level 2 and 40 ms give 1 + 2 + 8 + 640 = 651. One word
// lets all settings change in a single atomic store.
constexpr uint64_t kEcho = 1u << 0;
constexpr uint64_t kNoise = 1u << 1;
constexpr uint64_t kProcessorBits = 0xf; // echo, noise and level

uint32_t level_of(uint64_t w)
{
	return uint32_t((w >> 2) & 3);
}
uint32_t fixed_delay_of(uint64_t w)
{
	return uint32_t((w >> 4) & 0x3ff);
}
bool agnostic_of(uint64_t w)
{
	return (w >> 14) & 1;
}

std::mutex g_mutex;
std::unique_ptr<webrtc::AudioProcessing> g_owner; // under g_mutex
// Plain copy of g_owner's pointer, so the audio calls can load it without taking the mutex.
std::atomic<webrtc::AudioProcessing *> g_apm{nullptr};
std::atomic<bool> g_initialized{false};

std::atomic<uint64_t> g_settings{0};
std::atomic<uint32_t> g_measured{0};
// Requests raise these two counters; the applied pair below records how far processing has caught
// up. A difference means work is pending.
std::atomic<uint64_t> g_config_gen{0};
std::atomic<uint64_t> g_reset_gen{0};
std::atomic<uint64_t> g_applied_config_gen{kNoGeneration};
std::atomic<uint64_t> g_applied_reset_gen{kNoGeneration};
std::atomic<uint64_t> g_applied_settings{0};
std::atomic<uint32_t> g_applied_delay{0};
uint32_t g_refresh_countdown = 0; // processing thread, and init under g_mutex

// Relaxed order is enough here, since no other data is published through these counts.
struct Counters {
	std::atomic<uint64_t> render_frames, capture_frames, render_errors, capture_errors, config_applications,
		reinitializations, init_failures, delay_errors;
	void clear()
	{
		for (auto *c : {&render_frames, &capture_frames, &render_errors, &capture_errors, &config_applications,
			     &reinitializations, &init_failures, &delay_errors})
			c->store(0, std::memory_order_relaxed);
	}
} g_count;

void bump(std::atomic<uint64_t> &c)
{
	c.fetch_add(1, std::memory_order_relaxed);
}

// Statistics block behind a sequence word: odd while being written.
struct StatsBlock {
	std::atomic<uint64_t> seq{0};
	std::atomic<int64_t> delay{0}, erl{0}, erle{0}, residual{0};
	std::atomic<uint32_t> presence{0};
	std::atomic<uint64_t> refreshes{0};

	// The first add makes seq odd, and the fence keeps the field stores behind it; the last add
	// makes it even and publishes them. Writers must not overlap, because a second one would make
	// seq even in the middle of a write.
	template <typename F>
	void write(F &&f)
	{
		seq.fetch_add(1, std::memory_order_acq_rel);
		std::atomic_thread_fence(std::memory_order_release);
		f();
		seq.fetch_add(1, std::memory_order_release);
	}
	void clear()
	{
		// Goes through write() so that a reader never mixes old values with cleared ones.
		write([this] {
			for (auto *v : {&delay, &erl, &erle, &residual})
				v->store(0, std::memory_order_relaxed);
			presence.store(0, std::memory_order_relaxed);
			refreshes.store(0, std::memory_order_relaxed);
		});
	}
} g_stats;

void apply_settings(webrtc::AudioProcessing &apm, uint64_t w)
{
	const bool echo = w & kEcho;
	const bool noise = w & kNoise;
	// The high-pass filter has no setting of its own and runs whenever echo or noise processing
	// does.
	apm.high_pass_filter()->Enable(echo || noise);
	auto *ec = apm.echo_cancellation();
	ec->enable_drift_compensation(false);
	ec->Enable(echo);
	if (echo) {
		// refresh_stats needs both switches on to get return loss and delay figures from the
		// canceller.
		ec->enable_metrics(true);
		ec->enable_delay_logging(true);
	}
	static constexpr webrtc::NoiseSuppression::Level levels[] = {webrtc::NoiseSuppression::kLow,
		webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
		webrtc::NoiseSuppression::kVeryHigh};
	// level_of yields two bits, 0 to 3, so the index cannot leave the four-entry table.
	apm.noise_suppression()->set_level(levels[level_of(w)]);
	apm.noise_suppression()->Enable(noise);
	apm.gain_control()->Enable(false);
	apm.level_estimator()->Enable(false);
	apm.voice_detection()->Enable(false);
}

int init_streams(webrtc::AudioProcessing &apm)
{
	using L = webrtc::AudioProcessing::ChannelLayout;
	// The rates and layouts are for capture input, capture output and render, in that order.
	// Calling it again on a live processor resets its state, which is how a reset request is
	// carried out.
	return apm.Initialize(kRate, kRate, kRate, L::kMono, L::kMono, L::kMono);
}

int64_t milli(double v, double scale)
{
	// Rounds, then clamps, because converting a double outside the int64 range is undefined. An
	// average of 15 dB at scale 1000 becomes 15000.
	double r = std::round(v * scale);
	if (r >= 9.2233720368547758e18)
		return std::numeric_limits<int64_t>::max();
	if (r <= -9.2233720368547758e18)
		return std::numeric_limits<int64_t>::min();
	return int64_t(r);
}

// The legacy echo canceller reports -100 dB for a metric it has not computed.
bool metric_present(int v)
{
	return v != -100;
}

void refresh_stats(webrtc::AudioProcessing &apm)
{
	// A figure that cannot be read stays 0 with its presence flag clear, so a real 0 can be told
	// from a missing one.
	int64_t delay = 0, erl = 0, erle = 0;
	uint32_t presence = 0;
	auto *ec = apm.echo_cancellation();
	if (ec->is_enabled()) {
		int median = -1, stddev = -1;
		if (ec->GetDelayMetrics(&median, &stddev) == 0 && median >= 0) {
			delay = median;
			presence |= ROVUZO_APS_HAS_DELAY;
		}
		webrtc::EchoCancellation::Metrics m{};
		if (ec->GetMetrics(&m) == 0) {
			if (metric_present(m.echo_return_loss.average)) {
				erl = milli(m.echo_return_loss.average, 1000);
				presence |= ROVUZO_APS_HAS_ERL;
			}
			if (metric_present(m.echo_return_loss_enhancement.average)) {
				erle = milli(m.echo_return_loss_enhancement.average, 1000);
				presence |= ROVUZO_APS_HAS_ERLE;
			}
		}
	}
	// This processor has no residual-echo likelihood; its flag stays clear.
	g_stats.write([&] {
		g_stats.delay.store(delay, std::memory_order_relaxed);
		g_stats.erl.store(erl, std::memory_order_relaxed);
		g_stats.erle.store(erle, std::memory_order_relaxed);
		g_stats.residual.store(0, std::memory_order_relaxed);
		g_stats.presence.store(presence, std::memory_order_relaxed);
		// A refresh that found no figure at all is not counted.
		if (presence)
			g_stats.refreshes.fetch_add(1, std::memory_order_relaxed);
	});
}

// Applies configure and reset requests made since the last frame.
bool apply_pending(webrtc::AudioProcessing *apm)
{
	if (!apm)
		return false;
	// Generations are read before the settings word, while configure stores the word before
	// raising its generation. A new generation therefore comes with a word at least as new, and a
	// configure landing in between is picked up on the next frame.
	const uint64_t cg = g_config_gen.load(std::memory_order_acquire);
	const uint64_t rg = g_reset_gen.load(std::memory_order_acquire);
	const bool config_moved = cg != g_applied_config_gen.load(std::memory_order_relaxed);
	const bool reset_moved = rg != g_applied_reset_gen.load(std::memory_order_relaxed);
	if (!config_moved && !reset_moved)
		return true;
	uint64_t word = g_applied_settings.load(std::memory_order_relaxed);
	if (config_moved) {
		uint64_t next = g_settings.load(std::memory_order_acquire);
		// The delay fields are read from the word on each capture frame, so a change from 40 to 60
		// ms alone leaves the processor's components untouched.
		if ((next & kProcessorBits) != (word & kProcessorBits))
			apply_settings(*apm, next);
		word = next;
		bump(g_count.config_applications);
	}
	if (reset_moved) {
		// On failure nothing is recorded as applied, so the next frame tries again, including a
		// configure that arrived together with the reset.
		if (init_streams(*apm) != 0) {
			bump(g_count.init_failures);
			return false;
		}
		bump(g_count.reinitializations);
	}
	// This counts up despite its name; 0 means a full kRefreshFrames until the next refresh.
	g_refresh_countdown = 0;
	g_stats.clear();
	g_applied_delay.store(0, std::memory_order_relaxed);
	g_applied_settings.store(word, std::memory_order_relaxed);
	g_applied_config_gen.store(cg, std::memory_order_relaxed);
	g_applied_reset_gen.store(rg, std::memory_order_relaxed);
	return true;
}

void fill_frame(webrtc::AudioFrame &f, const int16_t *samples)
{
	f.samples_per_channel_ = kFrame;
	f.sample_rate_hz_ = kRate;
	f.num_channels_ = 1;
	f.interleaved_ = true;
	// Copies exactly kFrame samples; both callers have rejected any other length.
	std::memcpy(f.data_, samples, kFrame * sizeof(int16_t));
}

} // namespace

extern "C" {

int rovuzo_audio_processing_initialize(void)
{
	std::lock_guard lock(g_mutex);
	if (g_initialized.load())
		return RV_EALREADY;
	g_count.clear();
	g_applied_delay.store(0);
	g_measured.store(0);
	g_stats.clear();

	// Same order as in apply_pending: a configure that arrives during setup leaves its generation
	// ahead and is applied on the first frame.
	const uint64_t cg = g_config_gen.load();
	const uint64_t rg = g_reset_gen.load();
	const uint64_t word = g_settings.load();
	webrtc::Config config;
	std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
	// Failure leaves the module uninitialized with no processor published, so initialize may be
	// called again.
	if (!apm || init_streams(*apm) != 0) {
		bump(g_count.init_failures);
		return RV_ENODEV;
	}
	apply_settings(*apm, word);

	g_apm.store(apm.get());
	g_owner = std::move(apm);
	g_applied_config_gen.store(cg);
	g_applied_reset_gen.store(rg);
	g_refresh_countdown = 0;
	// The settings applied just above count as the first application.
	g_count.config_applications.store(1);
	g_applied_settings.store(word);
	// Set last, so that process calls which see it also find the pointer and the applied state in
	// place.
	g_initialized.store(true);
	return 0;
}

void rovuzo_audio_processing_shutdown(void)
{
	std::lock_guard lock(g_mutex);
	if (!g_initialized.load())
		return;
	// The flag and the pointer go first, so later process calls return RV_EAGAIN. The settings
	// word and the request counters are kept, and the next initialize starts from the last
	// configuration.
	g_initialized.store(false);
	g_apm.store(nullptr);
	g_owner.reset();
	g_applied_config_gen.store(kNoGeneration);
	g_applied_reset_gen.store(kNoGeneration);
	g_applied_settings.store(0);
	g_applied_delay.store(0);
	g_measured.store(0);
	g_stats.clear();
}

void rovuzo_audio_processing_configure(
	int echo_cancellation, int noise_suppression, int level, uint32_t fixed_delay_ms, int delay_agnostic)
{
	// A negative level selects 1 (moderate) and anything above 3 becomes 3, which keeps the value
	// inside its two bits.
	uint64_t lvl = level < 0 ? 1 : uint64_t(level > 3 ? 3 : level);
	uint64_t delay = std::min(fixed_delay_ms, kMaxDelay);
	uint64_t w = uint64_t(echo_cancellation != 0) | uint64_t(noise_suppression != 0) << 1 | lvl << 2 | delay << 4 |
		     uint64_t(delay_agnostic != 0) << 14;
	// Store first, then raise the generation; the other way round, a frame could record the new
	// generation with the old word.
	g_settings.store(w, std::memory_order_release);
	g_config_gen.fetch_add(1, std::memory_order_acq_rel);
}

// The value matters only while delay-agnostic mode is on; otherwise capture uses the fixed delay.
void rovuzo_audio_processing_set_measured_delay_ms(uint32_t delay_ms)
{
	uint32_t d = std::min(delay_ms, kMaxDelay);
	g_measured.store(d | kDelayValid, std::memory_order_release);
}

void rovuzo_audio_processing_reset(void)
{
	// Drops the measurement, so delay-agnostic capture falls back to 0 ms until a new one arrives.
	g_measured.store(0, std::memory_order_release);
	g_reset_gen.fetch_add(1, std::memory_order_acq_rel);
}

int rovuzo_audio_processing_process_render(const int16_t *samples, uint32_t frames)
{
	if (!samples || frames != kFrame)
		return RV_EINVAL;
	webrtc::AudioProcessing *apm = g_apm.load(std::memory_order_acquire);
	if (!g_initialized.load(std::memory_order_acquire) || !apply_pending(apm)) {
		bump(g_count.render_errors);
		return RV_EAGAIN;
	}
	// Without echo cancellation the reference is of no use, so the frame is accepted but not
	// counted.
	if (!(g_applied_settings.load(std::memory_order_relaxed) & kEcho))
		return 0;
	webrtc::AudioFrame frame;
	fill_frame(frame, samples);
	if (apm->AnalyzeReverseStream(&frame) != 0) {
		bump(g_count.render_errors);
		return kProcessorRejected;
	}
	bump(g_count.render_frames);
	return 0;
}

// The caller's samples are overwritten only after the processor succeeds; on an error they stay as
// they were.
int rovuzo_audio_processing_process_capture(int16_t *samples, uint32_t frames)
{
	if (!samples || frames != kFrame)
		return RV_EINVAL;
	webrtc::AudioProcessing *apm = g_apm.load(std::memory_order_acquire);
	if (!g_initialized.load(std::memory_order_acquire) || !apply_pending(apm)) {
		bump(g_count.capture_errors);
		return RV_EAGAIN;
	}
	const uint64_t w = g_applied_settings.load(std::memory_order_relaxed);
	// With both stages off the audio passes through unchanged and uncounted.
	if (!(w & (kEcho | kNoise)))
		return 0;
	if (w & kEcho) {
		uint32_t delay = fixed_delay_of(w);
		if (agnostic_of(w)) {
			uint32_t m = g_measured.load(std::memory_order_acquire);
			delay = (m & kDelayValid) ? (m & 0x3ff) : 0;
		}
		// WebRTC expects the stream delay before each ProcessStream call while echo cancellation
		// is enabled.
		int r = apm->set_stream_delay_ms(int(delay));
		if (r != 0) {
			bump(g_count.delay_errors);
			// This warning means that the delay was out of range and was adjusted, so the frame
			// still goes through; other errors reject it.
			if (r != webrtc::AudioProcessing::kBadStreamParameterWarning) {
				bump(g_count.capture_errors);
				return kProcessorRejected;
			}
		}
		g_applied_delay.store(delay, std::memory_order_relaxed);
	}
	webrtc::AudioFrame frame;
	fill_frame(frame, samples);
	if (apm->ProcessStream(&frame) != 0) {
		bump(g_count.capture_errors);
		return kProcessorRejected;
	}
	std::memcpy(samples, frame.data_, kFrame * sizeof(int16_t));
	bump(g_count.capture_frames);
	// Only successfully processed capture frames advance the count, so statistics stand still
	// while capture is idle.
	if (++g_refresh_countdown >= kRefreshFrames) {
		g_refresh_countdown = 0;
		refresh_stats(*apm);
	}
	return 0;
}

void rovuzo_audio_processing_get_stats(struct rovuzo_audio_processing_stats *st)
{
	if (!st)
		return;
	std::memset(st, 0, sizeof(*st));
	st->version = ROVUZO_AUDIO_PROCESSING_STATS_VERSION;
	st->size = sizeof(*st);
	auto ld = [](const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); };
	st->render_frames = ld(g_count.render_frames);
	st->capture_frames = ld(g_count.capture_frames);
	st->render_errors = ld(g_count.render_errors);
	st->capture_errors = ld(g_count.capture_errors);
	st->config_applications = ld(g_count.config_applications);
	st->reinitializations = ld(g_count.reinitializations);
	st->init_failures = ld(g_count.init_failures);
	st->delay_errors = ld(g_count.delay_errors);
	// Retries while seq is odd or has changed during the copy, so these six fields belong to a
	// single write. The fence keeps the field loads ahead of the second look at seq.
	for (;;) {
		uint64_t s1 = g_stats.seq.load(std::memory_order_acquire);
		if (s1 & 1)
			continue;
		st->delay_ms = g_stats.delay.load(std::memory_order_relaxed);
		st->echo_return_loss_mdb = g_stats.erl.load(std::memory_order_relaxed);
		st->echo_return_loss_enhancement_mdb = g_stats.erle.load(std::memory_order_relaxed);
		st->residual_echo_likelihood_ppm = g_stats.residual.load(std::memory_order_relaxed);
		st->presence = g_stats.presence.load(std::memory_order_relaxed);
		st->stats_refreshes = g_stats.refreshes.load(std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_acquire);
		if (g_stats.seq.load(std::memory_order_relaxed) == s1)
			break;
	}
	// The values from here on are loaded one by one and may straddle a configuration change.
	st->initialized = g_initialized.load() ? 1 : 0;
	const uint64_t w = g_applied_settings.load();
	st->echo_cancellation = (w & kEcho) ? 1 : 0;
	st->noise_suppression = (w & kNoise) ? 1 : 0;
	st->noise_suppression_level = level_of(w);
	st->fixed_delay_ms = fixed_delay_of(w);
	st->stream_delay_applied_ms = g_applied_delay.load();
	st->delay_agnostic = agnostic_of(w) ? 1 : 0;
	const uint32_t m = g_measured.load();
	st->measured_delay_ms = m & 0x3ff;
	st->measured_delay_valid = (m & kDelayValid) ? 1 : 0;
}

} // extern "C"

// Pins the struct layout callers rely on: the last field starts at 148 and its 4 bytes end at 152.
// Moving or resizing a field stops the build.
static_assert(sizeof(rovuzo_audio_processing_stats) == 152);
static_assert(offsetof(rovuzo_audio_processing_stats, presence) == 112);
static_assert(offsetof(rovuzo_audio_processing_stats, measured_delay_valid) == 148);
