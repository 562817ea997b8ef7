// Splits a host-port text the way a URI's host-port is read: a bracketed
// IPv6 literal ("\\[[0-9a-f:]+\\][:]*[0-9]*" in pattern form, searched
// from every position), else "[^:]+[:]*[0-9]*". Host and port are views
// into the text; an absent port is an empty view.
#pragma once

#include <base/pl.h>

#include <cstddef>

namespace base_detail {

inline bool digit(char c)
{
	return c >= '0' && c <= '9';
}

inline bool hexcolon(char c)
{
	return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// false when the text holds no host (only colons, or nothing).
inline bool split_hostport(const struct pl *hostport, struct pl *host, struct pl *port)
{
	const char *t = hostport->p;
	const size_t len = hostport->l;

	for (size_t s = 0; s < len; ++s) {
		if (t[s] != '[')
			continue;
		size_t pos = s + 1;
		while (pos < len && hexcolon(t[pos]))
			++pos;
		if (pos == s + 1)
			continue;
		if (pos >= len)
			break; // the ']' meets the end
		if (t[pos] != ']')
			continue;
		*host = {t + s + 1, pos - s - 1};
		++pos;
		while (pos < len && t[pos] == ':')
			++pos;
		const size_t pstart = pos;
		while (pos < len && digit(t[pos]))
			++pos;
		*port = {t + pstart, pos - pstart};
		return true;
	}

	size_t s = 0;
	while (s < len && t[s] == ':')
		++s;
	if (s >= len)
		return false;
	size_t pos = s;
	while (pos < len && t[pos] != ':')
		++pos;
	*host = {t + s, pos - s};
	while (pos < len && t[pos] == ':')
		++pos;
	const size_t pstart = pos;
	while (pos < len && digit(t[pos]))
		++pos;
	*port = {t + pstart, pos - pstart};
	return true;
}

} // namespace base_detail
