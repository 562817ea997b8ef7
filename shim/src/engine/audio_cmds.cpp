// Audio commands (devices, releasing call audio, prewarm, echo cancellation,
// transmit gain), the audio bridge's registration at start-up with its
// route-state and tone-delivery handlers, the backend-state record, and the
// transmit-gain and audio-timing filters.
#include "audio_cmds.h"

#include "shim_state.h"
#include "tables.h"

#include <shim/audio_bridge.h>
#include <shim/audio_processing.h>

#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace rovuzo::shim {
namespace {

// ---- state

std::atomic<uint32_t> g_settings_word{0};
std::atomic<uint64_t> g_settings_changes{0};
// Kept within 0 to 1 by its setter. The encoder reads it for each frame while any thread may write
// it, hence atomic.
std::atomic<float> g_tx_gain{1.0f};
bool g_bridge_registered = false; // SIP thread
bool g_txgain_registered = false; // SIP thread
bool g_timing_registered = false; // SIP thread

// Prewarm: the objects on the SIP thread, the flags and times atomics for
// the audio threads.
struct Prewarm {
	// Set only once both devices are open. audio_prewarm_release drops the two objects only if it
	// finds this set.
	std::atomic<bool> active{false};
	struct ausrc_st *src = nullptr;
	struct auplay_st *play = nullptr;
	std::atomic<uint64_t> open_start_ms{0};
	std::atomic<uint64_t> open_done_ms{0};
	// These two flags limit the first-frame log line to one per opening.
	std::atomic<bool> src_seen{false};
	std::atomic<bool> play_seen{false};
};
Prewarm g_prewarm;

// Record numbering of a driver: 1 bridge, 2 AudioUnit, 3 CoreAudio.
uint32_t driver_record_number(AudioDriver d)
{
	switch (d) {
	case AudioDriver::bridge:
		return 1;
	case AudioDriver::audiounit:
		return 2;
	case AudioDriver::coreaudio:
		return 3;
	}
	return 0;
}

// The two atomics are stored before the callback is looked at, so the state stays readable without
// a listener. The record lives on the stack and is valid only during the callback.
void report_backend(
	uint32_t active, uint32_t availability, int32_t error, uint32_t stage, uint32_t lifecycle, uint32_t failure)
{
	Shim &s = shim();
	s.audio_active_backend.store(active);
	s.audio_route_lifecycle.store(lifecycle);
	engine_on_audio_backend_state_fn fn = s.cb.on_audio_backend_state;
	if (!fn)
		return;
	engine_audio_backend_state r{};
	r.size = sizeof r;
	r.version = 2;
	r.configured = driver_record_number(s.env.driver);
	r.active = active;
	r.status = availability;
	r.error = error;
	r.issue = stage;
	r.route_lifecycle = lifecycle;
	r.route_failure = failure;
	fn(&r);
}

// For callers that already hold the shim mutex, which cannot be taken twice by one thread;
// discard_prewarm_snapshot below takes it itself.
void discard_prewarm_snapshot_locked()
{
	Shim &s = shim();
	s.prewarm_snapshot_taken = s.prewarm_snapshot_opened = false;
}

void discard_prewarm_snapshot()
{
	std::lock_guard<std::mutex> lock(shim().mu);
	discard_prewarm_snapshot_locked();
}

// ---- route reports carried to the SIP thread

struct RouteCopy {
	rovuzo_audio_bridge_stats st;
	int32_t state;
	int32_t reason;
	const char *stage; // static text or null
	int32_t status;
};

// Nothing to do off the SIP thread: the call is made only for its completion handler, which runs
// there.
int route_copy_work(void *)
{
	return 0;
}

// Frees the copy whether or not err is set; an error merely skips the log line and the quality
// records.
void route_copy_done(int err, void *arg)
{
	auto *c = static_cast<RouteCopy *>(arg);
	if (!err) {
		if (c->stage)
			log_info("audio route: open failed at %s (OSStatus %d)\n", c->stage, int(c->status));
		if (shim().cb.on_audio_quality)
			for (struct call *call : calls_snapshot())
				quality_record_raise(call, false, &c->st);
	}
	delete c;
}

// ---- filters

bool format_ok(int fmt)
{
	return fmt == AUFMT_S16LE || fmt == AUFMT_FLOAT;
}

struct GainState {
	struct aufilt_enc_st af; // first: the stream's list holds this
};

// Destructor given to mem_zalloc: takes the state off the stream's list before its memory goes.
void gain_destroy(void *arg)
{
	list_unlink(&static_cast<GainState *>(arg)->af.le);
}

int gain_update(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *)
{
	if (!stp || !prm)
		return RV_EINVAL;
	// A state that already exists is kept.
	if (*stp)
		return 0;
	if (!format_ok(prm->fmt))
		return RV_ENOTSUP;
	auto *st = static_cast<GainState *>(mem_zalloc(sizeof(GainState), gain_destroy));
	if (!st)
		return RV_ENOMEM;
	*stp = &st->af;
	return 0;
}

// Transmit only: no receive state.
int no_decoder(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *, void *)
{
	if (stp)
		*stp = nullptr;
	return 0;
}

int gain_encode(struct aufilt_enc_st *, struct auframe *af)
{
	if (!af || !af->sampv)
		return 0;
	// Loaded once, so one gain holds for a whole frame and a change starts with the next. Relaxed
	// order is enough, as no other data depends on it.
	const float g = g_tx_gain.load(std::memory_order_relaxed);
	// At unity the samples are left bit for bit as they are, without rounding or clipping.
	if (g == 1.0f)
		return 0;
	audio_apply_gain(af->fmt, af->sampv, af->sampc, g);
	return 0;
}

struct aufilt g_txgain = {
	{nullptr, nullptr, nullptr, nullptr}, "rovuzo_txgain", true, gain_update, gain_encode, no_decoder, nullptr};

// Audio timing: first frames and signal changes of a call's two directions.
struct TimingState {
	// Both members start at offset 0, which lets timing_encode and timing_decode cast the stream's
	// pointer back to TimingState. tx tells which member is in use.
	union {
		struct aufilt_enc_st enc;
		struct aufilt_dec_st dec;
	} af;
	bool tx;
	int32_t call_id;
	uint64_t created_ms;
	bool first_seen;
	bool non_silent_seen;
	int last; // -1 none, 0 silence, 1 signal
};

void timing_destroy(void *arg)
{
	auto *st = static_cast<TimingState *>(arg);
	// Only the member that tx names was ever linked, so the right list entry has to be chosen
	// here.
	list_unlink(st->tx ? &st->af.enc.le : &st->af.dec.le);
}

TimingState *timing_new(bool tx, int fmt, void *arg)
{
	if (!format_ok(fmt))
		return nullptr;
	auto *st = static_cast<TimingState *>(mem_zalloc(sizeof(TimingState), timing_destroy));
	if (!st)
		return nullptr;
	st->tx = tx;
	// Set by hand because the zero-filled memory would read as call 0 and as "last frame was
	// silent".
	st->call_id = -1;
	st->last = -1;
	int32_t id = -1;
	uint64_t created = 0;
	// A stream without a known call keeps id -1 and still gets a state; timing_frame then ignores
	// its frames.
	if (call_audio_owner(static_cast<const struct audio *>(arg), &id, &created)) {
		st->call_id = id;
		st->created_ms = created;
	}
	return st;
}

int timing_enc_update(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (*stp)
		return 0;
	// Checked here as well so the caller gets RV_ENOTSUP, since a null from timing_new is reported
	// as lack of memory.
	if (!format_ok(prm->fmt))
		return RV_ENOTSUP;
	TimingState *st = timing_new(true, prm->fmt, arg);
	if (!st)
		return RV_ENOMEM;
	*stp = &st->af.enc;
	return 0;
}

int timing_dec_update(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (*stp)
		return 0;
	if (!format_ok(prm->fmt))
		return RV_ENOTSUP;
	TimingState *st = timing_new(false, prm->fmt, arg);
	if (!st)
		return RV_ENOMEM;
	*stp = &st->af.dec;
	return 0;
}

// One sample other than zero makes the frame a signal; there is no threshold, so even faint noise
// counts. An empty frame is silence.
bool has_signal(const struct auframe *af)
{
	if (af->fmt == AUFMT_FLOAT) {
		const auto *v = static_cast<const float *>(af->sampv);
		return std::any_of(v, v + af->sampc, [](float x) { return x != 0.0f; });
	}
	const auto *v = static_cast<const int16_t *>(af->sampv);
	return std::any_of(v, v + af->sampc, [](int16_t x) { return x != 0; });
}

void timing_frame(TimingState *st, const struct auframe *af)
{
	if (st->call_id < 0 || !af || !af->sampv)
		return;
	const char *dir = st->tx ? "tx" : "rx";
	const uint64_t now = now_ms();
	// Clamped to 0 so that a creation time ahead of now does not wrap the unsigned difference.
	const uint64_t since = now > st->created_ms ? now - st->created_ms : 0;
	const int state = has_signal(af) ? 1 : 0;
	// Changes are logged only in a call's first 15 s and not for the first frame, which has no
	// predecessor. Silence, silence, signal gives one line.
	if (since <= 15000 && st->last >= 0 && state != st->last)
		log_info("audio timing: call=%d %s transition %s->%s +%llums\n", int(st->call_id), dir,
			st->last ? "signal" : "silence", state ? "signal" : "silence", (unsigned long long)since);
	st->last = state;
	if (!st->first_seen) {
		st->first_seen = true;
		// The third argument tells the marks apart: false for the first frame, true for the first
		// one with signal. A first frame that carries signal sets both.
		call_audio_timing_mark(st->call_id, st->tx, false, now);
		log_info("audio timing: call=%d %s first frame +%llums\n", int(st->call_id), dir,
			(unsigned long long)since);
	}
	if (state && !st->non_silent_seen) {
		st->non_silent_seen = true;
		call_audio_timing_mark(st->call_id, st->tx, true, now);
		log_info("audio timing: call=%d %s first non-silence +%llums\n", int(st->call_id), dir,
			(unsigned long long)since);
	}
}

int timing_encode(struct aufilt_enc_st *st, struct auframe *af)
{
	timing_frame(reinterpret_cast<TimingState *>(st), af);
	return 0;
}

int timing_decode(struct aufilt_dec_st *st, struct auframe *af)
{
	timing_frame(reinterpret_cast<TimingState *>(st), af);
	return 0;
}

struct aufilt g_timing = {{nullptr, nullptr, nullptr, nullptr}, "rovuzo_audiotiming", true, timing_enc_update,
	timing_encode, timing_dec_update, timing_decode};

// ---- devices

struct AudioPick {
	std::string mod, dev;
};

// Source, player and alert module and device: an override when present,
// else the driver and the selected name (or "default").
void audio_picks(AudioPick *src, AudioPick *play, AudioPick *alert)
{
	// Only the two selected names need the mutex; they are copied and the choice is made outside
	// it.
	Shim &s = shim();
	std::string cap, pb;
	{
		std::lock_guard<std::mutex> lock(s.mu);
		cap = s.capture_device;
		pb = s.playback_device;
	}
	const std::string drv = driver_name(s.env.driver);
	auto pick = [&](const DeviceOverride &o, const std::string &sel) {
		if (o.set)
			return AudioPick{o.driver, o.device};
		// With nothing selected and no override the pick is the driver's name and "default".
		return AudioPick{drv, sel.empty() ? "default" : sel};
	};
	*src = pick(s.env.source, cap);
	*play = pick(s.env.player, pb);
	*alert = s.env.alert.set ? AudioPick{s.env.alert.driver, s.env.alert.device} : *play;
}

void copy_field(char *dst, size_t n, const std::string &v)
{
	// Cuts a name that is too long at n - 1 characters and always terminates it.
	snprintf(dst, n, "%s", v.c_str());
}

struct DeviceArgs {
	const char *capture;
	const char *playback;
};

// The steps build on each other: the names are stored, then the bridge and the configuration
// follow, then an idle prewarm is reopened from that configuration, and last the running calls are
// switched.
int set_sound_devices_cmd(void *arg)
{
	Shim &s = shim();
	auto *a = static_cast<DeviceArgs *>(arg);
	// A null name is stored as empty, which means the default device.
	const std::string cap = a->capture ? a->capture : "";
	const std::string pb = a->playback ? a->playback : "";
	{
		std::lock_guard<std::mutex> lock(s.mu);
		// Discarded under the same lock that changes the names, so no reader sees an old snapshot
		// beside new devices.
		discard_prewarm_snapshot_locked();
		s.capture_device = cap;
		s.playback_device = pb;
	}
	if (s.env.driver == AudioDriver::bridge) {
		const int err = rovuzo_audio_bridge_set_devices(
			cap.empty() ? "default" : cap.c_str(), pb.empty() ? "default" : pb.c_str());
		// RV_EAGAIN is not logged; the rest of the change goes on after any error.
		if (err && err != RV_EAGAIN)
			log_warning("rovuzo audio bridge route update failed (%m)\n", err);
	}

	AudioPick src, play, alert;
	audio_picks(&src, &play, &alert);
	struct config_audio &cfg = conf_config()->audio;
	copy_field(cfg.src_mod, sizeof cfg.src_mod, src.mod);
	copy_field(cfg.src_dev, sizeof cfg.src_dev, src.dev);
	copy_field(cfg.play_mod, sizeof cfg.play_mod, play.mod);
	copy_field(cfg.play_dev, sizeof cfg.play_dev, play.dev);
	copy_field(cfg.alert_mod, sizeof cfg.alert_mod, alert.mod);
	copy_field(cfg.alert_dev, sizeof cfg.alert_dev, alert.dev);
	if (s.env.mono)
		cfg.channels_src = cfg.channels_play = 1;
	log_info("config audio updated src=%s,%s play=%s,%s alert=%s,%s\n", src.mod.c_str(), device_kind(src.dev),
		play.mod.c_str(), device_kind(play.dev), alert.mod.c_str(), device_kind(alert.dev));

	const std::vector<struct call *> calls = calls_snapshot();
	// Only without calls, so that reopening does not disturb one. The release is needed because
	// audio_prewarm returns at once while a prewarm is active.
	if (audio_prewarm_active() && calls.empty()) {
		log_info("prewarm: restarting due to idle sound device change\n");
		audio_prewarm_release();
		if (int err = audio_prewarm())
			log_warning("prewarm: restart failed (%m)\n", err);
	}

	// Calls: overrides first, else the selected names, else empty.
	const std::string src_name = s.env.source.set ? s.env.source.device : cap;
	const std::string play_name = s.env.player.set ? s.env.player.device : pb;
	const std::string drv = driver_name(s.env.driver);
	for (struct call *call : calls) {
		struct audio *au = call_audio(call);
		if (!au)
			continue;
		// Set on streams that have not started too; only started ones have their player and source
		// replaced below.
		audio_set_devicename(au, src_name.c_str(), play_name.c_str());
		if (!audio_started(au))
			continue;
		const std::string pmod = s.env.player.set ? s.env.player.driver : drv;
		const std::string smod = s.env.source.set ? s.env.source.driver : drv;
		// A failed switch is logged and the next device or call is still tried, so the command
		// returns 0 in any case.
		if (int err = audio_set_player(au, pmod.c_str(), play_name.c_str()))
			log_warning("audio device switch: set player failed (%m)\n", err);
		if (int err = audio_set_source(au, smod.c_str(), src_name.c_str()))
			log_warning("audio device switch: set source failed (%m)\n", err);
	}
	return 0;
}

int stop_all_audio_cmd(void *)
{
	size_t stopped = 0, total = 0;
	for (struct call *call : calls_snapshot()) {
		struct audio *au = call_audio(call);
		if (!au)
			continue;
		total++;
		// Asked before audio_stop, so that the count tells how many were really running.
		stopped += audio_started(au);
		audio_stop(au);
	}
	log_info("audio devices released stopped=%zu calls=%zu\n", stopped, total);
	return 0;
}

int prewarm_cmd(void *arg)
{
	if (*static_cast<int32_t *>(arg))
		return audio_prewarm();
	audio_prewarm_release();
	return 0;
}

// Word layout: bit 0 echo, bit 1 NS, bits 2-3 its level, bits 4-13 the delay, bit 14
// delay-agnostic. Echo and NS on, level 2 and delay 100 give 1 + 2 + 8 + 1600 = 1611, which is
// taken apart again below.
void publish_settings(bool echo)
{
	const uint32_t w = audio_settings_word(echo);
	g_settings_word.store(w, std::memory_order_release);
	rovuzo_audio_processing_configure(
		int(w & 1), int((w >> 1) & 1), int((w >> 2) & 3), (w >> 4) & 0x3ff, int((w >> 14) & 1));
	// Counted last, so whoever sees a new count also finds the new word stored and the processing
	// configured.
	g_settings_changes.fetch_add(1, std::memory_order_acq_rel);
}

int echo_cmd(void *arg)
{
	const bool on = *static_cast<int32_t *>(arg) != 0;
	// The bridge takes echo cancellation from the settings word. Other drivers use the filter,
	// which must be enabled or disabled before the calls' filter chains are rebuilt.
	if (shim().env.driver == AudioDriver::bridge)
		publish_settings(on);
	else {
		aufilt_enable(uacore_aufiltl(), "webrtc_aec", on);
		// Calls already running take the change too.
		for (struct call *call : calls_snapshot())
			if (struct audio *au = call_audio(call))
				(void)audio_filters_rebuild(au);
	}
	return 0;
}

// ---- prewarm callbacks (audio threads)

void prewarm_src_read(struct auframe *, void *)
{
	// exchange returns the former value, so only the first frame gets past this line.
	if (g_prewarm.src_seen.exchange(true))
		return;
	const uint64_t now = now_ms();
	// A frame may arrive while the devices are still being opened. The finish time is then 0 and
	// the second figure is printed as 0.
	const uint64_t start = g_prewarm.open_start_ms.load(), done = g_prewarm.open_done_ms.load();
	log_info("prewarm: first src frame after %llums (after open=%llums)\n",
		(unsigned long long)(now > start ? now - start : 0),
		(unsigned long long)(done && now > done ? now - done : 0));
}

// The snapshot no longer describes a good opening, so it is dropped. The stream itself is not
// released here but by audio_prewarm_release.
void prewarm_src_error(int err, const char *, void *)
{
	discard_prewarm_snapshot();
	log_warning("prewarm ausrc error: %m\n", err);
}

void prewarm_play_write(struct auframe *af, void *)
{
	// Must stay ahead of the first-frame test: each buffer has to be filled with silence, not just
	// the first.
	if (af && af->sampv)
		memset(af->sampv, 0, auframe_size(af));
	if (g_prewarm.play_seen.exchange(true))
		return;
	const uint64_t now = now_ms();
	const uint64_t start = g_prewarm.open_start_ms.load(), done = g_prewarm.open_done_ms.load();
	log_info("prewarm: first play frame after %llums (after open=%llums)\n",
		(unsigned long long)(now > start ? now - start : 0),
		(unsigned long long)(done && now > done ? now - done : 0));
}

} // namespace

