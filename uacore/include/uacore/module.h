// Modules by name: only the compiled-in table is searched; a name that is
// not in it fails with ENOENT and nothing is ever loaded from a file.
// SIP thread only.
#pragma once

#include <base/mod.h>

// The compiled-in module table, ended by a null entry.
extern const struct mod_export *const mod_table[];

// Loads the module of that name ("x" or "x.so"); dir is where other
// modules would live and is not searched. EINVAL for an empty name;
// EALREADY when loaded; ENOENT when not compiled in; the init handler's
// error. Failures are logged.
[[nodiscard]] int module_load(const char *dir, const char *name);
// Releases the loaded module of that name (logged either way).
void module_unload(const char *name);
// Releases every module of type "application", last loaded first.
void module_app_unload(void);
