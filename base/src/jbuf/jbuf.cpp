/*
 * Keeps RTP packets in sequence order and releases each one when its playout time comes. A put
 * takes a slot from a fixed pool, inserts it by sequence number and lets schedule() derive the
 * playout time from arrival time and RTP timestamp; a get hands out the head once the clock
 * reaches that time and returns the slot to the pool. Playout arithmetic is in RTP clock units
 * modulo 2^32, so the sample rate must be set before the first put. Put and get share one mutex
 * and may run on different threads.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/jbuf.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr uint64_t SKEW_WINDOW_MS = 10000;
// Average drift beyond this, in either direction, makes schedule() move its reference at the end
// of a window.
constexpr int32_t SKEW_LIMIT_MS = 20;
// A packet this far behind the last one taken is no late packet but a
// sender that restarted its sequence numbers; this many in a row, with
// consecutive numbers and timestamps not going back, start the buffer anew.
constexpr int MAX_MISORDER = 100;
constexpr uint32_t PROBATION = 3;
// Seconds of lateness the adaptive delay covers.
constexpr uint32_t PEAK_SECONDS = 4;

// One slot. It sits either in the pool, with no buffer, or in the packet list, holding a reference
// to mb.
struct packet {
	struct le le;
	struct rtp_header hdr;
	struct mbuf *mb;
	uint32_t playout;
};

void packet_destructor(void *arg)
{
	auto *p = static_cast<packet *>(arg);
	list_unlink(&p->le);
	mem_deref(p->mb);
}

uint64_t stack_clock(void *)
{
	return tmr_jiffies();
}

// Serial-number comparison of 32-bit clock values.
bool before(uint32_t a, uint32_t b)
{
	// The signed difference survives wraparound: for a = 0xfffffff0 and b = 0x10 it is -32, so a
	// counts as earlier.
	return (int32_t)(a - b) < 0;
}

bool seq_after(uint16_t a, uint16_t b)
{
	// Sequence 2 is after 65535, since the difference wraps to 3. Equal numbers give false.
	return (int16_t)(a - b) > 0;
}

} // namespace

struct jbuf {
	// Not recursive: code already holding it must use flush_locked, not jbuf_flush.
	std::mutex lock;
	struct list pool = LIST_INIT;
	struct list packets = LIST_INIT;
	uint32_t min = 0, max = 0; // ms
	uint32_t srate = 0;
	enum jbuf_type type = JBUF_FIXED;
	std::string id;
	struct rtp_sock *gnack = nullptr;
	jbuf_clock_h *clock = stack_clock;
	void *clock_arg = nullptr;

	bool running = false;
	uint16_t seq_put = 0;
	// Meaningful only while `got` is set.
	uint16_t seq_get = 0;
	bool got = false; // a packet was taken since the last flush
	uint32_t ssrc = 0;
	bool ssrc_set = false;
	uint32_t n = 0; // packets held

	// Smallest arrival time minus RTP timestamp seen. It contains the unknown offset between the
	// two clocks, so only differences between transits mean anything.
	uint32_t mintransit = 0;
	bool mintransit_set = false;
	uint32_t lasttransit = 0;
	bool lasttransit_set = false;
	int64_t jitter = 0; // x16, clock units (up to 2^35)
	// Adaptive: how much later than the fastest packet packets have come
	// (clock units), the largest per second over the last few seconds
	// (ring of PEAK_SECONDS, `peak_at` the current one's start).
	uint32_t peaks[PEAK_SECONDS] = {};
	uint32_t peak_at = 0;
	uint32_t peak_i = 0;
	bool peak_set = false;
	// Reference transit that drift is measured against; moved by the rebase step in schedule().
	uint32_t base_transit = 0;
	bool base_set = false;
	int64_t avg_off = 0; // averaged transit minus base, x1
	uint64_t skew_start = 0;
	int32_t skew_max = INT_MIN;
	bool skew_started = false;
	uint16_t late = 0;
	// Late packets in a row; the third makes schedule() learn mintransit again.
	uint16_t late_streak = 0;
	uint16_t probe_seq = 0; // last packet of a possible sequence restart
	uint32_t probe_ts = 0;
	uint32_t probe_n = 0; // consecutive packets of it so far

	struct jbuf_stat st = {};
};

namespace {

// The lists go first, which releases the slots and their buffers. The explicit destructor call
// matches the placement new in jbuf_alloc.
void jbuf_destructor(void *arg)
{
	auto *jb = static_cast<struct jbuf *>(arg);
	list_flush(&jb->packets);
	list_flush(&jb->pool);
	jb->~jbuf();
}

// Turns clock milliseconds into RTP units: at 48000 Hz, 1000 ms become 48000. The caller's
// ts_arrive must use the same clock and unit, because playout times derived from it are compared
// with this value.
uint32_t now_units(struct jbuf *jb)
{
	return (uint32_t)(jb->clock(jb->clock_arg) * (jb->srate / 1000));
}

// Only for a slot in the packet list, since it also lowers n. It drops the slot's buffer
// reference, so jbuf_get clears mb beforehand to keep it.
void to_pool(struct jbuf *jb, packet *p)
{
	list_unlink(&p->le);
	p->mb = static_cast<struct mbuf *>(mem_deref(p->mb));
	list_append(&jb->pool, &p->le, p);
	--jb->n;
}

// The caller holds the lock. Settings and the ssrc survive, while timing state and statistics
// start over, except the flush count.
void flush_locked(struct jbuf *jb)
{
	while (struct le *le = list_head(&jb->packets))
		to_pool(jb, static_cast<packet *>(le->data));
	jb->n = 0;
	jb->running = false;
	jb->got = false;
	jb->seq_get = 0;
	jb->mintransit_set = jb->lasttransit_set = jb->base_set = false;
	jb->mintransit = jb->lasttransit = jb->base_transit = 0;
	jb->jitter = 0;
	std::fill(std::begin(jb->peaks), std::end(jb->peaks), 0u);
	jb->peak_set = false;
	jb->avg_off = 0;
	jb->skew_start = 0;
	jb->skew_max = INT_MIN;
	jb->skew_started = false;
	jb->late = jb->late_streak = 0;
	jb->probe_n = 0;
	const uint32_t flushes = jb->st.n_flush + 1;
	jb->st = {};
	jb->st.n_flush = flushes;
}

// Called for a packet not after the last one taken: true when it completes
// the probation of a sequence restart.
bool restart_probed(struct jbuf *jb, const struct rtp_header *hdr)
{
	// With 1000 last taken, 950 is merely late and ends any probation, while 100, 101 and 102 in a
	// row pass it on the third packet.
	if ((int16_t)(hdr->seq - jb->seq_get) >= -MAX_MISORDER) {
		jb->probe_n = 0;
		return false;
	}
	const bool follows =
		jb->probe_n && hdr->seq == (uint16_t)(jb->probe_seq + 1) && (int32_t)(hdr->ts - jb->probe_ts) >= 0;
	jb->probe_n = follows ? jb->probe_n + 1 : 1;
	jb->probe_seq = hdr->seq;
	jb->probe_ts = hdr->ts;
	return jb->probe_n >= PROBATION;
}

// Asks for the packets between the newest queued one and seq. With newest 10 and seq 14, first is
// 11 and the two set bits of blp stand for 12 and 13.
void request_nack(struct jbuf *jb, uint16_t newest, uint16_t seq)
{
	const int gap = (int16_t)(seq - newest);
	if (!jb->gnack || gap < 2)
		return;
	const uint16_t first = (uint16_t)(newest + 1);
	int pkts = gap - 2;
	uint16_t blp = 0;
	// One request covers the first missing packet plus 16 more, so a longer gap is asked for only
	// in part.
	if (pkts > 16) {
		dbg_printf(DBG_DEBUG, "jbuf: RTCP_GNACK too big blp_pkts %d\n", pkts);
		pkts = 16;
		blp = 0xffff;
	} else {
		for (int i = 0; i < pkts; ++i)
			blp |= (uint16_t)(1u << i);
	}
	dbg_printf(DBG_DEBUG, "jbuf: RTCP_GNACK missing: %u diff: %d blp: %02X\n", (unsigned)first, gap, (unsigned)blp);
	(void)rtcp_send_gnack(jb->gnack, jb->ssrc, first, blp);
	++jb->st.n_gnack;
}

// Records a packet's lateness `spread` (clock units) that arrived at
// `arrive`; returns the largest lateness of the window.
uint32_t note_spread(struct jbuf *jb, uint32_t arrive, uint32_t spread)
{
	const uint32_t second = jb->srate;
	if (!jb->peak_set) {
		std::fill(std::begin(jb->peaks), std::end(jb->peaks), 0u);
		jb->peak_at = arrive;
		jb->peak_i = 0;
		jb->peak_set = true;
	}
	// Moves on one ring slot per elapsed second, clearing each slot it enters. At 8000 Hz, an
	// arrival 17000 units after peak_at moves two slots and leaves peak_at 1000 behind. The signed
	// test stops an arrival time slightly before peak_at from looking like a huge gap.
	for (uint32_t n = 0; arrive - jb->peak_at >= second && (int32_t)(arrive - jb->peak_at) > 0; ++n) {
		if (n == PEAK_SECONDS) {
			jb->peak_at = arrive; // a long gap: every second of the window passed
			break;
		}
		jb->peak_i = (jb->peak_i + 1) % PEAK_SECONDS;
		jb->peaks[jb->peak_i] = 0;
		jb->peak_at += second;
	}
	jb->peaks[jb->peak_i] = std::max(jb->peaks[jb->peak_i], spread);
	// A peak counts until the ring comes round to its slot again, so it lasts between three and
	// four seconds.
	return *std::max_element(std::begin(jb->peaks), std::end(jb->peaks));
}

// Playout time and drift handling for the packet just inserted. Returns
// 0, or ETIME when the packet was dropped again for drift; *skip_late is
// set when the late check must not run.
int schedule(struct jbuf *jb, packet *p, bool *skip_late)
{
	const uint32_t rate = jb->srate;
	struct le *prev_le = p->le.prev;
	// Packets with the same timestamp belong together and play together, so only the first of them
	// feeds the delay estimate.
	if (prev_le && static_cast<packet *>(prev_le->data)->hdr.ts == p->hdr.ts) {
		p->playout = static_cast<packet *>(prev_le->data)->playout;
	} else {
		const uint32_t transit = (uint32_t)p->hdr.ts_arrive - p->hdr.ts;
		if (!jb->mintransit_set || before(transit, jb->mintransit)) {
			jb->mintransit = transit;
			jb->mintransit_set = true;
		}
		uint32_t t = 0;
		if (jb->type == JBUF_ADAPTIVE) {
			if (jb->lasttransit_set) {
				// Transit times are modulo 2^32; so is their difference.
				const auto diff = (int32_t)(transit - jb->lasttransit);
				const uint32_t d = diff < 0 ? 0u - (uint32_t)diff : (uint32_t)diff;
				// Running average kept at 16 times its value: from 1600 with d = 300 it becomes
				// 1800, so the mean goes from 100 to 112. It feeds the statistics only; the delay
				// comes from the spread below.
				if ((uint64_t)d * 1000 / rate > jb->min / 2)
					jb->jitter += (int64_t)d - (jb->jitter + 8) / 16;
			}
			jb->lasttransit = transit;
			jb->lasttransit_set = true;
			// The delay covers the largest lateness against the fastest
			// packet seen over the last few seconds, and a quarter more:
			// it rises with the packet that needs it (before a later one
			// can overtake it) and comes down a few seconds after the
			// path calms.
			const uint32_t spread = transit - jb->mintransit;
			t = note_spread(jb, (uint32_t)p->hdr.ts_arrive, spread);
			t += t / 4;
		}
		// Outside adaptive mode t is still 0 here, so the delay becomes the minimum: 20 ms at
		// 48000 Hz gives 960 units.
		const uint32_t lo = rate / 1000 * jb->min, hi = rate / 1000 * jb->max;
		if (t < lo)
			t = lo;
		if (t > hi)
			t = hi;
		jb->st.c_delay = (uint32_t)((uint64_t)t * 1000 / rate);
		// Adding mintransit moves the timestamp onto the local clock. With timestamp 1000,
		// mintransit 5000 and t 960 the packet plays at 6960; if it arrived at 6100, it waits 860.
		p->playout = p->hdr.ts + jb->mintransit + t;
	}

	// Drift between the sender's and our clock.
	const uint32_t transit = (uint32_t)p->hdr.ts_arrive - p->hdr.ts;
	const uint64_t now = jb->clock(jb->clock_arg);
	// The first packet only sets the reference, as there is nothing yet to compare it with.
	if (!jb->base_set) {
		jb->base_transit = transit;
		jb->base_set = true;
		jb->avg_off = 0;
		jb->skew_max = INT_MIN;
		jb->skew_start = now;
		return 0;
	}
	jb->avg_off = (31 * jb->avg_off + (int32_t)(transit - jb->base_transit)) / 32;
	// In milliseconds, and positive when packets arrive earlier than the reference: an avg_off of
	// -960 at 48000 Hz gives 20.
	const auto skew = (int32_t)(-jb->avg_off * 1000 / (int64_t)rate);
	jb->st.c_skew = (uint32_t)skew;
	if (skew > jb->skew_max)
		jb->skew_max = skew;
	if (now - jb->skew_start <= SKEW_WINDOW_MS)
		return 0;

	const int32_t m = jb->skew_max;
	jb->skew_start = now;
	jb->skew_max = INT_MIN;
	// Makes the current average the new reference, so the next window measures only further drift.
	auto rebase = [jb] {
		jb->base_transit += (uint32_t)jb->avg_off;
		jb->avg_off = 0;
	};
	// The first full window just settles the reference and corrects nothing.
	if (!jb->skew_started) {
		jb->skew_started = true;
		rebase();
		return 0;
	}
	// Transit has shrunk, meaning the sender's clock runs ahead of ours. Dropping this packet
	// takes up the slack, and the next one sets a new mintransit. The slot is back in the pool on
	// return, so the caller must not use p.
	if (m > SKEW_LIMIT_MS) {
		rebase();
		jb->mintransit_set = false;
		to_pool(jb, p);
		return RV_ETIME;
	}
	// Even the earliest average of the window lay behind the reference. This packet's playout
	// still rests on the old mintransit, so its lateness would say nothing about the new one.
	if (m < -SKEW_LIMIT_MS) {
		rebase();
		jb->mintransit_set = false;
		*skip_late = true;
	}
	return 0;
}

} // namespace

// Allocates every slot up front, so a put never allocates one. *jbp is written only on success.
int jbuf_alloc(struct jbuf **jbp, uint32_t min_ms, uint32_t max_ms, uint32_t slots)
{
	if (!jbp)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct jbuf), jbuf_destructor);
	if (!mem)
		return RV_ENOMEM;
	// The mutex, the string and the non-zero defaults need real construction; zeroed memory is not
	// enough.
	auto *jb = new (mem) struct jbuf;
	jb->min = min_ms;
	// Keeps max at or above min, which the two clamps in schedule() rely on.
	jb->max = max_ms < min_ms ? min_ms : max_ms;
	for (uint32_t i = 0; i < slots; ++i) {
		auto *p = static_cast<packet *>(mem_zalloc(sizeof(packet), packet_destructor));
		if (!p) {
			// The destructor also frees the slots already placed in the pool.
			mem_deref(jb);
			return RV_ENOMEM;
		}
		list_append(&jb->pool, &p->le, p);
	}
	*jbp = jb;
	return 0;
}

// Set the rate before packets go in: queued playout times and the learned transits are in units of
// the old rate and are not converted.
void jbuf_set_srate(struct jbuf *jb, uint32_t srate)
{
	if (!jb)
		return;
	std::lock_guard g(jb->lock);
	jb->srate = srate;
}

void jbuf_set_id(struct jbuf *jb, const char *id)
{
	if (!jb)
		return;
	std::lock_guard g(jb->lock);
	jb->id = id ? id : "";
}

// Adaptive mode lets the delay grow from min towards max; the other types stay at min. With
// JBUF_OFF, late packets also never reset mintransit.
int jbuf_set_type(struct jbuf *jb, enum jbuf_type type)
{
	if (!jb)
		return RV_EINVAL;
	jb->type = type;
	return 0;
}

// Null turns retransmission requests off. No reference is taken, so the socket must stay alive
// while it is set here.
void jbuf_set_gnack(struct jbuf *jb, struct rtp_sock *rtp)
{
	if (!jb)
		return;
	std::lock_guard g(jb->lock);
	jb->gnack = rtp;
}

// The clock must count milliseconds and agree with the one behind ts_arrive. Null restores the
// default.
void jbuf_set_clock(struct jbuf *jb, jbuf_clock_h *clock, void *arg)
{
	if (!jb)
		return;
	std::lock_guard g(jb->lock);
	jb->clock = clock ? clock : stack_clock;
	jb->clock_arg = arg;
}

// Takes its own reference to mb once the packet is inserted; the caller keeps its own. A refused,
// duplicate or drift-dropped packet returns an error, and info tells these cases apart from plain
// failure.
int jbuf_put_ex(struct jbuf *jb, const struct rtp_header *hdr, struct mbuf *mb, struct jbuf_put_info *info)
{
	struct jbuf_put_info dummy;
	if (!info)
		info = &dummy;
	*info = {JBUF_PUT_FAILED, 0, 0};
	if (!jb || !hdr)
		return RV_EINVAL;
	if (!hdr->ts_arrive) {
		dbg_printf(DBG_DEBUG, "jbuf: invalid ts_arrive header!\n");
		return RV_EINVAL;
	}
	bool flush = false;
	{
		// The lock ends with this block because jbuf_flush takes it again.
		std::lock_guard g(jb->lock);
		flush = jb->ssrc_set && jb->ssrc != hdr->ssrc;
	}
	if (flush)
		jbuf_flush(jb);

	std::lock_guard g(jb->lock);
	if (!jb->srate) {
		dbg_printf(DBG_DEBUG, "jbuf: no clock srate set!\n");
		return RV_EINVAL;
	}
	jb->ssrc = hdr->ssrc;
	jb->ssrc_set = true;
	const uint16_t seq = hdr->seq;

	// The flush clears `running` and `got`, so the next test lets this packet in as the first of
	// the new sequence. The earlier packets of the probation were refused.
	if (jb->running && jb->got && !seq_after(seq, jb->seq_get) && restart_probed(jb, hdr)) {
		dbg_printf(DBG_DEBUG, "jbuf: sequence restart at seq=%u (last taken %u)\n", (unsigned)seq,
			(unsigned)jb->seq_get);
		flush_locked(jb);
	}
	// Its place has already been played past, so it is turned away before it can take a slot.
	if (jb->running && jb->got && !seq_after(seq, jb->seq_get)) {
		++jb->st.n_too_old;
		++jb->late;
		info->outcome = JBUF_PUT_REFUSED;
		info->packets = jb->n;
		return RV_ETIMEDOUT;
	}

	++jb->st.n_put;
	packet *p = nullptr;
	if (struct le *le = list_head(&jb->pool)) {
		list_unlink(le);
		p = static_cast<packet *>(le->data);
	} else {
		struct le *old = list_head(&jb->packets);
		if (!old) {
			info->packets = jb->n;
			return RV_ENOMEM; // no slots at all
		}
		auto *op = static_cast<packet *>(old->data);
		++jb->st.n_overflow;
		dbg_printf(DBG_DEBUG, "jbuf: drop 1 old frame seq=%u (total dropped %u)\n", (unsigned)op->hdr.seq,
			jb->st.n_overflow);
		// Goes through the pool so that the old buffer is released and n stays right, then takes
		// the slot straight back out.
		to_pool(jb, op);
		list_unlink(old);
		p = op;
		info->reused = 1;
	}

	struct le *tail = list_tail(&jb->packets);
	uint32_t outcome = JBUF_PUT_APPENDED;
	if (!tail || seq_after(seq, static_cast<packet *>(tail->data)->hdr.seq)) {
		if (tail)
			request_nack(jb, static_cast<packet *>(tail->data)->hdr.seq, seq);
		list_append(&jb->packets, &p->le, p);
	} else {
		struct le *at = tail;
		// Walks back from the newest packet, since reordered ones usually belong near the end.
		// With 10, 11 and 14 queued, 12 stops at 11 and goes in after it; running off the front
		// means it is the oldest.
		while (at) {
			const uint16_t s = static_cast<packet *>(at->data)->hdr.seq;
			if (s == seq) {
				++jb->st.n_dups;
				// to_pool would be wrong here: this slot was never counted in n.
				list_append(&jb->pool, &p->le, p);
				info->outcome = JBUF_PUT_DUPLICATE;
				info->packets = jb->n;
				return RV_EALREADY;
			}
			if (seq_after(seq, s))
				break;
			at = at->prev;
		}
		++jb->st.n_oos;
		outcome = JBUF_PUT_REORDERED;
		if (at)
			list_insert_after(&jb->packets, at, &p->le, p);
		else
			list_prepend(&jb->packets, &p->le, p);
	}
	++jb->n;
	jb->running = true;
	jb->seq_put = seq;
	// Insertion and header must both be in place before schedule(), which reads the timestamp and
	// the neighbour in front.
	p->hdr = *hdr;
	p->mb = static_cast<struct mbuf *>(mem_ref(mb));

	bool skip_late = false;
	const int err = schedule(jb, p, &skip_late);
	if (err) {
		info->outcome = JBUF_PUT_REFUSED;
		info->packets = jb->n;
		return err;
	}
	if (!skip_late) {
		// A late packet stays queued and is due at once. Three in a row suggest that the path has
		// become slower, so the next packet sets a new mintransit and playout moves later.
		if (before(p->playout, now_units(jb))) {
			++jb->late;
			++jb->st.n_late;
			if (jb->type != JBUF_OFF && ++jb->late_streak >= 3) {
				jb->late_streak = 0;
				jb->mintransit_set = false;
			}
		} else {
			jb->late_streak = 0;
		}
	}
	info->outcome = outcome;
	info->packets = jb->n;
	return 0;
}

int jbuf_put(struct jbuf *jb, const struct rtp_header *hdr, struct mbuf *mb)
{
	return jbuf_put_ex(jb, hdr, mb, nullptr);
}

// Success passes the buffer reference to the caller. RV_EAGAIN also delivers a packet and means
// another is already due; RV_ENOENT means empty or too early.
int jbuf_get(struct jbuf *jb, struct rtp_header *hdr, struct mbuf **mbp)
{
	if (!jb || !hdr || !mbp)
		return RV_EINVAL;
	std::lock_guard g(jb->lock);
	++jb->st.n_get;
	struct le *le = list_head(&jb->packets);
	if (!le) {
		++jb->st.c_empty;
		return RV_ENOENT;
	}
	auto *p = static_cast<packet *>(le->data);
	const uint32_t now = now_units(jb);
	if (before(now, p->playout)) {
		++jb->st.c_early;
		return RV_ENOENT;
	}
	*hdr = p->hdr;
	*mbp = p->mb;
	p->mb = nullptr;
	if (jb->got) {
		// Taking 13 after 10 counts two packets as lost.
		const int diff = (int16_t)(p->hdr.seq - jb->seq_get);
		if (diff <= 0)
			dbg_printf(DBG_DEBUG, "jbuf: get: seq=%u too late\n", (unsigned)p->hdr.seq);
		else if (diff > 1)
			jb->st.n_lost += (uint32_t)(diff - 1);
	}
	jb->seq_get = p->hdr.seq;
	jb->got = true;
	to_pool(jb, p);
	struct le *next = list_head(&jb->packets);
	if (next && !before(now, static_cast<packet *>(next->data)->playout))
		return RV_EAGAIN;
	return 0;
}

// Milliseconds until the head is due, 0 if it is due now, or a negative code. A head that does not
// directly follow the last packet taken gives -100 rather than a wait, unless it is already due.
int32_t jbuf_next_play(struct jbuf *jb)
{
	if (!jb)
		return -22;
	std::lock_guard g(jb->lock);
	struct le *le = list_head(&jb->packets);
	if (!le)
		return -2;
	auto *p = static_cast<packet *>(le->data);
	const uint32_t now = now_units(jb);
	const auto diff = (int32_t)(p->playout - now);
	if (diff <= 0)
		return 0;
	if (jb->got && p->hdr.seq != (uint16_t)(jb->seq_get + 1))
		return -100;
	if (!jb->srate)
		return 1;
	const auto ms = (int32_t)((int64_t)diff * 1000 / jb->srate);
	// At 48000 Hz, 480 units give 10 ms, while 20 units round down to 0 and are raised to 1,
	// because 0 means due now.
	return ms < 1 ? 1 : ms;
}

uint32_t jbuf_packets(struct jbuf *jb)
{
	if (!jb)
		return 0;
	std::lock_guard g(jb->lock);
	return jb->n;
}

void jbuf_flush(struct jbuf *jb)
{
	if (!jb)
		return;
	std::lock_guard g(jb->lock);
	flush_locked(jb);
}

int jbuf_stats(struct jbuf *jb, struct jbuf_stat *jstat)
{
	if (!jb || !jstat)
		return RV_EINVAL;
	std::lock_guard g(jb->lock);
	*jstat = jb->st;
	jstat->c_packets = jb->n;
	// Removes the factor of 16 and converts to milliseconds: a stored 7680 at 48000 Hz is 480
	// units, or 10 ms.
	jstat->c_jitter = jb->srate ? (uint32_t)std::min<int64_t>(jb->jitter / 16 * 1000 / jb->srate, UINT32_MAX) : 0;
	return 0;
}

int jbuf_debug(struct base_print_target *pt, const void *arg)
{
	// The const is cast away because taking the lock changes the mutex.
	auto *jb = const_cast<struct jbuf *>(static_cast<const struct jbuf *>(arg));
	if (!jb)
		return 0;
	std::lock_guard g(jb->lock);
	const struct jbuf_stat &s = jb->st;
	int err = base_hprintf(pt, "--- jitter buffer debug---\n");
	err |= base_hprintf(pt, " running=%d", (int)jb->running);
	err |= base_hprintf(pt, " min=%ums cur=%u max=%ums [packets]\n", jb->min, jb->n, jb->max);
	err |= base_hprintf(pt, " seq_put=%u\n", (unsigned)jb->seq_put);
	err |= base_hprintf(pt, " Stat: put=%u", s.n_put);
	err |= base_hprintf(pt, " get=%u", s.n_get);
	err |= base_hprintf(pt, " oos=%u", s.n_oos);
	err |= base_hprintf(pt, " dup=%u", s.n_dups);
	err |= base_hprintf(pt, " late=%u", s.n_late);
	err |= base_hprintf(pt, " or=%u", s.n_overflow);
	err |= base_hprintf(pt, " flush=%u", s.n_flush);
	const uint32_t ratio = s.n_get ? s.n_put * 100 / s.n_get : 0;
	err |= base_hprintf(pt, "       put/get_ratio=%u%%", ratio);
	// Counts hundredths of a percent, so 5 lost out of 400 put gives 125, printed as 1.25%.
	const uint32_t lost_pm = s.n_put ? (uint32_t)((uint64_t)s.n_lost * 10000 / s.n_put) : 0;
	err |= base_hprintf(pt, " lost=%u (%u.%02u%%)\n", s.n_lost, lost_pm / 100, lost_pm % 100);
	return err;
}
