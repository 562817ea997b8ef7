// Fuzzes the WebSocket receive path of a client connection: a server on
// loopback completes the upgrade and then sends the input as what follows
// (in up to three pieces cut where the input says; the first piece rides
// with the 101 response). The connection gathers, unmasks and hands up
// frames, answers pings and closes, and fails on protocol errors; handlers
// never see more bytes than were sent, and the close handler runs at most
// once.
#include "fuzz_check.h"
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/http.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tcp.h>
#include <base/tmr.h>
#include <base/websock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Round {
	const uint8_t *data = nullptr;
	size_t size = 0;
	size_t cuts[2] = {0, 0};
	struct tcp_conn *peer = nullptr;
	std::string request;
	bool answered = false;
	size_t received = 0;
	int closes = 0;
};

Round *g_round;

void stop(void *)
{
	base_cancel();
}

struct Setup {
	struct tcp_sock *ts = nullptr;
	struct dnsc *dnsc = nullptr;
	struct http_cli *cli = nullptr;
	struct websock *ws = nullptr;
	std::string uri;

	Setup()
	{
		if (base_init())
			std::abort();
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		if (tcp_listen(&ts, &local, on_conn, nullptr) || tcp_sock_local_get(ts, &local))
			std::abort();
		struct sa srv;
		fuzz_check(sa_set_str(&srv, "127.0.0.1", 9));
		if (dnsc_alloc(&dnsc, nullptr, &srv, 1) || http_client_alloc(&cli, dnsc) ||
			websock_alloc(&ws, nullptr, nullptr))
			std::abort();
		char buf[64];
		fuzz_check(base_snprintf(buf, sizeof(buf), "ws://%J/", &local) < 0);
		uri = buf;
	}

	static void on_conn(const struct sa *, void *)
	{
		Round *r = g_round;
		if (!r || r->peer) {
			tcp_reject(setup().ts);
			return;
		}
		(void)tcp_accept(&r->peer, setup().ts, nullptr, on_data, on_close, r);
	}

	static bool send(Round *r, const void *p, size_t n)
	{
		struct mbuf mb;
		mb.buf = static_cast<uint8_t *>(const_cast<void *>(p));
		mb.size = mb.end = n;
		mb.pos = 0;
		return n == 0 || tcp_send(r->peer, &mb) == 0;
	}

	// Answers the upgrade once its header section is in, then sends the
	// input; what the client sends later (pongs, closes) is ignored.
	static void on_data(struct mbuf *mb, void *arg)
	{
		auto *r = static_cast<Round *>(arg);
		if (r->answered)
			return;
		r->request.append(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
		if (r->request.find("\r\n\r\n") == std::string::npos)
			return;
		r->answered = true;
		const std::string name = "Sec-WebSocket-Key: ";
		const size_t k = r->request.find(name);
		if (k == std::string::npos)
			std::abort();
		const size_t ks = k + name.size();
		const std::string key = r->request.substr(ks, r->request.find("\r\n", ks) - ks);
		char accept[29];
		if (websock_accept_value(accept, key.data(), key.size()))
			std::abort();
		std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				   "Sec-WebSocket-Accept: " +
				   std::string(accept) + "\r\n\r\n";
		head.append(reinterpret_cast<const char *>(r->data), r->cuts[0]);
		if (!send(r, head.data(), head.size()))
			return;
		if (r->cuts[1] > r->cuts[0] && !send(r, r->data + r->cuts[0], r->cuts[1] - r->cuts[0]))
			return;
		const size_t from = r->cuts[1] > r->cuts[0] ? r->cuts[1] : r->cuts[0];
		(void)send(r, r->data + from, r->size - from);
	}

	static void on_close(int, void *arg)
	{
		auto *r = static_cast<Round *>(arg);
		r->peer = static_cast<struct tcp_conn *>(mem_deref(r->peer));
	}

	static Setup &setup()
	{
		static Setup s;
		return s;
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Setup &s = Setup::setup();
	if (size < 2)
		return 0;
	Round r;
	r.data = data + 2;
	r.size = size - 2;
	r.cuts[0] = data[0] % (r.size + 1);
	r.cuts[1] = data[1] % (r.size + 1);
	g_round = &r;

	struct websock_conn *conn = nullptr;
	const int err = websock_connect(
		&conn, s.ws, s.cli, s.uri.c_str(), 0, [](void *) {},
		[](const struct websock_hdr *hdr, struct mbuf *mb, void *arg) {
			auto *rd = static_cast<Round *>(arg);
			if (!hdr || !mb)
				std::abort();
			rd->received += mbuf_get_left(mb);
			if (rd->received > rd->size)
				std::abort();
		},
		[](int, void *arg) {
			auto *rd = static_cast<Round *>(arg);
			if (++rd->closes > 1)
				std::abort();
			base_cancel();
		},
		&r, nullptr);
	if (!err) {
		struct tmr guard;
		tmr_init(&guard);
		tmr_start(&guard, 50, stop, nullptr);
		(void)base_main(nullptr);
		tmr_cancel(&guard);
	}
	mem_deref(conn);
	r.peer = static_cast<struct tcp_conn *>(mem_deref(r.peer));
	g_round = nullptr;
	return 0;
}
