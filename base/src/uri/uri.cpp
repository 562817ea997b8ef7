#include <base/afam.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/uri.h>

#include "hostport.h"

#include <cstring>

namespace {

// The decoder below scans by hand what the pattern forms of a URI describe:
// "[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*" (scheme, user, colon run,
// password, host-port, path, params, headers) and, without an at-sign,
// "[^:]+:[^/;? ]+[^;? ]*[^?]*[^]*", with the matcher's search rules: every
// start position, greedy runs, and a literal that meets the end of the text
// ends the search. Empty runs are empty views at their position.

enum class Try { match, fail, end };

inline bool hp_end(char c)
{
	return c == '/' || c == ';' || c == '?' || c == ' ';
}

inline bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// The host-port's end, then path, params and headers from there.
void tail(const char *t, size_t len, size_t pos, struct uri *uri)
{
	size_t e = pos;
	while (e < len && t[e] != ';' && t[e] != '?' && t[e] != ' ')
		++e;
	uri->path = {t + pos, e - pos};
	pos = e;
	while (e < len && t[e] != '?')
		++e;
	uri->params = {t + pos, e - pos};
	uri->headers = {t + e, len - e};
}

// One attempt of the first form at s (t[s] is not a colon; c is the first
// colon at or after s).
Try with_user(const char *t, size_t len, size_t s, size_t c, struct uri *uri, struct pl *hostport)
{
	size_t pos = c + 1;
	const size_t ustart = pos;
	while (pos < len && t[pos] != '@' && t[pos] != ':')
		++pos;
	const struct pl user = {t + ustart, pos - ustart};
	const void *at = pos < len ? std::memchr(t + pos, '@', len - pos) : nullptr;
	if (!at)
		return Try::end;
	pos = static_cast<size_t>(static_cast<const char *>(at) - t) + 1;
	const size_t hstart = pos;
	while (pos < len && !hp_end(t[pos]))
		++pos;
	if (pos == hstart)
		return Try::fail;
	uri->scheme = {t + s, c - s};
	uri->user = user;
	*hostport = {t + hstart, pos - hstart};
	tail(t, len, pos, uri);
	return Try::match;
}

Try without_user(const char *t, size_t len, size_t s, size_t c, struct uri *uri, struct pl *hostport)
{
	size_t pos = c + 1;
	const size_t hstart = pos;
	while (pos < len && !hp_end(t[pos]))
		++pos;
	if (pos == hstart)
		return Try::fail;
	uri->scheme = {t + s, c - s};
	*hostport = {t + hstart, pos - hstart};
	tail(t, len, pos, uri);
	return Try::match;
}

// Runs a form from every start position. Starts between two colons all
// meet the same colon and fare alike, so the search moves on by segments.
template <typename Form>
bool search(const struct pl *pl, Form &&form)
{
	const char *t = pl->p;
	const size_t len = pl->l;
	size_t s = 0;
	while (s < len) {
		if (t[s] == ':') {
			++s;
			continue;
		}
		const void *colon = std::memchr(t + s, ':', len - s);
		if (!colon)
			return false;
		const size_t c = static_cast<size_t>(static_cast<const char *>(colon) - t);
		switch (form(t, len, s, c)) {
		case Try::match:
			return true;
		case Try::end:
			return false;
		case Try::fail:
			s = c + 1;
			break;
		}
	}
	return false;
}

// A scheme as an absolute URI names it: a letter, then letters, digits,
// '+', '-' or '.'. Returns the colon's position, or 0.
size_t scheme_end(const struct pl *pl)
{
	const char *t = pl->p;
	const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
	if (!pl->l || !alpha(t[0]))
		return 0;
	size_t i = 1;
	while (i < pl->l && (alpha(t[i]) || is_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
		++i;
	return i < pl->l && t[i] == ':' ? i : 0;
}

// "scheme://[user[:password]@]host[:port]path...": the authority after the
// two slashes, so that scheme and host stay apart.
bool decode_authority(const struct pl *pl, size_t c, struct uri *uri, struct pl *hostport)
{
	const char *t = pl->p;
	const size_t len = pl->l;
	size_t a = c + 3;
	size_t e = a;
	while (e < len && !hp_end(t[e]))
		++e;
	const void *at = e > a ? std::memchr(t + a, '@', e - a) : nullptr;
	uri->scheme = {t, c};
	if (at) {
		const size_t atpos = static_cast<size_t>(static_cast<const char *>(at) - t);
		size_t u = a;
		while (u < atpos && t[u] != ':')
			++u;
		uri->user = {t + a, u - a};
		a = atpos + 1;
	}
	if (e == a)
		return false;
	*hostport = {t + a, e - a};
	tail(t, len, e, uri);
	return true;
}

void finish(struct uri *uri, const struct pl *port)
{
	// Only digits and dots, or a colon, can make a numeric address.
	bool colon = false, dotted = uri->host.l > 0;
	for (size_t i = 0; i < uri->host.l; ++i) {
		const char c = uri->host.p[i];
		colon = colon || c == ':';
		dotted = dotted && (is_digit(c) || c == '.');
	}
	const bool maybe = colon || dotted;

	struct sa sa;
	if (maybe && sa_set(&sa, &uri->host, 0) == 0)
		uri->af = base_af_from_host(sa_af(&sa));
	else
		uri->af = 0;

	if (port->p)
		uri->port = static_cast<uint16_t>(pl_u32(port));
}

bool host_needs_brackets(const struct uri *uri)
{
	// A numeric IPv6 host, and any host holding a colon (an IPv4-mapped
	// IPv6 literal has the IPv4 family but is still written as IPv6).
	return uri->af == RV_AF_INET6 || pl_strchr(&uri->host, ':') != nullptr;
}

bool unreserved_in_header(unsigned char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
		return true;
	switch (c) {
	case '-':
	case '_':
	case '.':
	case '!':
	case '~':
	case '*':
	case '\'':
	case '(':
	case ')':
	case '[':
	case ']':
	case '/':
	case '?':
	case ':':
	case '+':
	case '$':
		return true;
	default:
		return false;
	}
}

bool is_hex(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

int uri_decode(struct uri *uri, const struct pl *pl)
{
	if (!uri || !pl)
		return RV_EINVAL;

	*uri = {};
	if (!pl->p)
		return RV_EINVAL;

	struct pl hostport, host, port = PL_INIT;

	const size_t sc = scheme_end(pl);
	if (sc && sc + 2 < pl->l && pl->p[sc + 1] == '/' && pl->p[sc + 2] == '/') {
		if (decode_authority(pl, sc, uri, &hostport) && base_detail::split_hostport(&hostport, &host, &port)) {
			uri->host = host;
			finish(uri, &port);
			return 0;
		}
		*uri = {};
		port = PL_INIT;
	}

	if (search(pl, [&](const char *t, size_t len, size_t s, size_t c) {
		    return with_user(t, len, s, c, uri, &hostport);
	    })) {
		if (base_detail::split_hostport(&hostport, &host, &port)) {
			uri->host = host;
			finish(uri, &port);
			return 0;
		}
	}

	// No user part (or a host-port the first form cannot split).
	*uri = {};
	port = PL_INIT;
	if (search(pl, [&](const char *t, size_t len, size_t s, size_t c) {
		    return without_user(t, len, s, c, uri, &hostport);
	    })) {
		if (!base_detail::split_hostport(&hostport, &host, &port))
			return RV_ENOENT;
		uri->host = host;
		finish(uri, &port);
		return 0;
	}

	return RV_ENOENT;
}

int uri_encode(struct base_print_target *pt, const struct uri *uri)
{
	if (!uri)
		return 0;
	if (!pt || !pl_isset(&uri->scheme) || !pl_isset(&uri->host))
		return RV_EINVAL;

	int err = base_hprintf(pt, "%r:", &uri->scheme);
	if (err)
		return err;

	if (pl_isset(&uri->user)) {
		err = base_hprintf(pt, "%r", &uri->user);
		err |= base_hprintf(pt, "@");
		if (err)
			return err;
	}

	err = base_hprintf(pt, host_needs_brackets(uri) ? "[%r]" : "%r", &uri->host);
	if (err)
		return err;

	if (uri->port) {
		err = base_hprintf(pt, ":%u", static_cast<unsigned>(uri->port));
		if (err)
			return err;
	}

	return base_hprintf(pt, "%r%r%r", &uri->path, &uri->params, &uri->headers);
}

int uri_param_get(const struct pl *plist, const struct pl *pname, struct pl *pvalue)
{
	if (!plist || !pname || !pname->p || !pvalue)
		return RV_EINVAL;
	if (!plist->p)
		return plist->l ? RV_EINVAL : RV_ENOENT;

	char expr[BASE_REGEX_NAME_PATTERN_SIZE];
	if (!base_regex_name_pattern(expr, ";", pname->p, pname->l, "[=]*[^;]*"))
		return RV_EINVAL;

	// Captures: the '=' run, the value. A match whose name runs on into a
	// longer name ("user" inside ";username") is skipped.
	size_t off = 0;
	while (off < plist->l) {
		struct pl caps[2];
		const int err = base_regex_caps(plist->p + off, plist->l - off, expr, caps, 2);
		if (err)
			return err;

		const struct pl &eq = caps[0];
		const struct pl &val = caps[1];
		if (eq.l || !val.l) {
			*pvalue = val;
			return 0;
		}
		off = static_cast<size_t>(val.p + val.l - plist->p);
	}
	return RV_ENOENT;
}

int uri_params_apply(const struct pl *plist, uri_apply_h *ah, void *arg)
{
	if (!plist || !ah)
		return RV_EINVAL;
	if (!plist->l)
		return 0;
	if (!plist->p)
		return RV_EINVAL;

	size_t pos = 0;
	while (pos < plist->l) {
		// Captures: name, '=' run, value.
		struct pl caps[3];
		int err = base_regex_caps(plist->p + pos, plist->l - pos, ";[^;=]+[=]*[^;]*", caps, 3);
		if (err)
			return err;
		if (caps[0].p != plist->p + pos + 1)
			return RV_ENOENT; // text before the next parameter

		err = ah(&caps[0], &caps[2], arg);
		if (err)
			return err;

		pos += caps[0].l + caps[1].l + caps[2].l + 1;
	}
	return 0;
}

int uri_header_get(const struct pl *hlist, const struct pl *hname, struct pl *hvalue)
{
	if (!hlist || !hname || !hname->p || !hvalue)
		return RV_EINVAL;
	if (!hlist->p)
		return hlist->l ? RV_EINVAL : RV_ENOENT;

	char expr[BASE_REGEX_NAME_PATTERN_SIZE];
	if (!base_regex_name_pattern(expr, "[?&]1", hname->p, hname->l, "=[^&]+"))
		return RV_EINVAL;

	struct pl caps[2];
	const int err = base_regex_caps(hlist->p, hlist->l, expr, caps, 2);
	if (err)
		return err;
	*hvalue = caps[1];
	return 0;
}

int uri_header_unescape(struct base_print_target *pt, const struct pl *hval)
{
	if (!pt || !pt->vph || !hval || (!hval->p && hval->l))
		return RV_EINVAL;

	for (size_t i = 0; i < hval->l; ++i) {
		const unsigned char c = static_cast<unsigned char>(hval->p[i]);
		char out;

		if (unreserved_in_header(c)) {
			out = static_cast<char>(c);
		} else if (c == '%') {
			if (i + 2 >= hval->l) {
				dbg_printf(DBG_WARNING, "uric: unescape: short uri (%u)\n", static_cast<unsigned>(i));
				return RV_EBADMSG;
			}
			const unsigned char hi = static_cast<unsigned char>(hval->p[i + 1]);
			const unsigned char lo = static_cast<unsigned char>(hval->p[i + 2]);
			if (!is_hex(hi) || !is_hex(lo)) {
				dbg_printf(DBG_WARNING, "uric: unescape: illegal '%c' in %r\n", is_hex(hi) ? lo : hi,
					hval);
				return RV_EINVAL;
			}
			out = static_cast<char>((ch_hex(static_cast<char>(hi)) << 4) | ch_hex(static_cast<char>(lo)));
			i += 2;
		} else {
			dbg_printf(DBG_WARNING, "uric: unescape: illegal '%c' in %r\n", c, hval);
			return RV_EINVAL;
		}

		const int err = pt->vph(&out, 1, pt->arg);
		if (err)
			return err;
	}
	return 0;
}
