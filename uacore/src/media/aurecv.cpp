/*
 * Turns received RTP audio payloads into PCM for playback. On the receive side, aurecv_receive
 * tracks timestamps, has decode_frame synthesise a frame for each reported loss and then decode
 * the payload, and push runs the result through the decode filters into the audio buffer. On the
 * playback side, write_handler drains that buffer, either as the player's callback or through
 * aurecv_read_frame. The two sides meet at the buffer pointer, guarded by ab_lock, while lock
 * guards the receive state. A codec has to be set with aurecv_decoder_set before packets are
 * accepted or a player is started.
 */
#include <uacore/audio.h>
#include <uacore/aurecv.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>

#include <base/aubuf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
constexpr size_t CAP = AURECV_MAX_SAMPC;
// Room for CAP samples of the widest format.
constexpr size_t CAP_BYTES = CAP * 4;

enum class Mode { Decode, Conceal, ConcealFec };
} // namespace

// Lives in reference-counted memory but has C++ members, so aurecv_alloc constructs it in place
// and aurecv_destructor ends its lifetime explicitly. Where both mutexes are held, lock is taken
// before ab_lock; keep that order to avoid a deadlock.
struct aurecv {
	// Borrowed pointer, read again when the buffer is created and when a player starts, so it has
	// to outlive this object.
	const struct config_audio *cfg = nullptr;
	uint32_t srate = 0; // fallback rate and channels
	uint8_t ch = 0;
	enum aufmt dec_fmt = AUFMT_S16LE;
	enum aufmt play_fmt = AUFMT_S16LE;

	struct audec_state *dec = nullptr;
	const struct aucodec *ac = nullptr;
	bool g711 = false; // ac is PCMA or PCMU
	// Stays -1 until a decoder is set; no RTP payload type equals that, so every packet is refused
	// until then.
	int pt = -1;

	struct aubuf *ab = nullptr;
	// Held while the buffer is created and while write_handler reads it, so playback finds either
	// no buffer or one that is fully configured.
	std::mutex ab_lock;

	struct list filtl = LIST_INIT;

	// Scratch space for one frame, reused by each decode_frame call and sized for the widest
	// format so a format change needs no reallocation.
	std::vector<uint8_t> sampv;
	std::vector<int16_t> last; // last decoded G.711 frame
	size_t last_sampc = 0;
	// Concealed frames since the last successful decode; sets the fade in repeat_last.
	uint32_t consec = 0;

	uint32_t ptime_us = 0;

	double level = 0;
	bool level_set = false;
	// Zero turns off the search for a level extension.
	uint8_t extmap_id = 0;

	struct timestamp_recv ts = {};

	// A plain integer, unlike the counters below, so it is read and written under lock.
	uint64_t n_discard = 0;
	// Atomic because aurecv_stats reads these without lock, and write_handler bumps the first two
	// on the playback side, where lock is not held.
	std::atomic<uint64_t> busy_reads{0}, no_buf_reads{0}, decoded{0}, conceal_req{0}, codec_conceals{0}, fec_att{0},
		fec_ok{0}, g711_rep{0}, silence{0}, conceal_err{0};

	struct auplay_st *auplay = nullptr;
	const struct auplay *ap = nullptr;
	struct auplay_prm auplay_prm = {};
	std::string module, device;
	bool first_cb = true;

	struct audio_rx_trace *trace = nullptr;
	std::mutex lock;
};

