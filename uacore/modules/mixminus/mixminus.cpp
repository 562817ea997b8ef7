// "mixminus": local conference. Every stream in conference sends its own
// captured audio plus the received audio of every other stream in
// conference; each stream's encoder state holds one mix (an audio buffer)
// per other stream, filled by that stream's decoder.
#include <uacore/audio.h>
#include <uacore/aufilters.h>
#include <uacore/auutil.h>
#include <uacore/call.h>
#include <uacore/cmd.h>
#include <uacore/mediareg.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/aubuf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mem.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Size in samples, over all channels, of each scratch buffer below. decode, and encode while in
// conference, refuse larger frames, and mix_input_count caps its result here, so these arrays
// cannot overrun.
constexpr size_t MAX_SAMPC = 5760;

// One direction of one pair: audio of au waiting to be sent by the state that owns the mix. The
// decoder of au writes it and the owner's encode reads it, both under the owner's lock.
struct Mix {
	struct aubuf *ab = nullptr;
	const struct audio *au = nullptr; // the other participant
	uint32_t srate = 0;               // of the audio it carries, 0 = not yet known
	uint8_t ch = 0;
	// Set by the owner's encode once both ends are in conference. Until then decode skips the mix,
	// so no stale audio piles up.
	bool ready = false;
	~Mix() { mem_deref(ab); }
};

struct enc_st {
	// Must stay the first member: encode casts the header pointer back to the whole state.
	struct aufilt_enc_st hdr;
	struct le le_all;
	const struct audio *au = nullptr;
	struct aufilt_prm prm = {};
	std::mutex lock; // mixes
	std::vector<std::unique_ptr<Mix>> mixes;
	// Shared by all mixes of the state, so add_mix sets it up for each mix that needs converting.
	struct auresamp rs;
	int16_t rbuf[MAX_SAMPC];
	int16_t sbuf[MAX_SAMPC];
	int16_t cbuf[MAX_SAMPC];
};

struct dec_st {
	struct aufilt_dec_st hdr;
	const struct audio *au = nullptr;
	struct aufilt_prm prm = {};
	int16_t cbuf[MAX_SAMPC];
};

// Encoder states of every stream. Walked by decoders on the receive threads
// while the SIP thread adds and removes states: guarded by g_lock, taken
// before any state's own lock.
std::mutex g_lock;
struct list g_encl = LIST_INIT;

int mix_alloc(std::unique_ptr<Mix> *out, const struct audio *au, uint32_t srate, uint8_t ch)
{
	auto m = std::make_unique<Mix>();
	// 48000 Hz stereo gives wish = 48000 * 2 * 20 / 1000 = 1920 and an upper limit of 9600.
	const size_t wish = (size_t)srate * ch * 20 / 1000;
	const int err = aubuf_alloc(&m->ab, wish, wish * 5);
	if (err)
		return err;
	m->au = au;
	*out = std::move(m);
	return 0;
}

void enc_destructor(void *arg)
{
	auto *st = static_cast<struct enc_st *>(arg);
	{
		std::lock_guard g(g_lock);
		// Unlinked first, so the walk below meets only the other states. Each of them drops the
		// mix this stream was feeding.
		list_unlink(&st->le_all);
		for (struct le *le = g_encl.head; le; le = le->next) {
			auto *o = static_cast<struct enc_st *>(le->data);
			std::lock_guard g2(o->lock);
			std::erase_if(o->mixes, [st](const std::unique_ptr<Mix> &m) { return m->au == st->au; });
		}
	}
	// Decoders reach a state only through g_encl, so after the unlink they can no longer write
	// here and the state's own lock is not needed.
	for (auto &m : st->mixes)
		aubuf_flush(m->ab);
	// The state was built with placement new, so its C++ members are destroyed by hand.
	st->~enc_st();
}

// Joins a new stream to all existing ones. Each pair gets two mixes, one per direction: a third
// stream adds one mix to each of the two others and gets two itself. A state that already exists
// is kept as it is.
int encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm || !arg)
		return RV_EINVAL;
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct enc_st), enc_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) enc_st;
	st->au = static_cast<const struct audio *>(arg);
	st->prm = *prm;
	auresamp_init(&st->rs);

	int err = 0;
	{
		// Held over the whole walk and the append, so no decoder or other stream sees the new
		// state half joined.
		std::lock_guard g(g_lock);
		for (struct le *le = g_encl.head; le && !err; le = le->next) {
			auto *o = static_cast<struct enc_st *>(le->data);
			// Both directions are allocated before either is handed over, so a failed allocation
			// leaves no one-sided pair.
			std::unique_ptr<Mix> to_other, to_new;
			err = mix_alloc(&to_other, st->au, st->prm.srate, st->prm.ch);
			if (!err)
				err = mix_alloc(&to_new, o->au, o->prm.srate, o->prm.ch);
			if (err)
				break;
			{
				std::lock_guard g2(o->lock);
				o->mixes.push_back(std::move(to_other));
			}
			std::lock_guard g3(st->lock);
			st->mixes.push_back(std::move(to_new));
		}
		if (!err)
			list_append(&g_encl, &st->le_all, st);
	}
	// Must run after g_lock is released: the destructor takes that lock itself, and std::mutex is
	// not recursive.
	if (err) {
		mem_deref(st); // removes the mixes already handed to others
		return err;
	}
	*stp = &st->hdr;
	return 0;
}

