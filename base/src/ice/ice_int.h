// Internals shared by the ICE session, its components, checks and SDP.
#pragma once

#include <base/ice.h>
#include <base/list.h>
#include <base/sa.h>
#include <base/tmr.h>

struct icem {
	struct ice_conf conf;
	struct stun *stun;
	struct list lcandl;
	struct list rcandl;
	struct list checkl;
	struct list validl;
	uint64_t tiebrk;
	bool mismatch;
	bool rmode_lite;
	int lrole;
	struct tmr tmr_pace;
	struct tmr tmr_mdns;
	int proto;
	int layer;
	int state;
	struct list comps;
	char *lufrag;
	char *lpwd;
	char *rufrag;
	char *rpwd;
	ice_connchk_h *chkh;
	void *arg;
	char name[32];
	bool mdns_wait;
};

struct icem_comp {
	struct le le;
	struct icem *icem;
	struct ice_cand *def_lcand;
	struct ice_cand *def_rcand;
	struct ice_candpair *cp_sel;
	struct udp_helper *uh;
	struct udp_sock *sock;
	uint16_t lport;
	unsigned id;
	bool concluded;
	struct turnc *turnc;
	struct tmr tmr_ka;
};

// Trace lines of a component: "{name.id} ..." when the session's debug
// flag is set.
void icecomp_printf(struct icem_comp *comp, const char *fmt, ...);

// Pair internals.
bool icem_candpair_cmp(const struct ice_candpair *cp1, const struct ice_candpair *cp2);
void icem_candpair_cancel(struct ice_candpair *cp);
void icem_conncheck_stop(struct icem *icem);

enum : int {
	ICE_TYPE_PREF_HOST = 126,
	ICE_TYPE_PREF_SRFLX = 100,
	ICE_TYPE_PREF_PRFLX = 110,
	ICE_TYPE_PREF_RELAY = 0,
};