namespace {

bool name_is(const struct aucodec *ac, const char *name)
{
	return ac && ac->name && !str_casecmp(ac->name, name);
}

bool is_g711_s16(const struct aurecv *ar)
{
	return ar->g711 && ar->dec_fmt == AUFMT_S16LE;
}

// With last_sampc at zero, repeat_last yields silence, so a loss after a reset or codec change
// cannot replay audio from before it.
void conceal_forget(struct aurecv *ar)
{
	ar->last_sampc = 0;
	ar->consec = 0;
}

void flush_filters(struct aurecv *ar)
{
	list_flush(&ar->filtl);
}

void aurecv_destructor(void *arg)
{
	auto *ar = static_cast<struct aurecv *>(arg);
	// The player goes first, since its callback reads the buffer through this object.
	ar->auplay = static_cast<struct auplay_st *>(mem_deref(ar->auplay));
	flush_filters(ar);
	mem_deref(ar->dec);
	mem_deref(ar->ab);
	ar->~aurecv();
}

// Negative pt, seq or lost_seq means the value is absent: its flag stays clear, so a reader of the
// trace can tell a missing number from a real zero.
void trace4(struct aurecv *ar, uint32_t code, bool sample, uint64_t step, uint32_t expected, uint32_t produced, int pt,
	int seq, int lost_seq)
{
	if (!ar->trace)
		return;
	struct audio_rx_trace_entry e = {};
	e.kind = sample ? AUDIO_RX_TRACE_SAMPLE : AUDIO_RX_TRACE_EVENT;
	e.stage = AUDIO_RX_STAGE_DECODER;
	e.code = code;
	e.flags = AUDIO_RX_F_TSDIFF | AUDIO_RX_F_EXPECTED | AUDIO_RX_F_PRODUCED;
	e.ts_diff = step;
	e.samples_expected = expected;
	e.samples_produced = produced;
	if (pt >= 0) {
		e.flags |= AUDIO_RX_F_PT;
		e.pt = (uint8_t)pt;
	}
	if (seq >= 0) {
		e.flags |= AUDIO_RX_F_SEQ;
		e.rtp_seq = (uint16_t)seq;
	}
	if (lost_seq >= 0) {
		e.flags |= AUDIO_RX_F_SEQ2 | AUDIO_RX_F_LOST;
		e.rtp_seq2 = (uint16_t)lost_seq;
		e.lost = 1;
	}
	(void)audio_rx_trace_record(ar->trace, &e);
}

// Attenuated repetition of the last G.711 frame; false for silence.
bool repeat_last(struct aurecv *ar, int16_t *out, size_t n)
{
	std::fill(out, out + n, (int16_t)0);
	if (!ar->last_sampc || ar->consec < 1 || ar->consec > 7)
		return false;
	// The gain falls by an eighth per concealed frame. A sample of 800 is repeated as 700 in the
	// first frame (7/8) and as 100 in the seventh (1/8); from the eighth on the output is silent.
	const int scale = 8 - (int)ar->consec;
	for (size_t i = 0; i < n; ++i)
		out[i] = (int16_t)(ar->last[i % ar->last_sampc] * scale / 8);
	return true;
}

// Hands one frame to the buffer, or only reports it there as dropped, in which case the filters do
// not see it. Missing rate or channel values are filled in from the codec first, then from the
// receiver's own fallback.
void push(struct aurecv *ar, struct auframe *af, bool drop)
{
	if (drop) {
		if (ar->ab)
			aubuf_drop_auframe(ar->ab, af);
		return;
	}
	if (!af->srate)
		af->srate = ar->ac && ar->ac->srate ? ar->ac->srate : ar->srate;
	if (!af->ch)
		af->ch = ar->ac && ar->ac->ch ? ar->ac->ch : ar->ch;
	for (struct le *le = ar->filtl.head; le; le = le->next) {
		auto *st = static_cast<struct aufilt_dec_st *>(le->data);
		if (!st->af || !st->af->dech)
			continue;
		const int err = st->af->dech(st, af);
		if (err) {
			dbg_printf(DBG_WARNING, "audio_recv: audio-filter '%s' decode error (%m) frame=%uHz/%uch\n",
				st->af->name ? st->af->name : "?", err, af->srate, (unsigned)af->ch);
			dbg_printf(DBG_WARNING, "audio_recv: pushing frame despite decode-filter error (%m)\n", err);
			// The remaining filters are skipped but the frame is still written, so a failing
			// filter costs its effect and not the audio.
			break;
		}
	}
	// Created on the first frame that gets here, because its byte limits depend on the rate and
	// channel count, which are known only after the filters have run.
	if (!ar->ab) {
		std::lock_guard g(ar->ab_lock);
		const struct range &r = ar->cfg->buffer;
		const size_t sz = aufmt_sample_size(ar->play_fmt);
		// The limits are clamped before the narrowing cast; without that, 70000 ms would turn into
		// 4464.
		const size_t min_sz = sz * au_calc_nsamp(af->srate, af->ch, (uint16_t)std::min(r.min, 65535u));
		const size_t max_sz = sz * au_calc_nsamp(af->srate, af->ch, (uint16_t)std::min(r.max, 65535u));
		dbg_printf(DBG_DEBUG, "audio_recv: create audio buffer [%u - %u ms] [%zu - %zu bytes]\n", r.min, r.max,
			min_sz, max_sz);
		const int err = aubuf_alloc(&ar->ab, min_sz, max_sz);
		if (err) {
			dbg_printf(DBG_WARNING, "audio_recv: aubuf alloc error (%m)\n", err);
			return;
		}
		aubuf_set_id(ar->ab, "aureceiver");
		aubuf_set_mode(ar->ab, ar->cfg->adaptive ? AUBUF_ADAPTIVE : AUBUF_FIXED);
		aubuf_set_silence(ar->ab, ar->cfg->silence);
	}
	(void)aubuf_write_auframe(ar->ab, af);
	// Remembered so that aurecv_debug can convert buffer sizes to milliseconds.
	ar->srate = af->srate;
	ar->ch = af->ch;
	ar->dec_fmt = af->fmt;
}

// Produces one frame, decoded or concealed, and passes it to push. In the conceal modes buf is the
// payload of the packet that came after the gap, and it is used only for an Opus FEC attempt. The
// caller holds lock.
void decode_frame(struct aurecv *ar, Mode mode, uint64_t ext_ts, int pt, int seq, int lost_seq, bool marker,
	const uint8_t *buf, size_t len, uint32_t step, bool drop)
{
	const struct aucodec *ac = ar->ac;
	if (!ac || !aufmt_sample_size(ar->dec_fmt))
		return;
	void *samp = ar->sampv.data();
	// Goes in as the capacity of the scratch buffer and comes back from the codec as the number of
	// samples written, counted over all channels.
	size_t sampc = CAP;
	size_t expected = CAP;
	uint32_t code;
	bool sample_kind = false;

	if (mode == Mode::Decode) {
		if (len && ac->dech) {
			const int err = ac->dech(ar->dec, ar->dec_fmt, samp, &sampc, marker, buf, len);
			if (err) {
				dbg_printf(
					DBG_WARNING, "audio_recv: %s codec decode %zu bytes: %m\n", ac->name, len, err);
				trace4(ar, AUDIO_RX_CODE_DECODE_ERROR, false, step, (uint32_t)expected, 0, pt, seq, -1);
				return;
			}
			++ar->decoded;
			ar->consec = 0;
			if (is_g711_s16(ar)) {
				// Keeps a copy for repeat_last, bounded by the size of the vector. An empty result
				// sets the length to zero, which makes the next concealment silent.
				ar->last_sampc = std::min(sampc, CAP);
				std::memcpy(ar->last.data(), samp, ar->last_sampc * sizeof(int16_t));
			}
			code = AUDIO_RX_CODE_DECODED;
			sample_kind = true;
		} else {
			sampc = 0;
			code = AUDIO_RX_CODE_FAILED;
		}
	} else {
		++ar->conceal_req;
		// Saturates, because wrapping to a small number would make repeat_last start replaying old
		// audio in the middle of a long gap.
		if (ar->consec < UINT32_MAX)
			++ar->consec;
		const uint64_t crate = ac->crate ? ac->crate : ac->srate;
		const uint64_t prod = (uint64_t)ac->srate * step * ac->ch;
		// Converts the RTP step to output samples, since the RTP clock may differ from the sample
		// rate. With a rate of 16000, mono, an RTP clock of 8000 and a step of 160, this gives
		// 320. A step worth less than one sample falls back to the configured packet time.
		size_t clen = prod < crate ? au_calc_nsamp(ac->srate, ac->ch, (uint16_t)(ar->ptime_us / 1000))
					   : (size_t)(prod / crate);
		clen = std::min(clen, CAP);
		expected = clen;
		const bool fec = mode == Mode::ConcealFec && name_is(ac, "opus") && len;
		int err = RV_ENOTSUP;
		code = AUDIO_RX_CODE_SILENCE;
		sampc = clen;
		if (ac->recovh || ac->plch) {
			if (fec)
				++ar->fec_att;
			else
				++ar->codec_conceals;
			// Filled in by recovh alone: 2 is counted as a frame restored from FEC, 1 as ordinary
			// concealment done in its place.
			int kind = 0;
			err = ac->recovh ? ac->recovh(ar->dec, ar->dec_fmt, samp, &sampc, fec ? buf : nullptr,
						   fec ? len : 0, &kind)
					 : ac->plch(ar->dec, ar->dec_fmt, samp, &sampc, fec ? buf : nullptr,
						   fec ? len : 0);
			if (!err && sampc) {
				code = AUDIO_RX_CODE_CONCEALED;
				if (fec && kind == 2) {
					++ar->fec_ok;
					code = AUDIO_RX_CODE_FEC;
				} else if (fec && kind == 1) {
					++ar->codec_conceals;
				}
			} else if (err && fec) {
				++ar->conceal_err;
				++ar->codec_conceals;
				// The failed FEC call may have changed sampc, so it is restored before the second
				// try, which passes no payload and asks for plain concealment.
				sampc = clen;
				kind = 0;
				err = ac->recovh ? ac->recovh(ar->dec, ar->dec_fmt, samp, &sampc, nullptr, 0, &kind)
						 : ac->plch(ar->dec, ar->dec_fmt, samp, &sampc, nullptr, 0);
				if (!err && sampc)
					code = AUDIO_RX_CODE_CONCEALED;
			}
			if (err)
				++ar->conceal_err;
		} else if (is_g711_s16(ar)) {
			// Reached only when the codec has no concealment handler. The saved frame holds 16-bit
			// samples, so other output formats go straight to silence.
			if (repeat_last(ar, static_cast<int16_t *>(samp), clen)) {
				++ar->g711_rep;
				sampc = clen;
				err = 0;
				code = AUDIO_RX_CODE_CONCEALED;
			}
		}
		// Catches every path that gave no audio, including a handler that reports success with
		// zero samples. The gap is still filled with clen samples, so the playback timeline keeps
		// its length.
		if (code == AUDIO_RX_CODE_SILENCE || err || !sampc) {
			std::memset(samp, 0, clen * aufmt_sample_size(ar->dec_fmt));
			sampc = clen;
			++ar->silence;
			code = AUDIO_RX_CODE_SILENCE;
		}
	}

	if (sampc) {
		struct auframe af;
		auframe_init(&af, ar->dec_fmt, samp, sampc, ac->srate, ac->ch);
		const uint64_t crate = ac->crate ? ac->crate : 1;
		// RTP ticks become microseconds: 96000 ticks on a 48000 Hz clock give 2000000.
		af.timestamp = ext_ts * 1000000u / crate;
		push(ar, &af, drop);
	}
	// Normal decodes are thinned out by the sampler, while concealments and empty payloads are
	// recorded each time.
	if (ar->trace && (!sample_kind || audio_rx_trace_should_sample(ar->trace)))
		trace4(ar, code, sample_kind, step, (uint32_t)expected, (uint32_t)sampc, pt,
			mode == Mode::Decode ? seq : -1, lost_seq);
}

// Fills one frame for playback. The wanted rate, channels and format are saved up front because
// the buffer read may overwrite those fields, and the first call compares the two.
void write_handler(struct auframe *af, void *arg)
{
	auto *ar = static_cast<struct aurecv *>(arg);
	const uint32_t want_rate = af->srate;
	const uint8_t want_ch = af->ch;
	const enum aufmt want_fmt = af->fmt;
	// Muted before anything else, so a busy lock or a missing buffer plays as silence and not as
	// stale memory.
	auframe_mute(af);
	// Playback must not stall behind the receive side, so a contended lock costs one silent frame
	// and is counted.
	if (!ar->ab_lock.try_lock()) {
		++ar->busy_reads;
		return;
	}
	if (ar->ab)
		aubuf_read_auframe(ar->ab, af);
	else
		++ar->no_buf_reads;
	ar->ab_lock.unlock();
	// Checked once per player start; a lasting mismatch would otherwise log on each callback.
	if (ar->first_cb) {
		ar->first_cb = false;
		if (af->srate != want_rate || af->ch != want_ch)
			dbg_printf(DBG_WARNING,
				"audio_recv: srate/ch of frame %u/%u vs player %u/%u. Use module auresamp!\n",
				af->srate, (unsigned)af->ch, want_rate, (unsigned)want_ch);
		if (af->fmt != want_fmt)
			dbg_printf(DBG_WARNING, "audio_recv: invalid sample formats (%s -> %s). %s\n",
				aufmt_name(af->fmt), aufmt_name(want_fmt),
				want_fmt == AUFMT_S16LE ? "Use module auconv!" : "");
	}
}

} // namespace

