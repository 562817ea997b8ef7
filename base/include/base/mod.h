// Loaded modules: one process-wide list, in the order modules were added.
// A module is described by its exports record (never copied); its init
// handler runs when it is added and its close handler when its last
// reference goes. Only compiled-in modules exist: nothing is ever loaded
// from a shared object.
//
// SIP thread only: the list has no lock. Functions return 0 or an error
// number (<base/errnum.h>).
#pragma once

#include <base/list.h>

struct mod;

typedef int(mod_init_h)(void);
typedef int(mod_close_h)(void);

struct mod_export {
	const char *name;
	const char *type;
	mod_init_h *init;
	mod_close_h *close;
};

// Adds a compiled-in module and runs its init handler. EINVAL; EALREADY
// when the name has a shared-object form ("x.so") whose base name is
// loaded; ENOMEM; the init handler's error (the module is then released
// again, its close handler included).
int mod_add(struct mod **mp, const struct mod_export *me);
// The module whose exports name equals the base name of name ("[/]*x.so"
// gives x), without case; null when none or when name has no ".so".
struct mod *mod_find(const char *name);
const struct mod_export *mod_export(const struct mod *m);
struct list *mod_list(void);
// Releases every module, first added first.
void mod_close(void);
