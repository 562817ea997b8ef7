// The host's network: interface addresses, routes, source-address choice,
// protocol and family names, the common socket options and the process-wide
// socket start and stop.
//
// Interfaces come from getifaddrs, routes from an rtnetlink dump of the main
// routing table. Families are the host's AF_* values.
#pragma once

#include <stddef.h>

struct sa;

// Called for each address of an interface that is up; true stops the walk.
typedef bool(net_ifaddr_h)(const char *ifname, const struct sa *sa, void *arg);

// Called for each gateway route; true stops the walk. prefixlen is the
// destination's prefix length.
typedef bool(net_rt_h)(const char *ifname, const struct sa *dst, int prefixlen, const struct sa *gw, void *arg);

// Walks the IPv4 and IPv6 addresses of the interfaces that are up, in the
// system's order. EINVAL without handler, or the getifaddrs error.
[[nodiscard]] int net_getifaddrs(net_ifaddr_h *ifh, void *arg);

// The same walk.
[[nodiscard]] int net_if_apply(net_ifaddr_h *ifh, void *arg);

// Name of the interface holding the address (address part compared).
// EINVAL for missing arguments or size 0; ENODEV when none holds it.
[[nodiscard]] int net_if_getname(char *ifname, size_t sz, int af, const struct sa *ip);

// First address of the family that is set and neither loopback nor
// link-local, on the named interface (name compared without case) or on any
// interface when ifname is null or empty. EINVAL, ENODEV.
[[nodiscard]] int net_if_getaddr(const char *ifname, int af, struct sa *ip);

// The local address (and ephemeral port) the system would send from towards
// dst, found by connecting a UDP socket (nothing is sent). Needs the calling
// thread's event loop. EINVAL when dst has no address.
[[nodiscard]] int net_dst_source_addr_get(const struct sa *dst, struct sa *ip);

// The default source address of the family: the source towards a public
// address, else the first usable address of the default-route interface,
// else of any interface. An IPv6 link-local source gives 0 with an unset
// IPv6 value.
[[nodiscard]] int net_default_source_addr_get(int af, struct sa *ip);

// Walks the gateway routes of the main table (IPv4 and IPv6). ENOENT for an
// empty dump, ENOMEM, or the socket error.
[[nodiscard]] int net_rt_list(net_rt_h *rth, void *arg);

// Name of the interface of the family's default route. EINVAL when none.
[[nodiscard]] int net_rt_default_get(int af, char *ifname, size_t size);

// "TCP", "UDP", "SCTP", else "???".
const char *net_proto2name(int proto);
// "AF_UNSPEC", "AF_INET", "AF_INET6" (the host's value and the record value
// 30), else "???".
const char *net_af2name(int af);

[[nodiscard]] int net_sock_init(void);
void net_sock_close(void);

// Clears or sets O_NONBLOCK. The fcntl error, with a warning.
[[nodiscard]] int net_sockopt_blocking_set(int fd, bool blocking);

// SO_REUSEADDR (never SO_REUSEPORT, which would let another socket share the
// port). The setsockopt error, with a warning.
[[nodiscard]] int net_sockopt_reuse_set(int fd, bool reuse);

// IPV6_V6ONLY. The setsockopt error, with a warning.
[[nodiscard]] int net_sockopt_v6only(int fd, bool only);