// Here sampc is only checked against the limit, as the buffers are always allocated for CAP
// samples. ptime is in milliseconds and is stored in microseconds.
int aurecv_alloc(struct aurecv **arp, const struct config_audio *cfg, size_t sampc, uint32_t ptime)
{
	if (!arp || !cfg || !sampc || sampc > CAP)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct aurecv), aurecv_destructor);
	if (!mem)
		return RV_ENOMEM;
	struct aurecv *ar;
	try {
		ar = new (mem) struct aurecv;
		ar->sampv.assign(CAP_BYTES, 0);
		ar->last.assign(CAP, 0);
	} catch (const std::bad_alloc &) {
		mem_deref(mem);
		return RV_ENOMEM;
	}
	ar->cfg = cfg;
	ar->srate = cfg->srate_play;
	ar->ch = (uint8_t)cfg->channels_play;
	ar->dec_fmt = (enum aufmt)cfg->dec_fmt;
	ar->play_fmt = (enum aufmt)cfg->play_fmt;
	ar->ptime_us = ptime * 1000;
	*arp = ar;
	return 0;
}

// Handles one packet, with lostc the number of packets missing just before it. drop works both
// ways: true on entry means decode but do not play, and on return it is true only if the payload
// type did not match.
void aurecv_receive(struct aurecv *ar, const struct rtp_header *hdr, struct rtpext *extv, size_t extc, struct mbuf *mb,
	unsigned lostc, bool *drop)
{
	if (!ar || !hdr || !mb)
		return;
	std::lock_guard g(ar->lock);
	if ((int)hdr->pt != ar->pt) {
		if (drop)
			*drop = true;
		return;
	}
	// Saved before the flag is reused for output. Decoding still runs for a dropped packet, so the
	// codec state keeps up with the stream.
	const bool play_drop = drop && *drop;
	if (drop)
		*drop = false;

	if (ar->extmap_id) {
		for (size_t i = 0; i < extc; ++i) {
			if (extv[i].id == ar->extmap_id && extv[i].len >= 1) {
				// The low seven bits are the level below full scale, so a byte of 0x9e gives -30;
				// the top bit is masked off.
				ar->level = -(double)(extv[i].data[0] & 0x7f);
				ar->level_set = true;
				break;
			}
		}
	}

	// Both values are taken before ts is updated. Without a previous packet there is no distance
	// to measure, and any reported loss is ignored.
	const bool was_set = ar->ts.is_set;
	const uint32_t prev_ts = ar->ts.last;
	if (!ar->ts.is_set)
		timestamp_set(&ar->ts, hdr->ts);
	const int wrap = timestamp_wrap(hdr->ts, ar->ts.last);
	if (wrap < 0) {
		dbg_printf(DBG_WARNING, "audio_recv: rtp timestamp wraps backwards (delta = %d) -- discard\n",
			(int)(ar->ts.last - hdr->ts));
		// The rejected timestamp still becomes the reference, so if a stream jumps back and
		// carries on from there, only the first packet is discarded.
		ar->ts.last = hdr->ts;
		++ar->n_discard;
		return;
	}
	if (wrap > 0)
		++ar->ts.num_wraps;
	ar->ts.last = hdr->ts;
	const uint64_t ext_ts = timestamp_calc_extended(ar->ts.num_wraps, hdr->ts);

	uint64_t step = 1;
	// Nominal ticks per packet: 20 ms on a 48000 Hz clock gives 960.
	if (ar->ac && ar->ac->crate)
		step = (uint64_t)ar->ptime_us * ar->ac->crate / 1000000u;
	if (was_set) {
		const uint32_t d = hdr->ts - prev_ts;
		// Prefers the measured spacing if it divides evenly over the gap: with two packets lost
		// and a difference of 2880, each step is 960. A repeated timestamp or an uneven difference
		// keeps the nominal step.
		if (d && d > lostc && d % (lostc + 1u) == 0)
			step = d / (lostc + 1u);
		else if (step < 2)
			step = 1;
	}

	const uint8_t *payload = mbuf_buf(mb);
	const size_t len = mbuf_get_left(mb);
	if (was_set && lostc) {
		const bool opus = name_is(ar->ac, "opus");
		// Goes from the oldest loss to the newest, so the codec and the buffer get the frames in
		// playing order. With sequence number 100 and two losses, 98 is concealed before 99.
		for (unsigned i = lostc; i >= 1; --i) {
			const uint64_t back = (uint64_t)i * step;
			const uint64_t lts = ext_ts >= back ? ext_ts - back : 0;
			// Opus in-band FEC describes only the frame just before the packet that carries it, so
			// older losses get plain concealment.
			const Mode m = (i == 1 && opus) ? Mode::ConcealFec : Mode::Conceal;
			decode_frame(ar, m, lts, hdr->pt, hdr->seq, (uint16_t)(hdr->seq - i), false, payload, len,
				(uint32_t)step, play_drop);
		}
	}
	decode_frame(ar, Mode::Decode, ext_ts, hdr->pt, hdr->seq, -1, hdr->m, payload, len, (uint32_t)step, play_drop);
}

