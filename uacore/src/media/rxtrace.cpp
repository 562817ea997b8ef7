/*
 * Keeps a ring of trace entries about received audio. One side writes with audio_rx_trace_record
 * and the other takes batches with audio_rx_trace_drain; the atomic head and tail let one writer
 * and one reader work without a lock. audio_rx_trace_should_sample limits detailed tracing to a
 * window bounded by time and budget, while audio_rx_trace_observe_source opens a new epoch when
 * the address or SSRC changes and makes the keyed fingerprint that record stamps on entries.
 * audio_rx_trace_init must run first, before another thread uses the trace.
 */
#include <uacore/rxtrace.h>

#include <base/errnum.h>
#include <base/rand.h>
#include <base/tmr.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr uint64_t WINDOW_NS = 30ull * 1000 * 1000 * 1000;
constexpr uint64_t ALL_ONES = ~0ull;

// Saturates instead of wrapping when the microseconds times 1000 would not fit.
// audio_rx_trace_init clears the clock hook, so a replacement clock has to be set after it.
uint64_t now_ns(const struct audio_rx_trace *t)
{
	const uint64_t us = t->clock ? t->clock() : tmr_jiffies_usec();
	return us > ALL_ONES / 1000 ? ALL_ONES : us * 1000;
}

uint64_t rotl(uint64_t x, int b)
{
	return (x << b) | (x >> (64 - b));
}

void sipround(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
	v0 += v1;
	v1 = rotl(v1, 13);
	v1 ^= v0;
	v0 = rotl(v0, 32);
	v2 += v3;
	v3 = rotl(v3, 16);
	v3 ^= v2;
	v0 += v3;
	v3 = rotl(v3, 21);
	v3 ^= v0;
	v2 += v1;
	v1 = rotl(v1, 17);
	v1 ^= v2;
	v2 = rotl(v2, 32);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

bool same_source(const struct sa *a, const struct sa *b)
{
	if (!sa_cmp(a, b, SA_ALL))
		return false;
	// The same IPv6 link-local address can exist on two interfaces, so the scope id has to match
	// too.
	return sa_af(a) != AF_INET6 || sa_scopeid(a) == sa_scopeid(b);
}

} // namespace

uint64_t siphash24(uint64_t k0, uint64_t k1, const uint8_t *in, size_t len)
{
	uint64_t v0 = 0x736f6d6570736575ull ^ k0;
	uint64_t v1 = 0x646f72616e646f6dull ^ k1;
	uint64_t v2 = 0x6c7967656e657261ull ^ k0;
	uint64_t v3 = 0x7465646279746573ull ^ k1;
	// Whole 8-byte blocks go through the loop. For 27 bytes, end is 24: three blocks, then the
	// last 3 bytes fill the low bytes of b while the length sits in its top byte.
	const size_t end = len - (len % 8);
	for (size_t i = 0; i < end; i += 8) {
		uint64_t m = 0;
		for (int j = 7; j >= 0; --j)
			m = (m << 8) | in[i + (size_t)j];
		v3 ^= m;
		sipround(v0, v1, v2, v3);
		sipround(v0, v1, v2, v3);
		v0 ^= m;
	}
	uint64_t b = (uint64_t)len << 56;
	for (size_t j = 0; j < len % 8; ++j)
		b |= (uint64_t)in[end + j] << (8 * j);
	v3 ^= b;
	sipround(v0, v1, v2, v3);
	sipround(v0, v1, v2, v3);
	v0 ^= b;
	v2 ^= 0xff;
	for (int i = 0; i < 4; ++i)
		sipround(v0, v1, v2, v3);
	return v0 ^ v1 ^ v2 ^ v3;
}

