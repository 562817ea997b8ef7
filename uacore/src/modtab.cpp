// The compiled-in modules, searched by name by the module loader.
#include <uacore/module.h>

const struct mod_export *const mod_table[] = {
	nullptr,
};
