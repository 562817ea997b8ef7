/*
 * Estimates arrival jitter and the average fill time of an audio buffer, and turns the two into a
 * low, good or high verdict. ajb_calc_at updates the estimate for a written frame; ajb_get hands a
 * verdict to the reader once and adjusts the average for the correction the reader will make. Both
 * work under the struct's own lock, as do the calls that reset the timing. A frame that finds no
 * time reference only sets one and yields no verdict.
 */
#include <base/aubuf.h>
#include <base/mem.h>
#include <base/tmr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

struct ajb {
	std::mutex lock;
	int32_t jitter = 0; // µs, never negative
	uint64_t ts = 0;    // previous frame timestamp
	uint64_t ts0 = 0;   // reference timestamp, 0 = none
	uint64_t tr0 = 0;   // reference arrival (µs)
	enum ajb_state as = AJB_GOOD;
	uint32_t avbuftime = 0; // µs
	bool started = false;
	size_t wish_sz = 0;
	double silence = 0;
};

namespace {

void ajb_destructor(void *arg)
{
	static_cast<struct ajb *>(arg)->~ajb();
}

uint32_t packet_time_us(const struct auframe *af)
{
	// sampc counts the samples of all channels, so 1920 at 48000 Hz stereo is 20000 µs.
	const uint64_t div = (uint64_t)af->srate * (af->ch ? af->ch : 1);
	return div ? (uint32_t)(af->sampc * 1000000u / div) : 0;
}

} // namespace

struct ajb *ajb_alloc(double silence, size_t wish_sz)
{
	void *mem = mem_zalloc(sizeof(struct ajb), ajb_destructor);
	if (!mem)
		return nullptr;
	auto *a = new (mem) struct ajb;
	a->silence = silence;
	a->wish_sz = wish_sz;
	return a;
}

void ajb_calc(struct ajb *ajb, const struct auframe *af, size_t cur_sz)
{
	ajb_calc_at(ajb, af, cur_sz, tmr_jiffies_usec());
}

void ajb_calc_at(struct ajb *ajb, const struct auframe *af, size_t cur_sz, uint64_t tr)
{
	if (!ajb || !af || !af->srate)
		return;
	std::lock_guard g(ajb->lock);
	const uint64_t ts = af->timestamp;
	if (!ajb->ts0) {
		ajb->ts = ts;
		ajb->ts0 = ts;
		ajb->tr0 = tr;
		return;
	}
	const auto dtr = (int64_t)(tr - ajb->tr0);
	const auto dts = (int64_t)(ts - ajb->ts0);
	// How far the arrival spacing strays from the timestamp spacing, both since the reference:
	// 25000 µs against 20000 gives 5000, early or late alike.
	const auto d = (int32_t)std::llabs(dtr - dts);

	const uint8_t ch = af->ch ? af->ch : 1;
	const uint64_t bpms = (uint64_t)aufmt_sample_size(af->fmt) * af->srate * ch / 1000;
	if (!bpms)
		return;
	const auto buftime = (uint32_t)(cur_sz * 1000 / bpms);
	const auto wishtime = (uint32_t)(ajb->wish_sz * 1000 / bpms);

	if (!ajb->started) {
		ajb->avbuftime = buftime;
		ajb->jitter = (int32_t)((int64_t)buftime * 200 / 300);
		ajb->started = true;
	} else {
		const int64_t av = (int64_t)ajb->avbuftime + ((int64_t)buftime - (int64_t)ajb->avbuftime) / 128;
		ajb->avbuftime = (uint32_t)std::max<int64_t>(av, 0);
	}

	// Jitter rises by 1/8 of the difference but falls by 1/512, so a burst counts quickly and
	// fades slowly.
	const int64_t k = d > ajb->jitter ? 64 : 1;
	const int64_t j = (int64_t)ajb->jitter + ((int64_t)d - ajb->jitter) * k / 512;
	ajb->jitter = (int32_t)std::max<int64_t>(j, 0);

	// With a 20000 µs packet, 4000 jitter and 40000 wished, lo is 40000 - 6666 = 33334 and hi is
	// 33334 + 23333 = 56667.
	const int64_t p = packet_time_us(af);
	int64_t lo = std::max<int64_t>((int64_t)ajb->jitter * 125 / 100, 2 * p / 3);
	if ((int64_t)wishtime >= p)
		lo = std::max<int64_t>(lo, (int64_t)wishtime - p / 3);
	const int64_t hi = std::max<int64_t>((int64_t)ajb->jitter * 175 / 100, lo + 7 * p / 6);

	// A timestamp gap or a deviation above 10 ms drops the reference, so the next frame sets a new
	// one.
	if ((int64_t)(ts - ajb->ts) > p || d > 10000)
		ajb->ts0 = 0;

	if ((int64_t)ajb->avbuftime < lo)
		ajb->as = AJB_LOW;
	else if ((int64_t)ajb->avbuftime > hi)
		ajb->as = AJB_HIGH;
	else
		ajb->as = AJB_GOOD;
	ajb->ts = ts;
}

enum ajb_state ajb_get(struct ajb *ajb, struct auframe *af)
{
	if (!ajb || !af || !af->srate || !af->sampc)
		return AJB_GOOD;
	std::lock_guard g(ajb->lock);
	if (!ajb->avbuftime || ajb->as == AJB_GOOD)
		return AJB_GOOD;
	if (ajb->silence < 0) {
		// Level of the frame as handed in, without caching it on the frame.
		const double level =
			af->level != AULEVEL_UNDEF ? af->level : aulevel_calc_dbov(af->fmt, af->sampv, af->sampc);
		if (level > ajb->silence)
			return AJB_GOOD;
	}
	const enum ajb_state as = ajb->as;
	// Clearing the verdict limits it to one correction; a frame found too loud above leaves it
	// pending.
	ajb->as = AJB_GOOD;
	const uint32_t p = packet_time_us(af);
	if (as == AJB_LOW)
		ajb->avbuftime += p;
	else if (as == AJB_HIGH)
		ajb->avbuftime = ajb->avbuftime > p ? ajb->avbuftime - p : 0;
	return as;
}

void ajb_set_ts0(struct ajb *ajb, uint64_t ts)
{
	if (!ajb)
		return;
	std::lock_guard g(ajb->lock);
	ajb->ts = ts;
	ajb->ts0 = ts;
	ajb->tr0 = tmr_jiffies_usec();
}

void ajb_reset(struct ajb *ajb)
{
	if (!ajb)
		return;
	std::lock_guard g(ajb->lock);
	// avbuftime and jitter keep their old values until the next estimate, which seeds them afresh
	// because started is false.
	ajb->started = false;
	ajb->as = AJB_GOOD;
	ajb->ts = 0;
	ajb->ts0 = 0;
	ajb->tr0 = 0;
}

int32_t ajb_jitter_us(const struct ajb *ajb)
{
	return ajb ? ajb->jitter : 0;
}

uint32_t ajb_avbuftime_us(const struct ajb *ajb)
{
	return ajb ? ajb->avbuftime : 0;
}
