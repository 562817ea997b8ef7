/*
 * Makes random UUIDs from the kernel's random source, converts them to and from 36-character text,
 * and reads them from JSON objects. Parsing answers bad text with an empty optional, which the
 * JSON helpers turn into a decode error naming the key.
 */
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/uuid.h>

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace rovuzo {

namespace {

constexpr bool isHyphenAt(std::size_t i)
{
	return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const Uuid::Bytes &b, const char *digits)
{
	std::string out;
	out.reserve(36);
	for (std::size_t i = 0; i < b.size(); ++i) {
		// These are byte indices, matching the text positions in `isHyphenAt`: 6 bytes give 12
		// digits plus one earlier hyphen, so the next hyphen is at 13.
		if (i == 4 || i == 6 || i == 8 || i == 10)
			out += '-';
		out += digits[b[i] >> 4];
		out += digits[b[i] & 0x0F];
	}
	return out;
}

} // namespace

Uuid::Uuid()
{
	std::size_t got = 0;
	// A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
	// continues from what it has.
	while (got < bytes_.size()) {
		ssize_t n = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			throw std::system_error(errno, std::generic_category(), "getrandom");
		}
		got += static_cast<std::size_t>(n);
	}
	// The low four bits stay random: 0xAB becomes 0x4B.
	bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40); // version 4
	bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
	if (text.size() != 36)
		return std::nullopt;
	Bytes b{};
	std::size_t out = 0;
	for (std::size_t i = 0; i < text.size();) {
		if (isHyphenAt(i)) {
			if (text[i] != '-')
				return std::nullopt;
			++i;
			continue;
		}
		int hi = hexDigitValue(text[i]);
		// Reading `i + 1` stays in bounds: the last group starts at 24, so its last pair is 34 and
		// 35.
		int lo = hexDigitValue(text[i + 1]);
		if (hi < 0 || lo < 0 || isHyphenAt(i + 1))
			return std::nullopt;
		b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
		i += 2;
	}
	return Uuid(b);
}

std::string Uuid::string() const
{
	return format(bytes_, "0123456789ABCDEF");
}

std::string Uuid::lowerString() const
{
	return format(bytes_, "0123456789abcdef");
}

namespace json {

Uuid requireUuid(const Json &object, std::string_view key)
{
	auto text = require<std::string>(object, key);
	if (auto u = Uuid::parse(text))
		return *u;
	detail::fail(key, "malformed UUID \"" + text + "\"");
}

std::optional<Uuid> optionalUuid(const Json &object, std::string_view key)
{
	auto text = optional<std::string>(object, key);
	// A missing value is no error, but a malformed one still throws.
	if (!text)
		return std::nullopt;
	if (auto u = Uuid::parse(*text))
		return *u;
	detail::fail(key, "malformed UUID \"" + *text + "\"");
}

} // namespace json
} // namespace rovuzo
