// "webrtc_aec": echo cancellation and noise suppression by the WebRTC
// audio-processing library, one instance per audio stream shared by the
// stream's encoder (near end) and decoder (far end).
#include <uacore/aufilters.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/auframe.h>
#include <base/conf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>

namespace {

// Runs stream audio through the WebRTC processor in blocks of 10 ms. Whichever of the encoder and
// decoder is set up first creates the shared state and puts it in the filter context; the other
// takes a reference to it, if its sample rate is the same. Encoding replaces the frame's samples
// with the processed ones, while decoding feeds the far-end signal in as the echo reference. Both
// hold the shared lock for a whole frame. The settings are filled at module init, before the
// filter is registered.
constexpr uint32_t MAX_BLOCK = 480;

struct Settings {
	bool extended_filter = false;
	bool delay_agnostic = true;
	bool echo = true;
	bool noise = false;
	// Index 0 to 3 into both kLevelNames and the library levels in aec_get, so those two tables
	// must keep the same order.
	int ns_level = 1;
	bool log_metrics = false;
	uint32_t delay_ms = 20;
	uint32_t log_interval_ms = 1000;
};

Settings g_set;

const char *const kLevelNames[] = {"low", "moderate", "high", "veryhigh"};

// The encoder and decoder states each own one reference, and the last one released destroys it.
// The lock serialises calls into apm; srate, ch and blocksize are set at creation and not changed
// afterwards.
struct aec {
	std::unique_ptr<webrtc::AudioProcessing> apm;
	std::mutex lock;
	uint32_t srate = 0;
	uint32_t ch = 1;
	uint32_t blocksize = 0;
	uint32_t metrics_counter = 0;
	uint32_t metrics_interval = 0;
	bool metrics = false;
};

struct enc_st {
	// First member, since the filter interface hands back only this header and encode casts it to
	// the whole state.
	struct aufilt_enc_st hdr;
	struct aec *aec = nullptr;
	// Scratch for one block of 16-bit samples converted to float; float frames bypass it.
	float buf[MAX_BLOCK];
};

struct dec_st {
	struct aufilt_dec_st hdr;
	struct aec *aec = nullptr;
	float buf[MAX_BLOCK];
};

void aec_destructor(void *arg)
{
	// The object was built with placement new, so its destructor has to be called by hand; this is
	// what releases apm.
	static_cast<struct aec *>(arg)->~aec();
}

// The stream's shared state (kept in its filter context), made on first use.
int aec_get(struct aec **out, void **ctx, const struct aufilt_prm *prm)
{
	uint32_t ch = prm->ch;
	if (ch == 0) {
		dbg_printf(DBG_WARNING, "webrtc_aec: channel count is 0; forcing mono to avoid crash\n");
		ch = 1;
	}
	if (ch > 1) {
		dbg_printf(DBG_WARNING, "webrtc_aec: unsupported channels (%u > %u)\n", ch, 1u);
		return RV_ENOTSUP;
	}
	// Below 100 Hz the division by 100 further down would give a block of 0 samples.
	if (prm->srate < 100) {
		dbg_printf(DBG_WARNING, "webrtc_aec: unsupported sample rate %u\n", prm->srate);
		return RV_ENOTSUP;
	}
	if (ctx && *ctx) {
		auto *a = static_cast<struct aec *>(*ctx);
		// One processor serves both directions at a single rate: if the encoder created it at
		// 16000 Hz, a decoder at 8000 Hz is refused.
		if (a->srate != prm->srate || a->ch != 1) {
			dbg_printf(DBG_WARNING, "webrtc_aec: stream config mismatch\n");
			return RV_ENOTSUP;
		}
		*out = static_cast<struct aec *>(mem_ref(a));
		return 0;
	}

	void *mem = mem_zalloc(sizeof(struct aec), aec_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *a = new (mem) aec;
	a->srate = prm->srate;
	a->ch = 1;
	// Samples in 10 ms, the block the library works on: 8000 Hz gives 80, and 48000 Hz gives 480,
	// the most that MAX_BLOCK admits.
	a->blocksize = prm->srate / 100;
	a->metrics = g_set.log_metrics;
	a->metrics_interval = g_set.log_interval_ms;
	dbg_printf(DBG_INFO, "webrtc_aec: creating shared state: [%u Hz, %u channels, blocksize %u samples]\n",
		a->srate, a->ch, a->blocksize);
	if (g_set.extended_filter)
		dbg_printf(DBG_INFO, "webrtc_aec: extended_filter requested (legacy AEC2 only)\n");
	if (g_set.delay_agnostic)
		dbg_printf(DBG_INFO, "webrtc_aec: delay_agnostic requested (AEC3 auto delay)\n");

	webrtc::Config config;
	// The config takes ownership of the objects passed to Set, so they are not deleted here.
	config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(g_set.extended_filter));
	config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(g_set.delay_agnostic));
	a->apm.reset(webrtc::AudioProcessing::Create(config));
	if (!a->apm) {
		mem_deref(a);
		return RV_ENODEV;
	}
	using L = webrtc::AudioProcessing::ChannelLayout;
	// Input, output and reverse stream share one rate and are mono, which lets the process
	// functions use the same buffer for input and output.
	const int r = a->apm->Initialize((int)a->srate, (int)a->srate, (int)a->srate, L::kMono, L::kMono, L::kMono);
	if (r != 0) {
		dbg_printf(DBG_WARNING, "webrtc_aec: APM initialize failed (%d)\n", r);
		mem_deref(a);
		return RV_ENODEV;
	}
	a->apm->echo_cancellation()->enable_drift_compensation(false);
	a->apm->echo_cancellation()->Enable(g_set.echo);
	// The high-pass filter runs if either feature is on; with both off it is disabled too.
	a->apm->high_pass_filter()->Enable(g_set.echo || g_set.noise);
	static constexpr webrtc::NoiseSuppression::Level levels[] = {webrtc::NoiseSuppression::kLow,
		webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
		webrtc::NoiseSuppression::kVeryHigh};
	a->apm->noise_suppression()->set_level(levels[g_set.ns_level]);
	a->apm->noise_suppression()->Enable(g_set.noise);
	// Published only after setup has succeeded, so a failed attempt leaves the context as it was.
	if (ctx)
		*ctx = a; // the filter context holds no reference of its own
	*out = a;
	return 0;
}

