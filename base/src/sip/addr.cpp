#include <base/errnum.h>
#include <base/fmt.h>
#include <base/regex.h>
#include <base/sip/addr.h>

#include <cstring>

namespace {

inline bool is_ws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct pl trim_view(const char *b, const char *e)
{
	while (b < e && is_ws(*b))
		++b;
	while (e > b && is_ws(e[-1]))
		--e;
	return {b, static_cast<size_t>(e - b)};
}

// Strict decimal of at most 32 bits; false for an empty run, a non-digit or
// an overflow.
bool u32_strict(const struct pl &pl, uint32_t &out)
{
	if (!pl.p || !pl.l)
		return false;
	uint64_t v = 0;
	for (size_t i = 0; i < pl.l; ++i) {
		const char c = pl.p[i];
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<uint64_t>(c - '0');
		if (v > UINT32_MAX)
			return false;
	}
	out = static_cast<uint32_t>(v);
	return true;
}

// The pattern matcher slides forward to the first place where the whole
// name-addr pattern fits, so before "Alice B. Smith <sip:...>" it settles on
// the last word. The display name is the whole text before the '<' then;
// a display name the matcher took from the first word stays as it is
// (quotes removed).
void widen_display_name(struct sip_addr *addr, const struct pl *val)
{
	const char *lt = addr->auri.p - 1; // the '<'
	const struct pl region = trim_view(val->p, lt);
	if (!region.l)
		return;

	const char *raw = addr->dname.p;
	if (raw > val->p && raw[-1] == '"' && raw + addr->dname.l < lt && raw[addr->dname.l] == '"')
		--raw;
	if (region.p >= raw)
		return;

	addr->dname = region;
}

// The matchers below do what the pattern matcher does with the patterns
// named above each (search from every start position, greedy runs without
// backtracking, letters without case), without compiling a pattern on every
// call.

enum class Try { match, fail, end };

// "[~ \t\r\n<]*[ \t\r\n]*<[^>]+>[^]*": display name (enclosing quotes
// removed), address URI, parameters.
Try name_addr_at(const char *t, size_t len, size_t pos, struct pl caps[3])
{
	// display-name run: quoted parts and backslash pairs ride along
	const size_t start = pos;
	bool inq = false;
	while (pos < len) {
		const char c = t[pos];
		if (c == '\\') {
			pos += pos + 1 < len ? 2 : 1;
			continue;
		}
		if (c == '"') {
			inq = !inq;
			++pos;
			continue;
		}
		if (!inq && (is_ws(c) || c == '<'))
			break;
		++pos;
	}
	struct pl dn = {t + start, pos - start};
	if (dn.l >= 2 && dn.p[0] == '"' && dn.p[dn.l - 1] == '"') {
		++dn.p;
		dn.l -= 2;
	}

	while (pos < len && is_ws(t[pos]))
		++pos;
	if (pos >= len)
		return Try::end;
	if (t[pos] != '<')
		return Try::fail;
	++pos;

	const size_t ustart = pos;
	while (pos < len && t[pos] != '>')
		++pos;
	if (pos == ustart)
		return Try::fail;
	if (pos >= len)
		return Try::end;
	caps[0] = dn;
	caps[1] = {t + ustart, pos - ustart};
	++pos;
	caps[2] = {t + pos, len - pos};
	return Try::match;
}

bool name_addr(const struct pl *v, struct pl caps[3])
{
	for (size_t i = 0; i < v->l; ++i) {
		switch (name_addr_at(v->p, v->l, i, caps)) {
		case Try::match:
			return true;
		case Try::end:
			return false;
		case Try::fail:
			break;
		}
	}
	return false;
}

// "[^;]+[^]*": address URI, parameters.
bool addr_spec(const struct pl *v, struct pl caps[2])
{
	size_t i = 0;
	while (i < v->l && v->p[i] == ';')
		++i;
	if (i >= v->l)
		return false;
	size_t e = i;
	while (e < v->l && v->p[e] != ';')
		++e;
	caps[0] = {v->p + i, e - i};
	caps[1] = {v->p + e, v->l - e};
	return true;
}

inline bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// "[0-9]+[ \t\r\n]+[^ \t\r\n]+": number, method.
bool cseq_match(const struct pl *v, struct pl caps[2])
{
	const char *t = v->p;
	const size_t len = v->l;
	for (size_t i = 0; i < len; ++i) {
		size_t pos = i;
		while (pos < len && is_digit(t[pos]))
			++pos;
		if (pos == i)
			continue;
		const size_t nend = pos;
		while (pos < len && is_ws(t[pos]))
			++pos;
		if (pos == nend)
			continue;
		const size_t mstart = pos;
		while (pos < len && !is_ws(t[pos]))
			++pos;
		if (pos == mstart)
			continue;
		caps[0] = {t + i, nend - i};
		caps[1] = {t + mstart, pos - mstart};
		return true;
	}
	return false;
}

const char *transp_param(enum sip_transp tp)
{
	switch (tp) {
	case SIP_TRANSP_TCP:
		return ";transport=tcp";
	case SIP_TRANSP_TLS:
		return ";transport=tls";
	case SIP_TRANSP_WS:
		return ";transport=ws";
	case SIP_TRANSP_WSS:
		return ";transport=wss";
	default:
		return "";
	}
}

} // namespace

