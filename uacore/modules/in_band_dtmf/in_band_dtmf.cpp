// "in_band_dtmf": DTMF tones played into a call's outgoing audio, and
// detected in its received audio.
#include <uacore/audio.h>
#include <uacore/aufilters.h>
#include <uacore/auutil.h>
#include <uacore/call.h>
#include <uacore/cmd.h>
#include <uacore/mediareg.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/list.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t TONE_MS = 100;
constexpr uint32_t GAP_MS = 100;
constexpr uint64_t RELEASE_MS = 50;
constexpr uint64_t POLL_MS = 10;

struct enc_st {
	struct aufilt_enc_st hdr;
	struct le le_all;
	const struct audio *au = nullptr;
	uint32_t srate = 0;
	std::mutex lock;              // pending samples
	std::vector<int16_t> pending; // guarded by lock
	size_t pos = 0;               // guarded by lock
};

struct dec_st {
	struct aufilt_dec_st hdr;
	const struct audio *au = nullptr;
	struct dtmf_dec *dec = nullptr;
	struct tmr tmr = {};
	std::mutex lock; // the digit being held
	int digit = 0;
	uint64_t last_ms = 0;
	bool down = false;
	bool arming = false; // a press asked the SIP thread to start the poll timer
};

// Encoder states of every stream, oldest first; guarded by g_lock.
std::mutex g_lock;
struct list g_encl = LIST_INIT;

void enc_destructor(void *arg)
{
	auto *st = static_cast<struct enc_st *>(arg);
	{
		std::lock_guard g(g_lock);
		list_unlink(&st->le_all);
	}
	st->~enc_st();
}

int encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct enc_st), enc_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) enc_st;
	st->au = static_cast<const struct audio *>(arg);
	st->srate = prm->srate;
	{
		std::lock_guard g(g_lock);
		list_append(&g_encl, &st->le_all, st);
	}
	*stp = &st->hdr;
	return 0;
}

int encode(struct aufilt_enc_st *hdr, struct auframe *af)
{
	auto *st = reinterpret_cast<struct enc_st *>(hdr);
	if (!st || !af)
		return RV_EINVAL;
	std::lock_guard g(st->lock);
	if (st->pos >= st->pending.size())
		return 0;
	if (af->fmt != AUFMT_S16LE) {
		dbg_printf(DBG_WARNING, "in_band_dtmf: sample format %s not supported\n", aufmt_name(af->fmt));
		return RV_EINVAL;
	}
	auto *s = static_cast<int16_t *>(af->sampv);
	const size_t n = std::min(af->sampc, st->pending.size() - st->pos);
	std::memcpy(s, st->pending.data() + st->pos, n * sizeof(int16_t));
	st->pos += n;
	af->level = AULEVEL_UNDEF;
	if (st->pos >= st->pending.size()) {
		st->pending.clear();
		st->pos = 0;
	}
	return 0;
}

void dec_destructor(void *arg)
{
	auto *st = static_cast<struct dec_st *>(arg);
	base_thread_async_main_cancel(st);
	tmr_cancel(&st->tmr);
	mem_deref(st->dec);
	st->~dec_st();
}

// Runs on the receive thread: the press is reported at once and its time
// kept; the release is reported by the poll timer on the SIP thread's loop,
// which runs only while a digit is held.
void poll_timer(void *arg);

void arm_poll(int, void *arg)
{
	auto *st = static_cast<struct dec_st *>(arg);
	{
		std::lock_guard g(st->lock);
		st->arming = false;
	}
	if (!tmr_isrunning(&st->tmr))
		tmr_start(&st->tmr, POLL_MS, poll_timer, st);
}

void on_digit(char digit, void *arg)
{
	auto *st = static_cast<struct dec_st *>(arg);
	bool arm;
	int held = 0;
	{
		std::lock_guard g(st->lock);
		// The detector reports each tone once: a digit still held when the
		// next tone comes (its poll was late) is released first.
		if (st->down)
			held = st->digit;
		st->digit = digit;
		st->last_ms = tmr_jiffies();
		st->down = true;
		arm = !st->arming;
		st->arming = true;
	}
	if (arm && base_thread_async_main_id(st, nullptr, arm_poll, st)) {
		std::lock_guard g(st->lock);
		st->arming = false;
	}
	if (held)
		audio_call_telev_handler(st->au, held, true);
	audio_call_telev_handler(st->au, digit, false);
}

// Reports the release 50 ms after the last detection.
void poll_timer(void *arg)
{
	auto *st = static_cast<struct dec_st *>(arg);
	int digit = 0;
	{
		std::lock_guard g(st->lock);
		if (!st->down)
			return;
		if (tmr_jiffies() < st->last_ms + RELEASE_MS) {
			tmr_start(&st->tmr, POLL_MS, poll_timer, st);
			return;
		}
		st->down = false;
		digit = st->digit;
	}
	audio_call_telev_handler(st->au, digit, true);
}

int decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm)
		return RV_EINVAL;
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct dec_st), dec_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) dec_st;
	st->au = static_cast<const struct audio *>(arg);
	const int err = dtmf_dec_alloc(&st->dec, prm->srate, prm->ch, on_digit, st);
	if (err) {
		mem_deref(st);
		return err;
	}
	*stp = &st->hdr;
	return 0;
}

