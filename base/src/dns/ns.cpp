// The name servers the system uses: the C library's resolver state first,
// then the resolv.conf file.
#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/regex.h>
#include <base/sa.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char *RESOLV_CONF = "/etc/resolv.conf";

struct file_closer {
	void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

// On entry *n is the number of slots in srvv, on success the number of servers. On failure *n
// keeps its value.
int get_resolv_dns(struct sa *srvv, uint32_t *n)
{
	if (!srvv || !n)
		return RV_EINVAL;

	// The state is large; keep it off the stack.
	auto state = std::make_unique<struct __res_state>();
	std::memset(state.get(), 0, sizeof(*state));
	if (res_ninit(state.get()))
		return RV_ENOENT;

	const uint32_t nscount = state->nscount > 0 ? static_cast<uint32_t>(state->nscount) : 0;
	if (!nscount) {
		res_nclose(state.get());
		return RV_ENOENT;
	}

	// MAXNS is the size of nsaddr_list, so the index stays inside the array whatever nscount says.
	const uint32_t count = std::min<uint32_t>(*n, std::min<uint32_t>(nscount, MAXNS));
	int err = 0;
	for (uint32_t i = 0; i < count; i++) {
		const struct sockaddr *s = nullptr;
		// IPv4 servers sit in nsaddr_list; for an IPv6 server the address is found under the same
		// index in the extension array.
		if (state->nsaddr_list[i].sin_family == AF_INET)
			s = reinterpret_cast<const struct sockaddr *>(&state->nsaddr_list[i]);
		else if (state->_u._ext.nsaddrs[i] && state->_u._ext.nsaddrs[i]->sin6_family == AF_INET6)
			s = reinterpret_cast<const struct sockaddr *>(state->_u._ext.nsaddrs[i]);

		if (!s) {
			std::fputs("get_resolv_dns: Undefined family.\n", stderr);
			continue;
		}
		err = sa_set_sa(&srvv[i], s);
		if (err)
			break;
	}

	if (!err)
		*n = count;
	res_nclose(state.get());
	return err;
}

int get_darwin_dns(struct sa *srvv, uint32_t *n)
{
	if (!srvv || !n)
		return RV_EINVAL;
	// No dynamic configuration store on this platform.
	return RV_ENOENT;
}

int get_resolv_conf_dns(const char *path, struct sa *srvv, uint32_t *n)
{
	if (!srvv || !n || !*n)
		return RV_EINVAL;

	// A null path selects the system file. The smart pointer closes it on each way out.
	std::unique_ptr<FILE, file_closer> f(std::fopen(path ? path : RESOLV_CONF, "r"));
	if (!f)
		return base_errno();

	char line[128];
	uint32_t i = 0;
	int err = 0;
	while (i < *n && std::fgets(line, sizeof(line), f.get())) {
		if (line[0] == '#' || line[0] == ';')
			continue;

		struct pl addr;
		if (base_regex(line, std::strlen(line), "nameserver [0-9a-f.:]+", &addr))
			continue;

		err = sa_set(&srvv[i], &addr, DNS_PORT);
		if (err) {
			dbg_printf(DBG_WARNING, "ns: sa_set: %r (%m)\n", &addr, err);
			// The slot is marked as having no address but still counted, so the servers after it
			// keep their order.
			sa_init(&srvv[i], AF_UNSPEC);
		}
		++i;
	}

	*n = i;
	return err;
}

int dns_srv_get(char *domain, size_t dsize, struct sa *srvv, uint32_t *n)
{
	(void)domain;
	(void)dsize;

	if (!srvv || !n)
		return RV_EINVAL;

	// Keeps the capacity, because *n is both input and output and each source must start with the
	// full number of slots. The first source that succeeds ends the search.
	const uint32_t slots = *n;
	if (!get_resolv_dns(srvv, n))
		return 0;

	*n = slots;
	if (!get_darwin_dns(srvv, n))
		return 0;

	*n = slots;
	return get_resolv_conf_dns(nullptr, srvv, n);
}
