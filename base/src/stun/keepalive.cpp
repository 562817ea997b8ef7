// STUN keep-alive: a Binding request at a fixed interval over one socket,
// reporting the mapped address whenever it changes.
#include <base/errnum.h>
#include <base/mem.h>
#include <base/stun.h>
#include <base/stun_keepalive.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <netinet/in.h>

// Sends Binding requests one after another and tracks the address the server sees.
// stun_keepalive_enable starts the cycle: timeout sends a request, and response_handler arms the
// timer for the next one and compares the mapped address with the stored one. On a caller's UDP
// socket, udp_recv_handler picks this object's responses out of the shared traffic. The object
// must exist and be enabled before anything is sent.
struct stun_keepalive {
	struct stun_ctrans *ct;
	struct stun *stun;
	struct udp_helper *uh;
	int proto;
	void *sock;
	struct sa dst;
	struct tmr tmr;
	uint32_t interval;
	stun_mapped_addr_h *mah;
	void *arg;
	struct sa map;
};

namespace {

void reset_map(struct stun_keepalive *ka)
{
	// With the zero address stored, the next successful response counts as a change and is
	// reported even if the address is the same as before the failure.
	sa_set_in(&ka->map, INADDR_ANY, 0);
}

void keepalive_destructor(void *data)
{
	auto *ka = static_cast<struct stun_keepalive *>(data);

	tmr_cancel(&ka->tmr);
	// The transaction has to go before the STUN instance: releasing it is silent, whereas the
	// instance's destructor would complete it and call response_handler on this half-destroyed
	// object.
	mem_deref(ka->ct);
	mem_deref(ka->uh);
	mem_deref(ka->sock);
	mem_deref(ka->stun);
}

void call_handler(struct stun_keepalive *ka, int err, const struct sa *map)
{
	if (ka->mah)
		ka->mah(err, map, ka->arg);
}

void timeout(void *arg);

void restart(struct stun_keepalive *ka)
{
	// The interval is in seconds, so 30 gives 30000 ms; the 64-bit factor keeps large values from
	// wrapping.
	if (ka->interval)
		tmr_start(&ka->tmr, ka->interval * 1000ull, timeout, ka);
}

void response_handler(int err, uint16_t scode, const char *, const struct stun_msg *msg, void *arg)
{
	auto *ka = static_cast<struct stun_keepalive *>(arg);

	// Armed before the user's handler is called, so nothing here touches ka after a handler that
	// may release it.
	restart(ka);

	// An error code from the server clears the stored address without a report; only err reaches
	// the handler.
	if (err || scode) {
		reset_map(ka);
		if (err)
			call_handler(ka, err, nullptr);
		return;
	}

	struct stun_attr *attr = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (!attr)
		attr = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR);
	if (!attr) {
		call_handler(ka, RV_ENOENT, nullptr);
		return;
	}
	if (sa_cmp(&attr->v.sa, &ka->map, SA_ALL))
		return;
	ka->map = attr->v.sa;
	call_handler(ka, 0, &ka->map);
}

void timeout(void *arg)
{
	auto *ka = static_cast<struct stun_keepalive *>(arg);

	// A request can still be open here after a new enable call; dropping it keeps one transaction
	// at a time.
	ka->ct = static_cast<struct stun_ctrans *>(mem_deref(ka->ct));
	const int err = stun_request(&ka->ct, ka->stun, ka->proto, ka->sock, &ka->dst, 0, STUN_METHOD_BINDING, nullptr,
		0, false, response_handler, ka, 1, STUN_ATTR_SOFTWARE, stun_software);
	// No response will follow a request that failed to start, so the next round is armed here.
	if (err) {
		restart(ka);
		call_handler(ka, err, nullptr);
	}
}

bool udp_recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *ka = static_cast<struct stun_keepalive *>(arg);

	if (!sa_cmp(src, &ka->dst, SA_ALL))
		return false;

	struct stun_unknown_attr ua = {};
	struct stun_msg *msg = nullptr;
	if (stun_msg_decode(&msg, mb, &ua))
		return false;

	bool consumed = false;
	const uint16_t cls = stun_msg_class(msg);
	if (stun_msg_method(msg) == STUN_METHOD_BINDING &&
		(cls == STUN_CLASS_SUCCESS_RESP || cls == STUN_CLASS_ERROR_RESP)) {
		// A response to another transaction on the same socket (another
		// keep-alive or probe towards this server) goes on to its helper.
		consumed = stun_ctrans_recv(ka->stun, msg, &ua) != RV_ENOENT;
	}
	mem_deref(msg);
	return consumed;
}

} // namespace

int stun_keepalive_alloc(struct stun_keepalive **kap, int proto, void *sock, int layer, const struct sa *srv,
	const struct stun_conf *conf, stun_mapped_addr_h *mah, void *arg)
{
	if (!kap)
		return RV_EINVAL;

	auto *ka =
		static_cast<struct stun_keepalive *>(mem_zalloc(sizeof(struct stun_keepalive), keepalive_destructor));
	if (!ka)
		return RV_ENOMEM;

	int err = stun_alloc(&ka->stun, conf, nullptr, nullptr);
	if (err)
		goto out;

	// Without a caller's UDP socket no helper is needed, as the transaction receives on a socket
	// of its own.
	if (proto == STUN_PROTO_UDP && sock) {
		err = udp_register_helper(
			&ka->uh, static_cast<struct udp_sock *>(sock), layer, nullptr, udp_recv_handler, ka);
		if (err)
			goto out;
	}

	ka->proto = proto;
	ka->sock = mem_ref(sock);
	ka->mah = mah;
	ka->arg = arg;
	if (srv)
		ka->dst = *srv;
	reset_map(ka);

out:
	if (err)
		mem_deref(ka);
	else
		*kap = ka;
	return err;
}

void stun_keepalive_enable(struct stun_keepalive *ka, uint32_t interval)
{
	if (!ka)
		return;
	ka->interval = interval;
	tmr_cancel(&ka->tmr);
	// The first request goes out after 1 ms, from the timer and not from inside this call.
	if (interval)
		tmr_start(&ka->tmr, 1, timeout, ka);
}

// Points into ka and is valid only as long as it; the address is zero until a response has been
// taken over.
const struct sa *stun_keepalive_mapped(const struct stun_keepalive *ka)
{
	return ka ? &ka->map : nullptr;
}
