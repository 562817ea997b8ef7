// Builds a pattern for base_regex with a name taken literally: prefix, the
// name with its pattern characters escaped, suffix, in a 128-byte buffer. A
// name too long for the buffer is cut; the suffix is always kept whole.
#pragma once

#include <cstddef>
#include <cstring>

namespace base_detail {

constexpr size_t kPatternSize = 128;

// false when prefix and suffix alone do not fit.
inline bool build_name_pattern(
	char (&buf)[kPatternSize], const char *prefix, const char *name, size_t nlen, const char *suffix)
{
	const size_t plen = std::strlen(prefix);
	const size_t slen = std::strlen(suffix);
	if (plen + slen + 1 > kPatternSize)
		return false;

	size_t pos = 0;
	std::memcpy(buf, prefix, plen);
	pos += plen;
	const size_t room = kPatternSize - 1 - slen;
	for (size_t i = 0; i < nlen; ++i) {
		const char c = name[i];
		if (c == '\0')
			break;
		const bool esc = (c == '[' || c == '\\');
		if (pos + (esc ? 2 : 1) > room)
			break;
		if (esc)
			buf[pos++] = '\\';
		buf[pos++] = c;
	}
	std::memcpy(buf + pos, suffix, slen);
	pos += slen;
	buf[pos] = '\0';
	return true;
}

} // namespace base_detail
