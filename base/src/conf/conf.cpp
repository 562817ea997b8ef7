#include <base/conf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/regex.h>

struct conf {
	struct mbuf *mb; // a line feed followed by the text
};

namespace {

void conf_destructor(void *data)
{
	auto *conf = static_cast<struct conf *>(data);
	mem_deref(conf->mb);
}

// Line number (from 1) of the position in the text, which starts with the
// line feed put in front of it.
unsigned line_of(const char *text, const char *at)
{
	unsigned n = 0;
	for (const char *c = text; c < at; ++c)
		if (*c == '\n' || (*c == '\r' && c[1] != '\n'))
			++n;
	return n;
}

// Finds the first value of the key in text [p, p + l); base is the start
// of the whole text, for line numbers.
int lookup(const char *base, const char *p, size_t l, const char *name, struct pl *val)
{
	char expr[512];
	if (base_snprintf(expr, sizeof(expr), "[\r\n]+[ \t]*%s[ \t]+[~ \t\r\n]+", name) < 0)
		return RV_ENOMEM;
	// Captures: line ends, indentation, separator, value.
	struct pl caps[4];
	const int err = base_regex_caps(p, l, expr, caps, 4);
	if (err)
		return err;
	// The value as written: a blank or tab always comes before it, so a
	// quote there was an enclosing one the match dropped.
	struct pl raw = caps[3];
	if (raw.p[-1] == '"') {
		raw.p -= 1;
		raw.l += 2;
	}
	// A quote left open would run the value across line ends.
	bool inq = false;
	for (size_t i = 0; i < raw.l; ++i) {
		const char c = raw.p[i];
		if (c == '\\')
			++i;
		else if (c == '"')
			inq = !inq;
		else if (c == '\r' || c == '\n')
			break;
	}
	if (inq) {
		dbg_printf(DBG_WARNING, "conf: unclosed quote in the value of %s on line %u\n", name,
			line_of(base, caps[3].p));
		return RV_EBADMSG;
	}
	*val = caps[3];
	return 0;
}

const char *text(const struct conf *conf)
{
	return reinterpret_cast<const char *>(conf->mb->buf);
}

} // namespace

int conf_alloc_buf(struct conf **confp, const uint8_t *buf, size_t sz)
{
	if (!confp || (!buf && sz))
		return RV_EINVAL;

	auto *conf = static_cast<struct conf *>(mem_zalloc(sizeof(struct conf), conf_destructor));
	if (!conf)
		return RV_ENOMEM;

	conf->mb = mbuf_alloc(1024);
	if (!conf->mb) {
		mem_deref(conf);
		return RV_ENOMEM;
	}

	int err = mbuf_write_u8(conf->mb, '\n');
	if (sz)
		err |= mbuf_write_mem(conf->mb, buf, sz);
	if (err) {
		mem_deref(conf);
		return err;
	}

	*confp = conf;
	return 0;
}

int conf_get(const struct conf *conf, const char *name, struct pl *pl)
{
	if (!conf || !name || !pl)
		return RV_EINVAL;
	return lookup(text(conf), text(conf), conf->mb->end, name, pl);
}

int conf_get_str(const struct conf *conf, const char *name, char *str, size_t size)
{
	if (!conf || !name || !str || !size)
		return RV_EINVAL;
	struct pl v;
	if (int err = conf_get(conf, name, &v))
		return err;
	return pl_strcpy(&v, str, size);
}

int conf_get_u32(const struct conf *conf, const char *name, uint32_t *num)
{
	if (!conf || !name || !num)
		return RV_EINVAL;
	struct pl v;
	if (int err = conf_get(conf, name, &v))
		return err;
	*num = pl_u32(&v);
	return 0;
}

int conf_get_float(const struct conf *conf, const char *name, double *num)
{
	if (!conf || !name || !num)
		return RV_EINVAL;
	struct pl v;
	if (int err = conf_get(conf, name, &v))
		return err;
	*num = pl_float(&v);
	return 0;
}

int conf_get_bool(const struct conf *conf, const char *name, bool *val)
{
	if (!conf || !name || !val)
		return RV_EINVAL;
	struct pl v;
	if (int err = conf_get(conf, name, &v))
		return err;
	*val = !pl_strcasecmp(&v, "true") || !pl_strcasecmp(&v, "yes") || !pl_strcasecmp(&v, "1");
	return 0;
}

int conf_apply(const struct conf *conf, const char *name, conf_h *ch, void *arg)
{
	if (!conf || !name || !ch)
		return RV_EINVAL;

	const char *p = text(conf);
	const char *end = p + conf->mb->end;

	for (;;) {
		struct pl v;
		const int err = lookup(text(conf), p, static_cast<size_t>(end - p), name, &v);
		if (err == RV_ENOENT)
			return 0;
		if (err)
			return err;
		if (int herr = ch(&v, arg))
			return herr;
		p = v.p + v.l;
	}
}
