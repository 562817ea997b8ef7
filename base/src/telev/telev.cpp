/*
 * Turns queued key presses into four-byte telephone event packets and turns received packets back
 * into single start and end reports. telev_send() queues one byte per press or release, and each
 * successful telev_poll() writes one packet while the state moves from idle to sending to ending
 * and back. Both receive functions share one routine that remembers the last event, so repeated
 * packets are answered with RV_EALREADY. The two directions live in one object but use separate
 * fields.
 */
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/telev.h>

#include <arpa/inet.h>

#include <deque>
#include <new>

namespace {

enum class tx_state { idle, sending, ending };

} // namespace

struct telev {
	std::deque<uint8_t> q;
	size_t queued = 0; // bytes since the queue was last empty
	uint32_t ptime = 0;
	uint32_t spp = 0; // samples per packet
	tx_state state = tx_state::idle;
	uint8_t event = 0;
	uint16_t duration = 0;
	uint32_t count = 0;
	// Receive side.
	int rx_event = -1;
	bool rx_end = false;
	bool rx_ts_known = false;
	uint32_t rx_ts = 0;
};

namespace {

void telev_destructor(void *arg)
{
	// The object was built by placement new in a raw allocation, so its destructor is run by hand;
	// otherwise the deque's storage would leak.
	static_cast<struct telev *>(arg)->~telev();
}

// The top bit of the second byte marks the end and its low six bits carry the volume. A failed
// write puts the position back, so no partial packet counts as written.
int write_payload(struct mbuf *mb, uint8_t event, bool end, uint16_t duration)
{
	const size_t pos = mb->pos;
	int err = mbuf_write_u8(mb, event);
	if (!err)
		err = mbuf_write_u8(mb, (uint8_t)((end ? 0x80 : 0) | (TELEV_VOLUME & 0x3f)));
	if (!err)
		err = mbuf_write_u16(mb, htons(duration));
	if (err)
		mb->pos = pos;
	return err;
}

} // namespace

int telev_alloc(struct telev **tp, uint32_t ptime)
{
	if (!tp || !ptime)
		return RV_EINVAL;
	void *mem = mem_zalloc(sizeof(struct telev), telev_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *t = new (mem) struct telev;
	t->ptime = ptime;
	t->spp = ptime * 8;
	*tp = t;
	return 0;
}

int telev_set_srate(struct telev *tel, uint32_t srate)
{
	if (!tel || !srate)
		return RV_EINVAL;
	// At 48000 Hz and a ptime of 20 ms this gives 48000 * 20 / 1000 = 960 samples per packet.
	tel->spp = srate * tel->ptime / 1000;
	return 0;
}

int telev_send(struct telev *tel, int event, bool end)
{
	if (!tel)
		return RV_EINVAL;
	// Sending a byte does not lower queued, so the limit covers all bytes added since the queue
	// last ran empty, not its current length.
	if (tel->queued >= TELEV_QUEUE_MAX)
		return RV_EOVERFLOW;
	tel->q.push_back(end ? (uint8_t)TELEV_RELEASE : (uint8_t)event);
	++tel->queued;
	return 0;
}

int telev_poll(struct telev *tel, bool *marker, struct mbuf *mb)
{
	if (!tel || !marker || !mb)
		return RV_EINVAL;
	*marker = false;
	switch (tel->state) {
	case tx_state::idle: {
		// Releases with no event to end are skipped.
		while (!tel->q.empty() && tel->q.front() == TELEV_RELEASE)
			tel->q.pop_front();
		if (tel->q.empty()) {
			tel->queued = 0;
			return RV_ENOENT;
		}
		const uint8_t ev = tel->q.front();
		const int err = write_payload(mb, ev, false, (uint16_t)tel->spp);
		if (err)
			return err;
		// The event leaves the queue only after its packet is written, so after a failed write the
		// next poll tries it again.
		tel->q.pop_front();
		tel->event = ev;
		tel->duration = (uint16_t)tel->spp;
		tel->state = tx_state::sending;
		tel->count = 1;
		*marker = true;
		return 0;
	}
	case tx_state::sending: {
		const auto dur = (uint16_t)(tel->duration + tel->spp);
		const int err = write_payload(mb, tel->event, false, dur);
		if (err)
			return err;
		tel->duration = dur;
		++tel->count;
		// An event lasts at least TELEV_MIN_PACKETS packets, even when its release is already
		// queued.
		if (tel->count >= TELEV_MIN_PACKETS && !tel->q.empty()) {
			// A release is consumed; a new key ends this event and waits.
			if (tel->q.front() == TELEV_RELEASE)
				tel->q.pop_front();
			tel->state = tx_state::ending;
			tel->count = 0;
		}
		return 0;
	}
	case tx_state::ending: {
		// End packets repeat the final duration; it no longer grows here.
		const int err = write_payload(mb, tel->event, true, tel->duration);
		if (err)
			return err;
		if (++tel->count >= TELEV_END_PACKETS) {
			tel->state = tx_state::idle;
			if (tel->q.empty())
				tel->queued = 0;
		}
		return 0;
	}
	}
	return RV_EINVAL;
}

namespace {

// Reports an event's first packet as a start and its first end packet as the end. An end is
// reported even if the start was lost. Without timestamps, a packet lacking the end bit after an
// end counts as a new event.
int recv_common(struct telev *tel, struct mbuf *mb, const uint32_t *ts, int *event, bool *end)
{
	if (!tel || !mb || !event || !end)
		return RV_EINVAL;
	if (mbuf_get_left(mb) < 4)
		return RV_ENOENT;
	const uint8_t code = mbuf_read_u8(mb);
	const uint8_t flags = mbuf_read_u8(mb);
	(void)mbuf_read_u16(mb); // duration: not used
	const bool e = flags & 0x80;
	// With timestamps, another timestamp is another event.
	const bool new_event = ts && (!tel->rx_ts_known || *ts != tel->rx_ts);
	if (new_event) {
		tel->rx_ts = *ts;
		tel->rx_ts_known = true;
		tel->rx_event = -1;
		tel->rx_end = false;
	}
	if (e) {
		if (tel->rx_end)
			return RV_EALREADY;
		*event = code;
		*end = true;
		tel->rx_event = -1;
		tel->rx_end = true;
		return 0;
	}
	if (tel->rx_end && ts)
		return RV_EALREADY; // a late packet of an event already ended
	// rx_event is -1 while no event runs, which no code from 0 to 255 can equal.
	if ((int)code == tel->rx_event)
		return RV_EALREADY;
	*event = code;
	*end = false;
	tel->rx_event = code;
	tel->rx_end = false;
	return 0;
}

} // namespace

int telev_recv_ts(struct telev *tel, struct mbuf *mb, uint32_t ts, int *event, bool *end)
{
	return recv_common(tel, mb, &ts, event, end);
}

int telev_recv(struct telev *tel, struct mbuf *mb, int *event, bool *end)
{
	return recv_common(tel, mb, nullptr, event, end);
}

int telev_digit2code(int digit)
{
	if (digit >= '0' && digit <= '9')
		return digit - '0';
	if (digit == '*')
		return 10;
	if (digit == '#')
		return 11;
	// 'C' gives 12 + 2 = 14. Lower case maps to the same codes, and telev_code2digit() answers in
	// upper case.
	if (digit >= 'A' && digit <= 'D')
		return 12 + digit - 'A';
	if (digit >= 'a' && digit <= 'd')
		return 12 + digit - 'a';
	return -1;
}

int telev_code2digit(int code)
{
	static const char digits[] = "0123456789*#ABCD";
	return (code >= 0 && code < 16) ? digits[code] : -1;
}
