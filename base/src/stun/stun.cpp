// STUN instance: configuration, requests, replies, indications, sending
// over UDP, TCP or DTLS, and dispatch of received messages.
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/stun.h>
#include <base/tcp.h>
#include <base/udp.h>

#include "stun_int.h"

namespace {

// Ties encoding, sending and transactions together for the users of an instance. A request gets a
// new transaction ID and is handed to a client transaction that keeps the buffer for sending
// again; replies and indications go through send_message, which sends once and forgets. Incoming
// buffers enter at stun_recv, which decodes them and passes responses to the transactions and
// indications to the instance's handler. The instance must outlive its transactions, which read
// its configuration while they run.
const struct stun_conf kDefaultConf = {500, 7, 16, 39500, 0};

void stun_destructor(void *data)
{
	auto *stun = static_cast<struct stun *>(data);
	// Open transactions end with RV_ECONNABORTED, and their handlers run while the instance's
	// memory is still valid.
	stun_ctrans_close(stun);
}

// Encodes one message at presz in a new buffer of size bytes and sends it.
int send_message(int proto, void *sock, const struct sa *dst, size_t presz, size_t size, uint16_t method, uint8_t cls,
	const uint8_t *tid, const struct stun_errcode *ec, const uint8_t *key, size_t keylen, bool fp, uint32_t attrc,
	va_list ap)
{
	struct mbuf *mb = mbuf_alloc(size);
	if (!mb)
		return RV_ENOMEM;
	// The first presz bytes stay free in front of the message, so that a header can be put there
	// later.
	mb->pos = mb->end = presz;
	int err = stun_msg_vencode(mb, method, cls, tid, ec, key, keylen, fp, 0, attrc, ap);
	if (!err) {
		// Encoding leaves the position at the end of the message, and sending starts from the
		// position.
		mb->pos = presz;
		err = stun_send(proto, sock, dst, mb);
	}
	mem_deref(mb);
	return err;
}

} // namespace

int stun_alloc(struct stun **stunp, const struct stun_conf *conf, stun_ind_h *indh, void *arg)
{
	if (!stunp)
		return RV_EINVAL;
	auto *stun = static_cast<struct stun *>(mem_zalloc(sizeof(struct stun), stun_destructor));
	if (!stun)
		return RV_ENOMEM;
	list_init(&stun->ctl);
	// The configuration is copied, so the caller's structure need not outlive this call.
	stun->conf = conf ? *conf : kDefaultConf;
	stun->indh = indh;
	stun->arg = arg;
	*stunp = stun;
	return 0;
}

// Hands out the live configuration: a change to rc or rto also affects transactions already
// running, which read them at each time-out.
struct stun_conf *stun_conf(struct stun *stun)
{
	return stun ? &stun->conf : nullptr;
}

int stun_request(struct stun_ctrans **ctp, struct stun *stun, int proto, void *sock, const struct sa *dst, size_t presz,
	uint16_t method, const uint8_t *key, size_t keylen, bool fp, stun_resp_h *resph, void *arg, uint32_t attrc, ...)
{
	if (!stun)
		return RV_EINVAL;

	uint8_t tid[STUN_TID_SIZE];
	int err = stun_generate_tid(tid);
	if (err)
		return err;

	struct mbuf *mb = mbuf_alloc(512);
	if (!mb)
		return RV_ENOMEM;
	mb->pos = mb->end = presz;

	va_list ap;
	va_start(ap, attrc);
	err = stun_msg_vencode(mb, method, STUN_CLASS_REQUEST, tid, nullptr, key, keylen, fp, 0, attrc, ap);
	va_end(ap);
	if (!err) {
		mb->pos = presz;
		// The same key signs the request and is copied to check the response. An error returned
		// from here means that resph will not be called.
		err = stun_ctrans_request(ctp, stun, proto, sock, dst, mb, tid, method, key, keylen, resph, arg);
	}
	// Drops only this function's reference; a started transaction holds its own for later sends.
	mem_deref(mb);
	return err;
}

