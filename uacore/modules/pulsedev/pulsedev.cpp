// "coreaudio" and "audiounit": players and sources on the sound server
// (PulseAudio), under the names of the two legacy device backends. The
// server converts the rate; 16-bit samples cross to the server and other
// stream formats are converted here.
//
// The server's real-time callbacks only move samples through a ring sized
// at open: they take no lock and allocate nothing. Each device has a worker
// thread that calls the player's write handler and the source's read
// handler one packet time at a time, so a handler that waits (the transmit
// side holds its lock while it sends) never holds up the server.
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

#include "pulsedev.h"
#include "sample_ring.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace rp = rovuzo::platform;

namespace {

std::mutex g_backend_lock;
std::unique_ptr<rp::AudioStreamBackend> g_backend; // guarded by g_backend_lock
std::unique_ptr<rp::AudioStreamBackend> g_given;   // guarded by g_backend_lock

rp::AudioStreamBackend *backend()
{
	std::lock_guard g(g_backend_lock);
	if (g_given)
		return g_given.get();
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
	std::mutex lock; // the handlers (worker thread and destructor; never the server's thread)
	auplay_write_h *wh = nullptr;
	ausrc_read_h *rh = nullptr;
	ausrc_error_h *errh = nullptr;
	void *arg = nullptr;
	const char *mod = "";
	bool play = false;
	enum aufmt fmt = AUFMT_S16LE;
	uint32_t srate = 0;
	uint8_t ch = 0;
	size_t packet = 0; // samples of one packet time
	// Made at start, before the stream; only the worker uses the buffers.
	std::unique_ptr<pulsedev::SampleRing> ring;
	std::vector<int16_t> pcm;
	std::vector<uint8_t> conv;
	uint64_t frames = 0;
	// Written by the server's thread, read by the worker.
	std::atomic<size_t> wanted{0}; // largest render request, in samples
	std::atomic<int> error{0};
	std::atomic<bool> stop{false};
	std::counting_semaphore<> wake{0};
	std::thread worker;
	std::unique_ptr<rp::AudioStream> stream;
};

void dev_destructor(void *arg)
{
	auto *st = static_cast<struct dev_st *>(arg);
	if (st->worker.joinable()) {
		st->stop.store(true);
		st->wake.release();
		st->worker.join(); // no handler runs after this
	}
	st->stream.reset(); // no callback runs after this
	st->~dev_st();
}

// The server's thread: what the worker made, silence for what it has not.
void render(struct dev_st *st, int16_t *out, uint32_t frames)
{
	const size_t sampc = (size_t)frames * st->ch;
	if (sampc > st->wanted.load(std::memory_order_relaxed))
		st->wanted.store(sampc, std::memory_order_relaxed);
	const size_t got = st->ring->pop(out, sampc);
	std::fill(out + got, out + sampc, (int16_t)0);
	st->wake.release();
}

// The server's thread: kept for the worker (what does not fit is lost).
void capture(struct dev_st *st, const int16_t *in, uint32_t frames)
{
	(void)st->ring->push(in, (size_t)frames * st->ch);
	st->wake.release();
}

void failed(struct dev_st *st, int err)
{
	int none = 0;
	if (st->error.compare_exchange_strong(none, err ? err : RV_EIO))
		st->wake.release();
}

// Worker: the player is kept a packet ahead of the largest request.
void fill_player(struct dev_st *st)
{
	const size_t target = std::min(st->ring->capacity(), std::max(2 * st->packet, st->wanted.load() + st->packet));
	while (st->ring->available() + st->packet <= target && !st->stop.load()) {
		struct auframe af;
		{
			std::lock_guard g(st->lock);
			if (!st->wh)
				return;
			if (st->fmt == AUFMT_S16LE) {
				auframe_init(&af, AUFMT_S16LE, st->pcm.data(), st->packet, st->srate, st->ch);
				st->wh(&af, st->arg);
			} else {
				auframe_init(&af, st->fmt, st->conv.data(), st->packet, st->srate, st->ch);
				st->wh(&af, st->arg);
				auconv_to_s16(st->pcm.data(), st->fmt, st->conv.data(), st->packet);
			}
		}
		(void)st->ring->push(st->pcm.data(), st->packet);
	}
}

// Worker: whole packets of what was captured go to the source's handler.
void drain_source(struct dev_st *st)
{
	while (st->ring->available() >= st->packet && !st->stop.load()) {
		(void)st->ring->pop(st->pcm.data(), st->packet);
		std::lock_guard g(st->lock);
		if (!st->rh)
			continue;
		struct auframe af;
		if (st->fmt == AUFMT_S16LE) {
			auframe_init(&af, AUFMT_S16LE, st->pcm.data(), st->packet, st->srate, st->ch);
		} else {
			auconv_from_s16(st->fmt, st->conv.data(), st->pcm.data(), st->packet);
			auframe_init(&af, st->fmt, st->conv.data(), st->packet, st->srate, st->ch);
		}
		af.timestamp = st->frames * 1000000 / st->srate;
		st->frames += st->packet / st->ch;
		st->rh(&af, st->arg);
	}
}

void work(struct dev_st *st)
{
	const auto tick = std::chrono::milliseconds(std::max<size_t>(1, st->packet / st->ch * 1000 / st->srate));
	bool told = false;
	while (!st->stop.load()) {
		(void)st->wake.try_acquire_for(tick);
		if (const int err = st->error.load(); err && !told) {
			told = true;
			dbg_printf(DBG_WARNING, "%s: device stream failed (%m)\n", st->mod, err);
			std::lock_guard g(st->lock);
			if (st->errh)
				st->errh(err, "device failed", st->arg);
		}
		if (st->play)
			fill_player(st);
		else
			drain_source(st);
	}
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
	const uint32_t frames = std::max<uint32_t>(1, st->srate * (ptime ? ptime : 20) / 1000);
	st->mod = mod;
	st->play = dir == rp::StreamDirection::playback;
	st->packet = (size_t)frames * st->ch;
	try {
		// Half a second, and at least sixteen packets.
		st->ring = std::make_unique<pulsedev::SampleRing>(
			std::max<size_t>(16 * st->packet, (size_t)st->srate * st->ch / 2));
		st->pcm.assign(st->packet, 0);
		st->conv.assign(st->packet * aufmt_sample_size(st->fmt), 0);
		st->worker = std::thread(work, st);
	} catch (const std::exception &) {
		return RV_ENOMEM;
	}
	rp::StreamCallbacks cb;
	if (st->play)
		cb.render = [st](int16_t *out, uint32_t n) { render(st, out, n); };
	else
		cb.capture = [st](const int16_t *in, uint32_t n) { capture(st, in, n); };
	cb.failed = [st](int err) { failed(st, err); };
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

void pulsedev_use_backend(std::unique_ptr<rp::AudioStreamBackend> backend)
{
	std::lock_guard g(g_backend_lock);
	g_given = std::move(backend);
}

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
