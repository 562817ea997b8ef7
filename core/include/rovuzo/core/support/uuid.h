// 128-bit UUIDs: random version-4 values and the canonical 8-4-4-4-12 text form.
#pragma once

#include <rovuzo/core/support/json.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rovuzo {

class Uuid {
public:
	using Bytes = std::array<std::uint8_t, 16>;

	// A new random (version 4) UUID, like Foundation's UUID().
	Uuid();
	static Uuid random() { return Uuid(); }
	static Uuid nil() { return Uuid(Bytes{}); }
	explicit Uuid(const Bytes &bytes) : bytes_(bytes) {}

	// Canonical form only ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); hex digits
	// of either case.
	static std::optional<Uuid> parse(std::string_view text);

	std::string string() const;      // upper-case hex
	std::string lowerString() const; // lower-case hex

	const Bytes &bytes() const { return bytes_; }
	bool isNil() const { return bytes_ == Bytes{}; }

	friend bool operator==(const Uuid &, const Uuid &) = default;
	friend std::strong_ordering operator<=>(const Uuid &, const Uuid &) = default;

private:
	Bytes bytes_;
};

namespace json {
// A UUID stored as its text form; a malformed text throws JsonDecodeError.
Uuid requireUuid(const Json &object, std::string_view key);
std::optional<Uuid> optionalUuid(const Json &object, std::string_view key);
} // namespace json

} // namespace rovuzo

template <>
struct std::hash<rovuzo::Uuid> {
	std::size_t operator()(const rovuzo::Uuid &u) const noexcept
	{
		std::uint64_t a = 0, b = 0;
		for (int i = 0; i < 8; ++i) {
			a = (a << 8) | u.bytes()[i];
			b = (b << 8) | u.bytes()[i + 8];
		}
		return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
	}
};
