// Fuzzes SRTP and SRTCP unprotect with keys and packets from the input:
// the first byte picks the suite and the flags, the key material follows,
// then the packet. Unprotect must fail cleanly or give a shorter packet;
// a packet we protect must unprotect to itself.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/srtp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool known(int err)
{
	return !err || err == RV_EBADMSG || err == RV_EAUTH || err == RV_EALREADY || err == RV_ENOSR ||
	       err == RV_ERANGE || err == RV_ENOTSUP;
}

struct mbuf *copy(const uint8_t *p, size_t n)
{
	struct mbuf *mb = mbuf_alloc(n + 64);
	if (n)
		fuzz_check(mbuf_write_mem(mb, p, n));
	mb->pos = 0;
	return mb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const int suite = data[0] % 6;
	const int flags = (data[0] & 0x80) ? SRTP_UNENCRYPTED_SRTCP : 0;
	const size_t klen = srtp_suite_keylen(suite);
	if (size < 1 + klen)
		return 0;
	const uint8_t *key = data + 1;
	const uint8_t *pkt = data + 1 + klen;
	const size_t n = size - 1 - klen;

	struct srtp *ctx = nullptr;
	if (srtp_alloc(&ctx, suite, key, klen, flags))
		std::abort();

	for (int rtcp = 0; rtcp < 2; rtcp++) {
		struct mbuf *mb = copy(pkt, n);
		const int err = rtcp ? srtcp_decrypt(ctx, mb) : srtp_decrypt(ctx, mb);
		if (!known(err) || mb->pos != 0 || mb->end > n)
			std::abort();
		mem_deref(mb);
	}

	// Our own protection round-trips.
	struct srtp *tx = nullptr, *rx = nullptr;
	if (srtp_alloc(&tx, suite, key, klen, flags) || srtp_alloc(&rx, suite, key, klen, flags))
		std::abort();
	for (int rtcp = 0; rtcp < 2; rtcp++) {
		struct mbuf *mb = copy(pkt, n);
		int err = rtcp ? srtcp_encrypt(tx, mb) : srtp_encrypt(tx, mb);
		if (!err) {
			err = rtcp ? srtcp_decrypt(rx, mb) : srtp_decrypt(rx, mb);
			if (err || mb->end != n || (n && std::memcmp(mb->buf, pkt, n)))
				std::abort();
		} else if (!known(err)) {
			std::abort();
		}
		mem_deref(mb);
	}
	mem_deref(tx);
	mem_deref(rx);
	mem_deref(ctx);
	return 0;
}
