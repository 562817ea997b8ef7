// Hand-made forms of the SDP decoder's line patterns, with the pattern
// matcher's search rules: an attempt at every start position in turn, greedy
// runs without backtracking, letters without regard to case, and a literal
// that meets the end of the text ends the whole search. Each returns 0 on a
// match (filling its captures) or RV_ENOENT, as base_regex() does with the
// pattern named above it; on well-formed lines the first attempt matches, so
// a line is read once.
#pragma once

#include <base/errnum.h>
#include <base/pl.h>
#include <base/text.h>

#include <cstddef>

namespace sdp_scan {

enum class Try { match, fail, end };

// The literal c (lower case) at pos.
inline bool lit(const char *t, size_t len, size_t &pos, char c, Try &r)
{
	if (pos >= len) {
		r = Try::end;
		return false;
	}
	if (ch_lower(t[pos]) != c) {
		r = Try::fail;
		return false;
	}
	++pos;
	return true;
}

inline bool lits(const char *t, size_t len, size_t &pos, const char *s, Try &r)
{
	for (; *s; ++s) {
		if (!lit(t, len, pos, *s, r))
			return false;
	}
	return true;
}

// A greedy run of characters that `in` accepts, at least `min` long.
template <typename In>
inline bool run(const char *t, size_t len, size_t &pos, size_t min, In in, struct pl *cap)
{
	const size_t start = pos;
	while (pos < len && in(t[pos]))
		++pos;
	if (cap)
		*cap = {t + start, pos - start};
	return pos - start >= min;
}

inline bool not_space(char c)
{
	return c != ' ';
}
inline bool not_colon(char c)
{
	return c != ':';
}
inline bool not_slash(char c)
{
	return c != '/';
}
inline bool digit(char c)
{
	return c >= '0' && c <= '9';
}
inline bool letter(char c)
{
	const char l = ch_lower(c);
	return l >= 'a' && l <= 'z';
}
inline bool ip_version(char c)
{
	return c == '4' || c == '6';
}
inline bool hex_or_colon(char c)
{
	const char l = ch_lower(c);
	return digit(c) || (l >= 'a' && l <= 'f') || c == ':';
}

// The search: an attempt at each start position until one matches or one
// meets the end of the text.
template <typename At>
inline int search(const struct pl *v, At at)
{
	if (!v->p || !v->l)
		return RV_ENOENT;
	for (size_t i = 0; i < v->l; ++i) {
		switch (at(v->p, v->l, i)) {
		case Try::match:
			return 0;
		case Try::end:
			return RV_ENOENT;
		case Try::fail:
			break;
		}
	}
	return RV_ENOENT;
}

// The rest of the text from pos (a "[^]*" run).
inline struct pl rest(const char *t, size_t len, size_t pos)
{
	return {t + pos, len - pos};
}

// "IN IP[46]1 [^ ]+": the address of a connection line.
inline Try conn_at(const char *t, size_t len, size_t pos, struct pl *addr)
{
	Try r = Try::match;
	if (!lits(t, len, pos, "in ip", r))
		return r;
	if (pos >= len || !ip_version(t[pos]))
		return Try::fail; // "[46]1": exactly one
	++pos;
	if (!lit(t, len, pos, ' ', r))
		return r;
	return run(t, len, pos, 1, not_space, addr) ? Try::match : Try::fail;
}

inline int conn(const struct pl *v, struct pl *addr)
{
	return search(v, [&](const char *t, size_t len, size_t pos) { return conn_at(t, len, pos, addr); });
}

// "[^:]+:[0-9]+": bandwidth type and value.
inline int bandwidth(const struct pl *v, struct pl *name, struct pl *num)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, not_colon, name))
			return Try::fail;
		if (!lit(t, len, pos, ':', r))
			return r;
		return run(t, len, pos, 1, digit, num) ? Try::match : Try::fail;
	});
}

