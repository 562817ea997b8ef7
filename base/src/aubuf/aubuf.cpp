/*
 * Queues audio frames by timestamp between a writer and a reader and counts the queued bytes. Both
 * write calls end in append_holder_locked; aubuf_read_auframe drains the front through
 * read_locked, and emptied holders return to a pool for reuse. Reads yield silence until fill_sz
 * has come down to zero, and an underrun starts that filling again. In adaptive mode the first
 * read creates the ajb, aubuf_write_auframe then feeds it, and its verdict makes a read insert
 * silence or skip audio. The queue state sits behind the aubuf lock, which the static helpers
 * expect their caller to hold.
 */
#include <base/aubuf.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t POOL_START = 25;

struct frame {
	struct le le;
	struct mbuf *mb;
	struct auframe af;  // timestamp advances as the frame is read
	bool own;           // mb was made by aubuf_write_auframe
	struct mbuf *spare; // a free holder's own buffer, for the next write
};

void frame_destructor(void *arg)
{
	auto *f = static_cast<frame *>(arg);
	list_unlink(&f->le);
	mem_deref(f->mb);
	mem_deref(f->spare);
}

} // namespace

struct aubuf {
	std::mutex lock;
	struct list afl = LIST_INIT;  // queued, timestamp order
	struct list pool = LIST_INIT; // free holders
	char *id = nullptr;
	size_t wish_sz = 0;
	size_t cur_sz = 0;
	size_t max_sz = 0;
	// Bytes still to be written before reading starts; 0 means playing.
	size_t fill_sz = 0;
	size_t wr_sz = 0;      // size of the last write
	uint64_t wr_total = 0; // time base for frames without timestamp
	bool started = false;
	struct aubuf_stats st = {};
	enum aubuf_mode mode = AUBUF_FIXED;
	double silence = 0;
	bool live = true;
	struct ajb *ajb = nullptr;
};

namespace {

void aubuf_destructor(void *arg)
{
	auto *ab = static_cast<struct aubuf *>(arg);
	list_flush(&ab->afl);
	list_flush(&ab->pool);
	mem_deref(ab->id);
	mem_deref(ab->ajb);
	ab->~aubuf();
}

// A returned holder is on no list; the caller must queue it or put it back.
frame *holder_get(struct aubuf *ab)
{
	struct le *le = list_head(&ab->pool);
	if (le) {
		list_unlink(le);
		return static_cast<frame *>(le->data);
	}
	return static_cast<frame *>(mem_zalloc(sizeof(frame), frame_destructor));
}

void holder_put(struct aubuf *ab, frame *f)
{
	list_unlink(&f->le);
	// A buffer of our own that nobody else holds serves the next write.
	if (f->own && !f->spare && mem_nrefs(f->mb) == 1) {
		// Moved rather than released: clearing mb keeps the mem_deref below from dropping the
		// spare.
		f->spare = f->mb;
		f->mb = nullptr;
	}
	f->mb = static_cast<struct mbuf *>(mem_deref(f->mb));
	f->own = false;
	std::memset(&f->af, 0, sizeof(f->af));
	list_append(&ab->pool, &f->le, f);
}

void drop_oldest(struct aubuf *ab)
{
	struct le *le = list_head(&ab->afl);
	if (!le)
		return;
	auto *f = static_cast<frame *>(le->data);
	const size_t sz = mbuf_get_left(f->mb);
	ab->cur_sz -= std::min(sz, ab->cur_sz);
	holder_put(ab, f);
}

void flush_locked(struct aubuf *ab)
{
	while (struct le *le = list_head(&ab->afl))
		holder_put(ab, static_cast<frame *>(le->data));
	ab->fill_sz = ab->wish_sz;
	ab->cur_sz = 0;
	ab->wr_total = 0;
	ab->started = false;
	ajb_reset(ab->ajb);
}

// Queues mb (the holder takes over the reference) in the holder f.
int append_holder_locked(struct aubuf *ab, frame *f, struct mbuf *mb, const struct auframe *af)
{
	f->mb = mb;
	if (af)
		f->af = *af;
	else
		auframe_init(&f->af, AUFMT_S16LE, nullptr, 0, 0, 0);

	const size_t sz = mbuf_get_left(mb);
	ab->wr_sz = sz;
	// A remainder smaller than one write stays: 5000 wanted with writes of 1920 leaves 3080, then
	// 1160, which aubuf_read_auframe clears.
	if (ab->fill_sz >= sz)
		ab->fill_sz -= sz;

	// Time from the bytes written since the last flush: 7680 bytes of S16LE at 48000 Hz stereo
	// give 40000 µs.
	if (!f->af.timestamp && f->af.srate && f->af.ch)
		f->af.timestamp = auframe_bytes_to_timestamp(&f->af, ab->wr_total);

	// After the last queued frame whose timestamp is not greater.
	struct le *at = list_tail(&ab->afl);
	// The search from the tail ends at once for frames in order, and equal timestamps keep their
	// arrival order. With 0, 20000 and 40000 queued, 30000 lands after 20000.
	while (at && static_cast<frame *>(at->data)->af.timestamp > f->af.timestamp)
		at = at->prev;
	if (at)
		list_insert_after(&ab->afl, at, &f->le, f);
	else
		list_prepend(&ab->afl, &f->le, f);

	ab->cur_sz += sz;
	ab->wr_total += sz;

	// max_sz 0 means no limit. The frame dropped can be the one just queued if its timestamp is
	// the lowest, so callers must not use f afterwards.
	if (ab->max_sz && ab->cur_sz > ab->max_sz) {
		++ab->st.overruns;
		drop_oldest(ab);
	}
	return 0;
}

int append_locked(struct aubuf *ab, struct mbuf *mb, const struct auframe *af)
{
	frame *f = holder_get(ab);
	if (!f)
		return RV_ENOMEM;
	// The queue takes its own reference, but the buffer stays shared: reading moves the position
	// in the caller's mbuf.
	return append_holder_locked(ab, f, static_cast<struct mbuf *>(mem_ref(mb)), af);
}

// Copies sz bytes of queued audio into p; the frame description of the
// first frame read goes into af.
void read_locked(struct aubuf *ab, uint8_t *p, size_t sz, struct auframe *af)
{
	bool first = true;
	while (sz) {
		struct le *le = list_head(&ab->afl);
		if (!le)
			break;
		auto *f = static_cast<frame *>(le->data);
		if (first) {
			af->fmt = f->af.fmt;
			af->srate = f->af.srate;
			af->ch = f->af.ch;
			af->id = f->af.id;
			af->timestamp = f->af.timestamp;
			first = false;
		}
		const size_t n = std::min(sz, mbuf_get_left(f->mb));
		if (p && n)
			std::memcpy(p, mbuf_buf(f->mb), n);
		if (p)
			p += n;
		sz -= n;
		mbuf_advance(f->mb, (ptrdiff_t)n);
		f->af.timestamp += auframe_bytes_to_timestamp(&f->af, n);
		ab->cur_sz -= std::min(n, ab->cur_sz);
		// Also releases an empty frame, where n is 0, so the loop gets on to the next one.
		if (!mbuf_get_left(f->mb))
			holder_put(ab, f);
	}
}

} // namespace