// Clearing ts makes the next packet count as the first of a stream, so no loss is concealed across
// the break. The filters and the discard count stay.
void aurecv_reset(struct aurecv *ar)
{
	if (!ar)
		return;
	std::lock_guard g(ar->lock);
	ar->ts = {};
	conceal_forget(ar);
	if (ar->ab)
		aubuf_flush(ar->ab);
}

// Unlike aurecv_reset, this also empties the filter list and leaves the timestamp state alone.
void aurecv_flush(struct aurecv *ar)
{
	if (!ar)
		return;
	std::lock_guard g(ar->lock);
	if (ar->ab)
		aubuf_flush(ar->ab);
	flush_filters(ar);
	conceal_forget(ar);
}

// A different codec discards the old decoder state, which belongs to the previous codec. Setting
// the same codec again keeps the state and lets decupdh update it with the new parameters.
int aurecv_decoder_set(struct aurecv *ar, const struct aucodec *ac, int pt, const char *fmtp)
{
	if (!ar || !ac)
		return RV_EINVAL;
	dbg_printf(DBG_INFO, "audio_recv: Set audio decoder: %s %uHz %dch\n", ac->name, ac->srate, (int)ac->ch);
	std::lock_guard g(ar->lock);
	if (ac != ar->ac) {
		ar->dec = static_cast<struct audec_state *>(mem_deref(ar->dec));
		conceal_forget(ar);
		ar->ac = ac;
		ar->g711 = name_is(ac, "PCMA") || name_is(ac, "PCMU");
	}
	if (ac->decupdh) {
		const int err = ac->decupdh(&ar->dec, ac, fmtp);
		if (err) {
			dbg_printf(DBG_WARNING, "audio_recv: alloc decoder: %m\n", err);
			return err;
		}
	}
	// Stored only after the decoder update succeeded; until then packets are matched against the
	// earlier payload type.
	ar->pt = pt;
	return 0;
}