void audio_rx_trace_init(struct audio_rx_trace *t)
{
	if (!t)
		return;
	std::memset(t->ring, 0, sizeof(t->ring));
	t->head = 0;
	t->tail = 0;
	t->dropped = 0;
	t->sequence = 0;
	t->batch_sequence = 0;
	t->window_end = 0;
	t->windows_ended = 0;
	t->budget = 0;
	t->detailed = 0;
	sa_init(&t->source, AF_UNSPEC);
	t->fingerprint = 0;
	t->epoch = 0;
	t->ssrc = 0;
	t->sample_counter = 0;
	t->source_known = 0;
	t->fingerprint_valid = 0;
	t->epoch_saturated = 0;
	t->clock = nullptr;
	t->k0 = t->k1 = 0;
	if (rand_u64(&t->k0) || rand_u64(&t->k1))
		t->k0 = t->k1 = 0; // no key: no fingerprints
}

void audio_rx_trace_set_detailed(struct audio_rx_trace *t, bool on)
{
	if (!t)
		return;
	if (on) {
		const uint64_t now = now_ns(t);
		t->window_end.store(now > ALL_ONES - WINDOW_NS ? ALL_ONES : now + WINDOW_NS, std::memory_order_relaxed);
		t->budget.store(AUDIO_RX_TRACE_BUDGET, std::memory_order_relaxed);
		// Stored last with release, so a sampler that sees detailed set also sees the new window
		// end and budget.
		t->detailed.store(1, std::memory_order_release);
	} else {
		t->detailed.store(0, std::memory_order_release);
		t->budget.store(0, std::memory_order_relaxed);
		t->window_end.store(0, std::memory_order_relaxed);
	}
}