int aubuf_alloc(struct aubuf **abp, size_t min_sz, size_t max_sz)
{
	if (!abp)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct aubuf), aubuf_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *ab = new (mem) struct aubuf;
	ab->wish_sz = min_sz;
	ab->max_sz = max_sz;
	ab->fill_sz = min_sz;
	for (size_t i = 0; i < POOL_START; ++i) {
		auto *f = static_cast<frame *>(mem_zalloc(sizeof(frame), frame_destructor));
		if (!f) {
			mem_deref(ab);
			return RV_ENOMEM;
		}
		list_append(&ab->pool, &f->le, f);
	}
	*abp = ab;
	return 0;
}

void aubuf_set_id(struct aubuf *ab, const char *id)
{
	if (!ab)
		return;
	std::lock_guard g(ab->lock);
	ab->id = static_cast<char *>(mem_deref(ab->id));
	if (id)
		(void)str_dup(&ab->id, id);
}

void aubuf_set_mode(struct aubuf *ab, enum aubuf_mode mode)
{
	if (!ab)
		return;
	std::lock_guard g(ab->lock);
	ab->mode = mode;
}

void aubuf_set_silence(struct aubuf *ab, double silence)
{
	if (!ab)
		return;
	// ajb_alloc receives this value at the first adaptive read, so set it before then.
	std::lock_guard g(ab->lock);
	ab->silence = silence;
}

int aubuf_resize(struct aubuf *ab, size_t min_sz, size_t max_sz)
{
	if (!ab)
		return RV_EINVAL;
	std::lock_guard g(ab->lock);
	ab->wish_sz = min_sz;
	ab->max_sz = max_sz;
	flush_locked(ab);
	return 0;
}

void aubuf_flush(struct aubuf *ab)
{
	if (!ab)
		return;
	std::lock_guard g(ab->lock);
	flush_locked(ab);
}

int aubuf_append_auframe(struct aubuf *ab, struct mbuf *mb, const struct auframe *af)
{
	if (!ab || !mb)
		return RV_EINVAL;
	std::lock_guard g(ab->lock);
	return append_locked(ab, mb, af);
}