int aurecv_payload_type(const struct aurecv *ar)
{
	return ar ? ar->pt : -1;
}

const struct aucodec *aurecv_codec(const struct aurecv *ar)
{
	return ar ? ar->ac : nullptr;
}

bool aurecv_filt_empty(const struct aurecv *ar)
{
	return ar ? list_isempty(&ar->filtl) : false;
}

bool aurecv_player_started(const struct aurecv *ar)
{
	return ar && ar->auplay;
}

void aurecv_filt_flush(struct aurecv *ar)
{
	if (!ar)
		return;
	std::lock_guard g(ar->lock);
	flush_filters(ar);
}

void aurecv_filt_append(struct aurecv *ar, struct aufilt_dec_st *ds)
{
	if (!ar || !ds)
		return;
	std::lock_guard g(ar->lock);
	list_append(&ar->filtl, &ds->le, ds);
}

void aurecv_set_extmap(struct aurecv *ar, uint8_t id)
{
	if (!ar)
		return;
	std::lock_guard g(ar->lock);
	ar->extmap_id = id;
}

int aurecv_set_module(struct aurecv *ar, const char *module)
{
	if (!ar)
		return RV_EINVAL;
	ar->module = module ? module : "";
	return 0;
}

int aurecv_set_device(struct aurecv *ar, const char *device)
{
	if (!ar)
		return RV_EINVAL;
	ar->device = device ? device : "";
	return 0;
}

