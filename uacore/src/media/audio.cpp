/*
 * Carries the audio of one call in both directions between sound modules and an RTP stream. A
 * source module hands frames to src_read, which fills a byte buffer; a paced transmit thread takes
 * out one packet's worth, filters and encodes it and sends it, with silence standing in once the
 * buffer has run dry for a while. Received packets pass through the stream handlers into the
 * aurecv object. audio_alloc builds everything, audio_update then starts, changes or stops each
 * direction from the negotiated SDP. The transmit mutex guards sizes, timestamps and pacer;
 * enc_lock keeps the encoder in place during a frame and is taken first where both are held.
 */
#include <uacore/account.h>
#include <uacore/audio.h>
#include <uacore/aurecv.h>
#include <uacore/bundle.h>
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/rxtrace.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>

#include <base/aubuf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sdp.h>
#include <base/telev.h>
#include <base/tmr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {
constexpr uint32_t PTIME_MIN = 1;
constexpr uint32_t PTIME_MAX = 60;
// Samples counted over all channels: 60 ms of 48 kHz stereo comes to exactly 48 * 60 * 2 = 5760.
constexpr size_t MAX_SAMPC = 5760;
constexpr size_t SEND_BUF = 4112;
// Packets are built from this offset, which leaves room in front of the payload for the RTP
// header.
constexpr size_t RTP_RESERVE = 16;
// MAX_SAMPC samples of four bytes each: 5760 * 4.
constexpr size_t SILENCE_BYTES = 23040;
constexpr uint32_t FALLBACK_SLEEP_MS = 4;
// With 20 ms packets, five dry ticks in a row (100 ms) still count as short; the sixth brings the
// first silence packet.
constexpr uint32_t SHORT_UNDERRUN_MS = 100;
constexpr uint64_t BACKLOG_WINDOW_MS = 1000;
constexpr const char *LEVEL_URI = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

// The packet time an encoder can send for the one asked: Opus encodes only
// frames of 2.5, 5, 10, 20, 40 and 60 ms, so it takes the nearest whole-ms
// one (the shorter on a tie); other codecs take any.
uint32_t encodable_ptime(const struct aucodec *ac, uint32_t want)
{
	if (!ac || !ac->name || str_casecmp(ac->name, "opus"))
		return want;
	uint32_t best = 0;
	for (const uint32_t d : {5u, 10u, 20u, 40u, 60u}) {
		// Subtracts the smaller from the larger, since an unsigned difference would otherwise wrap
		// to a huge value.
		const auto dist = [want](uint32_t v) { return v > want ? v - want : want - v; };
		// The strict comparison over ascending sizes is what settles a tie: 30 is 10 away from
		// both 20 and 40, and 20 stays because it came first.
		if (!best || dist(d) < dist(best))
			best = d;
	}
	return best;
}
} // namespace

// Lives in memory from mem_zalloc and is constructed in place, so its release goes through
// mem_deref and audio_destructor. Control calls, the source's callbacks and the transmit thread
// share the transmit fields; a new field touched by more than one of them needs the transmit
// mutex, enc_lock or an atomic.
struct audio {
	// transmit side
	const struct ausrc *as = nullptr;
	struct ausrc_st *ausrc = nullptr;
	// Rate, channels, format and packet time of the source. Zero until start_source first fills
	// it, so size calculations elsewhere test it and skip or fall back on the codec's values.
	struct ausrc_prm sprm = {};
	const struct aucodec *ac = nullptr;
	struct auenc_state *enc = nullptr;
	struct aubuf *aubuf = nullptr;
	size_t aubuf_maxsz = 0;
	struct list filtl = LIST_INIT;
	struct mbuf *mb = nullptr;
	std::string src_mod, src_dev, play_mod, play_dev;
	// Scratch space for one packet read from aubuf; the transmit thread reads into it without a
	// copy of its own.
	std::vector<uint8_t> sampv;
	std::vector<uint8_t> silence;
	uint32_t ptime = 0;      // transmit packet time in use
	uint32_t ptime_want = 0; // the one asked for (configured or the peer's)
	// Running RTP timestamp in 64 bits. Packets carry its low 32 bits, so a wrap on the wire does
	// not disturb the elapsed time that audio_debug works out from ts_ext - ts_base.
	uint64_t ts_ext = 0;
	uint32_t ts_base = 0;
	// Timestamp at which the current telephone event began; see poll_telev.
	uint32_t ts_tel = 0;
	// Bytes of one packet as the source delivers it, not as the encoder takes it. 48 kHz mono S16
	// at 20 ms gives 960 samples, so 1920 bytes. The transmit thread treats zero as an underrun.
	size_t psize = 0;
	// Set for the first packet and again after a gap in the timestamps; cleared once a frame has
	// been through the encoder.
	bool marker = true;
	std::atomic<bool> muted{false};
	// The digit being held, 4 after a release, or 0 before the first digit.
	int cur_key = 0;
	enum aufmt src_fmt = AUFMT_S16LE; // transmit mutex (the source thread reads it)
	enum aufmt enc_fmt = AUFMT_S16LE;

	std::atomic<uint64_t> tx_overruns{0}, tx_underruns{0}, src_frames{0}, silence_pkts{0}, backlog_drops{0},
		backlog_ms{0};
	uint32_t unsent = 0; // packet times not sent; transmit mutex

	thrd_t thr{};
	// Tells whether thr names a thread that still has to be joined.
	bool thr_valid = false;
	mtx_t *tx_lock = nullptr;
	// Held while a frame is filtered and encoded, so that ac and enc cannot change under the
	// encoder. The transmit thread takes it, so nobody may hold it while joining that thread.
	std::mutex enc_lock;
	struct audio_tx_pacer pacer = {};

	struct aurecv *aur = nullptr;
	struct stream *strm = nullptr;
	struct telev *telev = nullptr;
	// Negative while the peer's SDP has no telephone-event; events are then polled but not sent.
	int pt_telev_tx = -1;

	struct config_audio cfg = {};
	bool started = false;
	// Set once the peer's SDP maps the level extension. Knowing an extmap_id alone does not make
	// encode_send add levels.
	std::atomic<bool> level_enabled{false};
	std::atomic<bool> conference{false}; // read by the mix filter on the media threads
	uint8_t extmap_id = 0;

	audio_event_h *eventh = nullptr;
	audio_level_h *levelh = nullptr;
	audio_err_h *errh = nullptr;
	void *arg = nullptr;
	// Called with the transmit mutex held, for audio packets; telephone events go straight to
	// stream_send.
	audio_send_h *sendh = stream_send;
};

