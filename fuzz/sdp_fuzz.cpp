// Fuzzes SDP decoding as an offer and as an answer against a session with
// one audio line; whatever decodes is answered (encoded) and the answer
// must decode again.
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

// Builds a fresh session with one audio line that accepts RTP/AVP or RTP/SAVP and has three
// formats. The caller owns the result and releases it with mem_deref.
struct sdp_session *make_session()
{
	struct sa la;
	if (sa_set_str(&la, "127.0.0.1", 0))
		abort();
	struct sdp_session *sess = nullptr;
	struct sdp_media *m = nullptr;
	if (sdp_session_alloc(&sess, &la) || sdp_media_add(&m, sess, "audio", 5004, "RTP/AVP"))
		abort();
	(void)sdp_media_set_alt_protos(m, 2, "RTP/AVP", "RTP/SAVP");
	(void)sdp_format_add(
		nullptr, m, false, nullptr, "opus", 48000, 2, nullptr, nullptr, nullptr, false, "useinbandfec=1");
	(void)sdp_format_add(nullptr, m, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
	(void)sdp_format_add(
		nullptr, m, false, nullptr, "telephone-event", 8000, 1, nullptr, nullptr, nullptr, false, "0-15");
	return sess;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Each pass uses its own session, so nothing negotiated from the offer carries over to the
	// answer.
	for (bool offer : {true, false}) {
		struct sdp_session *sess = make_session();
		// An answer needs an earlier offer, so one is encoded first and its text dropped.
		if (!offer) {
			struct mbuf *o = nullptr;
			if (sdp_encode(&o, sess, true))
				abort();
			mem_deref(o);
		}
		struct mbuf *mb = mbuf_alloc(size + 1);
		(void)mbuf_write_mem(mb, data, size);
		mb->pos = 0;
		const int err = sdp_decode(sess, mb, offer);
		if (err && err != RV_EBADMSG && err != RV_ENOSYS && err != RV_ENOTSUP && err != RV_EPROTO &&
			err != RV_ENOMEM)
			abort();
		if (!err) {
			struct mbuf *ans = nullptr;
			// The direction flips: a decoded offer is followed by an answer, a decoded answer by a
			// new offer.
			if (sdp_encode(&ans, sess, !offer))
				abort();
			struct sdp_session *peer = make_session();
			// The peer reads either text as an offer. Only RV_EBADMSG fails the run, since other
			// errors do not mean malformed text.
			if (sdp_decode(peer, ans, true) == RV_EBADMSG)
				abort();
			mem_deref(peer);
			mem_deref(ans);
		}
		mem_deref(mb);
		mem_deref(sess);
	}
	return 0;
}
