// Fuzzes what an ICE component takes from the network: the attributes of
// connectivity checks (USERNAME, PRIORITY, USE-CANDIDATE, ICE-CONTROLLING,
// ICE-CONTROLLED, XOR-MAPPED-ADDRESS...) reach the STUN server with a valid
// MESSAGE-INTEGRITY and FINGERPRINT added by the harness, so the checks
// behind the integrity test are reached; other inputs go in as they are.
#include "fuzz_check.h"
#include <base/crc32.h>
#include <base/hmac.h>
#include <base/ice.h>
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

const char kPwd[] = "fuzz-local-password-0123";

struct Fixture {
	struct udp_sock *us = nullptr;
	struct icem *icem = nullptr;
	struct sa src;
};

Fixture *fixture()
{
	static Fixture *f = [] {
		auto *fx = new Fixture;
		if (base_init())
			std::abort();
		struct sa local;
		fuzz_check(sa_set_str(&local, "127.0.0.1", 0));
		fuzz_check(sa_set_str(&fx->src, "127.0.0.1", 9));
		if (udp_listen(&fx->us, &local, nullptr, nullptr))
			std::abort();
		if (icem_alloc(&fx->icem, ICE_ROLE_CONTROLLING, 17, 0, 0x1234, "lfrag", kPwd, nullptr, nullptr) ||
			icem_comp_add(fx->icem, 1, fx->us) || icem_sdp_decode(fx->icem, "ice-ufrag", "rfrag"))
			std::abort();
		return fx;
	}();
	return f;
}

// A Binding request around the attribute bytes, with integrity and
// fingerprint over them.
struct mbuf *checked_request(const uint8_t *attrs, size_t n)
{
	n &= ~size_t{3};
	if (n > 1000)
		n = 1000;
	struct mbuf *mb = mbuf_alloc(20 + n + 24 + 8);
	const uint8_t hdr[20] = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	fuzz_check(mbuf_write_mem(mb, hdr, sizeof(hdr)));
	if (n)
		fuzz_check(mbuf_write_mem(mb, attrs, n));
	// MESSAGE-INTEGRITY: the length counts it.
	uint16_t len = htons(static_cast<uint16_t>(n + 24));
	std::memcpy(mb->buf + 2, &len, 2);
	uint8_t mac[20];
	fuzz_check(hmac_sha1(
		reinterpret_cast<const uint8_t *>(kPwd), sizeof(kPwd) - 1, mb->buf, mb->end, mac, sizeof(mac)));
	fuzz_check(mbuf_write_u16(mb, htons(0x0008)));
	fuzz_check(mbuf_write_u16(mb, htons(20)));
	fuzz_check(mbuf_write_mem(mb, mac, sizeof(mac)));
	// FINGERPRINT.
	len = htons(static_cast<uint16_t>(n + 24 + 8));
	std::memcpy(mb->buf + 2, &len, 2);
	const uint32_t crc = base_crc32(0, mb->buf, mb->end) ^ 0x5354554e;
	fuzz_check(mbuf_write_u16(mb, htons(0x8028)));
	fuzz_check(mbuf_write_u16(mb, htons(4)));
	fuzz_check(mbuf_write_u32(mb, htonl(crc)));
	mb->pos = 0;
	return mb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Fixture *f = fixture();
	if (!size)
		return 0;

	struct mbuf *mb;
	if (data[0] & 1) {
		mb = checked_request(data + 1, size - 1);
	} else {
		mb = mbuf_alloc(size);
		fuzz_check(mbuf_write_mem(mb, data + 1, size - 1));
		mb->pos = 0;
	}
	if (!mb)
		return 0;
	udp_recv_helper(f->us, &f->src, mb, nullptr);
	mem_deref(mb);

	// Whatever was learnt stays consistent.
	for (struct le *le = list_head(icem_rcandl(f->icem)); le; le = le->next) {
		const auto *c = static_cast<const struct ice_cand *>(le->data);
		if (c->compid != 1 || !c->foundation)
			std::abort();
	}
	const int role = icem_lrole(f->icem);
	if (role != ICE_ROLE_CONTROLLING && role != ICE_ROLE_CONTROLLED)
		std::abort();
	return 0;
}
