/*
 * Validates the sequence numbers of one RTP source and derives its jitter and loss figures from
 * them. The update function holds a source back while its probation count is not zero, then
 * extends the 16-bit numbers with a cycle count. The loss functions read the counters that it
 * leaves behind.
 */
#include <base/rtp.h>

// RFC 3550 appendix A.1 with the program's limits.
namespace {
constexpr uint32_t RTP_SEQ_MOD = 1u << 16;
constexpr uint32_t MAX_DROPOUT = 3000;
constexpr uint32_t MAX_MISORDER = 100;
constexpr uint32_t MIN_SEQUENTIAL = 2;
} // namespace

void rtp_source_init_seq(struct rtp_source *s, uint16_t seq)
{
	if (!s)
		return;
	s->base_seq = seq;
	s->max_seq = seq;
	// 65537 can equal no 16-bit number, so no restart is pending.
	s->bad_seq = RTP_SEQ_MOD + 1;
	s->cycles = 0;
	s->received = 0;
	s->received_prior = 0;
	s->expected_prior = 0;
}

int rtp_source_update_seq(struct rtp_source *s, uint16_t seq)
{
	// The distance is taken modulo 65536: 2 after 65534 gives 4.
	const auto udelta = (uint16_t)(seq - s->max_seq);

	if (s->probation) {
		if (seq == (uint16_t)(s->max_seq + 1)) {
			--s->probation;
			s->max_seq = seq;
			if (s->probation == 0) {
				// Counting starts afresh here, so packets seen on probation do not enter the
				// statistics.
				rtp_source_init_seq(s, seq);
				++s->received;
				return 1;
			}
		} else {
			s->probation = MIN_SEQUENTIAL - 1;
			s->max_seq = seq;
		}
		return 0;
	}
	if (udelta < MAX_DROPOUT) {
		if (seq < s->max_seq)
			s->cycles += RTP_SEQ_MOD;
		s->max_seq = seq;
	} else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
		if (seq == s->bad_seq) {
			// Two sequential packets: the source restarted.
			rtp_source_init_seq(s, seq);
		} else {
			// Remembers the number that would confirm a restart; after 65535 that is 0.
			s->bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1);
			return 0;
		}
	}
	// Duplicate or reordered packet: counted.
	++s->received;
	return 1;
}

void rtp_source_calc_jitter(struct rtp_source *s, uint32_t rtp_ts, uint32_t arrival)
{
	const int transit = (int)(arrival - rtp_ts);
	if (!s->transit) {
		s->transit = transit;
		return;
	}
	// Both are clock values modulo 2^32: so is their difference.
	const auto d = (int32_t)((uint32_t)transit - (uint32_t)s->transit);
	s->transit = transit;
	const uint32_t ad = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
	// The jitter is kept scaled by 16: from 160, a difference of 26 gives 160 + 26 - 10 = 176.
	s->jitter += ad - ((s->jitter + 8) >> 4);
}

int32_t rtp_source_calc_lost(const struct rtp_source *s)
{
	const int64_t extended_max = (int64_t)s->cycles + s->max_seq;
	const int64_t expected = extended_max - s->base_seq + 1;
	int64_t lost = expected - s->received;
	// Held within the signed 24-bit field.
	if (lost > 0x7fffff)
		lost = 0x7fffff;
	else if (lost < -0x800000)
		lost = -0x800000;
	return (int32_t)lost;
}

// Works on the interval since the previous call and moves both prior counters, so call it once per
// report. With 10 expected and 8 received the result is 512 / 10 = 51.
uint8_t rtp_source_calc_fraction_lost(struct rtp_source *s)
{
	const uint32_t extended_max = s->cycles + s->max_seq;
	const uint32_t expected = extended_max - s->base_seq + 1;
	const uint32_t expected_interval = expected - s->expected_prior;
	s->expected_prior = expected;
	const uint32_t received_interval = s->received - s->received_prior;
	s->received_prior = s->received;
	const auto lost_interval = (int32_t)(expected_interval - received_interval);
	if (expected_interval == 0 || lost_interval <= 0)
		return 0;
	return (uint8_t)(((uint32_t)lost_interval << 8) / expected_interval);
}
