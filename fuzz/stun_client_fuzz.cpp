// Fuzzes the STUN client's handling of responses: a Binding transaction is
// outstanding (with a message-integrity key) and the input arrives as what
// the server sent, with the transaction's id put in so that it reaches the
// transaction. The response handler runs at most once, with a coherent
// outcome: an error with no message and no status, or the message that
// answered the transaction.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/udp.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const uint8_t kTid[STUN_TID_SIZE] = {0x46, 0x55, 0x5a, 0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const uint8_t kKey[] = "fuzz-key";

struct Outcome {
	int calls = 0;
};

void resp_h(int err, uint16_t scode, const char *reason, const struct stun_msg *msg, void *arg)
{
	auto *o = static_cast<Outcome *>(arg);
	if (++o->calls > 1)
		std::abort();
	// An error without a message is the transaction's own (time-out, send);
	// with one, the response was unusable (EPROTO: an error response
	// without ERROR-CODE, or unknown required attributes) and comes along.
	if (err && !msg) {
		if (scode)
			std::abort();
		return;
	}
	if (!msg || (scode && !reason))
		std::abort();
	if (std::memcmp(stun_msg_tid(msg), kTid, STUN_TID_SIZE))
		std::abort();
}

struct Setup {
	struct stun *stun = nullptr;
	struct udp_sock *us = nullptr;
	struct sa dst;

	Setup()
	{
		if (base_init())
			std::abort();
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		fuzz_check(sa_set_str(&dst, "127.0.0.1", 9));
		if (udp_listen(&us, &local, nullptr, nullptr) || stun_alloc(&stun, nullptr, nullptr, nullptr))
			std::abort();
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Setup setup;

	// The request: a bare Binding request with the fixed id.
	struct mbuf *req = mbuf_alloc(STUN_HEADER_SIZE);
	if (!req)
		return 0;
	(void)mbuf_write_u16(req, htons(STUN_METHOD_BINDING));
	(void)mbuf_write_u16(req, 0);
	(void)mbuf_write_u32(req, htonl(STUN_MAGIC_COOKIE));
	(void)mbuf_write_mem(req, kTid, sizeof(kTid));
	req->pos = 0;

	Outcome outcome;
	struct stun_ctrans *ct = nullptr;
	const int err = stun_ctrans_request(&ct, setup.stun, STUN_PROTO_UDP, setup.us, &setup.dst, req, kTid,
		STUN_METHOD_BINDING, kKey, sizeof(kKey) - 1, resp_h, &outcome);
	mem_deref(req);
	if (err)
		return 0;

	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (mb) {
		if (size)
			(void)mbuf_write_mem(mb, data, size);
		if (size >= STUN_HEADER_SIZE)
			std::memcpy(mb->buf + 8, kTid, sizeof(kTid));
		mbuf_trim(mb);
		mb->pos = 0;
		(void)stun_recv(setup.stun, mb);
		mem_deref(mb);
	}
	mem_deref(ct); // cancels a transaction still waiting
	return 0;
}