// ---- settings word and gain

uint32_t audio_settings_word(bool echo)
{
	uint32_t w = echo ? 1u : 0u;
	if (env_truthy(engine_env("ROVUZO_ENGINE_AEC_NS")))
		w |= 1u << 1;
	// A level text with control characters is treated as not set.
	auto level = engine_env("ROVUZO_ENGINE_AEC_NS_LEVEL");
	if (level && has_control(*level))
		level.reset();
	// The masks keep each value inside its own bits, so a level or delay out of range cannot spill
	// into its neighbours.
	w |= uint32_t(ns_level_from_text(level) & 3) << 2;
	w |= (aec_delay_from_text(engine_env("ROVUZO_ENGINE_AEC_DELAY_MS")) & 0x3ff) << 4;
	if (env_truthy(engine_env("ROVUZO_ENGINE_AEC_DELAY_AGNOSTIC")))
		w |= 1u << 14;
	return w;
}

uint32_t audio_settings_published()
{
	return g_settings_word.load(std::memory_order_acquire);
}

uint64_t audio_settings_changes()
{
	return g_settings_changes.load(std::memory_order_acquire);
}

float audio_tx_gain()
{
	return g_tx_gain.load(std::memory_order_relaxed);
}

// Can only attenuate: the gain is held within 0 to 1, and one that is not finite counts as 1.
// Samples are changed in place; a format other than the two handled is left untouched.
void audio_apply_gain(int fmt, void *samples, size_t count, float gain)
{
	if (!std::isfinite(gain))
		gain = 1.0f;
	gain = std::clamp(gain, 0.0f, 1.0f);
	// Rounds to the nearest integer, halves away from zero: 1001 at gain 0.5 is 500.5 and becomes
	// 501, -1001 becomes -501.
	if (fmt == AUFMT_S16LE) {
		auto *v = static_cast<int16_t *>(samples);
		for (size_t i = 0; i < count; i++)
			v[i] = int16_t(std::clamp(std::lround(float(v[i]) * gain), -32768L, 32767L));
	} else if (fmt == AUFMT_FLOAT) {
		auto *v = static_cast<float *>(samples);
		for (size_t i = 0; i < count; i++)
			v[i] = std::clamp(v[i] * gain, -1.0f, 1.0f);
	}
}

