// The user-agent core's process-wide objects: network state, contacts,
// command registry, audio player state, the SIP MESSAGE object and the lists that media modules
// register into. uacore_init() may run again after uacore_close().
// SIP thread only.
#pragma once

#include <base/list.h>

struct config;
struct network;
struct contacts;
struct commands;
struct player;
struct message;

// EINVAL for a null configuration; the first error (logged) otherwise.
[[nodiscard]] int uacore_init(struct config *cfg);
void uacore_close(void);

// What the "quit" command runs (stops every user agent without force).
typedef void(uacore_quit_h)(void);
void uacore_set_quit_handler(uacore_quit_h *qh);

struct network *uacore_network(void);
struct contacts *uacore_contacts(void);
struct commands *uacore_commands(void);
struct player *uacore_player(void);
struct message *uacore_message(void);
struct list *uacore_mnatl(void);
struct list *uacore_mencl(void);
struct list *uacore_aucodecl(void);
struct list *uacore_ausrcl(void);
struct list *uacore_auplayl(void);
struct list *uacore_aufiltl(void);
struct list *uacore_vidcodecl(void);
struct list *uacore_vidsrcl(void);
struct list *uacore_vidispl(void);
struct list *uacore_vidfiltl(void);
