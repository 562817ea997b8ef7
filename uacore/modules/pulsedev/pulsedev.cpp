// "coreaudio" and "audiounit": players and sources on the sound server
// (PulseAudio), under the names of the two legacy device backends. The
// server converts the rate; 16-bit samples cross to the server and other
// stream formats are converted here.
#include <uacore/audev.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/auframe.h>
#include <base/conf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <rovuzo/platform/audio_stream.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace rp = rovuzo::platform;

namespace {

std::mutex g_backend_lock;
std::unique_ptr<rp::AudioStreamBackend> g_backend; // guarded by g_backend_lock

rp::AudioStreamBackend *backend()
{
	std::lock_guard g(g_backend_lock);
	if (!g_backend)
		g_backend = rp::makePulseAudioStreamBackend("Rovuzo");
	return g_backend.get();
}

struct Module {
	const char *name;
	struct auplay *play = nullptr;
	struct ausrc *src = nullptr;
};
Module g_coreaudio{"coreaudio"};
Module g_audiounit{"audiounit"};

bool is_default(const char *dev)
{
	return !dev || !*dev || !strcasecmp(dev, "default");
}

bool format_ok(int fmt)
{
	return fmt == AUFMT_S16LE || fmt == AUFMT_FLOAT || fmt == AUFMT_S24_3LE;
}

// The server's name of the device called dev (its shown name or the
// server's own, without case). ENODEV for none; the list error.
int find_device(rp::StreamDirection dir, const char *dev, std::string *out, rp::DeviceInfo *info)
{
	std::vector<rp::DeviceInfo> list;
	if (int err = backend()->listDevices(dir, &list))
		return err == RV_EPIPE ? RV_ENODEV : err;
	for (const rp::DeviceInfo &d : list) {
		const bool want = dev ? (!strcasecmp(d.description.c_str(), dev) || !strcasecmp(d.name.c_str(), dev))
				      : d.is_default;
		if (want) {
			*out = d.name;
			if (info)
				*info = d;
			return 0;
		}
	}
	return RV_ENODEV;
}

struct dev_st {
	std::mutex lock; // the handlers
	auplay_write_h *wh = nullptr;
	ausrc_read_h *rh = nullptr;
	ausrc_error_h *errh = nullptr;
	void *arg = nullptr;
	enum aufmt fmt = AUFMT_S16LE;
	uint32_t srate = 0;
	uint8_t ch = 0;
	std::vector<uint8_t> conv;
	uint64_t frames = 0;
	std::unique_ptr<rp::AudioStream> stream;
};

void dev_destructor(void *arg)
{
	auto *st = static_cast<struct dev_st *>(arg);
	{
		std::lock_guard g(st->lock);
		st->wh = nullptr;
		st->rh = nullptr;
		st->errh = nullptr;
	}
	st->stream.reset(); // no callback runs after this
	st->~dev_st();
}

void render(struct dev_st *st, int16_t *out, uint32_t frames)
{
	const size_t sampc = (size_t)frames * st->ch;
	std::lock_guard g(st->lock);
	if (!st->wh) {
		std::fill(out, out + sampc, (int16_t)0);
		return;
	}
	struct auframe af;
	if (st->fmt == AUFMT_S16LE) {
		auframe_init(&af, AUFMT_S16LE, out, sampc, st->srate, st->ch);
		st->wh(&af, st->arg);
		return;
	}
	st->conv.resize(sampc * aufmt_sample_size(st->fmt));
	auframe_init(&af, st->fmt, st->conv.data(), sampc, st->srate, st->ch);
	st->wh(&af, st->arg);
	auconv_to_s16(out, st->fmt, st->conv.data(), sampc);
}

void capture(struct dev_st *st, const int16_t *in, uint32_t frames)
{
	const size_t sampc = (size_t)frames * st->ch;
	std::lock_guard g(st->lock);
	if (!st->rh)
		return;
	struct auframe af;
	if (st->fmt == AUFMT_S16LE) {
		auframe_init(&af, AUFMT_S16LE, const_cast<int16_t *>(in), sampc, st->srate, st->ch);
	} else {
		st->conv.resize(sampc * aufmt_sample_size(st->fmt));
		auconv_from_s16(st->fmt, st->conv.data(), in, sampc);
		auframe_init(&af, st->fmt, st->conv.data(), sampc, st->srate, st->ch);
	}
	af.timestamp = st->frames * 1000000 / st->srate;
	st->frames += frames;
	st->rh(&af, st->arg);
}

void failed(struct dev_st *st, const char *mod, int err)
{
	dbg_printf(DBG_WARNING, "%s: device stream failed (%m)\n", mod, err);
	std::lock_guard g(st->lock);
	if (st->errh)
		st->errh(err, "device failed", st->arg);
}

uint32_t buffer_count(const char *key, uint32_t def, uint32_t lo, uint32_t hi, bool *given)
{
	uint32_t v = def;
	*given = conf_cur() && !conf_get_u32(conf_cur(), key, &v);
	return std::clamp(v, lo, hi);
}

// Opens a stream for a player (dir playback) or a source of module mod.
int open_dev(struct dev_st **stp, const char *mod, rp::StreamDirection dir, int fmt, uint32_t srate, uint8_t ch,
	const char *dev)
{
	const bool play = dir == rp::StreamDirection::playback;
	const bool au = !strcmp(mod, "audiounit");
	const char *role = play ? "player" : (au ? "record" : "recorder");
	if (!aufmt_sample_size((enum aufmt)fmt) || !format_ok(fmt))
		return RV_ENOTSUP;
	if (!srate || !ch || ch > 2)
		return RV_EINVAL;

	std::string name;
	rp::DeviceInfo info;
	if (!is_default(dev)) {
		if (!au)
			dbg_printf(DBG_INFO, "%s: %s: using configured device\n", mod, role);
		const int err = find_device(dir, dev, &name, &info);
		if (err) {
			dbg_printf(DBG_WARNING, "%s: %s: configured device not found\n", mod, role);
			return err;
		}
		if (au)
			dbg_printf(DBG_INFO, "%s: %s: using configured device\n", mod, role);
	} else if (au) {
		std::string ignored;
		(void)find_device(dir, nullptr, &ignored, &info);
	}

	if (!au) {
		bool given = false;
		const uint32_t n = play ? buffer_count("coreaudio_play_bufc", 6, 2, 6, &given)
					: buffer_count("coreaudio_rec_bufc", 3, 2, 3, &given);
		if (given)
			dbg_printf(DBG_INFO, "coreaudio: %s: buffers=%u\n", play ? "player" : "recorder", n);
	} else if (info.format.rate) {
		if (play) {
			dbg_printf(DBG_DEBUG, "audiounit: player hardware sample rate is now at %f Hz\n",
				(double)info.format.rate);
		} else {
			dbg_printf(DBG_INFO, "audiounit: record hardware sample rate is now at %f Hz\n",
				(double)info.format.rate);
			if (info.format.rate != srate)
				dbg_printf(DBG_INFO, "audiounit: record: enable resampler %.1f -> %u Hz\n",
					(double)info.format.rate, srate);
		}
	}

	void *mem = mem_zalloc(sizeof(struct dev_st), dev_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) dev_st;
	st->fmt = (enum aufmt)fmt;
	st->srate = srate;
	st->ch = ch;
	*stp = st;
	return 0;
}

int start(struct dev_st *st, const char *mod, rp::StreamDirection dir, const char *dev, uint32_t ptime)
{
	std::string name;
	if (!is_default(dev) && find_device(dir, dev, &name, nullptr))
		return RV_ENODEV;
	rp::StreamCallbacks cb;
	if (dir == rp::StreamDirection::playback)
		cb.render = [st](int16_t *out, uint32_t frames) { render(st, out, frames); };
	else
		cb.capture = [st](const int16_t *in, uint32_t frames) { capture(st, in, frames); };
	cb.failed = [st, mod](int err) { failed(st, mod, err); };
	const uint32_t frames = std::max<uint32_t>(1, st->srate * (ptime ? ptime : 20) / 1000);
	const int err = backend()->open(dir, name, {st->srate, st->ch}, frames, std::move(cb), &st->stream);
	if (err) {
		if (!strcmp(mod, "audiounit"))
			dbg_printf(DBG_WARNING, "audiounit: %s failed: %m\n",
				dir == rp::StreamDirection::playback ? "player" : "record", err);
		else
			dbg_printf(DBG_WARNING, "coreaudio: stream open error: %m\n", err);
		return RV_ENODEV;
	}
	return 0;
}

template <Module *M>
int play_alloc(struct auplay_st **stp, const struct auplay *ap, struct auplay_prm *prm, const char *dev,
	auplay_write_h *wh, void *arg)
{
	if (!stp || !ap || !prm)
		return RV_EINVAL;
	struct dev_st *st = nullptr;
	int err = open_dev(&st, M->name, rp::StreamDirection::playback, prm->fmt, prm->srate, prm->ch, dev);
	if (err)
		return err;
	st->wh = wh;
	st->arg = arg;
	if ((err = start(st, M->name, rp::StreamDirection::playback, dev, prm->ptime))) {
		mem_deref(st);
		return err;
	}
	*stp = reinterpret_cast<struct auplay_st *>(st);
	return 0;
}

template <Module *M>
int src_alloc(struct ausrc_st **stp, const struct ausrc *as, struct ausrc_prm *prm, const char *dev, ausrc_read_h *rh,
	ausrc_error_h *errh, void *arg)
{
	if (!stp || !as || !prm)
		return RV_EINVAL;
	struct dev_st *st = nullptr;
	int err = open_dev(&st, M->name, rp::StreamDirection::record, prm->fmt, prm->srate, prm->ch, dev);
	if (err)
		return err;
	st->rh = rh;
	st->errh = errh;
	st->arg = arg;
	if ((err = start(st, M->name, rp::StreamDirection::record, dev, prm->ptime))) {
		mem_deref(st);
		return err;
	}
	*stp = reinterpret_cast<struct ausrc_st *>(st);
	return 0;
}

// Without a reachable server the module cannot start: said in the core's
// log, where the engine's reader sees it.
void unreachable(const char *mod, int err)
{
	if (err == RV_EPIPE)
		log_warning("%s: sound server not reachable\n", mod);
	else if (err == RV_ETIMEDOUT)
		log_warning("%s: sound server not answering\n", mod);
	else
		log_warning("%s: device list failed (%m)\n", mod, err);
}

int fill_list(struct list *l, rp::StreamDirection dir)
{
	std::vector<rp::DeviceInfo> list;
	if (int err = backend()->listDevices(dir, &list)) {
		unreachable("coreaudio", err);
		return RV_ENODEV;
	}
	for (const rp::DeviceInfo &d : list)
		if (int err = mediadev_add(l, d.description.empty() ? d.name.c_str() : d.description.c_str()))
			return err;
	return 0;
}

template <Module *M>
int do_register()
{
	int err = auplay_register(&M->play, uacore_auplayl(), M->name, play_alloc<M>);
	if (!err)
		err = ausrc_register(&M->src, uacore_ausrcl(), M->name, src_alloc<M>);
	return err;
}

// With both modules closed the server connection goes too (their device
// states, which hold its streams, are gone before a module closes).
template <Module *M>
void do_close()
{
	M->play = static_cast<struct auplay *>(mem_deref(M->play));
	M->src = static_cast<struct ausrc *>(mem_deref(M->src));
	if (!g_coreaudio.play && !g_coreaudio.src && !g_audiounit.play && !g_audiounit.src) {
		std::lock_guard g(g_backend_lock);
		g_backend.reset();
	}
}

} // namespace

int coreaudio_module_init(void)
{
	int err = do_register<&g_coreaudio>();
	if (!err) {
		// A server that did not answer for the players is not asked
		// again for the sources.
		err = fill_list(&g_coreaudio.play->dev_list, rp::StreamDirection::playback);
		if (!err)
			err = fill_list(&g_coreaudio.src->dev_list, rp::StreamDirection::record);
	}
	if (err)
		do_close<&g_coreaudio>();
	return err;
}

int coreaudio_module_close(void)
{
	do_close<&g_coreaudio>();
	return 0;
}

int audiounit_module_init(void)
{
	std::vector<rp::DeviceInfo> list;
	if (int err = backend()->listDevices(rp::StreamDirection::playback, &list)) {
		unreachable("audiounit", err);
		log_warning("audiounit: AUHAL not found\n");
		do_close<&g_audiounit>();
		return RV_ENOENT;
	}
	dbg_printf(DBG_DEBUG, "audiounit: using component '%s'\n", "PulseAudio");
	const int err = do_register<&g_audiounit>();
	if (err)
		do_close<&g_audiounit>();
	return err;
}

int audiounit_module_close(void)
{
	do_close<&g_audiounit>();
	return 0;
}
