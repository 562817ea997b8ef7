// Fuzzes SIP stream framing as a peer drives it: the input arrives on a TCP
// connection to a stack, in up to three pieces cut where the input says,
// and the stack frames messages out of it (keep-alive line ends, headers,
// Content-Length bodies, pipelined messages). Every request handed up is
// answered; the connection ends or idles. Nothing may crash or leak.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sip/msg.h>
#include <base/sip/reply.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/tcp.h>
#include <base/tmr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Stack {
	struct sip *sip = nullptr;
	struct sip_listener *lsnr = nullptr;
	struct sa addr;

	Stack()
	{
		if (base_init())
			std::abort();
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		if (sip_alloc(&sip, nullptr, 16, 16, 16, "fuzz", nullptr, nullptr) ||
			sip_transp_add(sip, SIP_TRANSP_TCP, &local) ||
			sip_transp_laddr(sip, &addr, SIP_TRANSP_TCP, nullptr) ||
			sip_listen(&lsnr, sip, true, on_request, nullptr))
			std::abort();
	}

	static bool on_request(const struct sip_msg *msg, void *)
	{
		if (!msg->req || !msg->sock)
			std::abort();
		(void)sip_reply(stack().sip, msg, 200, "OK");
		return true;
	}

	static Stack &stack()
	{
		static Stack s;
		return s;
	}
};

struct Client {
	const uint8_t *data = nullptr;
	size_t size = 0;
	size_t cuts[2] = {0, 0};
	struct tcp_conn *tc = nullptr;
	struct tmr idle;
	bool closed = false;

	void send_all()
	{
		size_t from = 0;
		for (size_t to : {cuts[0], cuts[1], size}) {
			if (to <= from)
				continue;
			struct mbuf mb;
			mb.buf = const_cast<uint8_t *>(data + from);
			mb.size = mb.end = to - from;
			mb.pos = 0;
			if (tcp_send(tc, &mb))
				break;
			from = to;
		}
	}
};

void stop(void *)
{
	base_cancel();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Stack &stack = Stack::stack();
	if (size < 2)
		return 0;

	Client c;
	c.data = data + 2;
	c.size = size - 2;
	c.cuts[0] = c.size ? data[0] % (c.size + 1) : 0;
	c.cuts[1] = c.size ? data[1] % (c.size + 1) : 0;
	tmr_init(&c.idle);

	const int err = tcp_connect(
		&c.tc, &stack.addr,
		[](void *arg) {
			auto *cl = static_cast<Client *>(arg);
			cl->send_all();
		},
		[](struct mbuf *, void *arg) {
			// Answers keep the connection busy a little longer.
			tmr_start(&static_cast<Client *>(arg)->idle, 5, stop, nullptr);
		},
		[](int, void *arg) {
			static_cast<Client *>(arg)->closed = true;
			base_cancel();
		},
		&c);
	if (err)
		return 0;
	tmr_start(&c.idle, 20, stop, nullptr);
	(void)base_main(nullptr);
	tmr_cancel(&c.idle);
	mem_deref(c.tc);
	return 0;
}
