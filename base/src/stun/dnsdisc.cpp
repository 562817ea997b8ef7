// STUN and TURN server discovery: SRV with an A/AAAA fallback, or the
// address at once for an IP literal.
#include <base/afam.h>
#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/sa.h>
#include <base/stun_keepalive.h>

#include <cstring>

#include <netinet/in.h>

// Turns a host name into one server address and reports it through a handler. A literal address is
// reported before stun_server_discover returns; a host with a port goes straight to an address
// query; a host without one is looked up by SRV first, and srv_handler then takes the address from
// the additional records or asks for it. The port is stored in srv before an address query starts,
// and a_handler fills in the address around it. The object is not released after a query result,
// so the caller owns it until then and beyond.
const char *stun_usage_binding = "stun";
const char *stun_usage_relay = "turn";
const char *stuns_usage_relay = "turns";
const char *stun_proto_udp = "udp";
const char *stun_proto_tcp = "tcp";

struct stun_dns {
	char domain[256];
	stun_dns_h *dnsh;
	void *arg;
	struct sa srv;
	struct dnsc *dnsc;
	struct dns_query *dq;
	int af;
	uint16_t dport;
};

namespace {

void dnsdisc_destructor(void *data)
{
	auto *dns = static_cast<struct stun_dns *>(data);
	// Releasing the object while a lookup is running drops its reference to that query.
	mem_deref(dns->dq);
}

void resolved(const struct stun_dns *dns, int err)
{
	dns->dnsh(err, &dns->srv, dns->arg);
}

// The zero address of the wanted family with the given port.
void set_any(struct stun_dns *dns, uint16_t port)
{
	if (dns->af == RV_AF_INET6) {
		static const uint8_t any[16] = {};
		sa_set_in6(&dns->srv, any, port);
	} else {
		sa_set_in(&dns->srv, INADDR_ANY, port);
	}
}

void a_handler(int err, const struct dns_hdr *, struct list *ansl, struct list *, struct list *, void *arg)
{
	auto *dns = static_cast<struct stun_dns *>(arg);

	const uint16_t type = dns->af == RV_AF_INET6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
	struct dns_rr *rr = dns_rrlist_find(ansl, nullptr, type, DNS_CLASS_IN, true);
	if (rr) {
		// Setting the address overwrites srv, so the port that set_any stored is read out first.
		const uint16_t port = sa_port(&dns->srv);
		if (type == DNS_TYPE_A)
			sa_set_in(&dns->srv, rr->rdata.a.addr, port);
		else
			sa_set_in6(&dns->srv, rr->rdata.aaaa.addr, port);
	} else if (!err) {
		// An answer without a record of the wanted type would otherwise be reported as success
		// with the zero address.
		err = RV_EDESTADDRREQ;
	}
	resolved(dns, err);
}

int a_or_aaaa_query(struct stun_dns *dns, const char *name)
{
	uint16_t type;
	switch (dns->af) {
	case RV_AF_INET:
		type = DNS_TYPE_A;
		break;
	case RV_AF_INET6:
		type = DNS_TYPE_AAAA;
		break;
	default:
		return RV_EAFNOSUPPORT;
	}
	// When called from srv_handler this is the SRV query that has just been answered; its
	// reference is dropped before the handle is used again.
	dns->dq = static_cast<struct dns_query *>(mem_deref(dns->dq));
	return dnsc_query(&dns->dq, dns->dnsc, name, type, DNS_CLASS_IN, true, a_handler, dns);
}

void srv_handler(int err, const struct dns_hdr *, struct list *ansl, struct list *, struct list *addl, void *arg)
{
	auto *dns = static_cast<struct stun_dns *>(arg);

	// Sorting comes before the search, which takes the first SRV record it finds. The handler
	// argument serves only as a number here.
	dns_rrlist_sort(ansl, DNS_TYPE_SRV, reinterpret_cast<size_t>(dns->arg));
	struct dns_rr *rr = dns_rrlist_find(ansl, nullptr, DNS_TYPE_SRV, DNS_CLASS_IN, false);
	// The SRV error is overwritten on purpose of the fallback: the domain itself is looked up,
	// with the default port.
	if (!rr) {
		set_any(dns, dns->dport);
		err = a_or_aaaa_query(dns, dns->domain);
		if (err)
			resolved(dns, err);
		return;
	}

	const uint16_t port = rr->rdata.srv.port;
	const uint16_t type = dns->af == RV_AF_INET6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
	// An address sent along with the SRV answer saves the second query.
	struct dns_rr *arr = dns_rrlist_find(addl, rr->rdata.srv.target, type, DNS_CLASS_IN, true);
	if (arr) {
		if (type == DNS_TYPE_A)
			sa_set_in(&dns->srv, arr->rdata.a.addr, port);
		else
			sa_set_in6(&dns->srv, arr->rdata.aaaa.addr, port);
		resolved(dns, err);
		return;
	}

	set_any(dns, port);
	err = a_or_aaaa_query(dns, rr->rdata.srv.target);
	if (err) {
		dbg_printf(DBG_WARNING, "dnsdisc: SRV: A lookup failed (%m)\n", err);
		resolved(dns, err);
	}
}

} // namespace

int stun_server_discover(struct stun_dns **dnsp, struct dnsc *dnsc, const char *service, const char *proto, int af,
	const char *host, uint16_t port, stun_dns_h *dnsh, void *arg)
{
	if (!dnsp || !service || !proto || !host || !host[0] || !dnsh)
		return RV_EINVAL;

	auto *dns = static_cast<struct stun_dns *>(mem_zalloc(sizeof(struct stun_dns), dnsdisc_destructor));
	if (!dns)
		return RV_ENOMEM;

	const size_t slen = std::strlen(service);
	// The last letter picks the default port: "turns" gets STUNS_PORT, "stun" and "turn" get
	// STUN_PORT.
	dns->dport = (slen && service[slen - 1] == 's') ? STUNS_PORT : STUN_PORT;
	dns->dnsh = dnsh;
	dns->arg = arg;
	dns->dnsc = dnsc;
	dns->af = af;

	struct sa lit;
	const bool literal = sa_set_str(&lit, host, port ? port : dns->dport) == 0;
	int err = 0;

	if (literal) {
		dns->srv = lit;
		// The handler runs before the return and *dnsp is not written, so a caller must not expect
		// a handle here.
		dnsh(0, &dns->srv, arg);
		mem_deref(dns);
		return 0;
	}

	if (port) {
		set_any(dns, port);
		err = a_or_aaaa_query(dns, host);
		if (err)
			dbg_printf(DBG_WARNING, "dnsdisc: %s: A/AAAA lookup failed (%m)\n", host, err);
	} else {
		str_ncpy(dns->domain, host, sizeof(dns->domain));
		char q[256];
		// For service "stun", protocol "udp" and host "example.com" the query name is
		// "_stun._udp.example.com".
		if (base_snprintf(q, sizeof(q), "_%s._%s.%s", service, proto, host) < 0) {
			err = RV_EINVAL;
		} else {
			err = dnsc_query(&dns->dq, dnsc, q, DNS_TYPE_SRV, DNS_CLASS_IN, true, srv_handler, dns);
		}
		if (err)
			dbg_printf(DBG_WARNING, "dnsdisc: %s: SRV lookup failed (%m)\n", q, err);
	}

	if (err)
		mem_deref(dns);
	else
		*dnsp = dns;
	return err;
}
