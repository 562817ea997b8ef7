// Checked decimal numbers.
#include <base/decnum.h>
#include <base/errnum.h>
#include <base/pl.h>

int pl_dec_u32(const struct pl *pl, uint32_t *val)
{
	if (!pl || !pl_isset(pl) || !val)
		return RV_EBADMSG;

	uint64_t v = 0;
	for (size_t i = 0; i < pl->l; ++i) {
		const char c = pl->p[i];
		if (c < '0' || c > '9')
			return RV_EBADMSG;
		// Checked after each digit, so v is at most 4294967295 before the next step and cannot
		// overflow 64 bits.
		v = v * 10 + static_cast<uint64_t>(c - '0');
		if (v > UINT32_MAX)
			return RV_EBADMSG;
	}
	*val = static_cast<uint32_t>(v);
	return 0;
}
