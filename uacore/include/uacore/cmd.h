// The command registry: tables of commands registered by the core and the
// modules. The registry only keeps the tables; it never looks a command up
// or runs one. SIP thread only.
#pragma once

#include <stddef.h>

#include <base/fmt.h>

struct commands;

enum { CMD_PRM = 1 << 0 }; // the command takes a parameter

struct cmd_arg {
	char key;
	char *prm;
	bool complete;
	void *data;
};

typedef int(cmd_h)(struct base_print_target *pt, void *arg);

struct cmd {
	const char *name; // long name (may be empty)
	char key;         // short key, 0 for none
	int flags;
	const char *desc;
	cmd_h *h;
};

// EINVAL; ENOMEM.
[[nodiscard]] int cmd_init(struct commands **commandsp);
// EINVAL for a missing registry or table, a zero count, the short key '/'
// or a long name already registered (any case); EALREADY for this very
// table again or a short key already registered; ENOMEM.
[[nodiscard]] int cmd_register(struct commands *commands, const struct cmd *cmdv, size_t cmdc);
void cmd_unregister(struct commands *commands, const struct cmd *cmdv);
// Registered tables (0 for a missing registry).
size_t cmd_count(const struct commands *commands);
