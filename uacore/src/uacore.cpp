// The core's process-wide objects and its own commands.
#include <uacore/cmd.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/net.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>

namespace {

// One instance, g_core, holds everything here. The five pointers are owned: uacore_init fills
// them, uacore_close releases them and leaves null, and the accessors show null outside that span.
// The lists own nothing, since their entries belong to the modules that register them.
struct Core {
	struct network *net;
	struct contacts *contacts;
	struct commands *commands;
	struct player *player;
	struct message *message;
	struct list mnatl;
	struct list mencl;
	struct list aucodecl;
	struct list ausrcl;
	struct list auplayl;
	struct list aufiltl;
	struct list vidcodecl;
	struct list vidsrcl;
	struct list vidispl;
	struct list vidfiltl;
	uacore_quit_h *quith;
};

Core g_core;

// Prints before calling the handler, so the text is out before shutdown starts. Without a handler
// it only prints. The result is that of the print.
int cmd_quit(struct base_print_target *pt, void *arg)
{
	(void)arg;
	const int err = base_hprintf(pt, "Quit\n");
	if (g_core.quith)
		g_core.quith();
	return err;
}

// Null when there is no argument block or when it carries no parameter, so callers have one case
// to check.
const char *cmd_param(void *arg)
{
	auto *carg = static_cast<const struct cmd_arg *>(arg);
	return carg && carg->prm ? carg->prm : nullptr;
}

int cmd_insmod(struct base_print_target *pt, void *arg)
{
	const char *name = cmd_param(arg);
	struct pl dir;
	const struct conf *conf = conf_cur();
	// The current directory is the fallback. conf_get returns 0 when it finds module_path, and
	// only then is the default overwritten.
	char path[256] = ".";
	if (conf && !conf_get(conf, "module_path", &dir))
		(void)pl_strcpy(&dir, path, sizeof(path));

	// A load error is reported as text to whoever typed the command; the return value then tells
	// only whether the printing worked.
	const int err = module_load(path, name);
	if (err)
		return base_hprintf(pt, "insmod: ERROR: could not load module '%s': %m\n", name ? name : "", err);
	return base_hprintf(pt, "loaded module %s\n", name);
}

int cmd_rmmod(struct base_print_target *pt, void *arg)
{
	(void)pt;
	module_unload(cmd_param(arg));
	return 0;
}

// uacore_close passes this same array to cmd_unregister, so it must outlive the registration;
// static storage ensures that.
const struct cmd kCoreCmds[] = {
	{"quit", 'q', 0, "Quit", cmd_quit},
	{"insmod", 0, CMD_PRM, "Load module", cmd_insmod},
	{"rmmod", 0, CMD_PRM, "Unload module", cmd_rmmod},
};

} // namespace

int uacore_init(struct config *cfg)
{
	if (!cfg)
		return RV_EINVAL;

	// A second start without a stop replaces what the first one made.
	uacore_close();

	// Registrations belong to their modules: the lists only forget them.
	for (struct list *l : {&g_core.mnatl, &g_core.mencl, &g_core.aucodecl, &g_core.ausrcl, &g_core.auplayl,
		     &g_core.vidcodecl, &g_core.vidsrcl, &g_core.vidispl, &g_core.vidfiltl})
		list_init(l);

	int err = net_alloc(&g_core.net, &cfg->net);
	if (err) {
		log_warning("engine: network init failed: %m\n", err);
		return err;
	}

	// Each step runs only if the one before succeeded, and the first error is returned. What was
	// made by then stays in g_core until uacore_close or the next uacore_init releases it.
	err = contact_init(&g_core.contacts);
	if (!err)
		err = cmd_init(&g_core.commands);
	if (!err)
		err = play_init(&g_core.player);
	if (!err) {
		err = message_init(&g_core.message);
		if (err)
			log_warning("engine: message init failed: %m\n", err);
	}
	if (!err)
		err = cmd_register(g_core.commands, kCoreCmds, sizeof(kCoreCmds) / sizeof(kCoreCmds[0]));
	return err;
}

// The commands are unregistered while their registry still exists, then the objects go in the
// reverse order of their creation. Storing mem_deref's null result makes a second call harmless,
// which uacore_init relies on at its first start. The quit handler is kept, so it survives a
// restart.
void uacore_close(void)
{
	cmd_unregister(g_core.commands, kCoreCmds);
	g_core.message = static_cast<struct message *>(mem_deref(g_core.message));
	g_core.player = static_cast<struct player *>(mem_deref(g_core.player));
	g_core.commands = static_cast<struct commands *>(mem_deref(g_core.commands));
	g_core.contacts = static_cast<struct contacts *>(mem_deref(g_core.contacts));
	g_core.net = static_cast<struct network *>(mem_deref(g_core.net));
}

void uacore_set_quit_handler(uacore_quit_h *qh)
{
	g_core.quith = qh;
}

struct network *uacore_network(void)
{
	return g_core.net;
}

struct contacts *uacore_contacts(void)
{
	return g_core.contacts;
}

struct commands *uacore_commands(void)
{
	return g_core.commands;
}

struct player *uacore_player(void)
{
	return g_core.player;
}

struct message *uacore_message(void)
{
	return g_core.message;
}

// Hands out the address of the list inside g_core, so the result is never null and stays the same
// across restarts.
#define LIST_ACCESSOR(fn, member)                                                                                      \
	struct list *fn(void)                                                                                          \
	{                                                                                                              \
		return &g_core.member;                                                                                 \
	}

LIST_ACCESSOR(uacore_mnatl, mnatl)
LIST_ACCESSOR(uacore_mencl, mencl)
LIST_ACCESSOR(uacore_aucodecl, aucodecl)
LIST_ACCESSOR(uacore_ausrcl, ausrcl)
LIST_ACCESSOR(uacore_auplayl, auplayl)
LIST_ACCESSOR(uacore_aufiltl, aufiltl)
LIST_ACCESSOR(uacore_vidcodecl, vidcodecl)
LIST_ACCESSOR(uacore_vidsrcl, vidsrcl)
LIST_ACCESSOR(uacore_vidispl, vidispl)
LIST_ACCESSOR(uacore_vidfiltl, vidfiltl)