namespace {

void tx_lock(struct audio *a)
{
	(void)mtx_lock(a->tx_lock);
}
void tx_unlock(struct audio *a)
{
	(void)mtx_unlock(a->tx_lock);
}

// Timestamp units of a frame of sampc samples (all channels).
uint64_t frame_ts(const struct aucodec *ac, size_t sampc)
{
	// The RTP clock may differ from the sampling rate: 320 samples of a mono 16000 Hz codec with
	// an 8000 Hz clock give 320 * 8000 / 16000 / 1 = 160. A codec without a rate or channels gives
	// 0 rather than a division by zero.
	if (!ac || !ac->srate || !ac->ch)
		return 0;
	return (uint64_t)sampc * ac->crate / ac->srate / ac->ch;
}

void stop_tx(struct audio *a);

// Runs when the last reference goes, also for an object that audio_alloc gave up on halfway, so
// members may still be null here.
void audio_destructor(void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	dbg_printf(DBG_INFO, "audio: destroyed (started=%d)\n", a->started);
	// The transmit thread and the source have to end before anything they use is released: the
	// encoder, the send buffer, the filters and the stream.
	stop_tx(a);
	(void)stream_enable_rx(a->strm, false); // disabling fails only for a null stream
	aurecv_stop(a->aur);
	mem_deref(a->enc);
	mem_deref(a->aubuf);
	mem_deref(a->mb);
	list_flush(&a->filtl);
	mem_deref(a->strm);
	mem_deref(a->telev);
	mem_deref(a->aur);
	audio_tx_pacer_close(&a->pacer);
	// The mutex goes after the pacer and after stop_tx, which both depend on it. mem_deref knows
	// nothing of C++ members, so the destructor call below is what frees the strings and vectors.
	mem_deref(a->tx_lock);
	a->~audio();
}

// ---- encode and send

void encode_send(struct audio *a, struct auframe *af)
{
	// The caller holds enc_lock, which keeps ac, enc and mb to this call; the transmit mutex is
	// taken here in short stretches and must not be held on entry. Encoding itself runs without
	// the transmit mutex, so a slow encoder does not hold up src_read.
	const struct aucodec *ac = a->ac;
	if (!ac || !ac->ench)
		return;
	if (af->srate != ac->srate || af->ch != ac->ch) {
		dbg_printf(DBG_WARNING, "audio: srate/ch of frame %u/%u vs audio codec %u/%u. Use module auresamp!\n",
			af->srate, (unsigned)af->ch, ac->srate, (unsigned)ac->ch);
		return;
	}
	tx_lock(a);
	// Packet times that passed without a packet are added before this frame is stamped, so the
	// receiver sees a gap of the true length. Three unsent packets of 960 units move the timestamp
	// by 2880, and the marker flags the new start.
	const uint32_t n = a->unsent;
	a->unsent = 0;
	if (n) {
		a->ts_ext += (uint64_t)n * frame_ts(ac, af->sampc);
		a->marker = true;
	}
	bool marker = a->marker;
	tx_unlock(a);
	if (n)
		dbg_printf(DBG_DEBUG, "audio: timestamp moved over %u packets not sent\n", n);

	struct mbuf *mb = a->mb;
	mb->pos = mb->end = RTP_RESERVE;
	bool ext = false;
	const bool level = a->level_enabled && a->extmap_id;
	const struct bundle *bun = stream_bundle(a->strm);
	const char *mid = bundle_state(bun) != BUNDLE_NONE ? stream_mid(a->strm) : nullptr;
	const uint8_t mid_id = bundle_extmap_mid(bun);
	const size_t mid_len = mid && mid_id ? std::min(strlen(mid), (size_t)RTPEXT_LEN_MAX) : 0;
	if (level || mid_len) {
		// One-byte form; each element is padded to 32 bits.
		const size_t size = (level ? 4 : 0) + (mid_len ? (1 + mid_len + 3) / 4 * 4 : 0);
		int err = rtpext_hdr_encode(mb, size);
		if (!err && level) {
			double lvl = auframe_level(af);
			if (lvl == AULEVEL_UNDEF)
				lvl = AULEVEL_MIN;
			// The extension carries the level as a positive number of dB below full scale in seven
			// bits, so -30.5 becomes 30 and anything quieter than -127 stays at 127.
			const uint8_t v = (uint8_t)std::clamp(-lvl, 0.0, 127.0);
			err = rtpext_encode(mb, a->extmap_id, 1, &v);
		}
		if (err) {
			dbg_printf(DBG_WARNING, "audio: rtpext_encode failed (%m)\n", err);
			return;
		}
		if (mid_len) {
			// A mid that does not encode is left out as padding.
			const size_t at = mb->pos;
			if (rtpext_encode(mb, mid_id, mid_len, reinterpret_cast<const uint8_t *>(mid))) {
				mb->pos = mb->end = at;
				// The header written above already announces the full size, so exactly the bytes
				// set aside for the mid must follow; zero bytes read as padding in this form.
				if (mbuf_fill(mb, 0, (1 + mid_len + 3) / 4 * 4))
					return;
			}
		}
		ext = true;
	}
	size_t len = mbuf_get_space(mb);
	// The encoder writes behind the header extension, gets the free space in len and puts the
	// bytes used there. It works on a local copy of the marker, which it may change for this
	// packet.
	const int res =
		ac->ench(a->enc, &marker, mbuf_buf(mb) + (mb->end - mb->pos), &len, a->enc_fmt, af->sampv, af->sampc);
	bool override = false;
	uint64_t override_ts = 0;
	// A 1 in the upper half of the result is not an error: the lower 16 bits then say how far the
	// timestamp moves. 0x000103c0, for example, moves it by 960.
	if (((uint32_t)res >> 16) == 1) {
		override = true;
		override_ts = (uint32_t)res & 0xffff;
	} else if (res) {
		dbg_printf(DBG_WARNING, "audio: %s encode error: %d samples (%m)\n", ac->name, (int)af->sampc, res);
		tx_lock(a);
		a->marker = false;
		tx_unlock(a);
		return;
	}
	mb->end += len;
	mb->pos = RTP_RESERVE; // the header extension goes out with the payload
	const bool bytes = len > 0;
	// Sending and stepping the timestamp form one step under the mutex, so poll_telev cannot read
	// a timestamp between the two and the send handler cannot be exchanged during the call.
	tx_lock(a);
	if (bytes) {
		const int err = a->sendh(a->strm, ext, marker, -1, (uint32_t)a->ts_ext, mb);
		(void)err; // a failed send still used its sampling time (below)
	}
	// The timestamp follows sampling time whether or not the send worked.
	a->ts_ext += override ? (bytes ? override_ts : 0) : frame_ts(ac, af->sampc);
	a->marker = false;
	tx_unlock(a);
}

// ---- the "Audio TX" thread

void settle_short_underruns(struct audio *a, uint32_t &ticks)
{
	// Decides how many ticks without a packet become a gap in the timestamps. A single late tick
	// is ignored. Otherwise the packets buffered beyond the next one count as late rather than
	// lost: after four ticks with three packets in the buffer, k is 2 and only 4 - 2 = 2 packet
	// times are added to unsent.
	if (ticks >= 2) {
		const size_t cur = aubuf_cur_size(a->aubuf);
		tx_lock(a);
		const size_t psize = a->psize;
		const size_t k = psize && cur >= psize ? cur / psize - 1 : 0;
		if (k < ticks)
			a->unsent += (uint32_t)(ticks - k);
		tx_unlock(a);
	}
	// Cleared in every case, so the same ticks cannot be counted twice.
	ticks = 0;
}

// Sends the next telephone-event packet if one is due. It runs once per tick of the transmit
// thread, so digits queued by audio_send_digit go out only while that thread runs. The mutex
// covers the telev state, which audio_send_digit changes from other threads.
void poll_telev(struct audio *a)
{
	struct mbuf *mb = mbuf_alloc(80);
	if (!mb)
		return;
	mb->pos = mb->end = RTP_RESERVE;
	tx_lock(a);
	bool marker = false;
	const int err = telev_poll(a->telev, &marker, mb);
	if (!err && mb->end > RTP_RESERVE) {
		mb->pos = RTP_RESERVE;
		// The packets of one event share the timestamp of its start, so it is taken when the
		// marker shows a new event and kept for the rest.
		if (marker)
			a->ts_tel = (uint32_t)a->ts_ext;
		// Without a negotiated payload type the packet is dropped, but polling has still moved the
		// event forward.
		if (a->pt_telev_tx >= 0) {
			const int serr = stream_send(a->strm, false, marker, a->pt_telev_tx, a->ts_tel, mb);
			if (serr)
				dbg_printf(DBG_WARNING, "audio: telev: stream_send %m\n", serr);
		}
	}
	tx_unlock(a);
	mem_deref(mb);
}

// Expects less than 1000 ms, because the whole time goes into the nanosecond field. A signal does
// not shorten the sleep: nanosleep leaves the remaining time in ts and the loop goes on with that.
void sleep_ms(uint32_t ms)
{
	struct timespec ts = {0, (long)ms * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

// Body of the transmit thread. Each round waits for the pacer, trims a standing backlog, sends one
// packet of audio or silence or notes a short underrun, polls telephone events and moves the pacer
// on by one packet time. It ends when the pacer reports a stop.
int tx_thread(void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	uint64_t win_start = 0;
	size_t win_min = SIZE_MAX;
	uint32_t short_ticks = 0;
	uint32_t consec = 0;

	for (;;) {
		tx_lock(a);
		int r;
		for (;;) {
			struct audio_tx_wait_failure f;
			r = audio_tx_pacer_wait_locked(&a->pacer, a->tx_lock, &f);
			if (r == AUDIO_TX_WAIT_NOT_YET || r == AUDIO_TX_WAIT_FAILED) {
				if (r == AUDIO_TX_WAIT_FAILED)
					dbg_printf(DBG_WARNING,
						"audio: transmit pacer wait failed: stage=%s code=%d (%m); using "
						"fallback pacing\n",
						audio_tx_pacer_error_stage_name(f.stage), f.code, f.code);
				// The mutex is released for the sleep, so that the source can deliver and a
				// stopper can set its flag meanwhile.
				tx_unlock(a);
				sleep_ms(FALLBACK_SLEEP_MS);
				tx_lock(a);
				continue;
			}
			break;
		}
		if (r == AUDIO_TX_WAIT_STOP) {
			tx_unlock(a);
			return 0;
		}
		// One consistent set of values for this round; a packet time changed by another thread
		// takes effect in the next one.
		const uint32_t P = a->ptime;
		const size_t B = a->psize;
		const enum aufmt sfmt = a->src_fmt;
		tx_unlock(a);
		const uint64_t now = audio_tx_pacer_now(&a->pacer);
		const size_t F = aubuf_cur_size(a->aubuf);
		// The lowest fill seen in the window is the part of the buffer that was never needed, pure
		// delay; a short burst does not raise it.
		win_min = std::min(win_min, F);

		// Standing backlog, judged once per window.
		if (!win_start) {
			win_start = now;
		} else if (now - win_start >= BACKLOG_WINDOW_MS) {
			const size_t M = win_min;
			if (P && B && M > 3 * B && aufmt_sample_size(sfmt)) {
				size_t k = 0;
				// Finds how many packets to drop while leaving one. With B = 1920 and M = 9600,
				// five packets, k ends at 4, which at 20 ms takes away 80 ms of delay.
				while ((k + 2) * B <= M)
					++k;
				size_t done = 0;
				tx_lock(a);
				// Looks at the buffer again under the mutex, since its fill may have changed since
				// F was read. Each read needs two packets present, so one is left for the send
				// below.
				if (aubuf_cur_size(a->aubuf) >= 2 * B) {
					struct auframe af;
					auframe_init(&af, sfmt, a->sampv.data(), B / aufmt_sample_size(sfmt),
						a->sprm.srate, a->sprm.ch);
					while (done < k) {
						aubuf_read_auframe(a->aubuf, &af);
						// Dropped audio still took sampling time; encode_send moves the timestamp
						// over it.
						++a->unsent;
						++done;
						if (aubuf_cur_size(a->aubuf) < 2 * B)
							break;
					}
				}
				tx_unlock(a);
				if (done) {
					++a->backlog_drops;
					a->backlog_ms += done * P;
					dbg_printf(DBG_INFO,
						"audio: dropped %llu ms of standing transmit backlog (%zu ms buffered "
						"at "
						"least)\n",
						(unsigned long long)(done * P), M * P / B);
				}
			}
			// A new window starts whether or not anything was dropped, so at most one correction
			// is made per window.
			win_start = now;
			win_min = SIZE_MAX;
		}

		if (!B || F < B) {
			++a->tx_underruns;
			dbg_printf(DBG_DEBUG, "audio: thread: tx aubuf underrun (total %llu)\n",
				(unsigned long long)a->tx_underruns.load());
			if (consec < UINT32_MAX)
				++consec;
			// Short underruns send nothing and are only counted, in the hope that the source
			// catches up; settle_short_underruns later decides what they meant.
			if ((uint64_t)consec * P <= SHORT_UNDERRUN_MS) {
				++short_ticks;
			} else {
				// The wait is over: the ticks so far become a timestamp gap, and from here on
				// silence packets carry the time themselves. At 20 ms the first silence packet
				// follows a gap of five packets.
				settle_short_underruns(a, short_ticks);
				std::lock_guard g(a->enc_lock);
				const struct aucodec *ac = a->ac;
				if (ac && ac->ench && P) {
					const size_t n = au_calc_nsamp(ac->srate, ac->ch, (uint16_t)P);
					// The silence is built in the encoder's own format, rate and channels and
					// skips the filters. The bounds keep the frame inside the zeroed buffer.
					if (n >= 1 && n <= MAX_SAMPC &&
						n * aufmt_sample_size(a->enc_fmt) <= a->silence.size()) {
						struct auframe af;
						auframe_init(&af, a->enc_fmt, a->silence.data(), n, ac->srate, ac->ch);
						encode_send(a, &af);
						++a->silence_pkts;
					}
				}
			}
		} else {
			// Has to come before the read, because it judges the buffer with the coming packet
			// still in it.
			settle_short_underruns(a, short_ticks);
			std::lock_guard g(a->enc_lock);
			tx_lock(a);
			struct auframe af;
			auframe_init(&af, a->src_fmt, a->sampv.data(), B / aufmt_sample_size(a->src_fmt), a->sprm.srate,
				a->sprm.ch);
			aubuf_read_auframe(a->aubuf, &af);
			// encode_send rejects a frame whose rate or channels differ from the codec's, so
			// values the read left at zero are filled in from the source's parameters.
			if (!af.srate)
				af.srate = a->sprm.srate;
			if (!af.ch)
				af.ch = a->sprm.ch ? a->sprm.ch : (a->ac && a->ac->ch ? a->ac->ch : 1);
			int ferr = 0;
			// The filters change the frame in place, in list order. The mutex keeps
			// rebuild_filters and the flushes from changing the list during the walk.
			for (struct le *le = a->filtl.head; le; le = le->next) {
				auto *st = static_cast<struct aufilt_enc_st *>(le->data);
				if (st->af && st->af->ench)
					ferr |= st->af->ench(st, &af);
			}
			tx_unlock(a);
			if (ferr)
				dbg_printf(DBG_WARNING, "audio: aufilter encode: %m\n", ferr);
			if (af.fmt != a->enc_fmt)
				dbg_printf(DBG_WARNING, "audio: tx: invalid sample formats (%s -> %s). %s\n",
					aufmt_name(af.fmt), aufmt_name(a->enc_fmt),
					a->enc_fmt == AUFMT_S16LE ? "Use module auconv!" : "");
			encode_send(a, &af);
			consec = 0;
			short_ticks = 0;
		}

		poll_telev(a);

		tx_lock(a);
		// Moves on by the packet time this round worked with, even if a->ptime has changed in the
		// meantime.
		audio_tx_pacer_advance_locked(&a->pacer, P, audio_tx_pacer_now(&a->pacer));
		tx_unlock(a);
	}
}

// ---- source

void src_read(struct auframe *af, void *arg)
{
	// Called by the source module for each captured frame. The format is compared first, because
	// the buffer holds plain bytes whose size is reckoned in src_fmt; a frame in another format is
	// dropped.
	auto *a = static_cast<struct audio *>(arg);
	tx_lock(a);
	const enum aufmt want = a->src_fmt;
	if (af->fmt != want) {
		tx_unlock(a);
		dbg_printf(DBG_WARNING, "audio: ausrc format mismatch: expected=%d(%s), actual=%d(%s)\n", want,
			aufmt_name(want), af->fmt, aufmt_name(af->fmt));
		return;
	}
	// A muted source keeps delivering, now silent, so the buffer stays fed and the transmit thread
	// sees no underrun.
	if (a->muted.load(std::memory_order_relaxed))
		auframe_mute(af);
	++a->src_frames;
	struct aubuf *ab = a->aubuf;
	if (ab && aubuf_cur_size(ab) >= a->aubuf_maxsz) {
		++a->tx_overruns;
		dbg_printf(
			DBG_DEBUG, "audio: tx aubuf overrun (total %llu)\n", (unsigned long long)a->tx_overruns.load());
	}
	tx_unlock(a);
	if (ab)
		(void)aubuf_write_auframe(ab, af);
	tx_lock(a);
	// The fill is read again after the write, so the pacer learns whether this frame completed a
	// packet.
	audio_tx_pacer_source_frame_locked(&a->pacer, ab && a->psize && aubuf_cur_size(ab) >= a->psize);
	tx_unlock(a);
}

void src_error(int err, const char *str, void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	// A zero code is a plain notice and is logged, yet the error handler is told in both cases.
	if (!err)
		dbg_printf(DBG_INFO, "audio: ausrc - %s\n", str ? str : "");
	if (a->errh)
		a->errh(err, str, a->arg);
}

// The caller must have put the pacer into its running state first, and on failure must take it
// back with stop_locked and joined_locked, or the pacer would go on reporting a thread that does
// not exist.
int start_thread(struct audio *a)
{
	a->thr_valid = true;
	const int err = thread_create_name(&a->thr, "Audio TX", tx_thread, a);
	if (err)
		a->thr_valid = false;
	return err;
}

// Stops and joins the transmit thread; the caller then releases what it
// must. Returns false when another stopper owns the join.
bool stop_and_join(struct audio *a)
{
	tx_lock(a);
	if (audio_tx_pacer_stopping_locked(&a->pacer)) {
		tx_unlock(a);
		return false;
	}
	// The mutex is released before the join, because the thread needs it to notice the stop. The
	// pacer stays in its stopping state until the caller reports the join, which keeps other
	// starters and stoppers out.
	const bool join = audio_tx_pacer_stop_locked(&a->pacer);
	tx_unlock(a);
	if (join && a->thr_valid) {
		(void)thrd_join(a->thr, nullptr);
		a->thr_valid = false;
	}
	return join;
}

// Ends transmission and releases source, buffer and encode filters. Call it with neither the
// transmit mutex nor enc_lock held, since the thread being joined takes both, and not from that
// thread. It does nothing more if another caller is already stopping.
void stop_tx(struct audio *a)
{
	(void)stream_enable_tx(a->strm, false);
	tx_lock(a);
	const bool running = audio_tx_pacer_running_locked(&a->pacer);
	const bool stopping = audio_tx_pacer_stopping_locked(&a->pacer);
	tx_unlock(a);
	if (stopping)
		return;
	if (running && !stop_and_join(a))
		return;
	// The source goes before the buffer, because src_read writes into it. It is released without
	// the mutex, which src_read also takes; a module that waits for its callback to finish could
	// otherwise hang here.
	a->ausrc = static_cast<struct ausrc_st *>(mem_deref(a->ausrc));
	tx_lock(a);
	a->aubuf = static_cast<struct aubuf *>(mem_deref(a->aubuf));
	list_flush(&a->filtl);
	// Ends the stopping state after everything is released, so start_source cannot begin on
	// half-freed members.
	if (running)
		audio_tx_pacer_joined_locked(&a->pacer);
	tx_unlock(a);
}

// Opens the source, sizes the buffer for it and starts the transmit thread if it is not running.
// Returns RV_EBUSY while a stop is under way. With no codec it does nothing; with a source already
// open, or no source module registered, it just enables sending.
int start_source(struct audio *a)
{
	const struct aucodec *ac = a->ac;
	if (!ac)
		return 0;
	tx_lock(a);
	const bool stopping = audio_tx_pacer_stopping_locked(&a->pacer);
	tx_unlock(a);
	if (stopping)
		return RV_EBUSY;
	struct list *ausrcl = uacore_ausrcl();
	if (a->ausrc || !ausrc_find(ausrcl, nullptr)) {
		(void)stream_enable_tx(a->strm, true);
		return 0;
	}
	struct ausrc_prm prm = {};
	prm.srate = a->cfg.srate_src ? a->cfg.srate_src : ac->srate;
	prm.ch = (a->cfg.channels_src && a->cfg.channels_src != ac->ch) ? (uint8_t)a->cfg.channels_src : ac->ch;
	tx_lock(a);
	prm.ptime = a->ptime;
	prm.fmt = a->src_fmt;
	// Sets format, size and buffer before the source is opened, because src_read may be called
	// before ausrc_alloc returns.
	const size_t psize = aufmt_sample_size(a->src_fmt) * au_calc_nsamp(prm.srate, prm.ch, (uint16_t)prm.ptime);
	a->psize = psize;
	a->sprm = prm;
	if (!a->aubuf) {
		const int err = aubuf_alloc(&a->aubuf, psize, 30 * psize);
		if (err) {
			tx_unlock(a);
			return err;
		}
		// Thirty packets, so 600 ms at 20 ms; src_read counts an overrun from this fill on.
		a->aubuf_maxsz = 30 * psize;
	}
	tx_unlock(a);
	int err = ausrc_alloc(&a->ausrc, ausrcl, a->src_mod.c_str(), &prm, a->src_dev.c_str(), src_read, src_error, a);
	if (err) {
		dbg_printf(DBG_WARNING, "audio: start_source failed (%s.%s): %m\n", a->src_mod.c_str(),
			a->src_dev.c_str(), err);
		a->ausrc = nullptr;
		return err;
	}
	// The source thread may deliver already; it reads the format under the lock.
	const auto fmt = (enum aufmt)prm.fmt;
	const size_t npsize = aufmt_sample_size(fmt) * au_calc_nsamp(prm.srate, prm.ch, (uint16_t)prm.ptime);
	tx_lock(a);
	a->src_fmt = fmt;
	a->sprm = prm;
	// The module may have changed the parameters it was given. If a packet now has another size,
	// the buffer and its limit must follow.
	if (npsize != psize) {
		a->psize = npsize;
		err = aubuf_resize(a->aubuf, npsize, 30 * npsize);
		a->aubuf_maxsz = 30 * npsize;
	}
	tx_unlock(a);
	if (err)
		return err;
	a->as = ausrc_find(ausrcl, a->src_mod.c_str());
	tx_lock(a);
	// False when the thread is already running, as after audio_restart_devices, which exchanges
	// the source alone.
	const bool started = audio_tx_pacer_start_locked(&a->pacer);
	tx_unlock(a);
	if (started) {
		err = start_thread(a);
		if (err) {
			// No thread exists, so there is nothing to join; both calls just bring the pacer back
			// to a state from which a later start can succeed.
			tx_lock(a);
			(void)audio_tx_pacer_stop_locked(&a->pacer);
			audio_tx_pacer_joined_locked(&a->pacer);
			tx_unlock(a);
			return err;
		}
	}
	dbg_printf(DBG_INFO, "audio: source started with sample format %s\n", aufmt_name(fmt));
	(void)stream_enable_tx(a->strm, true);
	return 0;
}

// ---- filters

void rebuild_filters(struct audio *a)
{
	// Fills the encode and decode filter lists from the registered modules. It waits until both
	// codecs are known, and it leaves a list that already has entries alone, so repeated calls add
	// no duplicates; to renew filters, flush the lists first.
	const struct aucodec *dc = aurecv_codec(a->aur);
	if (!a->ac || !dc)
		return;
	struct list *aufiltl = uacore_aufiltl();
	if (!aufiltl || list_isempty(aufiltl))
		return;
	struct aufilt_prm eprm = {a->ac->srate, a->ac->ch, a->cfg.enc_fmt};
	struct aufilt_prm dprm = {dc->srate, dc->ch, a->cfg.play_fmt};
	// The decode filters are set up for the player's configured rate and channels where these
	// differ from the codec's.
	if (a->cfg.srate_play && a->cfg.srate_play != dprm.srate)
		dprm.srate = a->cfg.srate_play;
	if (a->cfg.channels_play && a->cfg.channels_play != dprm.ch)
		dprm.ch = (uint8_t)a->cfg.channels_play;
	// Taken before the loop, because the first filter appended would otherwise make the list look
	// filled and keep the others out.
	const bool enc_empty = list_isempty(&a->filtl);
	const bool dec_empty = aurecv_filt_empty(a->aur);
	const bool both = enc_empty && dec_empty;
	for (struct le *le = aufiltl->head; le; le = le->next) {
		auto *af = static_cast<const struct aufilt *>(le->data);
		if (!af->enabled)
			continue;
		// One context per module, passed to both directions so that its encode and decode halves
		// can share state.
		void *ctx = nullptr;
		if (enc_empty && af->encupdh) {
			struct aufilt_enc_st *es = nullptr;
			const int err = af->encupdh(&es, &ctx, af, &eprm, a);
			if (err) {
				dbg_printf(
					DBG_WARNING, "audio: error in encode audio-filter '%s' (%m)\n", af->name, err);
				if (!both) {
					dbg_printf(DBG_WARNING, "audio: audio-filter '%s' update failed (%m)\n",
						af->name, err);
					return;
				}
			} else if (es) {
				// A module may succeed without a state, which means it takes no part in this
				// direction.
				es->af = af;
				// The transmit thread walks the list under this lock.
				tx_lock(a);
				list_append(&a->filtl, &es->le, es);
				tx_unlock(a);
			}
		}
		if (dec_empty) {
			if (!af->decupdh) {
				if (both) {
					dbg_printf(DBG_WARNING, "audio: audio-filter '%s' update failed (%m)\n",
						af->name, RV_ENOTSUP);
					return;
				}
				continue;
			}
			struct aufilt_dec_st *ds = nullptr;
			const int err = af->decupdh(&ds, &ctx, af, &dprm, a);
			if (err) {
				dbg_printf(
					DBG_WARNING, "audio: error in decode audio-filter '%s' (%m)\n", af->name, err);
				dbg_printf(DBG_WARNING, "audio: audio-filter '%s' update failed (%m)\n", af->name, err);
				return;
			}
			if (ds) {
				ds->af = af;
				aurecv_filt_append(a->aur, ds);
			}
		}
	}
}

// ---- receive handlers of the stream

void stream_recv_handler(const struct rtp_header *hdr, struct rtpext *extv, size_t extc, struct mbuf *mb,
	unsigned lostc, bool reset, bool *drop, void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	// The reset comes first, so that the new packet is judged against fresh state rather than
	// cleared along with the old.
	if (reset)
		aurecv_reset(a->aur);
	aurecv_receive(a->aur, hdr, extv, extc, mb, lostc, drop);
}

// Looks at the payload type of a received packet. Telephone events are consumed here and give
// RV_ENODATA, an unknown type gives RV_ENOENT, and an audio type gives 0, after a change of
// decoder if the type is a new one.
int pt_handler(uint8_t pt, struct mbuf *mb, uint32_t ts, void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	const struct sdp_format *lc = sdp_media_lformat(stream_sdpmedia(a->strm), pt);
	if (!lc)
		return RV_ENOENT;
	if (lc->name && !str_casecmp(lc->name, "telephone-event")) {
		int event = 0;
		bool end = false;
		// mb may be null, in which case no event is decoded.
		if (mb && !telev_recv_ts(a->telev, mb, ts, &event, &end)) {
			const int digit = telev_code2digit(event);
			if (digit >= 0)
				audio_call_telev_handler(a, digit, end);
		}
		return RV_ENODATA;
	}
	const int cur = aurecv_payload_type(a->aur);
	if (cur != pt) {
		if (cur >= 0)
			dbg_printf(DBG_INFO, "Audio decoder changed payload %d -> %u\n", cur, (unsigned)pt);
		// The codec pointer is the one audio_alloc stored with the SDP format.
		auto *ac = static_cast<const struct aucodec *>(lc->data);
		if (ac)
			(void)audio_decoder_set(a, ac, pt, lc->rparams);
	}
	return 0;
}

void rtcp_handler(struct stream *, struct rtcp_msg *, void *) {}

} // namespace

// Builds the object with its stream, receiver and SDP formats but starts no media; that is left to
// audio_update. On failure everything made so far is released and *ap is not written.
int audio_alloc(struct audio **ap, struct list *streaml, const struct stream_param *prm, const struct config *cfg,
	struct account *acc, struct sdp_session *sdp_sess, const struct mnat *mnat, struct mnat_sess *mnat_sess,
	const struct menc *menc, struct menc_sess *menc_sess, uint32_t ptime, const struct list *aucodecl, bool offerer,
	audio_event_h *eventh, audio_level_h *levelh, audio_err_h *errh, void *arg)
{
	if (!ap || !cfg)
		return RV_EINVAL;
	if (ptime < PTIME_MIN || ptime > PTIME_MAX) {
		dbg_printf(DBG_WARNING, "audio: ptime %ums out of range (%ums - %ums)\n", ptime, PTIME_MIN, PTIME_MAX);
		return RV_ENOTSUP;
	}
	// The destructor is attached here, so once the object is constructed each error path below
	// needs just one mem_deref.
	void *mem = mem_zalloc(sizeof(struct audio), audio_destructor);
	if (!mem)
		return RV_ENOMEM;
	struct audio *a;
	try {
		a = new (mem) struct audio;
	} catch (const std::bad_alloc &) {
		mem_deref(mem);
		return RV_ENOMEM;
	}
	a->cfg = cfg->audio;
	a->src_fmt = (enum aufmt)a->cfg.src_fmt;
	a->enc_fmt = (enum aufmt)a->cfg.enc_fmt;
	// The lock and pacer exist first: the destructor relies on them.
	int err = mutex_alloc(&a->tx_lock);
	if (!err)
		err = audio_tx_pacer_init(&a->pacer);
	if (err) {
		mem_deref(a);
		return err;
	}

	struct stream_rtp_conf rc = {};
	rc.rtp_tos = cfg->avt.rtp_tos;
	rc.rtpv_tos = cfg->avt.rtpv_tos;
	rc.port_min = (uint16_t)cfg->avt.rtp_ports.min;
	rc.port_max = (uint16_t)cfg->avt.rtp_ports.max;
	rc.audio = {cfg->avt.audio.jbtype, cfg->avt.audio.jbuf_del.min, cfg->avt.audio.jbuf_del.max,
		cfg->avt.audio.jbuf_sz};
	rc.video = {cfg->avt.video.jbtype, cfg->avt.video.jbuf_del.min, cfg->avt.video.jbuf_del.max,
		cfg->avt.video.jbuf_sz};
	rc.rtp_stats = cfg->avt.rtp_stats;
	rc.rxmode_thread = cfg->avt.rxmode_thread;
	err = stream_alloc(&a->strm, streaml, prm, &rc, sdp_sess, MEDIA_AUDIO, mnat, mnat_sess, menc, menc_sess,
		offerer, stream_recv_handler, rtcp_handler, pt_handler, a);
	if (!err)
		err = aurecv_alloc(&a->aur, &a->cfg, MAX_SAMPC, ptime);
	if (err) {
		mem_deref(a);
		return err;
	}
	aurecv_set_audio_trace(a->aur, stream_audio_rx_trace(a->strm));
	struct sdp_media *m = stream_sdpmedia(a->strm);
	if (cfg->avt.rtp_bw.max)
		sdp_media_set_lbandwidth(m, SDP_BANDWIDTH_AS, 128);

	// Becomes the smallest of the requested packet time and the codecs' own: 20 ms asked for and a
	// codec fixed at 10 ms give a minptime of 10.
	uint32_t minptime = ptime;
	if (aucodecl) {
		for (struct le *le = aucodecl->head; le; le = le->next) {
			auto *ac = static_cast<struct aucodec *>(le->data);
			if (ac->crate < 8000) {
				dbg_printf(DBG_WARNING, "audio: illegal clock rate %u\n", ac->crate);
				mem_deref(a);
				return RV_EINVAL;
			}
			if (!ac->ch || !ac->pch) {
				dbg_printf(DBG_WARNING, "audio: illegal channels for audio codec '%s'\n", ac->name);
				mem_deref(a);
				return RV_EINVAL;
			}
			// The format parameters are passed as an argument to "%s", so a percent sign in them
			// is not taken for a conversion.
			err = sdp_format_add(nullptr, m, false, ac->pt, ac->name, ac->crate, ac->pch, ac->fmtp_ench,
				ac->fmtp_cmph, ac, false, "%s", ac->fmtp ? ac->fmtp : "");
			if (err) {
				mem_deref(a);
				return err;
			}
			if (ac->ptime)
				minptime = std::min(minptime, ac->ptime);
		}
	}
	err = sdp_media_set_lattr(m, true, "minptime", "%u", minptime);
	if (!err)
		err = sdp_media_set_lattr(m, true, "ptime", "%u", ptime);
	if (err) {
		mem_deref(a);
		return err;
	}

	a->mb = mbuf_alloc(SEND_BUF);
	try {
		a->sampv.assign(MAX_SAMPC * 4, 0);
		a->silence.assign(SILENCE_BYTES, 0);
	} catch (const std::bad_alloc &) {
		err = RV_ENOMEM;
	}
	if (!a->mb || err) {
		mem_deref(a);
		return RV_ENOMEM;
	}

	uint32_t telev_pt = a->cfg.telev_pt;
	// A payload type from the account, if not zero, takes the place of the configured one.
	if (acc && account_autelev_pt(acc))
		telev_pt = account_autelev_pt(acc);
	err = telev_alloc(&a->telev, ptime);
	if (!err) {
		char id[8];
		// If a codec already uses the number, no id is given, so that telephone-event does not end
		// up sharing it.
		const bool used = sdp_media_lformat(m, (int)telev_pt) != nullptr;
		(void)base_snprintf(id, sizeof(id), "%u", telev_pt);
		err = sdp_format_add(nullptr, m, false, used ? nullptr : id, "telephone-event", 8000, 1, nullptr,
			nullptr, nullptr, false, "0-15");
	}
	if (err) {
		mem_deref(a);
		return err;
	}

	if (acc && account_ausrc_mod(acc) && *account_ausrc_mod(acc)) {
		a->src_mod = account_ausrc_mod(acc);
		a->src_dev = account_ausrc_dev(acc) ? account_ausrc_dev(acc) : "";
		dbg_printf(DBG_INFO, "audio: using account specific source: (%s,%s)\n", a->src_mod.c_str(),
			a->src_dev.c_str());
	} else {
		a->src_mod = a->cfg.src_mod;
		a->src_dev = a->cfg.src_dev;
	}
	if (acc && account_auplay_mod(acc) && *account_auplay_mod(acc)) {
		a->play_mod = account_auplay_mod(acc);
		a->play_dev = account_auplay_dev(acc) ? account_auplay_dev(acc) : "";
		dbg_printf(DBG_INFO, "audio: using account specific player: (%s,%s)\n", a->play_mod.c_str(),
			a->play_dev.c_str());
	} else {
		a->play_mod = a->cfg.play_mod;
		a->play_dev = a->cfg.play_dev;
	}
	(void)aurecv_set_module(a->aur, a->play_mod.c_str());
	(void)aurecv_set_device(a->aur, a->play_dev.c_str());

	a->ptime = ptime;
	a->ptime_want = ptime;
	uint16_t r16 = 0;
	(void)rand_u16(&r16);
	// The random start has 16 bits, so the 32-bit timestamp begins far from its wrap: at 48000 Hz
	// that is about a day away.
	a->ts_base = r16;
	a->ts_ext = a->ts_base;
	a->marker = true;
	a->eventh = eventh;
	a->levelh = levelh;
	a->errh = errh;
	a->arg = arg;
	*ap = a;
	return 0;
}

// Brings both directions in line with the negotiated SDP and may be called again after each
// change. A disabled stream, or one without a common codec, is stopped and counts as success.
int audio_update(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	dbg_printf(DBG_INFO, "audio: update\n");
	struct sdp_media *m = stream_sdpmedia(a->strm);
	const struct sdp_format *sc = sdp_media_rformat(m, nullptr);
	if (sdp_media_disabled(m) || !sc || !sc->data) {
		dbg_printf(DBG_INFO, "audio: stream is disabled\n");
		audio_stop(a);
		return 0;
	}
	auto *ac = static_cast<const struct aucodec *>(sc->data);
	const enum sdp_dir dir = sdp_media_dir(m);
	int err = 0;
	// The directions are bits, so sendrecv passes both tests and inactive neither.
	if (dir & SDP_RECVONLY)
		err = audio_decoder_set(a, ac, sc->pt, sc->params);
	if (!err && (dir & SDP_SENDONLY))
		err = audio_encoder_set(a, ac, sc->pt, sc->params);
	if (err) {
		dbg_printf(DBG_WARNING, "audio: start error (%m)\n", err);
		return err;
	}
	const struct sdp_format *te = sdp_media_rformat(m, "telephone-event");
	tx_lock(a);
	a->pt_telev_tx = te ? te->pt : -1;
	tx_unlock(a);
	// Comes after both codecs are set, since the filters need them, and before start_source, so
	// the first packet already passes the filters. It also refills the encode list that an earlier
	// stop_tx emptied, for example during a hold.
	rebuild_filters(a);
	if (dir & SDP_RECVONLY) {
		(void)stream_enable_rx(a->strm, true);
	} else {
		(void)stream_enable_rx(a->strm, false);
		aurecv_stop(a->aur);
	}
	if (dir & SDP_SENDONLY) {
		err = start_source(a);
		if (err) {
			dbg_printf(DBG_WARNING, "audio: start error (%m)\n", err);
			return err;
		}
	} else {
		stop_tx(a);
	}
	// With a codec known for just one direction the stream runs, but started stays as it was.
	if (a->ac && aurecv_codec(a->aur)) {
		if (!a->started) {
			char tx[256] = "", rx[256] = "";
			struct base_print_target *none = nullptr;
			(void)none;
			(void)base_snprintf(
				tx, sizeof(tx), "audio tx pipeline:  %10s ---> aubuf", a->as ? a->as->name : "(src)");
			std::string line = tx;
			for (struct le *le = a->filtl.head; le; le = le->next) {
				auto *st = static_cast<struct aufilt_enc_st *>(le->data);
				if (st->af && st->af->ench)
					line += std::string(" ---> ") + st->af->name;
			}
			line += std::string(" ---> ") + a->ac->name;
			(void)base_snprintf(rx, sizeof(rx), "%H", aurecv_print_pipeline, (const void *)a->aur);
			dbg_printf(DBG_INFO, "%s\n%s\n", line.c_str(), rx);
		}
		a->started = true;
	}
	return 0;
}

// Stops both directions but keeps the codecs, the encoder state and the stream, so audio_update
// can start again.
void audio_stop(struct audio *a)
{
	if (!a)
		return;
	stop_tx(a);
	(void)stream_enable_rx(a->strm, false);
	aurecv_stop(a->aur);
	a->started = false;
}

struct stream *audio_strm(const struct audio *a)
{
	return a ? a->strm : nullptr;
}

bool audio_started(const struct audio *a)
{
	return a && a->started;
}

// Chooses the transmit codec and its parameters. For the same codec, the existing encoder state is
// updated in place and sending goes on.
int audio_encoder_set(struct audio *a, const struct aucodec *ac, int pt_tx, const char *params)
{
	if (!a || !ac)
		return RV_EINVAL;
	std::unique_lock g(a->enc_lock);
	const struct aucodec *old = a->ac;
	if (ac != old) {
		dbg_printf(DBG_INFO, "audio: Set audio encoder: %s %uHz %dch\n", ac->name, ac->srate, (int)ac->ch);
		// Buffer, source and filters were set up for the old rate and channels, so a change of
		// either, or the first codec, needs a full stop. audio_update starts the source again
		// afterwards.
		if (!old || old->srate != ac->srate || old->ch != ac->ch) {
			// stop_tx joins the transmit thread, which may be waiting for enc_lock; holding on to
			// it here would block both for good.
			g.unlock();
			stop_tx(a);
			g.lock();
			aurecv_flush(a->aur);
			tx_lock(a);
			list_flush(&a->filtl);
			if (a->aubuf)
				aubuf_flush(a->aubuf);
			tx_unlock(a);
		}
		// The old state belongs to another codec and must not reach the new codec's encupdh.
		a->enc = static_cast<struct auenc_state *>(mem_deref(a->enc));
		a->ac = ac;
	}
	if (ac->encupdh) {
		struct auenc_param prm = {};
		const int err = ac->encupdh(&a->enc, ac, &prm, params, nullptr, nullptr);
		if (err) {
			dbg_printf(DBG_WARNING, "audio: alloc encoder: %m\n", err);
			return err;
		}
	}
	g.unlock();
	rebuild_filters(a);
	stream_set_srate(a->strm, ac->crate, 0);
	tx_lock(a);
	stream_update_encoder(a->strm, pt_tx);
	(void)telev_set_srate(a->telev, ac->crate);
	// A packet time fixed by the codec wins over the one asked for. A want of 30 ms with Opus
	// gives 20 ms.
	const uint32_t ptime = ac->ptime ? ac->ptime : encodable_ptime(ac, a->ptime_want);
	if (ptime != a->ptime) {
		if (!ac->ptime)
			dbg_printf(DBG_INFO, "audio: %s sends %ums packets for ptime %ums\n", ac->name, ptime,
				a->ptime_want);
		a->ptime = ptime;
		if (a->sprm.srate && a->sprm.ch)
			a->psize = aufmt_sample_size(a->src_fmt) *
				   au_calc_nsamp(a->sprm.srate, a->sprm.ch, (uint16_t)a->ptime);
		// The thread may be waiting for the old, longer packet time.
		audio_tx_pacer_wake_locked(&a->pacer);
	}
	tx_unlock(a);
	return 0;
}

// Chooses the receive codec. With the same codec, or one of equal rate and channels while
// receiving, the decoder is exchanged with the player left running; otherwise the receive side is
// stopped and flushed first. It is also called from pt_handler when the peer changes its payload
// type.
int audio_decoder_set(struct audio *a, const struct aucodec *ac, int pt_rx, const char *params)
{
	if (!a || !ac)
		return RV_EINVAL;
	const struct aucodec *old = aurecv_codec(a->aur);
	int err = 0;
	if (ac == old) {
		err = aurecv_decoder_set(a->aur, ac, pt_rx, params);
	} else if (old && old->srate == ac->srate && old->ch == ac->ch &&
		   (sdp_media_dir(stream_sdpmedia(a->strm)) & SDP_RECVONLY)) {
		err = aurecv_decoder_set(a->aur, ac, pt_rx, params);
	} else {
		aurecv_stop(a->aur);
		{
			std::lock_guard g(a->enc_lock);
			tx_lock(a);
			aurecv_flush(a->aur);
			tx_unlock(a);
		}
		// Packets still queued were encoded with the old codec.
		stream_flush(a->strm);
		err = aurecv_decoder_set(a->aur, ac, pt_rx, params);
		if (!err)
			rebuild_filters(a);
	}
	if (err)
		return err;
	stream_set_srate(a->strm, 0, ac->crate);
	// A player that fails to start does not fail the call; decoding is set up all the same.
	if (!aurecv_player_started(a->aur))
		(void)aurecv_start_player(a->aur, uacore_auplayl());
	return 0;
}

// Starts a digit, or ends the held one when key has the value 4 (not the character '4'). It just
// hands the event to telev; poll_telev sends the packets.
int audio_send_digit(struct audio *a, char key)
{
	if (!a)
		return RV_EINVAL;
	int err = 0;
	tx_lock(a);
	if (key == 4) {
		// An end is sent only for a digit being held, so a repeated release does nothing.
		if (a->cur_key && a->cur_key != 4) {
			dbg_printf(DBG_INFO, "audio: send DTMF digit end: '%c'\n", a->cur_key);
			err = telev_send(a->telev, 0, true);
		}
		a->cur_key = 4;
	} else {
		const int code = telev_digit2code(key);
		if (code < 0) {
			tx_unlock(a);
			dbg_printf(DBG_WARNING, "audio: invalid DTMF digit (0x%02x)\n", (unsigned)(uint8_t)key);
			return RV_EINVAL;
		}
		dbg_printf(DBG_INFO, "audio: send DTMF digit: '%c'\n", key);
		err = telev_send(a->telev, code, false);
		if (!err)
			a->cur_key = key;
	}
	tx_unlock(a);
	return err;
}

// Relaxed ordering is enough, because no other data depends on the flag; src_read picks it up with
// its next frame.
void audio_mute(struct audio *a, bool muted)
{
	if (a)
		a->muted.store(muted, std::memory_order_relaxed);
}

bool audio_ismuted(const struct audio *a)
{
	return a && a->muted.load(std::memory_order_relaxed);
}

int audio_set_conference(struct audio *a, bool conference)
{
	if (!a)
		return RV_EINVAL;
	a->conference = conference;
	return 0;
}

bool audio_is_conference(const struct audio *a)
{
	return a && a->conference;
}

const struct aucodec *audio_codec(const struct audio *a, bool tx)
{
	if (!a)
		return nullptr;
	return tx ? a->ac : aurecv_codec(a->aur);
}

namespace {
struct extmap_ctx {
	struct audio *a;
};

// Accepts the peer's mapping of the audio level extension: it takes over the peer's id, repeats it
// in the local SDP and turns the sending of levels on. Other extensions and bad entries give
// false.
bool extmap_handler(const char *, const char *value, void *arg)
{
	auto *a = static_cast<struct audio *>(arg);
	struct sdp_extmap ext;
	const int err = sdp_extmap_decode(&ext, value);
	if (err) {
		dbg_printf(DBG_WARNING, "audio: sdp_extmap_decode error (%m)\n", err);
		return false;
	}
	if (pl_strcasecmp(&ext.name, LEVEL_URI))
		return false;
	// The one-byte header form has four bits for the id, of which 0 is padding and 15 is reserved.
	if (ext.id < 1 || ext.id > 14) {
		dbg_printf(DBG_WARNING, "audio: extmap id out of range (%u)\n", ext.id);
		return false;
	}
	a->extmap_id = (uint8_t)ext.id;
	aurecv_set_extmap(a->aur, a->extmap_id);
	(void)sdp_media_set_lattr(stream_sdpmedia(a->strm), true, "extmap", "%u %s", ext.id, LEVEL_URI);
	a->level_enabled = true;
	dbg_printf(DBG_INFO, "audio: client-to-mixer audio levels enabled\n");
	return true;
}
} // namespace

// Takes the packet time and the level extension from the peer's SDP.
int audio_sdp_attr_decode(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	struct sdp_media *m = stream_sdpmedia(a->strm);
	const char *attr = sdp_media_rattr(m, "ptime");
	if (attr) {
		struct pl pl;
		pl_set_str(&pl, attr);
		const uint32_t pt = pl_u32(&pl);
		tx_lock(a);
		// Compared with the time asked for, not the one in use: with Opus a wish for 30 ms runs at
		// 20, and repeating it must not look like a change. Text that is not a number reads as 0
		// and falls outside the range.
		if (pt >= PTIME_MIN && pt <= PTIME_MAX && pt != a->ptime_want) {
			const uint32_t old = a->ptime;
			a->ptime_want = pt;
			a->ptime = encodable_ptime(a->ac, pt);
			if (a->ac) {
				// Before the source has been opened, the codec's rate and channels stand in for
				// the source's.
				const uint32_t rate = a->sprm.srate ? a->sprm.srate : a->ac->srate;
				const uint8_t ch = a->sprm.ch ? a->sprm.ch : a->ac->ch;
				a->psize = aufmt_sample_size(a->src_fmt) * au_calc_nsamp(rate, ch, (uint16_t)a->ptime);
			}
			audio_tx_pacer_wake_locked(&a->pacer);
			tx_unlock(a);
			dbg_printf(DBG_INFO, "audio: peer changed ptime_tx %ums -> %ums\n", old, a->ptime);
			(void)sdp_media_set_lattr(m, true, "ptime", "%u", pt);
		} else {
			tx_unlock(a);
		}
	}
	if (a->cfg.level)
		(void)sdp_media_rattr_apply(m, "extmap", extmap_handler, a);
	return 0;
}

// Offers the level extension in the local SDP, with an id already agreed on if there is one. Zero
// means that no id is free. Sending of levels still waits for extmap_handler.
int audio_enable_level(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	if (!a->extmap_id)
		a->extmap_id = stream_generate_extmap_id(a->strm);
	if (!a->extmap_id)
		return RV_ERANGE;
	aurecv_set_extmap(a->aur, a->extmap_id);
	return sdp_media_set_lattr(stream_sdpmedia(a->strm), true, "extmap", "%u %s", a->extmap_id, LEVEL_URI);
}

// Exchanges the source while the buffer and transmit thread stay as they are. Between the two
// sources a running thread drains the buffer and then turns to silence. An empty module name
// leaves the call without a source.
int audio_set_source(struct audio *a, const char *mod, const char *device)
{
	if (!a)
		return RV_EINVAL;
	a->ausrc = static_cast<struct ausrc_st *>(mem_deref(a->ausrc));
	if (!mod || !*mod)
		return 0;
	a->src_mod = mod;
	a->src_dev = device ? device : "";
	struct ausrc_prm prm = a->sprm;
	const int err = ausrc_alloc(
		&a->ausrc, uacore_ausrcl(), a->src_mod.c_str(), &prm, a->src_dev.c_str(), src_read, src_error, a);
	if (err) {
		dbg_printf(DBG_WARNING, "audio: set_source failed (%s.%s): %m\n", mod, a->src_dev.c_str(), err);
		a->ausrc = nullptr;
		return err;
	}
	a->as = ausrc_find(uacore_ausrcl(), a->src_mod.c_str());
	return 0;
}

// Stops the current player and starts the named one; an empty module name leaves it stopped.
// Success is judged by whether a player is running afterwards.
int audio_set_player(struct audio *a, const char *mod, const char *device)
{
	if (!a)
		return RV_EINVAL;
	aurecv_stop_auplay(a->aur);
	if (!mod || !*mod)
		return 0;
	a->play_mod = mod;
	a->play_dev = device ? device : "";
	(void)aurecv_set_module(a->aur, mod);
	(void)aurecv_set_device(a->aur, a->play_dev.c_str());
	(void)aurecv_start_player(a->aur, uacore_auplayl());
	if (!aurecv_player_started(a->aur)) {
		dbg_printf(DBG_WARNING, "audio: set player failed (%s.%s): %m\n", mod, a->play_dev.c_str(), RV_ENODEV);
		return RV_ENODEV;
	}
	return 0;
}

// A new source device is just remembered and applies when the source is next opened.
void audio_set_devicename(struct audio *a, const char *src, const char *play)
{
	if (!a)
		return;
	if (src)
		a->src_dev = src;
	if (play) {
		a->play_dev = play;
		(void)aurecv_set_device(a->aur, play);
	}
}

// Both lists are emptied first, because rebuild_filters fills only empty ones.
int audio_filters_rebuild(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	{
		std::lock_guard g(a->enc_lock);
		tx_lock(a);
		list_flush(&a->filtl);
		tx_unlock(a);
	}
	aurecv_filt_flush(a->aur);
	rebuild_filters(a);
	return 0;
}

// Reopens the player and the source, each only if it was in use. A failed player does not keep the
// source from being restarted, but its error is the one returned.
int audio_restart_devices(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	bool player_failed = false;
	if (aurecv_player_started(a->aur)) {
		aurecv_stop_auplay(a->aur);
		(void)aurecv_start_player(a->aur, uacore_auplayl());
		player_failed = !aurecv_player_started(a->aur);
	}
	int err = 0;
	if (a->ausrc) {
		a->ausrc = static_cast<struct ausrc_st *>(mem_deref(a->ausrc));
		err = start_source(a);
		// start_source also returns 0 when no source module is registered, so the missing source
		// is turned into an error here.
		if (!err && !a->ausrc)
			err = RV_ENODEV;
	}
	return player_failed ? RV_ENODEV : err;
}

// Wakes the transmit thread, or starts it again if it is not running. The buffer exists only
// between start_source and stop_tx, so without it there is nothing to resume.
int audio_restart_tx(struct audio *a)
{
	if (!a)
		return RV_EINVAL;
	if (!a->pacer.initialised)
		return RV_EINVAL;
	if (!a->started || !a->aubuf)
		return RV_ENOENT;
	tx_lock(a);
	if (audio_tx_pacer_stopping_locked(&a->pacer)) {
		tx_unlock(a);
		return RV_EBUSY;
	}
	if (audio_tx_pacer_running_locked(&a->pacer)) {
		audio_tx_pacer_wake_locked(&a->pacer);
		tx_unlock(a);
		(void)stream_enable_tx(a->strm, true);
		return 0;
	}
	(void)audio_tx_pacer_start_locked(&a->pacer);
	tx_unlock(a);
	const int err = start_thread(a);
	if (err) {
		tx_lock(a);
		(void)audio_tx_pacer_stop_locked(&a->pacer);
		audio_tx_pacer_joined_locked(&a->pacer);
		tx_unlock(a);
		return err;
	}
	dbg_printf(DBG_INFO, "audio: transmit thread started again\n");
	(void)stream_enable_tx(a->strm, true);
	return 0;
}

bool audio_source_is_active(const struct audio *a)
{
	return a && a->ausrc;
}

uint64_t audio_source_frames(const struct audio *a)
{
	return a ? a->src_frames.load() : 0;
}

uint64_t audio_tx_silence_packets(const struct audio *a)
{
	return a ? a->silence_pkts.load() : 0;
}

// Takes a non-const object because the counter belongs to the pacer and is read under the transmit
// mutex.
uint64_t audio_tx_wait_errors(struct audio *a)
{
	if (!a || !a->pacer.initialised)
		return 0;
	tx_lock(a);
	const uint64_t n = a->pacer.wait_failures;
	tx_unlock(a);
	return n;
}

uint64_t audio_tx_backlog_drops(const struct audio *a)
{
	return a ? a->backlog_drops.load() : 0;
}

uint64_t audio_tx_backlog_dropped_ms(const struct audio *a)
{
	return a ? a->backlog_ms.load() : 0;
}

// Collects transmit, receive and RTCP figures. The struct is zeroed first, so the RTCP fields stay
// 0 when the stream has no peer report, which is not treated as an error.
int audio_get_aubuf_stats(struct audio *a, struct audio_aubuf_stats *st)
{
	if (!a || !st)
		return RV_EINVAL;
	std::memset(st, 0, sizeof(*st));
	st->version = AUDIO_AUBUF_STATS_VERSION;
	st->size = AUDIO_AUBUF_STATS_SIZE;
	st->tx_overruns = a->tx_overruns;
	st->tx_underruns = a->tx_underruns;
	tx_lock(a);
	st->tx_cur_sz = a->aubuf ? aubuf_cur_size(a->aubuf) : 0;
	tx_unlock(a);
	const int err = aurecv_get_audio_stats(a->aur, st);
	if (err)
		return err;
	struct stream_rtcp_peer_stats ps;
	if (!stream_get_rtcp_peer_stats(a->strm, &ps)) {
		st->rtcp_report_blocks = ps.report_blocks;
		st->rtcp_fraction_lost = ps.fraction_lost;
		st->rtcp_seen = ps.seen;
	}
	return 0;
}

int audio_diagnostic_trace_set_detailed(struct audio *a, bool on)
{
	if (!a)
		return RV_EINVAL;
	stream_audio_trace_set_detailed(a->strm, on);
	return 0;
}

int audio_diagnostic_trace_drain(
	struct audio *a, struct audio_rx_trace_header *hdr, struct audio_rx_trace_entry *entries, size_t capacity)
{
	if (!a)
		return RV_EINVAL;
	return stream_audio_trace_drain(a->strm, hdr, entries, capacity);
}

const struct config_audio *audio_config(const struct audio *a)
{
	return a ? &a->cfg : nullptr;
}

struct aurecv *audio_aurecv(const struct audio *a)
{
	return a ? a->aur : nullptr;
}

int audio_debug(struct base_print_target *pt, const void *arg)
{
	// The const is cast away for the mutex. Changing values are copied under it and printed after
	// it is released, so slow output does not delay the media threads.
	auto *a = const_cast<struct audio *>(static_cast<const struct audio *>(arg));
	if (!a)
		return 0;
	int err = base_hprintf(pt, "\n--- Audio stream ---\n");
	tx_lock(a);
	const uint32_t ptime = a->ptime;
	const uint64_t ts = a->ts_ext - a->ts_base;
	const enum aufmt sfmt = a->src_fmt;
	double cur = 0, max = 0;
	if (a->aubuf && a->sprm.srate && a->sprm.ch) {
		// Bytes per millisecond: 48000 * 1 * 2 / 1000 = 96 for mono S16, so 1920 buffered bytes
		// show as 20 ms.
		const double per_ms = (double)a->sprm.srate * a->sprm.ch * aufmt_sample_size(a->src_fmt) / 1000.0;
		cur = (double)aubuf_cur_size(a->aubuf) / per_ms;
		max = (double)aubuf_maxsz(a->aubuf) / per_ms;
	}
	tx_unlock(a);
	err |= base_hprintf(pt, " tx:   encode: %H ptime=%ums %s\n", aucodec_print, (const void *)a->ac, ptime,
		aufmt_name(a->enc_fmt));
	err |= base_hprintf(pt, "       aubuf: %H (cur %.2fms, max %.2fms, or %llu, ur %llu)\n", aubuf_debug,
		(const void *)a->aubuf, cur, max, (unsigned long long)a->tx_overruns.load(),
		(unsigned long long)a->tx_underruns.load());
	err |= base_hprintf(
		pt, "       source: %s,%s %s\n", a->as ? a->as->name : "none", a->src_dev.c_str(), aufmt_name(sfmt));
	err |= base_hprintf(pt, "       time = %.3f sec\n", a->ac && a->ac->crate ? (double)ts / a->ac->crate : 0.0);
	err |= aurecv_debug(pt, a->aur);
	err |= base_hprintf(pt, "%H\n", aurecv_print_pipeline, (const void *)a->aur);
	err |= stream_debug(pt, a->strm);
	return err;
}

void audio_level_put(const struct audio *a, bool tx, double lvl)
{
	if (a && a->levelh)
		a->levelh(tx, lvl, a->arg);
}

void audio_call_telev_handler(const struct audio *a, int key, bool end)
{
	if (a && a->eventh)
		a->eventh(key, end, a->arg);
}

// Exchanged under the mutex that the transmit thread holds when it enters the pacer's wait.
void audio_set_tx_clock(struct audio *a, audio_tx_clock_h *clock, void *arg)
{
	if (!a)
		return;
	tx_lock(a);
	audio_tx_pacer_set_clock(&a->pacer, clock, arg);
	tx_unlock(a);
}

// A null handler brings back stream_send. Telephone events do not pass through this handler.
void audio_set_send_handler(struct audio *a, audio_send_h *sendh)
{
	if (!a)
		return;
	tx_lock(a);
	a->sendh = sendh ? sendh : stream_send;
	tx_unlock(a);
}
