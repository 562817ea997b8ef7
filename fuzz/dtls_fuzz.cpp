// Fuzzes DTLS record intake: the input is split into datagrams (a 16-bit
// length before each) that reach a DTLS socket's receive helper from one
// peer; the first one that looks like DTLS is accepted as a server
// connection in single mode, the rest feed its handshake. A datagram from
// a second address is fed too and must change nothing.
#include "fuzz_check.h"
#include <base/dtls.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/tls.h>
#include <base/udp.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Fixture {
	struct udp_sock *us = nullptr;
	struct tls *tls = nullptr;
	struct dtls_sock *ds = nullptr;
	struct dtls_conn *conn = nullptr;
	struct sa peer, other;
};

void on_conn(const struct sa *peer, void *arg);

Fixture *fixture()
{
	static Fixture *f = [] {
		auto *fx = new Fixture;
		if (base_init())
			std::abort();
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		// Sends go to documentation addresses nobody answers.
		fuzz_check(sa_set_str(&fx->peer, "192.0.2.1", 4000));
		fuzz_check(sa_set_str(&fx->other, "192.0.2.2", 4000));
		fuzz_check(udp_listen(&fx->us, &local, nullptr, nullptr));
		fuzz_check(tls_alloc(&fx->tls, TLS_METHOD_DTLS, nullptr, nullptr));
		fuzz_check(tls_set_selfsigned_ec(fx->tls, "fuzz", "prime256v1"));
		tls_set_verify_client_trust_all(fx->tls);
		fuzz_check(tls_set_srtp(fx->tls, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM"));
		fuzz_check(dtls_listen(&fx->ds, nullptr, fx->us, 2, 20, on_conn, fx));
		dtls_set_single(fx->ds, true);
		return fx;
	}();
	return f;
}

void on_estab(void *arg)
{
	auto *fx = static_cast<Fixture *>(arg);
	enum srtp_suite suite;
	uint8_t cli[46], srv[46];
	(void)tls_srtp_keyinfo(fx->conn, &suite, cli, sizeof(cli), srv, sizeof(srv));
}

void on_recv(struct mbuf *, void *) {}

void on_close(int, void *arg)
{
	auto *fx = static_cast<Fixture *>(arg);
	fx->conn = static_cast<struct dtls_conn *>(mem_deref(fx->conn));
}

void on_conn(const struct sa *, void *arg)
{
	auto *fx = static_cast<Fixture *>(arg);
	if (!fx->conn)
		(void)dtls_accept(&fx->conn, fx->tls, fx->ds, on_estab, on_recv, on_close, fx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Fixture *f = fixture();
	size_t at = 0;
	unsigned n = 0;
	while (at + 2 <= size && n < 64) {
		size_t len = size_t{data[at]} << 8 | data[at + 1];
		at += 2;
		if (len > size - at)
			len = size - at;
		struct mbuf *mb = mbuf_alloc(len ? len : 1);
		fuzz_check(mbuf_write_mem(mb, data + at, len));
		mb->pos = 0;
		// Every fourth datagram comes from a second address.
		udp_recv_helper(f->us, (++n % 4) ? &f->peer : &f->other, mb, nullptr);
		mem_deref(mb);
		at += len;
	}
	f->conn = static_cast<struct dtls_conn *>(mem_deref(f->conn));
	return 0;
}