void aurecv_set_audio_trace(struct aurecv *ar, struct audio_rx_trace *trace)
{
	if (ar)
		ar->trace = trace;
}

// Returns 0 even when no player is running, be it for lack of a codec or player module or because
// the allocation failed and was logged. Use aurecv_player_started to find out.
int aurecv_start_player(struct aurecv *ar, struct list *auplayl)
{
	if (!ar)
		return RV_EINVAL;
	const struct aucodec *ac = ar->ac;
	if (!ac || ar->auplay || !auplay_find(auplayl, nullptr))
		return 0;
	const struct config_audio *cfg = ar->cfg;
	struct auplay_prm prm = {};
	// Configured playback values win over the codec's; zero means follow the codec.
	prm.srate = cfg->srate_play ? cfg->srate_play : ac->srate;
	prm.ch = (cfg->channels_play && cfg->channels_play != ac->ch) ? (uint8_t)cfg->channels_play : ac->ch;
	prm.ptime = ar->ptime_us / 1000;
	prm.fmt = cfg->play_fmt;
	ar->auplay_prm = prm;
	ar->first_cb = true;
	const int err = auplay_alloc(
		&ar->auplay, auplayl, ar->module.c_str(), &ar->auplay_prm, ar->device.c_str(), write_handler, ar);
	if (err) {
		dbg_printf(DBG_WARNING, "audio_recv: start_player failed (%s.%s): %m\n", ar->module.c_str(),
			ar->device.c_str(), err);
		ar->auplay = nullptr;
		return 0;
	}
	ar->ap = auplay_find(auplayl, ar->module.c_str());
	dbg_printf(DBG_INFO, "audio_recv: player started with sample format %s\n",
		aufmt_name((enum aufmt)ar->auplay_prm.fmt));
	return 0;
}

