/*
 * Picks content types and ';' parameters out of header text. Results are pointer and length views
 * into the caller's text, so that text must outlive them. Output is written only on success.
 */
#include <base/errnum.h>
#include <base/msg.h>
#include <base/regex.h>

#include <cstring>

namespace {

// An empty list may have a null pointer; callers then report RV_ENOENT and not RV_EINVAL.
bool list_ok(const struct pl *pl)
{
	return pl && (pl->p || !pl->l);
}

} // namespace

int msg_ctype_decode(struct msg_ctype *ctype, const struct pl *pl)
{
	if (!ctype || !pl || !pl->p)
		return RV_EINVAL;

	// "[ \t\r\n]*[^ \t\r\n;/]+[ \t\r\n]*/[ \t\r\n]*[^ \t\r\n;]+[^]*" matched from the
	// first byte: white space, type, white space, '/', white space,
	// subtype, parameters.
	const char *t = pl->p;
	const size_t len = pl->l;
	const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
	size_t pos = 0;
	while (pos < len && ws(t[pos]))
		++pos;
	const size_t tstart = pos;
	while (pos < len && !ws(t[pos]) && t[pos] != ';' && t[pos] != '/')
		++pos;
	// An empty type is refused, as in "/html".
	if (pos == tstart)
		return RV_EBADMSG;
	const struct pl type = {t + tstart, pos - tstart};
	while (pos < len && ws(t[pos]))
		++pos;
	if (pos >= len || t[pos] != '/')
		return RV_EBADMSG;
	++pos;
	while (pos < len && ws(t[pos]))
		++pos;
	const size_t sstart = pos;
	while (pos < len && !ws(t[pos]) && t[pos] != ';')
		++pos;
	if (pos == sstart)
		return RV_EBADMSG;

	// "text/html; charset=utf-8" gives type "text", subtype "html" and params "; charset=utf-8",
	// with the ';' kept. Since the subtype ends only at white space or ';', "a/b/c" has subtype
	// "b/c".
	ctype->type = type;
	ctype->subtype = {t + sstart, pos - sstart};
	ctype->params = {t + pos, len - pos};
	return 0;
}

bool msg_ctype_cmp(const struct msg_ctype *ctype, const char *type, const char *subtype)
{
	if (!ctype || !type || !subtype)
		return false;
	return pl_strcasecmp(&ctype->type, type) == 0 && pl_strcasecmp(&ctype->subtype, subtype) == 0;
}

// On success val covers the ';', any white space after it and the name, but not the value.
int msg_param_exists(const struct pl *pl, const char *name, struct pl *val)
{
	if (!list_ok(pl) || !name || !*name || !val)
		return RV_EINVAL;
	if (!pl->l)
		return RV_ENOENT;

	char expr[BASE_REGEX_NAME_PATTERN_SIZE];
	if (!base_regex_name_pattern(expr, ";[ \t\r\n]*", name, std::strlen(name), "[ \t\r\n;=]*"))
		return RV_EINVAL;

	const char *end = pl->p + pl->l;
	size_t off = 0;
	// Looking for "lr" in ";lrx;lr", the first match ends at offset 3 with no separator, so the
	// search resumes there and finds the second, which ends the text. Each round moves past at
	// least the ';' and the name, so the loop ends.
	while (off < pl->l) {
		// Captures: white space after ';', the separator run after the name.
		struct pl caps[2];
		const int err = base_regex_caps(pl->p + off, pl->l - off, expr, caps, 2);
		if (err)
			return err;

		const struct pl &sep = caps[1];
		const char *name_end = sep.p;
		if (sep.l || name_end == end) {
			// The first capture starts right after the ';', so one step back includes it.
			val->p = caps[0].p - 1;
			val->l = static_cast<size_t>(name_end - val->p);
			return 0;
		}
		// Only the front of a longer name: look further on.
		off = static_cast<size_t>(name_end - pl->p);
	}
	return RV_ENOENT;
}

int msg_param_decode(const struct pl *pl, const char *name, struct pl *val)
{
	if (!list_ok(pl) || !name || !*name || !val)
		return RV_EINVAL;
	if (!pl->l)
		return RV_ENOENT;

	char expr[BASE_REGEX_NAME_PATTERN_SIZE];
	if (!base_regex_name_pattern(expr, ";[ \t\r\n]*", name, std::strlen(name), "[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+"))
		return RV_EINVAL;

	// One capture per bracket group: white space after ';', before '=' and after '=', then the
	// value, the only one returned.
	struct pl caps[4];
	const int err = base_regex_caps(pl->p, pl->l, expr, caps, 4);
	if (err)
		return err;
	*val = caps[3];
	return 0;
}