// Decoder states are in no list and own no mixes. decode finds its targets by comparing au, so
// this must be the same audio pointer the encoder state was given.
int decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *arg)
{
	if (!stp || !prm || !arg)
		return RV_EINVAL;
	if (*stp)
		return 0;
	void *mem = mem_zalloc(sizeof(struct dec_st), [](void *p) { static_cast<struct dec_st *>(p)->~dec_st(); });
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) dec_st;
	st->au = static_cast<const struct audio *>(arg);
	st->prm = *prm;
	*stp = &st->hdr;
	return 0;
}

int decode(struct aufilt_dec_st *hdr, struct auframe *af)
{
	auto *dst = reinterpret_cast<struct dec_st *>(hdr);
	if (!dst || !af)
		return RV_EINVAL;
	if (af->sampc > MAX_SAMPC)
		return RV_EINVAL;
	// A shallow copy: format, rate and channels are changed on f alone, and converted samples go
	// to cbuf, so the caller's frame stays as it was.
	struct auframe f = *af;
	if (f.fmt != AUFMT_S16LE) {
		auconv_to_s16(dst->cbuf, f.fmt, f.sampv, f.sampc);
		f.fmt = AUFMT_S16LE;
		f.sampv = dst->cbuf;
	}
	const uint32_t srate = af->srate ? af->srate : dst->prm.srate;
	const uint8_t ch = af->ch ? af->ch : dst->prm.ch;
	f.srate = srate;
	f.ch = ch;
	std::lock_guard g(g_lock);
	for (struct le *le = g_encl.head; le; le = le->next) {
		auto *st = static_cast<struct enc_st *>(le->data);
		std::lock_guard g2(st->lock);
		for (auto &m : st->mixes) {
			if (m->au != dst->au || !m->ready)
				continue;
			// Recorded with the samples under the same lock, so encode sees the format that
			// belongs to the latest write.
			m->srate = srate;
			m->ch = ch;
			(void)aubuf_write_auframe(m->ab, &f);
		}
	}
	return 0;
}

// Samples of the mix that make sampc samples at rate and ch.
size_t mix_input_count(const Mix &m, uint32_t rate, uint8_t ch, size_t sampc)
{
	// Whole-number ratios, exact when one rate is a multiple of the other. For 320 mono samples at
	// 16000 Hz, a 48000 Hz mix needs 320 * 3 = 960, or 1920 if it is stereo. m.srate must not be
	// 0; encode skips such mixes.
	size_t inc = m.srate > rate ? sampc * (m.srate / rate) : sampc / (rate / m.srate);
	if (m.ch == 2 && ch == 1)
		inc *= 2;
	else if (m.ch == 1 && ch == 2)
		inc /= 2;
	return std::min(inc, MAX_SAMPC);
}

// Adds the mix's audio for this frame to s (16-bit, sampc samples).
int add_mix(struct enc_st *st, Mix &m, int16_t *s, size_t sampc)
{
	const uint32_t rate = st->prm.srate;
	const uint8_t ch = st->prm.ch;
	const int16_t *src = st->rbuf;
	// A leg with less than this frame's worth buffered adds silence.
	const size_t want = m.srate == rate && m.ch == ch ? sampc : mix_input_count(m, rate, ch, sampc);
	// The buffer counts bytes, want counts samples. A short buffer is left unread, so its audio is
	// still there for the next frame.
	if (aubuf_cur_size(m.ab) < want * sizeof(int16_t))
		return 0;
	if (m.srate == rate && m.ch == ch) {
		struct auframe f;
		auframe_init(&f, AUFMT_S16LE, st->rbuf, sampc, m.srate, m.ch);
		aubuf_read_auframe(m.ab, &f);
	} else {
		int err = auresamp_setup(&st->rs, m.srate, m.ch, rate, ch);
		if (err) {
			dbg_printf(DBG_WARNING, "mixminus/auresamp_setup error (%m)\n", err);
			return err;
		}
		const size_t inc = want;
		struct auframe f;
		auframe_init(&f, AUFMT_S16LE, st->rbuf, inc, m.srate, m.ch);
		aubuf_read_auframe(m.ab, &f);
		// Goes in as the room in sbuf and comes back as the number of samples made.
		size_t outc = MAX_SAMPC;
		err = auresamp(&st->rs, st->sbuf, &outc, st->rbuf, inc);
		if (err) {
			dbg_printf(DBG_WARNING, "mixminus/auresamp error (%m)\n", err);
			return err;
		}
		// The loop below reads sampc samples from sbuf, so any other count has to stop here.
		if (outc != sampc) {
			dbg_printf(DBG_WARNING, "mixminus/auresamp sample count error\n");
			return RV_EINVAL;
		}
		src = st->sbuf;
	}
	// Summed as int and clamped after each leg, so loud legs saturate instead of wrapping: 30000 +
	// 10000 gives 32767, and a third leg of -10000 then gives 22767, not 30000.
	for (size_t i = 0; i < sampc; ++i)
		s[i] = (int16_t)std::clamp((int)s[i] + src[i], -32767, 32767);
	return 0;
}