// Stops playback, then detaches the codec, after which decode_frame returns at once. The decoder
// state stays until aurecv_decoder_set replaces it or the object is destroyed.
void aurecv_stop(struct aurecv *ar)
{
	if (!ar)
		return;
	aurecv_stop_auplay(ar);
	std::lock_guard g(ar->lock);
	ar->ac = nullptr;
	ar->g711 = false;
}

void aurecv_stop_auplay(struct aurecv *ar)
{
	if (!ar)
		return;
	// The pointer becomes null here, which is what lets aurecv_start_player run again.
	ar->auplay = static_cast<struct auplay_st *>(mem_deref(ar->auplay));
	ar->ap = nullptr;
}

void aurecv_read_frame(struct aurecv *ar, struct auframe *af)
{
	if (ar && af)
		write_handler(af, ar);
}

// Takes the two locks one after the other, never together, so the result is not a single
// consistent snapshot. Buffer fields stay zero until a buffer exists.
int aurecv_stats(struct aurecv *ar, struct aurecv_stats *st)
{
	if (!ar || !st)
		return RV_EINVAL;
	*st = {};
	{
		std::lock_guard g(ar->ab_lock);
		if (ar->ab) {
			struct aubuf_stats s;
			const int err = aubuf_get_stats(ar->ab, &s);
			if (err)
				return err;
			st->rx_overruns = s.overruns;
			st->rx_underruns = s.underruns;
			st->rx_silence_samples = s.silent_samples;
			st->rx_short_reads = s.short_reads;
			st->rx_filling_reads = s.filling_reads;
			st->rx_skips = s.low_jitter_reads;
			st->rx_cur_sz = s.cur_sz;
			st->rx_max_sz = s.max_sz;
		}
	}
	st->busy_reads = ar->busy_reads;
	st->reads_without_buffer = ar->no_buf_reads;
	st->decoded = ar->decoded;
	st->conceal_requests = ar->conceal_req;
	st->codec_conceals = ar->codec_conceals;
	st->fec_attempts = ar->fec_att;
	st->g711_repeats = ar->g711_rep;
	st->silence_fills = ar->silence;
	st->conceal_errors = ar->conceal_err;
	st->fec_restored = ar->fec_ok;
	{
		std::lock_guard g(ar->lock);
		st->ts_backwards = ar->n_discard;
	}
	return 0;
}

