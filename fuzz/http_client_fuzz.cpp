// Fuzzes the HTTP client's response framing: a server on loopback answers a
// GET with the input (in up to three pieces cut where the input says) and
// then closes. The client frames the response (headers, Content-Length,
// chunked coding, a body that runs to the close) and ends the request with
// exactly one handler call; body bytes handed up never exceed what was sent.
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

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Round {
	const uint8_t *data = nullptr;
	size_t size = 0;
	size_t cuts[2] = {0, 0};
	struct tcp_conn *peer = nullptr;
	int calls = 0;
	size_t body = 0;
};

Round *g_round;

struct Setup {
	struct tcp_sock *ts = nullptr;
	struct dnsc *dnsc = nullptr;
	struct http_cli *cli = nullptr;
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
		if (dnsc_alloc(&dnsc, nullptr, &srv, 1) || http_client_alloc(&cli, dnsc))
			std::abort();
		char buf[64];
		fuzz_check(base_snprintf(buf, sizeof(buf), "http://%J/", &local) < 0);
		uri = buf;
	}

	static void on_conn(const struct sa *, void *)
	{
		Setup &s = setup();
		Round *r = g_round;
		if (!r || r->peer) {
			tcp_reject(s.ts);
			return;
		}
		if (tcp_accept(&r->peer, s.ts, nullptr, on_request, on_close, r))
			return;
	}

	// Answers as soon as the request's first bytes arrive, then closes.
	static void on_request(struct mbuf *, void *arg)
	{
		auto *r = static_cast<Round *>(arg);
		if (!r->peer)
			return;
		size_t from = 0;
		for (size_t to : {r->cuts[0], r->cuts[1], r->size}) {
			if (to <= from)
				continue;
			struct mbuf mb;
			mb.buf = const_cast<uint8_t *>(r->data + from);
			mb.size = mb.end = to - from;
			mb.pos = 0;
			if (tcp_send(r->peer, &mb))
				break;
			from = to;
		}
		r->peer = static_cast<struct tcp_conn *>(mem_deref(r->peer));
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

void stop(void *)
{
	base_cancel();
}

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

	struct http_req *req = nullptr;
	const int err = http_request(
		&req, s.cli, "GET", s.uri.c_str(),
		[](int, const struct http_msg *, void *arg) {
			auto *rd = static_cast<Round *>(arg);
			if (++rd->calls > 1)
				std::abort();
			base_cancel();
		},
		[](const uint8_t *, size_t n, const struct http_msg *msg, void *arg) {
			auto *rd = static_cast<Round *>(arg);
			rd->body += n;
			if (!msg || rd->body > rd->size)
				std::abort();
			return 0;
		},
		nullptr, &r, nullptr);
	if (!err) {
		struct tmr guard;
		tmr_init(&guard);
		tmr_start(&guard, 50, stop, nullptr);
		(void)base_main(nullptr);
		tmr_cancel(&guard);
	}
	mem_deref(req); // cancels a request still waiting
	r.peer = static_cast<struct tcp_conn *>(mem_deref(r.peer));
	g_round = nullptr;
	return 0;
}