int decode(struct aufilt_dec_st *hdr, struct auframe *af)
{
	auto *st = reinterpret_cast<struct dec_st *>(hdr);
	if (!st || !af)
		return RV_EINVAL;
	if (af->fmt != AUFMT_S16LE) {
		dbg_printf(DBG_WARNING, "in_band_dtmf: sample format %s not supported\n", aufmt_name(af->fmt));
		return RV_EINVAL;
	}
	dtmf_dec_probe(st->dec, static_cast<const int16_t *>(af->sampv), af->sampc);
	return 0;
}

struct enc_st *find_locked(const struct audio *au)
{
	for (struct le *le = g_encl.head; le; le = le->next) {
		auto *st = static_cast<struct enc_st *>(le->data);
		if (st->au == au)
			return st;
	}
	return nullptr;
}

int queue_digits(struct enc_st *st, const char *seq)
{
	std::vector<int16_t> add;
	for (const char *p = seq; *p; ++p) {
		const int c = std::toupper((unsigned char)*p);
		if (!std::strchr("0123456789*#ABCD", c) || !c) {
			dbg_printf(DBG_WARNING, "in_band_dtmf: skip unsupported DTMF character: %c\n", *p);
			continue;
		}
		struct mbuf *mb = mbuf_alloc((size_t)st->srate * 2);
		if (!mb)
			return RV_ENOMEM;
		int err = autone_dtmf(mb, st->srate, c);
		if (err) {
			mem_deref(mb);
			return err;
		}
		const size_t tone = (size_t)st->srate * TONE_MS / 1000;
		const auto *s = reinterpret_cast<const int16_t *>(mb->buf);
		add.insert(add.end(), s, s + tone);
		add.insert(add.end(), (size_t)st->srate * GAP_MS / 1000, 0);
		mem_deref(mb);
	}
	std::lock_guard g(st->lock);
	st->pending.insert(st->pending.end(), add.begin(), add.end());
	return 0;
}

// The one established call that is not on hold, or null when there is
// none or more than one.
struct call *active_call(bool *several)
{
	struct call *found = nullptr;
	*several = false;
	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		for (struct le *cl = list_head(ua_calls(static_cast<struct ua *>(le->data))); cl; cl = cl->next) {
			auto *call = static_cast<struct call *>(cl->data);
			if (call_state(call) != CALL_STATE_ESTABLISHED || call_is_onhold(call))
				continue;
			if (found)
				*several = true;
			found = call;
		}
	}
	return *several ? nullptr : found;
}

} // namespace

// Never to some other call than the named or active one: a PIN must not
// reach another party.
int in_band_dtmf_cmd_send(struct base_print_target *, void *arg)
{
	auto *carg = static_cast<const struct cmd_arg *>(arg);
	{
		std::lock_guard g(g_lock);
		if (list_isempty(&g_encl)) {
			dbg_printf(DBG_WARNING, "in_band_dtmf: no active call\n");
			return RV_EINVAL;
		}
	}
	if (!carg || !carg->prm || !*carg->prm) {
		dbg_printf(DBG_WARNING, "in_band_dtmf: Missing parameter. Usage:\nin_band_dtmf_send <sequence>\n"
					"sequence Sequence of DTMF tones to encode.\n");
		return RV_EINVAL;
	}
	struct call *call = static_cast<struct call *>(carg->data);
	if (!call) {
		bool several = false;
		call = active_call(&several);
		if (several) {
			dbg_printf(DBG_WARNING, "in_band_dtmf: more than one active call; name the call\n");
			return RV_EINVAL;
		}
	}
	if (!call) {
		dbg_printf(DBG_WARNING, "in_band_dtmf: no active call\n");
		return RV_EINVAL;
	}
	return in_band_dtmf_send(call_audio(call), carg->prm);
}

namespace {

const struct cmd g_cmds[] = {
	{"in_band_dtmf_send", 0, CMD_PRM, "Send digit(s) as in-band DTMF tone", in_band_dtmf_cmd_send},
};

struct aufilt g_filt = {{}, "in_band_dtmf", false, encupd, encode, decupd, decode};

} // namespace

int in_band_dtmf_send(const struct audio *au, const char *seq)
{
	if (!au || !seq)
		return RV_EINVAL;
	std::lock_guard g(g_lock);
	struct enc_st *st = find_locked(au);
	if (!st) {
		dbg_printf(DBG_WARNING, "in_band_dtmf: no active call\n");
		return RV_EINVAL;
	}
	return queue_digits(st, seq);
}

size_t in_band_dtmf_pending(const struct audio *au)
{
	std::lock_guard g(g_lock);
	struct enc_st *st = find_locked(au);
	if (!st)
		return 0;
	std::lock_guard g2(st->lock);
	return st->pending.size() - st->pos;
}

int in_band_dtmf_module_init(void)
{
	aufilt_register(uacore_aufiltl(), &g_filt);
	// Without the core's command registry (a filter used on its own) there
	// is nothing to register with.
	const int err =
		uacore_commands() ? cmd_register(uacore_commands(), g_cmds, sizeof(g_cmds) / sizeof(g_cmds[0])) : 0;
	if (err)
		aufilt_unregister(&g_filt);
	return err;
}

int in_band_dtmf_module_close(void)
{
	cmd_unregister(uacore_commands(), g_cmds);
	aufilt_unregister(&g_filt);
	return 0;
}
