// "ausine": a source generating a sine tone at a quarter of full scale.
#include <uacore/audev.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/thread.h>
#include <base/tmr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t DEFAULT_PTIME = 20;

enum ch_mode : int {
	CH_BOTH = 0,
	CH_LEFT = 1,
	CH_RIGHT = 2,
	CH_MONO = 3,
};

struct ausrc *g_src = nullptr;

struct sine_st {
	uint32_t freq = 0;
	int mode = CH_BOTH;
	// Taking whole seconds off leaves no jump in the tone: freq is a whole number of Hz, so each
	// full second holds whole cycles.
	double position = 0; // seconds, 0 <= position < 1
	size_t sampc = 0;
	struct ausrc_prm prm = {};
	thrd_t thr{};
	std::atomic<bool> run{false};
	bool started = false;
	ausrc_read_h *rh = nullptr;
	void *arg = nullptr;
};

// The thread reads st until it ends, so the join must finish before the members are destroyed.
// Without a started thread there is nothing to join.
void destructor(void *arg)
{
	auto *st = static_cast<struct sine_st *>(arg);
	if (st->started) {
		dbg_printf(DBG_DEBUG, "ausine: stopping play thread\n");
		st->run = false;
		(void)thrd_join(st->thr, nullptr);
	}
	st->~sine_st();
}

// Stores v at sample index i, not frame index. The 0.25 peak becomes (int16_t)(0.25 * 32767) =
// 8191 in S16 and stays 0.25 in float.
void put(struct sine_st *st, void *buf, size_t i, double v)
{
	if (st->prm.fmt == AUFMT_FLOAT)
		static_cast<float *>(buf)[i] = (float)v;
	else
		static_cast<int16_t *>(buf)[i] = (int16_t)(v * 32767);
}

// Paces itself against the clock: ts is the time the next packet is due, in milliseconds. The
// first packet is due at once, and a thread that fell behind sends without sleeping until ts has
// caught up.
int sine_thread(void *arg)
{
	auto *st = static_cast<struct sine_st *>(arg);
	const size_t ssize = st->prm.fmt == AUFMT_FLOAT ? sizeof(float) : sizeof(int16_t);
	std::vector<uint8_t> buf(st->sampc * ssize);
	const uint32_t rate = st->prm.srate;
	// sampc counts the samples of both channels. At 48000 Hz stereo and 20 ms it is 1920, which
	// makes 960 frames.
	const size_t frames = st->prm.ch == 2 ? st->sampc / 2 : st->sampc;
	uint64_t ts = tmr_jiffies();
	while (st->run) {
		if (ts > tmr_jiffies()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(4));
			continue;
		}
		for (size_t j = 0; j < frames; ++j) {
			const double v = std::sin(2 * M_PI * st->freq * (st->position + (double)j / rate)) * 0.25;
			switch (st->mode) {
			case CH_BOTH:
				put(st, buf.data(), 2 * j, v);
				put(st, buf.data(), 2 * j + 1, v);
				break;
			case CH_LEFT:
				put(st, buf.data(), 2 * j, v);
				put(st, buf.data(), 2 * j + 1, 0);
				break;
			case CH_RIGHT:
				put(st, buf.data(), 2 * j, 0);
				put(st, buf.data(), 2 * j + 1, v);
				break;
			default:
				put(st, buf.data(), j, v);
				break;
			}
		}
		double ip;
		st->position = std::modf(st->position + (double)frames / rate, &ip);
		struct auframe af;
		auframe_init(&af, (enum aufmt)st->prm.fmt, buf.data(), st->sampc, rate, st->prm.ch);
		// Milliseconds to microseconds; the due time is used, not the actual sending time, so
		// timestamps step evenly by ptime.
		af.timestamp = ts * 1000;
		st->rh(&af, st->arg);
		ts += st->prm.ptime;
	}
	return 0;
}

int alloc(struct ausrc_st **stp, const struct ausrc *as, struct ausrc_prm *prm, const char *dev, ausrc_read_h *rh,
	ausrc_error_h *, void *arg)
{
	if (!dev || !stp || !as || !prm || !rh)
		return RV_EINVAL;
	if (prm->fmt != AUFMT_S16LE && prm->fmt != AUFMT_FLOAT) {
		dbg_printf(DBG_WARNING, "ausine: unsupported sample format (%s)\n", aufmt_name((enum aufmt)prm->fmt));
		return RV_ENOTSUP;
	}
	if (prm->ch != 1 && prm->ch != 2)
		return RV_ENOTSUP;
	// An empty device means 440 Hz. With "1000,stereo_left" strtol stops at the comma and gives
	// 1000; text without a leading number gives 0, which the range check below refuses.
	const long freq = *dev ? std::strtol(dev, nullptr, 10) : 440;
	const char *comma = std::strchr(dev, ',');
	int mode = CH_BOTH;
	if (comma && !std::strcmp(comma + 1, "stereo_left"))
		mode = CH_LEFT;
	else if (comma && !std::strcmp(comma + 1, "stereo_right"))
		mode = CH_RIGHT;
	// One channel overrides any suffix, because the stereo modes write two samples per frame and
	// would run past a mono buffer.
	if (prm->ch == 1)
		mode = CH_MONO;
	if (freq < 10 || freq > 20000) {
		dbg_printf(DBG_WARNING, "ausine: frequency must be between 10 and 20000 Hz\n");
		return RV_ENOTSUP;
	}
	if (!prm->ptime)
		prm->ptime = DEFAULT_PTIME;

	// Zeroed memory is not enough for the atomic and the member defaults, hence the placement new
	// here and the explicit destructor call in destructor().
	void *mem = mem_zalloc(sizeof(struct sine_st), destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) sine_st;
	st->freq = (uint32_t)freq;
	st->mode = mode;
	st->prm = *prm;
	st->rh = rh;
	st->arg = arg;
	st->sampc = (size_t)prm->srate * prm->ch * prm->ptime / 1000;
	dbg_printf(DBG_INFO, "ausine: %u Hz, %d channels, frequency %d Hz CH_MODE: %d\n", prm->srate, prm->ch,
		(int)freq, mode);
	dbg_printf(DBG_INFO, "ausine: audio ptime=%u sampc=%zu\n", prm->ptime, st->sampc);
	// A very low rate can round down to no samples at all, such as 40 * 1 * 20 / 1000 = 0.
	if (!st->sampc) {
		mem_deref(st);
		return RV_EINVAL;
	}
	// Set before the thread exists, or its loop could see false and end at once.
	st->run = true;
	const int err = thread_create_name(&st->thr, "ausine", sine_thread, st);
	if (err) {
		st->run = false;
		mem_deref(st);
		return err;
	}
	// Set only after the thread was created, so the error path above never joins a thread that is
	// not there.
	st->started = true;
	*stp = reinterpret_cast<struct ausrc_st *>(st);
	return 0;
}

} // namespace

int ausine_module_init(void)
{
	return ausrc_register(&g_src, uacore_ausrcl(), "ausine", alloc);
}

int ausine_module_close(void)
{
	g_src = static_cast<struct ausrc *>(mem_deref(g_src));
	return 0;
}