// ---- bridge handlers

RouteWords audio_route_words(int32_t state, int32_t reason)
{
	RouteWords w{};
	switch (state) {
	case 0:
		w.lifecycle = 1;
		break;
	case 1:
		w.lifecycle = 2;
		break;
	case 2:
		w.lifecycle = 3;
		break;
	case 3:
		w.lifecycle = 4;
		break;
	case 4:
	case 5:
	case 6:
		w.lifecycle = 6;
		break;
	case 7:
	case 8:
		w.lifecycle = 5;
		break;
	case 9:
		w.lifecycle = 7;
		break;
	default:
		w.lifecycle = 0;
		break;
	}
	// States 4 to 6 are the ones reported as unavailable. State 5 with reason 4 gives lifecycle 6,
	// availability 2, stage 2 and failure 6.
	const bool down = state >= 4 && state <= 6;
	w.availability = down ? 2 : 1;
	w.stage = down ? 2 : 0;
	// Indexed by reason. The record numbers 4 and 6 the other way round, so the table is not an
	// identity; a reason outside 0 to 6 becomes 7.
	static const uint32_t kFailure[] = {0, 1, 2, 3, 6, 5, 4};
	w.failure = reason >= 0 && reason <= 6 ? kFailure[reason] : 7;
	return w;
}

