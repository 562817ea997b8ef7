// Inside the user-agent layer: the agent's fields and the group's hooks
// into the call layer. SIP thread only.
#pragma once

#include <base/list.h>
#include <base/sa.h>
#include <base/sipsess.h>

#include <uacore/ua.h>

struct account;
struct call;
struct sip_msg;
struct ua_auth_ctx;

struct ua {
	struct le le;                              // in the group's list, creation order
	struct account *acc;                       // owned
	struct list regl;                          // struct reg, in creation order
	struct list calls;                         // struct call, oldest first
	const char *extensionv[UA_EXTENSIONS_MAX]; // views into constant text
	size_t extensionc;
	char *cuser; // contact user, owned
	bool inbound_preferred;
	bool superseded;          // a line change replaces it: its replacement's pin rules
	struct list custom_hdrs;  // struct custom_hdr
	char *pub_gruu;           // owned, may be null
	struct sa dst;            // dial destination (empty when a host name)
	struct ua_auth_ctx *auth; // credentials state, shared with the registrations
};

// What the group needs of the call layer. Every member may be null; the
// group then answers as if the call layer had nothing to say (no call
// matches, requests are left to the stack, INVITEs get 486).
struct ua_call_hooks {
	sipsess_conn_h *connh; // new INVITE (arg: null)
	// The origin check of the call layer (true: passes).
	bool (*check_origin)(const struct ua *ua, const struct sip_msg *msg);
	void (*options)(struct ua *ua, const struct sip_msg *msg);
	// true when handled.
	bool (*refer)(struct ua *ua, const struct sip_msg *msg);
	// The agent's call whose session holds this very message, or null.
	struct call *(*find_call_msg)(struct ua *ua, const struct sip_msg *msg);
	// The call with the Call-ID in a call list, or null.
	struct call *(*find_callid)(const struct list *calls, const char *callid);
	// The local address towards the call's media may have changed: move the
	// call or end it (uag_reset_transp). 0 or the move's error.
	int (*transp_changed)(struct ua *ua, struct call *call);
};

// Defined by the call layer.
extern const struct ua_call_hooks ua_call_hooks;

// Credentials handler of the agent's registration clients (sip_auth_h; arg:
// ua->auth, referenced by each client): the account's credentials for any
// realm, which is remembered so that ua_auth answers it later.
int ua_reg_auth(char **username, char **password, const char *realm, void *arg);

// Called by an agent's destructor: in delayed close, the last agent closes
// the stack.
void uag_agent_gone(void);
