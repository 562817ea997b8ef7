// The process-wide list of loaded (compiled-in) modules.
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/mod.h>
#include <base/pl.h>
#include <base/regex.h>

struct mod {
	struct le le;
	const struct mod_export *me;
};

namespace {

struct list g_modl = LIST_INIT;

// close runs while the module is still in the list, and its error is only logged, so unloading
// carries on.
void destructor(void *data)
{
	auto *m = static_cast<struct mod *>(data);

	if (m->me && m->me->close) {
		const int err = m->me->close();
		if (err)
			dbg_printf(DBG_NOTICE, "mod: close: error (%m)\n", err);
	}
	list_unlink(&m->le);
}

// Base name: the first run of characters other than '.' and '/' directly
// followed by ".so".
bool base_name(const char *name, struct pl *bn)
{
	return name && !base_regex(name, str_len(name), "[/]*[^./]+.so", nullptr, bn);
}

bool name_match(struct le *le, void *arg)
{
	auto *m = static_cast<const struct mod *>(le->data);
	auto *bn = static_cast<const struct pl *>(arg);
	return m->me && m->me->name && !pl_strcasecmp(bn, m->me->name);
}

} // namespace

int mod_add(struct mod **mp, const struct mod_export *me)
{
	if (!mp || !me)
		return RV_EINVAL;

	if (mod_find(me->name)) {
		dbg_printf(DBG_NOTICE, "mod: module already loaded: %s\n", me->name);
		return RV_EALREADY;
	}

	auto *m = static_cast<struct mod *>(mem_zalloc(sizeof(struct mod), destructor));
	if (!m)
		return RV_ENOMEM;

	// Listed before init runs, so mod_find can already see the module from inside init.
	list_append(&g_modl, &m->le, m);
	m->me = me;

	const int err = me->init ? me->init() : 0;
	if (err) {
		// The destructor calls close even though init failed, then unlinks the module, so close
		// must cope with a partly finished init.
		mem_deref(m);
		return err;
	}

	*mp = m;
	return 0;
}

// Compares only the base name, ignoring case, so the directory does not matter. A name without
// ".so" finds nothing.
struct mod *mod_find(const char *name)
{
	struct pl bn;
	if (!base_name(name, &bn))
		return nullptr;
	struct le *le = list_apply(&g_modl, true, name_match, &bn);
	return le ? static_cast<struct mod *>(le->data) : nullptr;
}

const struct mod_export *mod_export(const struct mod *m)
{
	return m ? m->me : nullptr;
}

// Hands out the live list and not a copy.
struct list *mod_list(void)
{
	return &g_modl;
}

void mod_close(void)
{
	list_flush(&g_modl);
}
