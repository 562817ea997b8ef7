// "vumeter": measures the level of transmitted and received audio and
// reports it to the audio stream every 500 ms.
#include <uacore/audev.h>
#include <uacore/audio.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Keeps the latest level of the audio passing through a filter, with a separate state for each
// direction. The encode and decode entries both end in one measuring step that stores the level in
// atomics; a timer handler reads them, prints a bar to stderr if configured and hands the level to
// the audio object. The timer starts with the state and is cancelled by its destructor.
struct vumeter_st {
	// Must stay the first member: the callbacks cast the header pointer straight to the whole
	// state and back.
	union {
		struct aufilt_enc_st enc;
		struct aufilt_dec_st dec;
	} hdr;
	const struct audio *au = nullptr;
	std::atomic<double> level{0};
	std::atomic<bool> started{false};
	struct tmr tmr = {};
	bool tx = false;
};

bool g_stderr = false;

void destructor(void *arg)
{
	auto *st = static_cast<struct vumeter_st *>(arg);
	tmr_cancel(&st->tmr);
	st->~vumeter_st();
}

void print_bar(bool tx, double level)
{
	char bar[32];
	vumeter_bar(bar, sizeof(bar), level);
	(void)base_fprintf(stderr, "\033[%dG", tx ? 60 : 80);
	(void)base_fprintf(stderr, " \033[%dm%s\033[;m\r", tx ? 31 : 32, bar);
}

void tmr_handler(void *arg)
{
	auto *st = static_cast<struct vumeter_st *>(arg);
	// Re-armed before the check below, so the timer keeps running while no frame has arrived yet.
	tmr_start(&st->tmr, 500, tmr_handler, st);
	// Without this, the initial level of 0 would be reported as if measured.
	if (!st->started.load())
		return;
	const double level = st->level.load();
	if (g_stderr)
		print_bar(st->tx, level);
	audio_level_put(st->au, st->tx, level);
}

int state_alloc(struct vumeter_st **stp, void *arg, bool tx)
{
	if (!stp)
		return RV_EINVAL;
	// A state that already exists is kept, with its timer running.
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct vumeter_st), destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) vumeter_st;
	st->au = static_cast<const struct audio *>(arg);
	st->tx = tx;
	tmr_start(&st->tmr, 100, tmr_handler, st);
	*stp = st;
	return 0;
}

int encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *, void *arg)
{
	return state_alloc(reinterpret_cast<struct vumeter_st **>(stp), arg, true);
}

int decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *, void *arg)
{
	return state_alloc(reinterpret_cast<struct vumeter_st **>(stp), arg, false);
}

int measure(struct vumeter_st *st, struct auframe *af)
{
	if (!st || !af)
		return RV_EINVAL;
	// Stored before the flag, so a handler that sees the flag set also sees a measured level.
	st->level = auframe_level(af);
	st->started = true;
	return 0;
}

int encode(struct aufilt_enc_st *st, struct auframe *af)
{
	return measure(reinterpret_cast<struct vumeter_st *>(st), af);
}

int decode(struct aufilt_dec_st *st, struct auframe *af)
{
	return measure(reinterpret_cast<struct vumeter_st *>(st), af);
}

struct aufilt g_filt = {{}, "vumeter", false, encupd, encode, decupd, decode};

} // namespace

void vumeter_bar(char *buf, size_t sz, double level)
{
	if (!buf || !sz)
		return;
	// Maps -96..0 to 0..16: a level of -48 gives 8 marks.
	int n = (int)((level + 96.0) / 96.0 * 16);
	// Capped at 15 to leave room in eq for the terminator, so level 0 shows 15 marks and a blank.
	n = n < 0 ? 0 : (n > 15 ? 15 : n);
	char eq[16];
	std::memset(eq, '=', (size_t)n);
	eq[n] = '\0';
	(void)std::snprintf(buf, sz, "[%-16s]", eq);
}

int vumeter_module_init(const struct conf *conf)
{
	bool on = false;
	if (conf && !conf_get_bool(conf, "vumeter_stderr", &on))
		g_stderr = on;
	else
		g_stderr = false;
	aufilt_register(uacore_aufiltl(), &g_filt);
	return 0;
}

int vumeter_module_close(void)
{
	aufilt_unregister(&g_filt);
	return 0;
}
