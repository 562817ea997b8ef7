// The command registry.
#include <uacore/cmd.h>
#include <uacore/log.h>

#include <base/errnum.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/pl.h>

struct commands {
	struct list cmdl;
};

namespace {

struct cmds {
	struct le le;
	const struct cmd *cmdv;
	size_t cmdc;
};

void commands_destructor(void *data)
{
	auto *commands = static_cast<struct commands *>(data);
	list_flush(&commands->cmdl);
}

void cmds_destructor(void *data)
{
	list_unlink(&static_cast<struct cmds *>(data)->le);
}

const struct cmds *find_table(const struct commands *commands, const struct cmd *cmdv)
{
	for (struct le *le = commands->cmdl.head; le; le = le->next) {
		auto *c = static_cast<const struct cmds *>(le->data);
		if (c->cmdv == cmdv)
			return c;
	}
	return nullptr;
}

const struct cmd *find_key(const struct commands *commands, char key)
{
	for (struct le *le = commands->cmdl.head; le; le = le->next) {
		auto *c = static_cast<const struct cmds *>(le->data);
		for (size_t i = 0; i < c->cmdc; ++i)
			if (c->cmdv[i].key == key && c->cmdv[i].h)
				return &c->cmdv[i];
	}
	return nullptr;
}

const struct cmd *find_name(const struct commands *commands, const char *name)
{
	for (struct le *le = commands->cmdl.head; le; le = le->next) {
		auto *c = static_cast<const struct cmds *>(le->data);
		for (size_t i = 0; i < c->cmdc; ++i)
			if (c->cmdv[i].name && c->cmdv[i].h && !str_casecmp(c->cmdv[i].name, name))
				return &c->cmdv[i];
	}
	return nullptr;
}

} // namespace

int cmd_init(struct commands **commandsp)
{
	if (!commandsp)
		return RV_EINVAL;
	auto *commands = static_cast<struct commands *>(mem_zalloc(sizeof(struct commands), commands_destructor));
	if (!commands)
		return RV_ENOMEM;
	list_init(&commands->cmdl);
	*commandsp = commands;
	return 0;
}

int cmd_register(struct commands *commands, const struct cmd *cmdv, size_t cmdc)
{
	if (!commands || !cmdv || !cmdc)
		return RV_EINVAL;
	if (find_table(commands, cmdv))
		return RV_EALREADY;

	for (size_t i = 0; i < cmdc; ++i) {
		const struct cmd *c = &cmdv[i];
		if (c->key) {
			const struct cmd *x = find_key(commands, c->key);
			if (x) {
				log_warning("short command '%c' already registered as \"%s\"\n", (int)c->key,
					x->name ? x->name : "");
				return RV_EALREADY;
			}
			if (c->key == '/') {
				log_warning("cmd: cannot register command with short key '%c'\n", (int)c->key);
				return RV_EINVAL;
			}
		}
		if (c->name && *c->name && find_name(commands, c->name)) {
			log_warning("cmd: long command '%s' already registered\n", c->name);
			return RV_EINVAL;
		}
	}

	auto *c = static_cast<struct cmds *>(mem_zalloc(sizeof(struct cmds), cmds_destructor));
	if (!c)
		return RV_ENOMEM;
	c->cmdv = cmdv;
	c->cmdc = cmdc;
	list_append(&commands->cmdl, &c->le, c);
	return 0;
}

void cmd_unregister(struct commands *commands, const struct cmd *cmdv)
{
	if (!commands || !cmdv)
		return;
	mem_deref(const_cast<struct cmds *>(find_table(commands, cmdv)));
}

size_t cmd_count(const struct commands *commands)
{
	return commands ? list_count(&commands->cmdl) : 0;
}