int aubuf_write_auframe(struct aubuf *ab, const struct auframe *af)
{
	if (!ab || !af || (!af->sampv && af->sampc))
		return RV_EINVAL;
	size_t sz = aufmt_sample_size(af->fmt);
	sz = sz ? af->sampc * sz : af->sampc;
	std::lock_guard g(ab->lock);
	frame *f = holder_get(ab);
	if (!f)
		return RV_ENOMEM;
	// The holder's own buffer from an earlier frame when it is big enough.
	struct mbuf *mb = f->spare;
	f->spare = nullptr;
	if (mb && mb->size >= (sz ? sz : 1)) {
		mbuf_rewind(mb);
	} else {
		mem_deref(mb);
		mb = mbuf_alloc(sz ? sz : 1);
	}
	int err = mb ? 0 : RV_ENOMEM;
	if (!err && sz)
		err = mbuf_write_mem(mb, af->sampv, sz);
	if (err) {
		mem_deref(mb);
		list_append(&ab->pool, &f->le, f);
		return err;
	}
	// Writing moved pos to the end, while mbuf_get_left and the reader count from pos.
	mb->pos = 0;
	f->own = true;
	err = append_holder_locked(ab, f, mb, af);
	if (!err && !ab->fill_sz && ab->ajb)
		ajb_calc(ab->ajb, af, ab->cur_sz);
	return err;
}

void aubuf_read_auframe(struct aubuf *ab, struct auframe *af)
{
	if (!af)
		return;
	// Silence goes in first, so early returns and short reads need no filling of their own.
	auframe_mute(af);
	if (!ab)
		return;
	const size_t sz = auframe_size(af);
	const uint8_t ch = af->ch ? af->ch : 1;
	std::lock_guard g(ab->lock);

	enum ajb_state as = AJB_GOOD;
	if (ab->mode == AUBUF_ADAPTIVE) {
		if (!ab->ajb)
			ab->ajb = ajb_alloc(ab->silence, ab->wish_sz);
		as = ajb_get(ab->ajb, af);
		// Playing silence without taking data lets the queue grow by one frame.
		if (as == AJB_LOW) {
			ab->st.silent_samples += af->sampc / ch;
			++ab->st.low_jitter_reads;
			return;
		}
	}

	bool play = !ab->fill_sz && ab->cur_sz >= sz;
	if (!play) {
		ab->st.silent_samples += af->sampc / ch;
		if (ab->cur_sz < sz)
			++ab->st.short_reads;
		if (ab->fill_sz) {
			++ab->st.filling_reads;
		} else {
			++ab->st.underruns;
			// On an underrun the time reference goes and filling restarts, but whatever is left is
			// still played ahead of the silence.
			ajb_set_ts0(ab->ajb, 0);
			ab->fill_sz = ab->wish_sz;
			play = true;
		}
	}

	if (play) {
		// The first read after a start or flush drops old frames down to the wished size: 9600
		// bytes queued in frames of 1920 with 3840 wished loses three.
		if (!ab->started && ab->live && ab->wish_sz) {
			while (ab->cur_sz > ab->wish_sz)
				drop_oldest(ab);
		}
		ab->started = true;
		read_locked(ab, static_cast<uint8_t *>(af->sampv), sz, af);
		// The second read overwrites the first in the same memory, so one frame's worth of audio
		// is skipped and the queue shrinks.
		if (as == AJB_HIGH)
			read_locked(ab, static_cast<uint8_t *>(af->sampv), sz, af);
	}

	// Writes of equal size can't clear a remainder smaller than themselves, so reads count it down
	// instead.
	if (ab->fill_sz && ab->fill_sz < ab->wr_sz)
		ab->fill_sz = ab->fill_sz > sz ? ab->fill_sz - sz : 0;
}

void aubuf_drop_auframe(struct aubuf *ab, const struct auframe *af)
{
	if (!ab || !af)
		return;
	std::lock_guard g(ab->lock);
	// The dropped frame becomes the timing reference, so the gap it leaves isn't measured as
	// jitter.
	ajb_set_ts0(ab->ajb, af->timestamp);
}

int aubuf_get_stats(struct aubuf *ab, struct aubuf_stats *stats)
{
	if (!ab || !stats)
		return RV_EINVAL;
	// The counters run on across flushes and resizes; the sizes and started are as of now.
	std::lock_guard g(ab->lock);
	*stats = ab->st;
	stats->cur_sz = ab->cur_sz;
	stats->max_sz = ab->max_sz;
	stats->started = ab->started ? 1 : 0;
	return 0;
}

size_t aubuf_cur_size(struct aubuf *ab)
{
	if (!ab)
		return 0;
	std::lock_guard g(ab->lock);
	return ab->cur_sz;
}

size_t aubuf_maxsz(struct aubuf *ab)
{
	if (!ab)
		return 0;
	std::lock_guard g(ab->lock);
	return ab->max_sz;
}

int aubuf_debug(struct base_print_target *pt, const void *arg)
{
	// const is cast away because locking changes the mutex.
	auto *ab = const_cast<struct aubuf *>(static_cast<const struct aubuf *>(arg));
	if (!ab)
		return 0;
	std::lock_guard g(ab->lock);
	return base_hprintf(pt, "wish_sz=%zu cur_sz=%zu fill_sz=%zu [overrun=%zu underrun=%zu]", ab->wish_sz,
		ab->cur_sz, ab->fill_sz, (size_t)ab->st.overruns, (size_t)ab->st.underruns);
}