bool format_ok(int fmt)
{
	return fmt == AUFMT_S16LE || fmt == AUFMT_FLOAT;
}

// Serves both direction states: gives up the state's reference to the shared processor, then runs
// the destructor that placement new requires.
template <typename St>
void st_destructor(void *arg)
{
	auto *st = static_cast<St *>(arg);
	mem_deref(st->aec);
	st->~St();
}

int encupd(struct aufilt_enc_st **stp, void **ctx, const struct aufilt *, struct aufilt_prm *prm, void *)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (!format_ok(prm->fmt)) {
		dbg_printf(DBG_WARNING, "webrtc_aec: enc: unsupported sample format (%s)\n",
			aufmt_name((enum aufmt)prm->fmt));
		return RV_ENOTSUP;
	}
	// A repeated update keeps the existing state, though the format has been checked again by
	// then.
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct enc_st), st_destructor<enc_st>);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) enc_st;
	// On failure the new state is released and *stp stays unset, so the caller never sees a
	// half-built one.
	const int err = aec_get(&st->aec, ctx, prm);
	if (err) {
		mem_deref(st);
		return err;
	}
	*stp = &st->hdr;
	return 0;
}

int decupd(struct aufilt_dec_st **stp, void **ctx, const struct aufilt *, struct aufilt_prm *prm, void *)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (!format_ok(prm->fmt)) {
		dbg_printf(DBG_WARNING, "webrtc_aec: dec: unsupported sample format (%s)\n",
			aufmt_name((enum aufmt)prm->fmt));
		return RV_ENOTSUP;
	}
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct dec_st), st_destructor<dec_st>);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) dec_st;
	const int err = aec_get(&st->aec, ctx, prm);
	if (err) {
		mem_deref(st);
		return err;
	}
	*stp = &st->hdr;
	return 0;
}

