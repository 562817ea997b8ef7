// Internals shared by the STUN instance and its client transactions.
#pragma once

#include <base/list.h>
#include <base/stun.h>

struct stun {
	struct list ctl; // client transactions
	struct stun_conf conf;
	stun_ind_h *indh;
	void *arg;
};
