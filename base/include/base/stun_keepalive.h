// STUN keep-alive and STUN/TURN server discovery.
//
// A keep-alive sends a Binding request to a STUN server at a fixed interval
// over one socket, which keeps a NAT binding open, and reports the mapped
// (public) address each time it changes. Server discovery turns a STUN or
// TURN server name into one address: a DNS SRV lookup with an A/AAAA
// fallback, or the address at once for an IP literal.
//
// Both run on the thread of the event loop that owns the socket, the DNS
// client and the timers.
#pragma once

#include <stdint.h>

#include <base/stun.h>

struct dnsc;
struct sa;

// Service and protocol labels of the SRV lookup.
extern const char *stun_usage_binding; // "stun"
extern const char *stun_usage_relay;   // "turn"
extern const char *stuns_usage_relay;  // "turns"
extern const char *stun_proto_udp;     // "udp"
extern const char *stun_proto_tcp;     // "tcp"

struct stun_keepalive;

// Mapped-address handler: (0, new mapped address) when it changed, (err,
// null) when a request could not be sent, timed out or the success response
// had no mapped address (ENOENT). Error responses are not reported.
typedef void(stun_mapped_addr_h)(int err, const struct sa *map, void *arg);

// New keep-alive over sock (a struct udp_sock * for STUN_PROTO_UDP, a
// struct tcp_conn * for STUN_PROTO_TCP) towards srv, idle until enabled. On
// UDP a receive helper at layer takes the server's responses. A null conf
// takes the transaction defaults. EINVAL without kap; ENOMEM; the helper
// registration's error. Release with mem_deref.
int stun_keepalive_alloc(struct stun_keepalive **kap, int proto, void *sock, int layer, const struct sa *srv,
	const struct stun_conf *conf, stun_mapped_addr_h *mah, void *arg);

// Sends the first request at once (1 ms) and then interval seconds after
// each response; 0 stops. Ignores a null keep-alive.
void stun_keepalive_enable(struct stun_keepalive *ka, uint32_t interval);

// The remembered mapped address (IPv4 any, port 0 before the first success
// and after an error). Null for a null keep-alive.
const struct sa *stun_keepalive_mapped(const struct stun_keepalive *ka);

struct stun_dns;

// Discovery handler, called once: (err, address, arg). On error the address
// holds the partial result (address 0 and the chosen port).
typedef void(stun_dns_h)(int err, const struct sa *srv, void *arg);

// Looks up a server for service ("stun", "stuns", "turn", "turns") and the
// SRV protocol label ("udp", "tcp") on host. af is RV_AF_INET or
// RV_AF_INET6. With port 0 the SRV record gives the port (default 3478, or
// 5349 for a service ending in "s"); with a port only A or AAAA is asked. An
// IP literal host is answered from within the call: the handler runs, no
// record is handed out and 0 is returned. Releasing *dnsp before the
// handler runs cancels the lookup. EINVAL for a missing argument or an empty
// host; ENOMEM; EAFNOSUPPORT for another family; the query's error.
int stun_server_discover(struct stun_dns **dnsp, struct dnsc *dnsc, const char *service, const char *proto, int af,
	const char *host, uint16_t port, stun_dns_h *dnsh, void *arg);