// Reports the backend state directly on the calling thread, then sends a copy with the statistics
// to the SIP thread, where the calls can be walked.
void audio_route_state_handler(int32_t state, int32_t reason, void *)
{
	const RouteWords w = audio_route_words(state, reason);
	if (w.availability == 2)
		discard_prewarm_snapshot();
	const char *stage = nullptr;
	int32_t status = 0;
	// Only these two states ask for an open failure. Without one, stage stays null and the
	// reported error is 0.
	if (state == 3 || state == 4)
		stage = rovuzo_audio_bridge_last_open_failure(&status);
	report_backend(1, w.availability, stage ? status : 0, w.stage, w.lifecycle, w.failure);

	auto *c = new (std::nothrow) RouteCopy;
	// The backend report has gone out by now, so lack of memory costs only the log line and the
	// quality records.
	if (!c)
		return;
	rovuzo_audio_bridge_get_stats(&c->st);
	c->state = state;
	c->reason = reason;
	c->stage = stage;
	c->status = status;
	// Once queued, the copy belongs to route_copy_done. If queuing fails that handler does not
	// run, and the copy is freed here.
	if (base_thread_async_main(route_copy_work, route_copy_done, c) != 0)
		delete c;
}

void audio_tone_delivery_handler(uint32_t slot, uint64_t handle, uint32_t state, uint32_t reason, void *)
{
	engine_on_tone_delivery_fn fn = shim().cb.on_tone_delivery;
	// Drops reports with a zero handle, a slot above 4 or a state outside 1 to 4. A reason above 7
	// is passed on as 7 instead.
	if (!fn || handle == 0 || slot > 4 || state < 1 || state > 4)
		return;
	engine_tone_delivery r{};
	r.size = sizeof r;
	r.version = 1;
	r.slot = slot;
	r.state = state;
	r.reason = std::min<uint32_t>(reason, 7);
	r.handle = handle;
	fn(&r);
}