int check_frame(const struct aec *a, const struct auframe *af)
{
	if (!format_ok(af->fmt))
		return RV_ENOTSUP;
	// The frame must be a whole number of blocks that fit the scratch buffer: at 8000 Hz, 160
	// samples make two blocks of 80, while 100 samples are refused. An empty frame passes and the
	// loops do nothing.
	if (!a->blocksize || a->blocksize > MAX_BLOCK || af->sampc % a->blocksize)
		return RV_EINVAL;
	return 0;
}

int process_near(struct aec *a, float *block)
{
	const webrtc::StreamConfig cfg((int)a->srate, 1);
	float *chans[1] = {block};
	// The configured delay counts only with delay-agnostic mode off. With the defaults that mode
	// is on, so 0 is passed although delay_ms is 20.
	if (!g_set.delay_agnostic && g_set.delay_ms)
		(void)a->apm->set_stream_delay_ms((int)g_set.delay_ms);
	else
		(void)a->apm->set_stream_delay_ms(0); // a hint the library needs; it finds the delay itself
	// Source and destination are the same array, so the block is overwritten with the processed
	// audio.
	const int r = a->apm->ProcessStream(chans, cfg, cfg, chans);
	if (r != 0) {
		dbg_printf(DBG_WARNING, "webrtc_aec: encode: ProcessStream error (%d)\n", r);
		return RV_EPROTO;
	}
	return 0;
}

int process_far(struct aec *a, float *block)
{
	const webrtc::StreamConfig cfg((int)a->srate, 1);
	float *chans[1] = {block};
	const int r = a->apm->ProcessReverseStream(chans, cfg, cfg, chans);
	if (r != 0) {
		dbg_printf(DBG_WARNING, "webrtc_aec: decode: ProcessReverseStream error (%d)\n", r);
		return RV_EPROTO;
	}
	return 0;
}

int encode(struct aufilt_enc_st *hdr, struct auframe *af)
{
	auto *st = reinterpret_cast<struct enc_st *>(hdr);
	if (!st || !af)
		return RV_EINVAL;
	struct aec *a = st->aec;
	if (int err = check_frame(a, af))
		return err;
	// Held over all blocks of the frame, so the decoder cannot feed far-end audio in between them.
	std::lock_guard g(a->lock);
	const size_t bs = a->blocksize;
	for (size_t i = 0; i < af->sampc; i += bs) {
		if (af->fmt == AUFMT_FLOAT) {
			// Float samples are processed directly in the frame. If a later block fails, the
			// earlier ones have already been changed.
			if (int err = process_near(a, static_cast<float *>(af->sampv) + i))
				return err;
			continue;
		}
		auto *s = static_cast<int16_t *>(af->sampv) + i;
		for (size_t k = 0; k < bs; ++k)
			st->buf[k] = (float)s[k] / 32768.0f;
		if (int err = process_near(a, st->buf))
			return err;
		for (size_t k = 0; k < bs; ++k)
			s[k] = (int16_t)std::clamp(std::lround(st->buf[k] * 32768.0f), -32768L, 32767L);
	}
	// The samples have changed, so a level computed earlier no longer describes them.
	af->level = AULEVEL_UNDEF;
	return 0;
}

int decode(struct aufilt_dec_st *hdr, struct auframe *af)
{
	auto *st = reinterpret_cast<struct dec_st *>(hdr);
	if (!st || !af)
		return RV_EINVAL;
	struct aec *a = st->aec;
	if (int err = check_frame(a, af))
		return err;
	std::lock_guard g(a->lock);
	const size_t bs = a->blocksize;
	for (size_t i = 0; i < af->sampc; i += bs) {
		if (af->fmt == AUFMT_FLOAT) {
			if (int err = process_far(a, static_cast<float *>(af->sampv) + i))
				return err;
			continue;
		}
		const auto *s = static_cast<const int16_t *>(af->sampv) + i;
		for (size_t k = 0; k < bs; ++k)
			st->buf[k] = (float)s[k] / 32768.0f;
		// Only the converted copy goes to the library and nothing is written back, so a 16-bit
		// frame reaches playback unaltered by this filter.
		if (int err = process_far(a, st->buf))
			return err;
	}
	return 0;
}

