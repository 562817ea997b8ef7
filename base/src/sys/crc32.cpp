#include <base/crc32.h>

#include <array>

namespace {

// Table for the reflected polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> make_table()
{
	std::array<uint32_t, 256> t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t[i] = c;
	}
	return t;
}

constexpr auto kTable = make_table();

} // namespace

uint32_t base_crc32(uint32_t crc, const void *data, size_t len)
{
	if (!data)
		return crc;
	const auto *p = static_cast<const uint8_t *>(data);
	crc = ~crc;
	for (size_t i = 0; i < len; i++)
		crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
	return ~crc;
}
