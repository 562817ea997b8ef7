// The "netroam" module: follows the host's interface addresses and, once a
// change has settled, rebuilds the transports and re-registers.
#include <uacore/bevent.h>
#include <uacore/cmd.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/net.h>
#include <uacore/sysmods.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/net.h>
#include <base/sa.h>
#include <base/tmr.h>

#include <algorithm>

namespace {

// Compares the host's interface addresses with those the network object holds, and resets the
// transports after a check that finds nothing left to move. The timer, the console command and
// netroam_check all end in check(), which replaces the pending timer with the next one. Progress
// is kept in g_roam and g_failc, so netroam_module_init must have prepared the timer before a
// check runs.
constexpr uint64_t kSettleMs = 1000;

struct Roam {
	bool active = false;
	uint32_t interval = 60; // seconds; 0: checks only on request
	struct tmr tmr = {};
	struct sa laddr = {}; // the address the last check found
	bool changed = false;
	uint64_t next_ms = 0;
};

Roam g_roam;
unsigned g_failc = 0; // transport-reset failures in a row, module-wide

void check_tmr(void *);

void schedule(uint64_t ms)
{
	g_roam.next_ms = ms;
	tmr_start(&g_roam.tmr, ms, check_tmr, nullptr);
}

struct NewAddr {
	const struct network *net;
	struct sa sa;
	bool found;
};

bool known_h(const char *, const struct sa *sa, void *arg)
{
	return sa_cmp(sa, static_cast<const struct sa *>(arg), SA_ADDR);
}

bool new_addr_h(const char *ifname, const struct sa *sa, void *arg)
{
	auto *c = static_cast<NewAddr *>(arg);
	if (!net_ifaddr_filter(c->net, ifname, sa))
		return false;
	// Stop only at an address the network object lacks. known_h compares with SA_ADDR alone, so a
	// differing port does not make an address new.
	if (net_laddr_apply(c->net, known_h, const_cast<struct sa *>(sa)))
		return false;
	c->sa = *sa;
	c->found = true;
	return true;
}

struct Gone {
	struct sa sa;
	bool found;
};

bool gone_h(const char *, const struct sa *sa, void *arg)
{
	char ifname[64];
	// Only RV_ENODEV counts as gone. Any other lookup error keeps the address, so a passing
	// failure does not tear down a working transport.
	if (net_if_getname(ifname, sizeof(ifname), sa_af(sa), sa) != RV_ENODEV)
		return false;
	auto *g = static_cast<Gone *>(arg);
	g->sa = *sa;
	g->found = true;
	return true;
}

bool print_laddr_h(const char *ifname, const struct sa *sa, void *)
{
	log_info(" %10s:  %j\n", ifname, sa);
	return false;
}

void check()
{
	struct network *net = uacore_network();
	if (!net)
		return;
	tmr_cancel(&g_roam.tmr);
	g_roam.next_ms = 0;

	if (!conf_config()->net.nsc)
		(void)net_dns_refresh(net); // a failed refresh keeps the servers known so far

	bool moved = false;
	NewAddr na{net, {}, false};
	// One check adds at most one address and removes at most one. If three appear together, three
	// checks a second apart pick them up.
	if (!net_if_apply(new_addr_h, &na) && na.found && !net_add_address(net, &na.sa)) {
		g_roam.laddr = na.sa;
		moved = true;
	}
	Gone gone{{}, false};
	if (net_laddr_apply(net, gone_h, &gone) && gone.found && !net_rm_address(net, &gone.sa))
		moved = true;

	if (moved) {
		// Follow a burst of changes until the addresses hold still.
		g_failc = 0;
		// Stays set until a reset succeeds, so a failed reset is tried again by a later check even
		// though no address moves then.
		g_roam.changed = true;
		schedule(kSettleMs);
		return;
	}

	if (g_roam.changed) {
		log_info("Network changed:\n");
		(void)net_laddr_apply(net, print_laddr_h, nullptr);
		if (int err = uag_reset_transp(true, true)) {
			log_warning("netroam: could not reset transport\n");
			++g_failc;
			module_event("netroam", "could not reset transport", nullptr, nullptr, "failc=%u (%m)", g_failc,
				err);
			const uint64_t cap = g_roam.interval ? g_roam.interval : 60;
			// The delay doubles with each failure: 2 s after the first, 8 s after the third, 64 s
			// from the sixth on, cut to 60 s at the default interval. An interval of 0 also uses
			// the 60 s cap, so retries go on without periodic checks.
			const uint64_t backoff = uint64_t(1) << std::min(g_failc, 6u);
			schedule(std::min(cap, backoff) * 1000);
			return;
		}
		g_roam.changed = false;
	}

	g_failc = 0;
	if (g_roam.interval)
		schedule(uint64_t(g_roam.interval) * 1000);
}

void check_tmr(void *)
{
	g_roam.next_ms = 0;
	check();
}

int cmd_netchange(struct base_print_target *pt, void *)
{
	const int err = base_hprintf(pt, "netroam: network change\n");
	check();
	return err;
}

const struct cmd kCmds[] = {
	{"netchange", 0, 0, "Inform netroam about a network change", cmd_netchange},
};

} // namespace

int netroam_module_init(void)
{
	g_roam = Roam{};
	tmr_init(&g_roam.tmr);
	uint32_t interval = 60;
	if (!conf_get_u32(conf_cur(), "netroam_interval", &interval))
		g_roam.interval = interval;
	if (int err = cmd_register(uacore_commands(), kCmds, sizeof(kCmds) / sizeof(kCmds[0])))
		return err;
	// Set only after the command is registered, because netroam_module_close unregisters it on the
	// strength of this flag.
	g_roam.active = true;
	if (g_roam.interval)
		schedule(uint64_t(g_roam.interval) * 1000);
	return 0;
}

int netroam_module_close(void)
{
	tmr_cancel(&g_roam.tmr);
	g_roam.next_ms = 0;
	if (g_roam.active)
		cmd_unregister(uacore_commands(), kCmds);
	g_roam.active = false;
	return 0;
}

void netroam_check(void)
{
	check();
}

void netroam_state_get(struct netroam_state *st)
{
	if (!st)
		return;
	// Reports the delay the timer was started with, not the time left on it.
	st->next_check_ms = tmr_isrunning(&g_roam.tmr) ? g_roam.next_ms : 0;
	st->failc = g_failc;
	st->changed = g_roam.changed;
}