// ---- start-up and teardown

void audio_backend_start()
{
	Shim &s = shim();
	if (s.env.driver != AudioDriver::bridge) {
		report_backend(driver_record_number(s.env.driver), 1, 0, 0, 0, 0);
		return;
	}
	// Published before registration, so that the bridge has its settings before it can be opened.
	publish_settings(s.env.aec_echo);
	int err = rovuzo_audio_bridge_register(uacore_ausrcl(), uacore_auplayl());
	// RV_EALREADY counts as success: the handlers and devices are then set as after a fresh
	// registration.
	if (err && err != RV_EALREADY) {
		log_warning("rovuzo audio bridge registration failed (%m); legacy backend remains available\n", err);
		report_backend(0, 2, err, 1, 0, 0);
		return;
	}
	g_bridge_registered = true;
	// Both handlers are installed before the devices are set, so route changes this causes are
	// reported.
	rovuzo_audio_bridge_set_route_state_handler(audio_route_state_handler, nullptr);
	rovuzo_audio_bridge_set_tone_delivery_handler(audio_tone_delivery_handler, nullptr);
	report_backend(1, 1, 0, 0, 0, 0);
	std::string cap, pb;
	{
		std::lock_guard<std::mutex> lock(s.mu);
		cap = s.capture_device;
		pb = s.playback_device;
	}
	(void)rovuzo_audio_bridge_set_devices(
		cap.empty() ? "default" : cap.c_str(), pb.empty() ? "default" : pb.c_str());
	rovuzo_audio_bridge_stats st;
	rovuzo_audio_bridge_get_stats(&st);
	// Replays the last report, for a change that came before the handler was in place. The low 32
	// bits are the state and the high ones the reason: 0x0000000200000005 is state 5, reason 2.
	audio_route_state_handler(
		int32_t(uint32_t(st.last_route_report)), int32_t(uint32_t(st.last_route_report >> 32)), nullptr);
}