int audio_rx_trace_should_sample(struct audio_rx_trace *t)
{
	if (!t || !t->detailed.load(std::memory_order_acquire))
		return 0;
	const uint64_t end = t->window_end.load(std::memory_order_relaxed);
	if (t->budget.load(std::memory_order_relaxed) == 0 || (end && now_ns(t) >= end)) {
		// The exchange lets one caller alone turn the window off, so an expired window is counted
		// once.
		uint8_t expected = 1;
		if (t->detailed.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
			t->windows_ended.fetch_add(1, std::memory_order_relaxed);
		return 0;
	}
	const uint32_t n = t->sample_counter++;
	if (n % AUDIO_RX_TRACE_SAMPLE_EVERY)
		return 0;
	t->budget.fetch_sub(1, std::memory_order_relaxed);
	return 1;
}

// Returns 0 without a usable address, 1 for an unchanged source, 2 when a new epoch began and 3
// when the epoch counter is used up.
int audio_rx_trace_observe_source(struct audio_rx_trace *t, const struct sa *src, uint32_t ssrc)
{
	if (!t)
		return 0;
	if (!src || !sa_isset(src, SA_ALL)) {
		t->fingerprint_valid = 0;
		return 0;
	}
	if (t->source_known && t->ssrc == ssrc && same_source(&t->source, src))
		return 1;
	// The epoch must not wrap to a number already used. From here on it stays put, the key is
	// wiped and no more fingerprints are made.
	if (t->epoch_saturated || t->epoch == ALL_ONES) {
		t->source = *src;
		t->ssrc = ssrc;
		t->source_known = 1;
		t->fingerprint = 0;
		t->fingerprint_valid = 0;
		t->epoch_saturated = 1;
		t->k0 = t->k1 = 0;
		return 3;
	}
	uint64_t fp = 0;
	bool valid = false;
	if (t->k0 || t->k1) {
		// Sized for IPv6: family tag 1, address 16, scope 4, port 2, SSRC 4. IPv4 uses 1 + 4 + 2 +
		// 4 = 11 bytes.
		uint8_t b[27];
		size_t n = 0;
		if (sa_af(src) == AF_INET) {
			b[0] = 4;
			put_be32(b + 1, sa_in(src));
			put_be16(b + 5, sa_port(src));
			put_be32(b + 7, ssrc);
			n = 11;
		} else if (sa_af(src) == AF_INET6) {
			b[0] = 6;
			sa_in6(src, b + 1);
			put_be32(b + 17, sa_scopeid(src));
			put_be16(b + 21, sa_port(src));
			put_be32(b + 23, ssrc);
			n = 27;
		}
		if (n) {
			fp = siphash24(t->k0, t->k1, b, n);
			valid = true;
		}
	}
	t->source = *src;
	t->source_known = 1;
	t->fingerprint = fp;
	t->fingerprint_valid = valid ? 1 : 0;
	++t->epoch;
	t->ssrc = ssrc;
	// Counter 0 passes the modulo test, so the first packet of a new source is sampled if the
	// window is open.
	t->sample_counter = 0;
	return 2;
}

int audio_rx_trace_record(struct audio_rx_trace *t, const struct audio_rx_trace_entry *e)
{
	if (!t || !e)
		return 0;
	const uint64_t head = t->head.load(std::memory_order_relaxed);
	const uint64_t tail = t->tail.load(std::memory_order_acquire);
	// Events may fill the whole ring; other kinds stop earlier and leave the reserve free for
	// them.
	const uint64_t limit = e->kind == AUDIO_RX_TRACE_EVENT ? AUDIO_RX_TRACE_RING
							       : AUDIO_RX_TRACE_RING - AUDIO_RX_TRACE_EVENT_RESERVE;
	// Taken before the space check, so a dropped entry leaves a gap in the numbers the reader
	// sees.
	const uint64_t seq = t->sequence.fetch_add(1, std::memory_order_relaxed);
	const uint64_t now = now_ns(t);
	if (head - tail >= limit) {
		t->dropped.fetch_add(1, std::memory_order_relaxed);
		return 0;
	}
	struct audio_rx_trace_entry &slot = t->ring[head % AUDIO_RX_TRACE_RING];
	slot = *e;
	slot.version = AUDIO_RX_TRACE_VERSION;
	slot.size = AUDIO_RX_TRACE_ENTRY_SIZE;
	slot.seq_no = seq;
	slot.time_ns = now;
	slot.epoch = t->epoch;
	std::memset(slot.reserved, 0, sizeof(slot.reserved));
	if (t->fingerprint_valid) {
		slot.flags |= AUDIO_RX_F_FINGERPRINT;
		slot.fingerprint = t->fingerprint;
	} else {
		slot.flags &= ~(uint32_t)AUDIO_RX_F_FINGERPRINT;
		slot.fingerprint = 0;
	}
	// Published after the slot is complete; the acquire load in audio_rx_trace_drain relies on it.
	t->head.store(head + 1, std::memory_order_release);
	return 1;
}

int audio_rx_trace_drain(struct audio_rx_trace *t, struct audio_rx_trace_header *hdr,
	struct audio_rx_trace_entry *entries, size_t capacity)
{
	if (!t || !hdr || (!entries && capacity))
		return RV_EINVAL;
	const uint64_t head = t->head.load(std::memory_order_acquire);
	const uint64_t tail = t->tail.load(std::memory_order_relaxed);
	uint64_t n = head - tail;
	if (n > capacity)
		n = capacity;
	if (n > AUDIO_RX_TRACE_DRAIN_MAX)
		n = AUDIO_RX_TRACE_DRAIN_MAX;
	for (uint64_t i = 0; i < n; ++i)
		entries[i] = t->ring[(tail + i) % AUDIO_RX_TRACE_RING];
	// Frees the slots only after copying, or the writer could overwrite them. With head 10, tail 4
	// and capacity 4, entries 4 to 7 are copied and tail becomes 8.
	t->tail.store(tail + n, std::memory_order_release);
	std::memset(hdr, 0, sizeof(*hdr));
	hdr->version = AUDIO_RX_TRACE_VERSION;
	hdr->size = AUDIO_RX_TRACE_HEADER_SIZE;
	hdr->batch_seq = t->batch_sequence.fetch_add(1, std::memory_order_relaxed);
	hdr->dropped = t->dropped.load(std::memory_order_relaxed);
	hdr->windows_ended = t->windows_ended.load(std::memory_order_relaxed);
	hdr->count = (uint32_t)n;
	hdr->detailed = t->detailed.load(std::memory_order_acquire);
	hdr->budget = t->budget.load(std::memory_order_relaxed);
	return 0;
}