int aurecv_get_audio_stats(struct aurecv *ar, struct audio_aubuf_stats *out)
{
	if (!ar || !out)
		return RV_EINVAL;
	struct aurecv_stats s;
	const int err = aurecv_stats(ar, &s);
	if (err)
		return err;
	out->rx_overruns = s.rx_overruns;
	out->rx_underruns = s.rx_underruns;
	out->rx_silence_samples = s.rx_silence_samples;
	out->rx_short_reads = s.rx_short_reads;
	out->rx_filling_reads = s.rx_filling_reads;
	out->rx_skips = s.rx_skips;
	out->rx_cur_sz = s.rx_cur_sz;
	out->rx_max_sz = s.rx_max_sz;
	out->rx_busy_reads = s.busy_reads;
	out->rx_reads_without_buffer = s.reads_without_buffer;
	out->rx_decoded = s.decoded;
	out->rx_conceal_requests = s.conceal_requests;
	out->rx_codec_conceals = s.codec_conceals;
	out->rx_fec_attempts = s.fec_attempts;
	out->rx_g711_repeats = s.g711_repeats;
	out->rx_silence_fills = s.silence_fills;
	out->rx_conceal_errors = s.conceal_errors;
	out->rx_fec_restored = s.fec_restored;
	return 0;
}

// Returns false until a packet has carried the configured extension; afterwards the last value
// seen is kept.
bool aurecv_level(const struct aurecv *ar, double *level)
{
	if (!ar || !ar->level_set)
		return false;
	if (level)
		*level = ar->level;
	return true;
}

size_t aurecv_buffered(struct aurecv *ar)
{
	if (!ar)
		return 0;
	std::lock_guard g(ar->ab_lock);
	return ar->ab ? aubuf_cur_size(ar->ab) : 0;
}

// Prints from the player back to the decoder, so audio flows from right to left. Filters without a
// decode handler are left out, just as push skips them.
int aurecv_print_pipeline(struct base_print_target *pt, const void *arg)
{
	auto *ar = static_cast<const struct aurecv *>(arg);
	if (!ar)
		return 0;
	int err = base_hprintf(pt, "audio rx pipeline:  %10s", ar->ap ? ar->ap->name : "(play)");
	err |= base_hprintf(pt, " <--- aubuf");
	for (struct le *le = ar->filtl.head; le; le = le->next) {
		auto *st = static_cast<struct aufilt_dec_st *>(le->data);
		if (st->af && st->af->dech)
			err |= base_hprintf(pt, " <--- %s", st->af->name);
	}
	err |= base_hprintf(pt, " <--- %s", ar->ac ? ar->ac->name : "(decoder)");
	return err;
}

int aurecv_debug(struct base_print_target *pt, const void *arg)
{
	auto *ar = const_cast<struct aurecv *>(static_cast<const struct aurecv *>(arg));
	if (!ar)
		return 0;
	std::lock_guard g(ar->lock);
	int err = base_hprintf(
		pt, " rx:   decode: %H %s\n", aucodec_print, (const void *)ar->ac, aufmt_name(ar->dec_fmt));
	double cur = 0, max = 0;
	{
		std::lock_guard gb(ar->ab_lock);
		if (ar->ab && ar->srate && ar->ch) {
			// Bytes per millisecond: 48000 Hz stereo with 2-byte samples gives 192, so 3840
			// buffered bytes show as 20 ms.
			const double per_ms = (double)ar->srate * ar->ch * aufmt_sample_size(ar->play_fmt) / 1000.0;
			cur = (double)aubuf_cur_size(ar->ab) / per_ms;
			max = (double)aubuf_maxsz(ar->ab) / per_ms;
		}
		err |= base_hprintf(
			pt, "       aubuf: %H (cur %.2fms, max %.2fms)\n", aubuf_debug, (const void *)ar->ab, cur, max);
	}
	err |= base_hprintf(pt, "       n_discard: %llu\n", (unsigned long long)ar->n_discard);
	if (ar->level_set)
		err |= base_hprintf(pt, "       level %.3f dBov\n", ar->level);
	if (ar->ts.is_set && ar->ac && ar->ac->crate)
		err |= base_hprintf(pt, "       time = %.3f sec\n",
			timestamp_calc_seconds(timestamp_duration(&ar->ts), ar->ac->crate));
	else
		err |= base_hprintf(pt, "       time = (not started)\n");
	err |= base_hprintf(pt, "       player: %s,%s %s\n", ar->ap ? ar->ap->name : "none", ar->device.c_str(),
		aufmt_name((enum aufmt)ar->auplay_prm.fmt));
	return err;
}