// The flags make a repeated call harmless, as each static filter object may sit in the list only
// once. Timing is added only when the environment asks for it.
void audio_filters_register()
{
	if (!g_txgain_registered) {
		aufilt_register(uacore_aufiltl(), &g_txgain);
		g_txgain_registered = true;
		log_info("rovuzo_txgain registered gain=%.2f\n", double(audio_tx_gain()));
	}
	if (shim().env.audio_timing && !g_timing_registered) {
		aufilt_register(uacore_aufiltl(), &g_timing);
		g_timing_registered = true;
		log_info("rovuzo_audiotiming registered\n");
	}
}

void audio_filters_unregister()
{
	if (g_txgain_registered) {
		aufilt_unregister(&g_txgain);
		g_txgain_registered = false;
	}
	if (g_timing_registered) {
		aufilt_unregister(&g_timing);
		g_timing_registered = false;
	}
	audio_prewarm_release();
}

void audio_backend_stop()
{
	// Does nothing when the bridge was not in use or its registration failed.
	if (!g_bridge_registered)
		return;
	rovuzo_audio_bridge_unregister();
	g_bridge_registered = false;
}

// ---- prewarm

bool audio_prewarm_active()
{
	return g_prewarm.active.load();
}

// Opens source and player ahead of a call, on the SIP thread. Returns 0 at once if already active.
// After an error nothing stays open and a new attempt can follow.
int audio_prewarm()
{
	Shim &s = shim();
	if (g_prewarm.active.load())
		return 0;
	{
		std::lock_guard<std::mutex> lock(s.mu);
		discard_prewarm_snapshot_locked();
	}
	// Reset before opening, because the callbacks may fire before the alloc calls have returned.
	g_prewarm.src_seen.store(false);
	g_prewarm.play_seen.store(false);
	g_prewarm.open_done_ms.store(0);
	const uint64_t t0 = now_ms();
	g_prewarm.open_start_ms.store(t0);
	struct config *cfg = conf_config();
	if (!cfg) {
		audio_prewarm_release();
		return RV_EINVAL;
	}
	const struct config_audio &ca = cfg->audio;
	ausrc_prm sp{};
	// Unset rates and channels fall back to 48000 Hz and one channel for the source, and to the
	// source's values for the player: source 16000 with player 0 opens both at 16000.
	sp.srate = ca.srate_src ? ca.srate_src : 48000;
	sp.ch = uint8_t(ca.channels_src ? ca.channels_src : 1);
	sp.ptime = 20;
	sp.fmt = ca.src_fmt;
	auplay_prm pp{};
	pp.srate = ca.srate_play ? ca.srate_play : sp.srate;
	pp.ch = uint8_t(ca.channels_play ? ca.channels_play : sp.ch);
	pp.ptime = 20;
	pp.fmt = ca.play_fmt;
	{
		std::lock_guard<std::mutex> lock(s.mu);
		// Taken before the devices open, so that it holds the counters as they stood beforehand.
		rovuzo_audio_bridge_get_stats(&s.prewarm_snapshot);
		s.prewarm_snapshot_taken = true;
	}
	const std::string smod = ca.src_mod[0] ? ca.src_mod : ROVUZO_AUDIO_BRIDGE_NAME;
	const std::string sdev = ca.src_dev;
	// An unset player module follows the source's, which itself falls back to the bridge.
	const std::string pmod = ca.play_mod[0] ? ca.play_mod : smod;
	const std::string pdev = ca.play_dev;
	int err = ausrc_alloc(&g_prewarm.src, uacore_ausrcl(), smod.c_str(), &sp, sdev.empty() ? nullptr : sdev.c_str(),
		prewarm_src_read, prewarm_src_error, nullptr);
	if (err) {
		g_prewarm.src = nullptr;
		log_warning("prewarm: ausrc alloc failed mod=%s dev=%s (%m)\n", smod.c_str(), device_kind(sdev), err);
		audio_prewarm_release();
		return err;
	}
	const uint64_t t_src = now_ms();
	err = auplay_alloc(&g_prewarm.play, uacore_auplayl(), pmod.c_str(), &pp, pdev.empty() ? nullptr : pdev.c_str(),
		prewarm_play_write, nullptr);
	if (err) {
		g_prewarm.play = nullptr;
		log_warning("prewarm: auplay alloc failed mod=%s dev=%s (%m)\n", pmod.c_str(), device_kind(pdev), err);
		// Released by hand, because audio_prewarm_release drops the objects only when active is
		// set, and that has not happened yet.
		g_prewarm.src = static_cast<struct ausrc_st *>(mem_deref(g_prewarm.src));
		audio_prewarm_release();
		return err;
	}
	const uint64_t t1 = now_ms();
	{
		std::lock_guard<std::mutex> lock(s.mu);
		// Looked at again because an error or route report on another thread may have discarded
		// the snapshot during the opening.
		if (s.prewarm_snapshot_taken)
			s.prewarm_snapshot_opened = true;
	}
	g_prewarm.open_done_ms.store(t1);
	g_prewarm.active.store(true);
	log_info("prewarm: audio opened src=%s,%s play=%s,%s\n", smod.c_str(), device_kind(sdev), pmod.c_str(),
		device_kind(pdev));
	log_info("prewarm: open timing src=%llums play=%llums total=%llums (src=%uHz/%uch play=%uHz/%uch "
		 "ptime=%ums)\n",
		(unsigned long long)(t_src - t0), (unsigned long long)(t1 - t_src), (unsigned long long)(t1 - t0),
		unsigned(sp.srate), unsigned(sp.ch), unsigned(pp.srate), unsigned(pp.ch), 20u);
	return 0;
}

