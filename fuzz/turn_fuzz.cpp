// Fuzzes what a TURN client takes from its server: Data indications
// (XOR-PEER-ADDRESS, DATA), responses and ChannelData frames, and the
// ChannelData framing of outgoing data, which must unwrap to the same bytes.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>
#include <base/turn.h>
#include <base/udp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Fixture {
	struct udp_sock *us = nullptr;
	struct turnc *turnc = nullptr;
	struct sa peer;
};

void on_alloc(int, uint16_t, const char *, const struct sa *, const struct sa *, const struct stun_msg *, void *) {}

Fixture *fixture()
{
	static Fixture *f = [] {
		auto *fx = new Fixture;
		if (base_init())
			std::abort();
		struct sa local, srv;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		fuzz_check(sa_set_str(&srv, "127.0.0.1", 9));
		fuzz_check(sa_set_str(&fx->peer, "192.0.2.1", 4000));
		if (udp_listen(&fx->us, &local, nullptr, nullptr))
			std::abort();
		if (turnc_alloc(&fx->turnc, nullptr, STUN_PROTO_UDP, fx->us, 0, &srv, "user", "pass", 600, on_alloc,
			    nullptr))
			std::abort();
		struct sa second;
		fuzz_check(sa_set_str(&second, "2001:db8::1", 4001));
		if (turnc_add_chan(fx->turnc, &fx->peer, nullptr, nullptr) ||
			turnc_add_chan(fx->turnc, &second, nullptr, nullptr))
			std::abort();
		return fx;
	}();
	return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Fixture *f = fixture();

	// Received frame.
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;
	if (size)
		fuzz_check(mbuf_write_mem(mb, data, size));
	mb->pos = 0;
	struct sa src;
	fuzz_check(sa_set_str(&src, "127.0.0.1", 9));
	const int err = turnc_recv(f->turnc, &src, mb);
	if (err != 0 && err != RV_EPROTO && err != RV_ENOSYS && err != RV_EBADMSG)
		std::abort();
	if (mb->pos > mb->end || mb->end > mb->size)
		std::abort();
	mem_deref(mb);

	// Outgoing data to the channel peer unwraps to itself.
	if (size <= 0xffff) {
		mb = mbuf_alloc(size + 8);
		mb->pos = TURN_CHAN_HDR_SIZE;
		mb->end = TURN_CHAN_HDR_SIZE;
		if (size)
			fuzz_check(mbuf_write_mem(mb, data, size));
		mb->pos = TURN_CHAN_HDR_SIZE;
		if (turnc_send(f->turnc, &f->peer, mb))
			std::abort();
		mb->pos = 0; // the frame starts at the buffer's start
		struct sa from;
		fuzz_check(sa_set_str(&from, "127.0.0.1", 9));
		if (turnc_recv(f->turnc, &from, mb) || !sa_cmp(&from, &f->peer, SA_ALL))
			std::abort();
		if (mbuf_get_left(mb) != size || (size && std::memcmp(mbuf_buf(mb), data, size)))
			std::abort();
		mem_deref(mb);
	}
	return 0;
}