// Mixes the other legs into the frame in place. It takes only its own state's lock, never g_lock,
// which keeps the lock order. The frame is taken to be in the rate and channels of prm.
int encode(struct aufilt_enc_st *hdr, struct auframe *af)
{
	auto *st = reinterpret_cast<struct enc_st *>(hdr);
	if (!st || !af)
		return RV_EINVAL;
	std::lock_guard g(st->lock);
	const bool conf = audio_is_conference(st->au);
	// Outside conference the frame passes untouched. Clearing ready stops the decoders from
	// filling these mixes, and the flush keeps old audio out of a later conference.
	if (!conf) {
		for (auto &m : st->mixes) {
			if (m->ready) {
				aubuf_flush(m->ab);
				m->ready = false;
			}
		}
		return 0;
	}
	if (af->sampc > MAX_SAMPC)
		return RV_EINVAL;
	int16_t *s = static_cast<int16_t *>(af->sampv);
	const bool convert = af->fmt != AUFMT_S16LE;
	if (convert) {
		auconv_to_s16(st->cbuf, af->fmt, af->sampv, af->sampc);
		s = st->cbuf;
	}
	int err = 0;
	for (auto &m : st->mixes) {
		if (!audio_is_conference(m->au)) {
			if (m->ready) {
				aubuf_flush(m->ab);
				m->ready = false;
			}
			continue;
		}
		// The first frame with both ends in conference only opens the mix. Decoders fill it from
		// then on, and mixing can begin with the next frame.
		if (!m->ready) {
			aubuf_flush(m->ab);
			m->ready = true;
			continue;
		}
		if (!m->srate || !m->ch)
			continue;
		if ((err = add_mix(st, *m, s, af->sampc)))
			break;
	}
	// Also runs after a failed leg, so the frame keeps the legs added before the error.
	if (convert)
		auconv_from_s16(af->fmt, af->sampv, st->cbuf, af->sampc);
	// The samples may have changed, so a level measured earlier no longer describes them.
	af->level = AULEVEL_UNDEF;
	return err;
}

int cmd_conference(struct base_print_target *, void *)
{
	// Takes the calls that exist now. Results are ignored, so one call that fails does not keep
	// the rest out.
	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		for (struct le *cl = list_head(ua_calls(static_cast<struct ua *>(le->data))); cl; cl = cl->next) {
			auto *call = static_cast<struct call *>(cl->data);
			dbg_printf(DBG_INFO, "conference with %s\n", call_peeruri(call));
			(void)call_hold(call, false);
			(void)audio_set_conference(call_audio(call), true);
		}
	}
	return 0;
}

int cmd_debug(struct base_print_target *, void *)
{
	// Same lock order as decode. Decoders wait while the list is printed.
	std::lock_guard g(g_lock);
	for (struct le *le = g_encl.head; le; le = le->next) {
		auto *st = static_cast<struct enc_st *>(le->data);
		dbg_printf(DBG_INFO, "mixminus/enc au %p:ch %d srate %d fmt %s, is_conference (%s)\n",
			(const void *)st->au, st->prm.ch, st->prm.srate, aufmt_name((enum aufmt)st->prm.fmt),
			audio_is_conference(st->au) ? "true" : "false");
		std::lock_guard g2(st->lock);
		for (auto &m : st->mixes) {
			char text[256] = "";
			(void)base_snprintf(text, sizeof(text), "%H", aubuf_debug, (const void *)m->ab);
			dbg_printf(DBG_INFO, "\tmix au %p: ch %d srate %d %s\n", (const void *)m->au, m->ch, m->srate,
				text);
		}
	}
	return 0;
}

const struct cmd g_cmds[] = {
	{"conference", 'z', 0, "Start conference", cmd_conference},
	{"conference_debug", 'Z', 0, "Debug conference", cmd_debug},
};

struct aufilt g_filt = {{}, "mixminus", false, encupd, encode, decupd, decode};

} // namespace

int mixminus_module_init(void)
{
	aufilt_register(uacore_aufiltl(), &g_filt);
	// Without the core's command registry (a filter used on its own) there
	// is nothing to register with.
	const int err =
		uacore_commands() ? cmd_register(uacore_commands(), g_cmds, sizeof(g_cmds) / sizeof(g_cmds[0])) : 0;
	// The filter was registered first, so it is taken out again and a failed init leaves nothing
	// behind.
	if (err)
		aufilt_unregister(&g_filt);
	return err;
}

int mixminus_module_close(void)
{
	cmd_unregister(uacore_commands(), g_cmds);
	aufilt_unregister(&g_filt);
	return 0;
}
