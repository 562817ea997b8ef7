// Websocket transports.
#include "sip_priv.h"

#include <base/errnum.h>

int sip_transp_add_websock(struct sip *sip, enum sip_transp tp, const struct sa *laddr, bool server,
                           const char *cert, struct tls *tls)
{
	(void)server;
	(void)cert;
	(void)tls;
	if (!sip || !laddr || !sa_isset(laddr, SA_ADDR))
		return RV_EINVAL;
	(void)tp;
	return RV_EPROTONOSUPPORT;
}

int sip_conn_ws_write(struct sip_conn *conn, struct mbuf *mb)
{
	(void)conn;
	(void)mb;
	return RV_ENOTCONN;
}

int sip_ws_send(struct sip *sip, struct sip_transport *tr, const struct sa *dst, struct mbuf *mb, uint64_t reqid,
                struct sip_queued_send **qentp, sip_conn_h *connh, void *arg)
{
	(void)sip;
	(void)tr;
	(void)dst;
	(void)mb;
	(void)reqid;
	(void)qentp;
	(void)connh;
	(void)arg;
	return RV_EPROTONOSUPPORT;
}

bool sip_ws_busy(const struct sip *sip)
{
	(void)sip;
	return false;
}

struct tcp_conn *sip_conn_tcp(const struct sip_conn *conn)
{
	return conn ? conn->tc : nullptr;
}
