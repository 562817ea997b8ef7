#include <base/errnum.h>
#include <base/fmt.h>
#include <base/regex.h>

#include <ctime>

bool fmt_param_get(const struct pl *pl, const char *pname, struct pl *val)
{
	if (!pl || !pname)
		return false;

	char expr[128];
	if (base_snprintf(expr, sizeof(expr), "[%c]*[ \t\r\n]*%s[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n%c]+", ';', pname, ';') <
		0)
		return false;

	// Captures: the run of ';', three runs of white space, the value. An
	// array keeps a name with pattern characters from reading past them.
	struct pl caps[5];
	if (base_regex_caps(pl->p, pl->l, expr, caps, 5))
		return false;
	const struct pl &semi = caps[0];
	const struct pl &v = caps[4];

	// The name must start the list or follow a ';' (so "xname=1" does not
	// hold "name").
	if (!semi.l && semi.p != pl->p)
		return false;

	if (val)
		*val = v;
	return true;
}

int fmt_human_time(struct base_print_target *pt, const void *arg)
{
	if (!pt || !arg)
		return RV_EINVAL;
	const uint32_t total = *static_cast<const uint32_t *>(arg);
	const uint32_t days = total / 86400;
	const uint32_t hours = (total / 3600) % 24;
	const uint32_t mins = (total / 60) % 60;
	const uint32_t secs = total % 60;
	int err = 0;

	if (days)
		err |= base_hprintf(pt, "%u day%s ", days, days == 1 ? "" : "s");
	if (hours)
		err |= base_hprintf(pt, "%u hour%s ", hours, hours == 1 ? "" : "s");
	if (mins)
		err |= base_hprintf(pt, "%u min%s ", mins, mins == 1 ? "" : "s");
	if (secs)
		err |= base_hprintf(pt, "%u sec%s", secs, secs == 1 ? "" : "s");

	return err;
}

int fmt_timestamp(struct base_print_target *pt, const void *arg)
{
	(void)arg;
	struct timespec ts;
	struct tm tm;

	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		return RV_EINVAL;
	if (!localtime_r(&ts.tv_sec, &tm))
		return RV_EINVAL;

	return base_hprintf(pt, "%02u:%02u:%02u.%03llu", static_cast<unsigned>(tm.tm_hour),
		static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
		static_cast<unsigned long long>(ts.tv_nsec / 1000000));
}
