#include <base/errnum.h>
#include <base/msg.h>
#include <base/regex.h>

#include <cstring>

#include "../uri/pattern.h"

namespace {

bool list_ok(const struct pl *pl)
{
	return pl && (pl->p || !pl->l);
}

} // namespace

int msg_ctype_decode(struct msg_ctype *ctype, const struct pl *pl)
{
	if (!ctype || !pl || !pl->p)
		return RV_EINVAL;

	// Captures: leading white space, type, two white-space runs, subtype,
	// parameters.
	struct pl caps[6];
	if (base_regex_caps(pl->p, pl->l, "[ \t\r\n]*[^ \t\r\n;/]+[ \t\r\n]*/[ \t\r\n]*[^ \t\r\n;]+[^]*", caps, 6))
		return RV_EBADMSG;
	if (caps[0].p != pl->p)
		return RV_EBADMSG;

	ctype->type = caps[1];
	ctype->subtype = caps[4];
	ctype->params = caps[5];
	return 0;
}

bool msg_ctype_cmp(const struct msg_ctype *ctype, const char *type, const char *subtype)
{
	if (!ctype || !type || !subtype)
		return false;
	return pl_strcasecmp(&ctype->type, type) == 0 && pl_strcasecmp(&ctype->subtype, subtype) == 0;
}

int msg_param_exists(const struct pl *pl, const char *name, struct pl *val)
{
	if (!list_ok(pl) || !name || !*name || !val)
		return RV_EINVAL;
	if (!pl->l)
		return RV_ENOENT;

	char expr[base_detail::kPatternSize];
	if (!base_detail::build_name_pattern(expr, ";[ \t\r\n]*", name, std::strlen(name), "[ \t\r\n;=]*"))
		return RV_EINVAL;

	const char *end = pl->p + pl->l;
	size_t off = 0;
	while (off < pl->l) {
		// Captures: white space after ';', the separator run after the name.
		struct pl caps[2];
		const int err = base_regex_caps(pl->p + off, pl->l - off, expr, caps, 2);
		if (err)
			return err;

		const struct pl &sep = caps[1];
		const char *name_end = sep.p;
		if (sep.l || name_end == end) {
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

	char expr[base_detail::kPatternSize];
	if (!base_detail::build_name_pattern(
		    expr, ";[ \t\r\n]*", name, std::strlen(name), "[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+"))
		return RV_EINVAL;

	struct pl caps[4];
	const int err = base_regex_caps(pl->p, pl->l, expr, caps, 4);
	if (err)
		return err;
	*val = caps[3];
	return 0;
}
