// The core's view of the machine's network: the usable local addresses
// with their interface names, the address-family policy, and the DNS client
// with its name servers. SIP thread only.
#pragma once

#include <stdint.h>

#include <base/sa.h>

struct config_net;
struct dnsc;
struct network;

typedef bool(net_ifaddr_h)(const char *ifname, const struct sa *sa, void *arg);

// Creates the network object: the configured name servers (a bad one fails
// with its error, a fifth one of a kind with E2BIG), the DNS client, and
// every interface address the filter accepts. EINVAL; ENOMEM.
[[nodiscard]] int net_alloc(struct network **netp, const struct config_net *cfg);
// Rebuilds the DNS client's server list and flushes its cache.
[[nodiscard]] int net_dns_refresh(struct network *net);
// Replaces the main name servers with the first count (at most 4) of srvv
// (null: none, so the system's are used). EINVAL.
[[nodiscard]] int net_use_nameserver(struct network *net, const struct sa *srvv, size_t srvc);
// EINVAL for a missing argument or empty name; an address already known
// (address part) is ignored; ENOMEM.
[[nodiscard]] int net_add_address_ifname(struct network *net, const struct sa *sa, const char *ifname);
// Looks up the interface holding the address first. EINVAL; its error.
[[nodiscard]] int net_add_address(struct network *net, const struct sa *sa);
[[nodiscard]] int net_rm_address(struct network *net, const struct sa *sa);
[[nodiscard]] int net_flush_addresses(struct network *net);
// Until the handler returns true; true when it did (and for a missing
// object or handler).
bool net_laddr_apply(const struct network *net, net_ifaddr_h *ifh, void *arg);
// Whether an interface address may be used.
bool net_ifaddr_filter(const struct network *net, const char *ifname, const struct sa *sa);
// Preferred local address of the family (RV_AF_INET or RV_AF_INET6), or
// null.
const struct sa *net_laddr_af(const struct network *net, int af);
// The entry the system would use as source towards dst, or null.
const struct sa *net_laddr_for(const struct network *net, const struct sa *dst);
// Gives an IPv6 link-local destination the scope id of the interface that
// reaches it. EINVAL; ECONNREFUSED when none fits.
[[nodiscard]] int net_set_dst_scopeid(const struct network *net, struct sa *dst);
int net_af(const struct network *net);
bool net_af_enabled(const struct network *net, int af);
struct dnsc *net_dnsc(const struct network *net);
// Name servers in use by the DNS client (for tests and status).
uint32_t net_dns_srv_get(const struct network *net, struct sa *srvv, uint32_t n);
