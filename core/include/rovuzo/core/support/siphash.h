// SipHash: a keyed 64-bit hash for fingerprints and tokens that must not be
// guessable without the key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rovuzo {

// SipHash with c compression and d finalisation rounds over `data`.
std::uint64_t sipHash(const std::array<std::uint8_t, 16> &key, std::span<const std::uint8_t> data,
	int compressionRounds, int finalizationRounds);

// Incremental SipHash (1-3 unless told otherwise), for feeding several pieces
// without joining them.
class SipHasher {
public:
	explicit SipHasher(
		const std::array<std::uint8_t, 16> &key, int compressionRounds = 1, int finalizationRounds = 3);
	void update(std::span<const std::uint8_t> data);
	void update(std::string_view text);
	void update(std::uint8_t byte);
	std::uint64_t finish() const;

private:
	void compress(std::uint64_t m);

	std::uint64_t v_[4];
	int c_;
	int d_;
	std::uint64_t tail_ = 0;
	std::size_t tailBytes_ = 0;
	std::uint64_t length_ = 0;
};

} // namespace rovuzo