// "[a-z]+ [^ ]+ [^ ]+[^]*": media, port, protocol, formats.
inline int media(const struct pl *v, struct pl *name, struct pl *port, struct pl *proto, struct pl *fmts)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, letter, name))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		if (!run(t, len, pos, 1, not_space, port))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		if (!run(t, len, pos, 1, not_space, proto))
			return Try::fail;
		*fmts = rest(t, len, pos);
		return Try::match;
	});
}

// " [^ ]+": the next format of a media line's format list.
inline int next_format(const struct pl *v, struct pl *id)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!lit(t, len, pos, ' ', r))
			return r;
		return run(t, len, pos, 1, not_space, id) ? Try::match : Try::fail;
	});
}

// "[^:]+:[^]+" matched at the start of the text: an attribute's name and
// value. A match found further on does not count, so only the first
// attempt is made.
inline bool attribute(const struct pl *v, struct pl *name, struct pl *value)
{
	if (!v->p || !v->l)
		return false;
	size_t pos = 0;
	Try r = Try::match;
	if (!run(v->p, v->l, pos, 1, not_colon, name) || !lit(v->p, v->l, pos, ':', r))
		return false;
	*value = rest(v->p, v->l, pos);
	return value->l > 0;
}

// "[^ ]+ [^/]+/[0-9]+[/]*[^]*": payload type, encoding name, clock rate and
// channels of an rtpmap attribute.
inline int rtpmap(const struct pl *v, struct pl *id, struct pl *name, struct pl *srate, struct pl *ch)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, not_space, id))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		if (!run(t, len, pos, 1, not_slash, name))
			return Try::fail;
		if (!lit(t, len, pos, '/', r))
			return r;
		if (!run(t, len, pos, 1, digit, srate))
			return Try::fail;
		run(
			t, len, pos, 0, [](char c) { return c == '/'; }, nullptr);
		*ch = rest(t, len, pos);
		return Try::match;
	});
}

// "[^ ]+ [^]*": payload type and parameters of an fmtp attribute.
inline int fmtp(const struct pl *v, struct pl *id, struct pl *params)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, not_space, id))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		*params = rest(t, len, pos);
		return Try::match;
	});
}

// "[0-9]+ IN IP[46]1 [^ ]+": port and address of an rtcp attribute.
inline int rtcp_addr(const struct pl *v, struct pl *port, struct pl *addr)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, digit, port))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		return conn_at(t, len, pos, addr);
	});
}

// "[0-9]+": the first run of digits.
inline int digits(const struct pl *v, struct pl *num)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		return run(t, len, pos, 1, digit, num) ? Try::match : Try::fail;
	});
}

// "[0-9]+[/]*[a-z]* [^ ]+[ ]*[^ ]*" matched at the start of the text: id,
// direction, name and attributes of an extmap attribute.
inline bool extmap(const struct pl *v, struct pl *id, struct pl *dir, struct pl *name, struct pl *attrs)
{
	if (!v->p || !v->l)
		return false;
	const char *t = v->p;
	const size_t len = v->l;
	size_t pos = 0;
	Try r = Try::match;
	if (!run(t, len, pos, 1, digit, id))
		return false;
	run(
		t, len, pos, 0, [](char c) { return c == '/'; }, nullptr);
	run(t, len, pos, 0, letter, dir);
	if (!lit(t, len, pos, ' ', r) || !run(t, len, pos, 1, not_space, name))
		return false;
	run(
		t, len, pos, 0, [](char c) { return c == ' '; }, nullptr);
	run(t, len, pos, 0, not_space, attrs);
	return true;
}

// "[^ ]+ [0-9A-F:]+": hash function and fingerprint.
inline int fingerprint(const struct pl *v, struct pl *hash, struct pl *fp)
{
	return search(v, [&](const char *t, size_t len, size_t pos) {
		Try r = Try::match;
		if (!run(t, len, pos, 1, not_space, hash))
			return Try::fail;
		if (!lit(t, len, pos, ' ', r))
			return r;
		return run(t, len, pos, 1, hex_or_colon, fp) ? Try::match : Try::fail;
	});
}

} // namespace sdp_scan
