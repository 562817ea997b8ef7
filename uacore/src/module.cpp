// Loading compiled-in modules by name, from the configuration text and on
// request.
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/module.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/regex.h>

namespace {

// "x" becomes "x.so"; a name already of the form "x.so" stays.
int complete_name(const char *name, char *buf, size_t sz)
{
	// base_regex returns 0 on a match, so this branch copies the name unchanged: "g711.so" stays,
	// while "g711" falls through and gets the suffix. A failed print into buf is reported as
	// RV_ENOMEM.
	struct pl stem;
	if (!base_regex(name, str_len(name), "[^.]+.so", &stem))
		return base_snprintf(buf, sz, "%s", name) < 0 ? RV_ENOMEM : 0;
	return base_snprintf(buf, sz, "%s.so", name) < 0 ? RV_ENOMEM : 0;
}

// Gives RV_EALREADY for a module that mod_find already knows, RV_ENOENT when no table row matches,
// and otherwise the result of mod_add. The directory plays no part because the modules are
// compiled in.
int load_by_name(const struct pl *dir, const struct pl *name, struct mod **mp)
{
	(void)dir;
	if (!name || !name->l)
		return RV_EINVAL;

	char file[256];
	if (pl_strcpy(name, file, sizeof(file)))
		return RV_ENOMEM;

	if (mod_find(file)) {
		log_info("static module already loaded: %r\n", name);
		return RV_EALREADY;
	}

	// Table names have no suffix, so "opus.so" is cut to "opus". The pointer test accepts the cut
	// only if the match starts at the first character; a name with a leading dot is looked up
	// whole.
	struct pl stem = *name, s, rest;
	if (!base_regex(name->p, name->l, "[^.]+.[^]*", &s, &rest) && s.p == name->p)
		stem = s;

	int err = RV_ENOENT;
	for (const struct mod_export *const *me = mod_table; *me; ++me) {
		if ((*me)->name && !pl_strcasecmp(&stem, (*me)->name)) {
			err = mod_add(mp, *me);
			break;
		}
	}

	if (err)
		log_warning("module %r: %m\n", name, err);
	return err;
}

// Returns 0 whatever the load gave, so one unknown or repeated module does not count as a
// configuration error; load_by_name has already logged it.
int module_handler(const struct pl *val, void *arg)
{
	struct mod *m = nullptr;
	(void)load_by_name(static_cast<const struct pl *>(arg), val, &m);
	return 0;
}

int module_app_handler(const struct pl *val, void *arg)
{
	log_debug("module: loading app %r\n", val);
	struct mod *m = nullptr;
	// On failure, which includes an already loaded module, m is not set for use, so the type check
	// below must be skipped.
	if (load_by_name(static_cast<const struct pl *>(arg), val, &m))
		return 0;
	const struct mod_export *me = mod_export(m);
	// A wrong type only brings a warning. The module stays loaded, but module_app_unload will pass
	// over it.
	if (!me->type || str_casecmp(me->type, "application"))
		log_warning("module_app %r should be type application (%s)\n", val, me->type ? me->type : "");
	return 0;
}

// Plain modules are loaded before applications. Results of single loads are dropped, so a missing
// configuration is the one error returned.
int configure_modules(const struct conf *conf)
{
	if (!conf)
		return RV_EINVAL;

	struct pl dir;
	if (conf_get(conf, "module_path", &dir))
		pl_set_str(&dir, ".");

	(void)conf_apply(conf, "module", module_handler, &dir);
	(void)conf_apply(conf, "module_app", module_app_handler, &dir);
	return 0;
}

} // namespace

int module_load(const char *dir, const char *name)
{
	if (!name || !*name)
		return RV_EINVAL;

	char file[256];
	int err = complete_name(name, file, sizeof(file));
	if (err)
		return err;

	struct pl pdir, pname;
	pl_set_str(&pdir, dir ? dir : ".");
	pl_set_str(&pname, file);
	struct mod *m = nullptr;
	return load_by_name(&pdir, &pname, &m);
}

// Completes the name just as module_load does, so "g711" and "g711.so" unload the same module. The
// loading functions let go of their pointer without releasing it, and that reference is dropped
// here.
void module_unload(const char *name)
{
	if (!name || !*name)
		return;

	char file[256];
	if (complete_name(name, file, sizeof(file)))
		return;

	struct mod *m = mod_find(file);
	if (m) {
		log_info("unloading module: %s\n", file);
		mem_deref(m);
		return;
	}
	log_info("ERROR: Module %s is not currently loaded\n", file);
}

void module_app_unload(void)
{
	struct le *le = mod_list()->tail;
	while (le) {
		// The previous element is read first because mem_deref may free the module together with
		// its list element.
		struct le *prev = le->prev;
		auto *m = static_cast<struct mod *>(le->data);
		const struct mod_export *me = mod_export(m);
		if (me && me->type && !str_casecmp(me->type, "application")) {
			log_debug("module: unloading app %s\n", me->name);
			mem_deref(m);
		}
		le = prev;
	}
}

int conf_modules(void)
{
	const int err = configure_modules(conf_cur());
	if (err) {
		log_warning("conf: configure module parse error (%m)\n", err);
		return err;
	}

	// Counted after the modules are loaded, since their inits are what receive these lists. A
	// count of 1 prints "audio codec"; 0 and 2 print "audio codecs".
	const struct {
		struct list *l;
		const char *what;
	} lists[] = {
		{uacore_aucodecl(), "audio codec"},
		{uacore_aufiltl(), "audio filter"},
		{uacore_vidcodecl(), "video codec"},
		{uacore_vidfiltl(), "video filter"},
	};
	for (const auto &l : lists) {
		const uint32_t n = list_count(l.l);
		log_info("Populated %u %s%s\n", n, l.what, n == 1 ? "" : "s");
	}
	return 0;
}