int sip_addr_decode(struct sip_addr *addr, const struct pl *pl)
{
	if (!addr || !pl)
		return RV_EINVAL;

	*addr = {};

	struct pl caps[3];
	if (pl->p && name_addr(pl, caps)) {
		addr->dname = caps[0];
		addr->auri = caps[1];
		addr->params = caps[2];
		widen_display_name(addr, pl);
		if (!addr->dname.l)
			addr->dname = PL_INIT;
	} else if (pl->p && addr_spec(pl, caps)) {
		addr->auri = caps[0];
		addr->params = caps[1];
	} else {
		return RV_EBADMSG;
	}
	if (!addr->params.l)
		addr->params = PL_INIT;

	const int err = uri_decode(&addr->uri, &addr->auri);
	if (err)
		*addr = {};
	return err;
}

int sip_cseq_decode(struct sip_cseq *cseq, const struct pl *pl)
{
	if (!cseq || !pl)
		return RV_EINVAL;
	if (!pl->p)
		return RV_ENOENT;

	struct pl caps[2];
	uint32_t num;
	if (!cseq_match(pl, caps) || !u32_strict(caps[0], num))
		return RV_ENOENT;
	cseq->num = num;
	cseq->met = caps[1];
	return 0;
}

int sip_rack_decode(struct sip_rack *rack, const struct pl *pl)
{
	if (!rack || !pl)
		return RV_EINVAL;
	if (!pl->p)
		return RV_ENOENT;

	struct pl caps[5];
	int err = base_regex_caps(pl->p, pl->l, "[0-9]+[ \t\r\n]+[0-9]+[ \t\r\n]+[^ \t\r\n]+", caps, 5);
	if (err)
		return err;

	uint32_t rseq, cseq;
	if (!u32_strict(caps[0], rseq) || !u32_strict(caps[2], cseq))
		return RV_ENOENT;
	rack->rel_seq = rseq;
	rack->cseq = cseq;
	rack->met = caps[4];
	return 0;
}

struct sip_contact *sip_contact_set(
	struct sip_contact *contact, const char *uri, const struct sa *addr, enum sip_transp tp)
{
	if (!contact)
		return nullptr;
	contact->uri = uri;
	contact->laddr = addr;
	contact->tp = tp;
	return contact;
}

int sip_contact_print(struct base_print_target *pt, const void *arg)
{
	const auto *contact = static_cast<const struct sip_contact *>(arg);
	if (!contact)
		return 0;

	if (contact->uri && std::strchr(contact->uri, ':'))
		return base_hprintf(pt, "Contact: <%s>\r\n", contact->uri);

	return base_hprintf(pt, "Contact: <sip:%s@%J%s>\r\n", contact->uri, contact->laddr, transp_param(contact->tp));
}
