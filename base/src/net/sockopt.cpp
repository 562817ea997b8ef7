// Socket options, the socket layer's start and stop, and names.
#include <base/afam.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/net.h>

#include <atomic>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::atomic<bool> sock_inited{false};

} // namespace

int net_sock_init(void)
{
	sock_inited = true;
	return 0;
}

void net_sock_close(void)
{
	sock_inited = false;
}

int net_sockopt_blocking_set(int fd, bool blocking)
{
	// The current flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK may
	// change.
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "sockopt: sockopt set: fnctl F_GETFL: (%m)\n", err);
		return err;
	}

	flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
	if (fcntl(fd, F_SETFL, flags) == -1) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "sockopt: sockopt set: fcntl F_SETFL non-block (%m)\n", err);
		return err;
	}
	return 0;
}

// Set this before bind, which is where address reuse is decided.
int net_sockopt_reuse_set(int fd, bool reuse)
{
	const int v = reuse ? 1 : 0;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) != 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "sockopt: SO_REUSEADDR: %m\n", err);
		return err;
	}
	return 0;
}

// With only false, an IPv6 socket also serves IPv4 peers through mapped addresses. Linux refuses
// the change once the socket is bound.
int net_sockopt_v6only(int fd, bool only)
{
	const int v = only ? 1 : 0;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof(v)) != 0) {
		const int err = base_errno();
		dbg_printf(DBG_WARNING, "sockopt: IPV6_V6ONLY: %m\n", err);
		return err;
	}
	return 0;
}

// Unknown protocols give a placeholder string and never null, so the result can go straight into a
// format.
const char *net_proto2name(int proto)
{
	switch (proto) {
	case IPPROTO_TCP:
		return "TCP";
	case IPPROTO_UDP:
		return "UDP";
	case IPPROTO_SCTP:
		return "SCTP";
	default:
		return "???";
	}
}

const char *net_af2name(int af)
{
	if (af == AF_UNSPEC)
		return "AF_UNSPEC";
	if (af == AF_INET)
		return "AF_INET";
	// RV_AF_INET6 may differ from the host's AF_INET6, so both are accepted. Tests are used since
	// equal values would be duplicate labels in a switch.
	if (af == AF_INET6 || af == RV_AF_INET6)
		return "AF_INET6";
	return "???";
}
