/*
 * Converts between Unix microseconds and NTP time, which counts seconds from 1900 in hi and
 * fractions of 1/2^32 second in lo.
 */
#include <base/errnum.h>
#include <base/rtp.h>

#include <time.h>

namespace {
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800u;
}

void ntp_time_from_unix_us(struct ntp_time *ntp, uint64_t unix_us)
{
	if (!ntp)
		return;
	ntp->hi = (uint32_t)(unix_us / 1000000 + NTP_UNIX_OFFSET);
	// Half a second, 500000, becomes 0x80000000; the product stays below 2^53.
	ntp->lo = (uint32_t)((unix_us % 1000000) * 4294967296ull / 1000000);
}

int ntp_time_get(struct ntp_time *ntp, uint64_t *jfs_rt)
{
	if (!ntp)
		return RV_EINVAL;
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts))
		return base_errno();
	const uint64_t us = (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
	ntp_time_from_unix_us(ntp, us);
	if (jfs_rt)
		*jfs_rt = us;
	return 0;
}

// Keeps the middle 32 bits: 16 of seconds, 16 of fraction.
uint32_t ntp_compact(const struct ntp_time *ntp)
{
	return ntp ? ((ntp->hi & 0xffff) << 16 | (ntp->lo >> 16)) : 0;
}

// 0x00018000 gives 1000000 + 500000 = 1500000.
uint64_t ntp_compact2us(uint32_t ntpc)
{
	return (uint64_t)(ntpc >> 16) * 1000000 + (uint64_t)(ntpc & 0xffff) * 1000000 / 65536;
}