struct aufilt g_filt = {{}, "webrtc_aec", false, encupd, encode, decupd, decode};

const char *yn(bool v)
{
	return v ? "yes" : "no";
}

} // namespace

// Accepts names in any letter case or the digits 1 to 4, which are one above the returned index:
// "4" gives 3. Null, empty or unknown text gives 1, moderate.
int webrtc_aec_parse_ns_level(const char *t)
{
	if (!t || !*t)
		return 1;
	auto is = [t](const char *w) { return !strcasecmp(t, w); };
	if (is("low") || is("1"))
		return 0;
	if (is("moderate") || is("medium") || is("2"))
		return 1;
	if (is("high") || is("3"))
		return 2;
	if (is("veryhigh") || is("very_high") || is("very-high") || is("4"))
		return 3;
	return 1;
}

int webrtc_aec_module_init(const struct conf *conf)
{
	// Starts from the defaults, so values from an earlier init do not linger when a key is absent.
	g_set = Settings{};
	if (conf) {
		bool b;
		// The getters return 0 on success; b is used only then, as it is not initialised.
		if (!conf_get_bool(conf, "webrtc_aec_extended_filter", &b))
			g_set.extended_filter = b;
		if (!conf_get_bool(conf, "webrtc_aec_delay_agnostic", &b))
			g_set.delay_agnostic = b;
		if (!conf_get_bool(conf, "webrtc_aec_echo", &b))
			g_set.echo = b;
		if (!conf_get_bool(conf, "webrtc_aec_noise_suppression", &b))
			g_set.noise = b;
		char level[32] = "";
		if (!conf_get_str(conf, "webrtc_aec_noise_suppression_level", level, sizeof(level)))
			g_set.ns_level = webrtc_aec_parse_ns_level(level);
		if (!conf_get_bool(conf, "webrtc_aec_log_metrics", &b))
			g_set.log_metrics = b;
		uint32_t v;
		if (!conf_get_u32(conf, "webrtc_aec_delay_ms", &v))
			g_set.delay_ms = v ? std::clamp(v, 10u, 500u) : 0;
		if (!conf_get_u32(conf, "webrtc_aec_log_interval_ms", &v))
			g_set.log_interval_ms = std::clamp(v, 250u, 60000u);
	}
	aufilt_register(uacore_aufiltl(), &g_filt);
	if (g_set.delay_ms)
		dbg_printf(DBG_INFO, "webrtc_aec: stream delay %ums\n", g_set.delay_ms);
	else
		dbg_printf(DBG_INFO, "webrtc_aec: stream delay auto\n");
	dbg_printf(DBG_INFO, "webrtc_aec: echo cancellation %s\n", yn(g_set.echo));
	dbg_printf(DBG_INFO, "webrtc_aec: delay-agnostic %s\n", yn(g_set.delay_agnostic));
	dbg_printf(DBG_INFO, "webrtc_aec: noise suppression %s (level %s)\n", yn(g_set.noise),
		kLevelNames[g_set.ns_level]);
	if (g_set.log_metrics)
		dbg_printf(DBG_INFO, "webrtc_aec: metrics logging every %ums\n", g_set.log_interval_ms);
	return 0;
}

int webrtc_aec_module_close(void)
{
	aufilt_unregister(&g_filt);
	return 0;
}

// Returns the setting after clamping, which is not necessarily what process_near passes to the
// library.
uint32_t webrtc_aec_get_delay_ms(void)
{
	return g_set.delay_ms;
}

bool webrtc_aec_is_delay_agnostic(void)
{
	return g_set.delay_agnostic;
}

int webrtc_aec_ns_level(void)
{
	return g_set.ns_level;
}

uint32_t webrtc_aec_log_interval_ms(void)
{
	return g_set.log_interval_ms;
}
