#include <base/afam.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/regex.h>
#include <base/sa.h>
#include <base/uri.h>

#include "pattern.h"

namespace {

// Splits host-port into host and port: a bracketed IPv6 literal first, then
// a plain host.
int decode_hostport(const struct pl *hostport, struct pl *host, struct pl *port)
{
	*port = PL_INIT;
	int err = base_regex(hostport->p, hostport->l, "\\[[0-9a-f:]+\\][:]*[0-9]*", host, nullptr, port);
	if (!err)
		return 0;
	*port = PL_INIT;
	return base_regex(hostport->p, hostport->l, "[^:]+[:]*[0-9]*", host, nullptr, port);
}

void finish(struct uri *uri, const struct pl *port)
{
	struct sa sa;
	if (sa_set(&sa, &uri->host, 0) == 0)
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

	struct pl hostport, port;

	*uri = {};
	int err = base_regex(pl->p, pl->l, "[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*", &uri->scheme, &uri->user,
		nullptr, nullptr, &hostport, &uri->path, &uri->params, &uri->headers);
	if (!err) {
		err = decode_hostport(&hostport, &uri->host, &port);
		if (!err) {
			finish(uri, &port);
			return 0;
		}
	}

	// No user part (or a host-port the first form cannot split).
	*uri = {};
	err = base_regex(pl->p, pl->l, "[^:]+:[^/;? ]+[^;? ]*[^?]*[^]*", &uri->scheme, &hostport, &uri->path,
		&uri->params, &uri->headers);
	if (err)
		return err;

	err = decode_hostport(&hostport, &uri->host, &port);
	if (err)
		return err;

	finish(uri, &port);
	return 0;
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

	char expr[base_detail::kPatternSize];
	if (!base_detail::build_name_pattern(expr, ";", pname->p, pname->l, "[=]*[^;]*"))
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

	char expr[base_detail::kPatternSize];
	if (!base_detail::build_name_pattern(expr, "[?&]1", hname->p, hname->l, "=[^&]+"))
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
