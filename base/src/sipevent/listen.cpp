// The event socket: one request listener that routes SUBSCRIBE and NOTIFY
// to the notifiers and subscriptions of its two tables.
#include "sipevent_priv.h"

#include <base/errnum.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>

#include <cstring>

namespace {

// Builds the socket that joins a SIP stack to two hash tables, one of notifiers and one of
// subscriptions, both keyed by a hash of the Call-ID. Requests come in through request_handler,
// which hands the socket and the message to the receive function that searches the right table.
// Teardown drops the listener before the tables it leads to.
void destructor(void *data)
{
	auto *sock = static_cast<struct sipevent_sock *>(data);

	mem_deref(sock->lsnr);
	hash_clear(sock->ht_not);
	mem_deref(sock->ht_not);
	hash_clear(sock->ht_sub);
	mem_deref(sock->ht_sub);
}

bool request_handler(const struct sip_msg *msg, void *arg)
{
	auto *sock = static_cast<struct sipevent_sock *>(arg);

	if (!pl_strcmp(&msg->met, "SUBSCRIBE")) {
		// Without a To tag the request belongs to no dialog yet, so the owner's handler decides;
		// false reports it as not handled.
		if (!pl_isset(&msg->to.tag))
			return sock->subh ? sock->subh(msg, sock->arg) : false;
		sipnot_subscribe_recv(sock, msg);
		return true;
	}
	if (!pl_strcmp(&msg->met, "NOTIFY")) {
		sipsub_notify_recv(sock, msg);
		return true;
	}
	return false;
}

} // namespace

// Used when entries are added. Lookups hash the message's Call-ID with hash_joaat_pl, and both
// must give the same value for the same bytes.
uint32_t sipevent_callid_hash(const char *callid)
{
	return callid ? hash_joaat(reinterpret_cast<const uint8_t *>(callid), strlen(callid)) : 0;
}

int sipevent_listen(struct sipevent_sock **sockp, struct sip *sip, uint32_t htsize_not, uint32_t htsize_sub,
	sipevent_subscribe_h *subh, void *arg)
{
	if (!sockp || !sip || !htsize_not || !htsize_sub)
		return RV_EINVAL;

	auto *sock = static_cast<struct sipevent_sock *>(mem_zalloc(sizeof(struct sipevent_sock), destructor));
	if (!sock)
		return RV_ENOMEM;

	sock->sip = sip;
	sock->subh = subh;
	sock->arg = arg;

	int err = hash_alloc(&sock->ht_not, htsize_not);
	if (!err)
		err = hash_alloc(&sock->ht_sub, htsize_sub);
	if (!err)
		err = sip_listen(&sock->lsnr, sip, true, request_handler, sock);
	// A partly built socket goes through the destructor, and sockp stays untouched.
	if (err) {
		mem_deref(sock);
		return err;
	}

	*sockp = sock;
	return 0;
}
