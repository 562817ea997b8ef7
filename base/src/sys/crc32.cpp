/*
 * Extends a running CRC-32 over a buffer of any length, feeding zlib pieces that fit its uInt.
 */
#include <base/crc32.h>

#include <zlib.h>

#include <climits>

uint32_t base_crc32(uint32_t crc, const void *data, size_t len)
{
	if (!data)
		return crc;
	const auto *p = static_cast<const Bytef *>(data);
	uLong c = crc;
	while (len > 0) {
		const uInt n = len > UINT_MAX ? UINT_MAX : static_cast<uInt>(len);
		c = crc32(c, p, n);
		p += n;
		len -= n;
	}
	return static_cast<uint32_t>(c);
}