int stun_reply(int proto, void *sock, const struct sa *dst, size_t presz, const struct stun_msg *req,
	const uint8_t *key, size_t keylen, bool fp, uint32_t attrc, ...)
{
	if (!sock || !req)
		return RV_EINVAL;
	va_list ap;
	va_start(ap, attrc);
	// Method and transaction ID are taken from the request, which is how the client finds the
	// transaction that the reply belongs to.
	const int err = send_message(proto, sock, dst, presz, 256, stun_msg_method(req), STUN_CLASS_SUCCESS_RESP,
		stun_msg_tid(req), nullptr, key, keylen, fp, attrc, ap);
	va_end(ap);
	return err;
}

int stun_ereply(int proto, void *sock, const struct sa *dst, size_t presz, const struct stun_msg *req, uint16_t scode,
	const char *reason, const uint8_t *key, size_t keylen, bool fp, uint32_t attrc, ...)
{
	if (!sock || !req || !scode || !reason)
		return RV_EINVAL;
	// The reason text is not copied. The cast only fits the field's type, and the text is encoded
	// before this function returns.
	const struct stun_errcode ec = {scode, const_cast<char *>(reason)};
	va_list ap;
	va_start(ap, attrc);
	const int err = send_message(proto, sock, dst, presz, 256, stun_msg_method(req), STUN_CLASS_ERROR_RESP,
		stun_msg_tid(req), &ec, key, keylen, fp, attrc, ap);
	va_end(ap);
	return err;
}

int stun_indication(int proto, void *sock, const struct sa *dst, size_t presz, uint16_t method, const uint8_t *key,
	size_t keylen, bool fp, uint32_t attrc, ...)
{
	if (!sock)
		return RV_EINVAL;
	uint8_t tid[STUN_TID_SIZE];
	// An indication gets an ID of its own, but no transaction is created, so no answer is expected
	// and nothing is sent again.
	int err = stun_generate_tid(tid);
	if (err)
		return err;
	va_list ap;
	va_start(ap, attrc);
	err = send_message(
		proto, sock, dst, presz, 2048, method, STUN_CLASS_INDICATION, tid, nullptr, key, keylen, fp, attrc, ap);
	va_end(ap);
	return err;
}

// Only UDP uses dst; TCP and DTLS send to the peer of their connection.
int stun_send(int proto, void *sock, const struct sa *dst, struct mbuf *mb)
{
	if (!sock || !mb)
		return RV_EINVAL;
	switch (proto) {
	case STUN_PROTO_UDP:
		return udp_send(static_cast<struct udp_sock *>(sock), dst, mb);
	case STUN_PROTO_TCP:
		return tcp_send(static_cast<struct tcp_conn *>(sock), mb);
	case STUN_PROTO_DTLS:
		return dtls_send(static_cast<struct dtls_conn *>(sock), mb);
	default:
		return RV_EPROTONOSUPPORT;
	}
}

int stun_recv(struct stun *stun, struct mbuf *mb)
{
	if (!stun || !mb)
		return RV_EINVAL;

	struct stun_unknown_attr ua = {};
	struct stun_msg *msg = nullptr;
	int err = stun_msg_decode(&msg, mb, &ua);
	if (err)
		return err;

	switch (stun_msg_class(msg)) {
	case STUN_CLASS_SUCCESS_RESP:
	case STUN_CLASS_ERROR_RESP:
		// A response that fits no open transaction comes back as RV_ENOENT.
		err = stun_ctrans_recv(stun, msg, &ua);
		break;
	case STUN_CLASS_INDICATION:
		// An indication with unknown attributes is dropped, and the call still returns 0.
		if (!ua.typec && stun->indh)
			stun->indh(msg, stun->arg);
		break;
	default:
		break;
	}

	// Handlers have run by now, so they must copy whatever they need from the message.
	mem_deref(msg);
	return err;
}

int stun_debug(struct base_print_target *pt, const void *arg)
{
	// %H takes a print function and its argument, here the transaction list printer and the
	// instance.
	return base_hprintf(pt, "STUN debug:\n%H", stun_ctrans_debug, arg);
}
