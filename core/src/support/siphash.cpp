// SipHash, incremental and in one call.
#include <rovuzo/core/support/siphash.h>

namespace rovuzo {

namespace {

std::uint64_t rotl(std::uint64_t x, int b)
{
	// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
	return (x << b) | (x >> (64 - b));
}

std::uint64_t loadLE(const std::uint8_t *p, std::size_t n)
{
	std::uint64_t v = 0;
	// Assembling byte by byte, lowest first, gives the same word on any byte order and needs no
	// alignment: 01 02 becomes 0x0201.
	for (std::size_t i = 0; i < n; ++i)
		v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
	return v;
}

} // namespace

SipHasher::SipHasher(const std::array<std::uint8_t, 16> &key, int compressionRounds, int finalizationRounds)
    : c_(compressionRounds), d_(finalizationRounds)
{
	const std::uint64_t k0 = loadLE(key.data(), 8);
	const std::uint64_t k1 = loadLE(key.data() + 8, 8);
	v_[0] = k0 ^ 0x736f6d6570736575ull;
	v_[1] = k1 ^ 0x646f72616e646f6dull;
	v_[2] = k0 ^ 0x6c7967656e657261ull;
	v_[3] = k1 ^ 0x7465646279746573ull;
}

namespace {

void sipRound(std::uint64_t (&v)[4])
{
	v[0] += v[1];
	v[1] = rotl(v[1], 13);
	v[1] ^= v[0];
	v[0] = rotl(v[0], 32);
	v[2] += v[3];
	v[3] = rotl(v[3], 16);
	v[3] ^= v[2];
	v[0] += v[3];
	v[3] = rotl(v[3], 21);
	v[3] ^= v[0];
	v[2] += v[1];
	v[1] = rotl(v[1], 17);
	v[1] ^= v[2];
	v[2] = rotl(v[2], 32);
}

} // namespace

void SipHasher::compress(std::uint64_t m)
{
	// The word enters one lane before the rounds and another after them; the algorithm fixes this
	// order.
	v_[3] ^= m;
	for (int i = 0; i < c_; ++i)
		sipRound(v_);
	v_[0] ^= m;
}

void SipHasher::update(std::uint8_t byte)
{
	tail_ |= static_cast<std::uint64_t>(byte) << (8 * tailBytes_);
	++length_;
	if (++tailBytes_ == 8) {
		compress(tail_);
		// Must return to zero, because later bytes are ORed in.
		tail_ = 0;
		tailBytes_ = 0;
	}
}

void SipHasher::update(std::span<const std::uint8_t> data)
{
	std::size_t i = 0;
	// Whole words may be loaded directly only when no bytes are pending. With 3 pending and 20
	// given, 5 complete the word, 8 go through directly and 7 stay in the tail.
	while (i < data.size() && tailBytes_ != 0)
		update(data[i++]);
	for (; i + 8 <= data.size(); i += 8) {
		compress(loadLE(data.data() + i, 8));
		length_ += 8;
	}
	while (i < data.size())
		update(data[i++]);
}

void SipHasher::update(std::string_view text)
{
	update(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

std::uint64_t SipHasher::finish() const
{
	// The rounds run on a copy, so more data can be added after a call.
	std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
	// The tail holds at most 7 bytes, leaving the top byte free for the length modulo 256: 300
	// bytes put 44 there.
	const std::uint64_t b = (length_ << 56) | tail_;
	v[3] ^= b;
	for (int i = 0; i < c_; ++i)
		sipRound(v);
	v[0] ^= b;
	v[2] ^= 0xff;
	for (int i = 0; i < d_; ++i)
		sipRound(v);
	return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t sipHash(const std::array<std::uint8_t, 16> &key, std::span<const std::uint8_t> data,
	int compressionRounds, int finalizationRounds)
{
	SipHasher h(key, compressionRounds, finalizationRounds);
	h.update(data);
	return h.finish();
}

} // namespace rovuzo