void audio_prewarm_release()
{
	discard_prewarm_snapshot();
	// exchange makes a second release skip the objects. mem_deref returns null, so the pointers
	// are cleared along with them.
	if (g_prewarm.active.exchange(false)) {
		g_prewarm.play = static_cast<struct auplay_st *>(mem_deref(g_prewarm.play));
		g_prewarm.src = static_cast<struct ausrc_st *>(mem_deref(g_prewarm.src));
		log_info("prewarm: audio released\n");
	}
	g_prewarm.open_start_ms.store(0);
	g_prewarm.open_done_ms.store(0);
	g_prewarm.src_seen.store(false);
	g_prewarm.play_seen.store(false);
}

} // namespace rovuzo::shim

using namespace rovuzo::shim;

extern "C" int engine_set_sound_devices(const char *capture, const char *playback)
{
	DeviceArgs a{capture, playback};
	return run_on_sip_thread(set_sound_devices_cmd, &a);
}

extern "C" int engine_stop_all_audio(void)
{
	return run_on_sip_thread(stop_all_audio_cmd, nullptr);
}

extern "C" int engine_prewarm_audio(int32_t on)
{
	return run_on_sip_thread(prewarm_cmd, &on);
}

extern "C" int engine_set_echo_cancellation(int32_t enable)
{
	return run_on_sip_thread(echo_cmd, &enable);
}

// Goes straight to the atomic without the SIP thread, so it takes effect with the next encoded
// frame of each call. Values are clamped to 0 to 1, and one that is not finite becomes 1.
extern "C" int engine_set_tx_gain(float gain)
{
	if (!std::isfinite(gain))
		gain = 1.0f;
	g_tx_gain.store(std::clamp(gain, 0.0f, 1.0f), std::memory_order_relaxed);
	return 0;
}
